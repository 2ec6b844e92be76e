#pragma once

namespace imaging {

// The result of every imaging operation. Nothing in the library throws; a failed
// step reports one of these and the object keeps it as its last failure.
enum class Status : int {
    Ok = 0,
    GenericError,
    InvalidParameter,  // a size of 0 or less, a null pointer, a wrapper holding nothing
    OutOfMemory,       // over the decoded-size limit, or an allocation failed
    NotImplemented,
    WrongState,
    FileNotFound,
    AccessDenied,
    WriteFailed,         // the target could not be written (disk full, I/O error)
    UnknownImageFormat,  // the bytes match no decoder
    UnsupportedFormat,   // a known format, but a variant this library does not decode
    CorruptData,         // the file is damaged or truncated
    Aborted,             // the caller abandoned the decode before it was done
};

// A short English phrase for a status, for messages ("damaged file").
const char* StatusText(Status status);

}  // namespace imaging
