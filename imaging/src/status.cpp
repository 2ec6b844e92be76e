#include "imaging/status.h"

namespace imaging {

const char* StatusText(Status status) {
    switch (status) {
        case Status::Ok: return "ok";
        case Status::GenericError: return "an unexpected error";
        case Status::InvalidParameter: return "an invalid size or argument";
        case Status::OutOfMemory: return "too large for memory";
        case Status::NotImplemented: return "not implemented";
        case Status::WrongState: return "the library is not in a state to do this";
        case Status::FileNotFound: return "the file or its folder does not exist";
        case Status::AccessDenied: return "access denied";
        case Status::WriteFailed: return "the file could not be written";
        case Status::UnknownImageFormat: return "unsupported format";
        case Status::UnsupportedFormat: return "unsupported variant of a known format";
        case Status::CorruptData: return "damaged file";
    }
    return "an unexpected error";
}

}  // namespace imaging
