#include "imaging/status.h"

#include "imaging/image.h"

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

const char* FormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Bmp: return "bmp";
        case ImageFormat::Png: return "png";
        case ImageFormat::Jpeg: return "jpeg";
        case ImageFormat::Gif: return "gif";
        case ImageFormat::Tiff: return "tiff";
        case ImageFormat::Icon: return "ico";
        case ImageFormat::Emf: return "emf";
        case ImageFormat::Wmf: return "wmf";
        case ImageFormat::MemoryBitmap: return "memory";
        case ImageFormat::Unknown: break;
    }
    return "unknown";
}

}  // namespace imaging
