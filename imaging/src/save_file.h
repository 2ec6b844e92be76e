#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "imaging/reason.h"
#include "imaging/status.h"

namespace imaging {

// Buffered writes to an open file; the first failure sticks, with the system's error.
class FileSink {
public:
    explicit FileSink(std::FILE* file) : file_(file) {}
    bool Write(const void* data, size_t size);
    // True when the file is a regular one, so that it may be written out of order.
    bool Seekable() const;
    // Moves the writing position to `offset` from the file's start (pending writes go out
    // first); the first failure sticks as for Write.
    bool Seek(uint64_t offset);
    bool Ok() const { return ok_; }
    int Error() const { return error_; }  // errno of the first failed write, 0 while Ok()

private:
    std::FILE* file_;
    bool ok_ = true;
    int error_ = 0;
};

// Which temporary file a save writes into before it replaces the target. Unnamed is an
// O_TMPFILE file that vanishes with the process; Named is the fallback where the folder's
// filesystem refuses one. Only tests ask for Named directly.
enum class TemporaryKind { Unnamed, Named };

// Why a save wrote nothing: the sentence in English, and the same as data for the program's wording.
struct SaveError {
    std::string text;  // "/x/Save.bmp: Permission denied"
    Reason detail;     // the same as data: the path with errno, or the library's reason
};

// Writes a file as a plain write would, but atomically where it can. Links are followed,
// but in a shared folder (sticky and writable by others, as /tmp) only the saving user's
// links and files and the folder owner's are followed, replaced or written into.
// A regular file (new or existing) is written through a temporary file beside it that
// replaces it only when `produce` and every write succeeded: a failure leaves any earlier
// file whole and no temporary behind. A replaced file keeps its mode, and its owner and
// group where the process may set them. Where the folder allows no new file or refuses the
// rename but the existing one may be written, and for a file with other hard links, the
// bytes go into that file in place (the cases where a failure can leave it incomplete).
// A FIFO or device is written directly; a folder is refused. On failure `reason` names the
// path and what went wrong; a file written in place that stopped midway is flagged incomplete.
Status WriteFileAtomically(const char16_t* path, const std::function<Status(FileSink&)>& produce, SaveError& reason,
                           TemporaryKind kind = TemporaryKind::Unnamed);
// The same, with the English sentence only.
Status WriteFileAtomically(const char16_t* path, const std::function<Status(FileSink&)>& produce, std::string& reason,
                           TemporaryKind kind = TemporaryKind::Unnamed);

// True when `name` is one of the named temporary files a save makes (".NAME.save-PID-XXXXXX");
// `pid` gets the process that made it. A save removes those whose process is gone.
bool IsSaveTemporaryName(std::string_view name, long& pid);

}  // namespace imaging
