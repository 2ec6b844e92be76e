/*
 * Turns a Status into a short English phrase through one switch. Each phrase goes through
 * IMAGING_NOOP with the same context, "Status", and nothing is built at run time.
 */
#include "imaging/status.h"

#include "translatable.h"

namespace imaging {

// The one table of status phrases; the program translates them (translatable.h).
const char* StatusText(Status status) {
    // There is no default label, so a compiler that checks enum switches can point out an
    // enumerator added without a phrase.
    switch (status) {
        case Status::Ok: return IMAGING_NOOP("Status", "ok");
        case Status::GenericError: return IMAGING_NOOP("Status", "an unexpected error");
        case Status::InvalidParameter: return IMAGING_NOOP("Status", "an invalid size or argument");
        case Status::OutOfMemory: return IMAGING_NOOP("Status", "too large for memory");
        case Status::NotImplemented: return IMAGING_NOOP("Status", "not implemented");
        case Status::WrongState: return IMAGING_NOOP("Status", "the library is not in a state to do this");
        case Status::FileNotFound: return IMAGING_NOOP("Status", "the file or its folder does not exist");
        case Status::AccessDenied: return IMAGING_NOOP("Status", "access denied");
        case Status::WriteFailed: return IMAGING_NOOP("Status", "the file could not be written");
        case Status::UnknownImageFormat: return IMAGING_NOOP("Status", "unsupported format");
        case Status::UnsupportedFormat: return IMAGING_NOOP("Status", "unsupported variant of a known format");
        case Status::CorruptData: return IMAGING_NOOP("Status", "damaged file");
        case Status::Aborted: return IMAGING_NOOP("Status", "abandoned");
    }
    // Reached only by a value that matches no case, such as a number cast to Status; it shares
    // GenericError's phrase.
    return IMAGING_NOOP("Status", "an unexpected error");
}

}  // namespace imaging
