#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include "imaging/status.h"

namespace imaging {

// Buffered writes to an open file; the first failure sticks.
class FileSink {
public:
    explicit FileSink(std::FILE* file) : file_(file) {}
    bool Write(const void* data, size_t size);
    bool Ok() const { return ok_; }

private:
    std::FILE* file_;
    bool ok_ = true;
};

// Writes a file through a temporary file in the target's folder, renamed over the
// target only when `produce` and every write succeeded. A failure leaves no temporary
// file behind and any existing target untouched; `reason` then names the path and the
// system's explanation. A target that exists but may not be written is refused.
Status WriteFileAtomically(const char16_t* path, const std::function<Status(FileSink&)>& produce,
                           std::string& reason);

}  // namespace imaging
