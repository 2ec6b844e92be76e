#include <cstring>

#include "imaging/stream.h"

namespace imaging {

bool MemorySource::Seek(int64_t position) {
    if (position < 0 || static_cast<uint64_t>(position) > size_) return false;
    position_ = static_cast<size_t>(position);
    return true;
}

int64_t MemorySource::Read(void* buffer, int64_t count) {
    if (count < 0) return -1;
    size_t n = size_ - position_;
    if (static_cast<uint64_t>(count) < n) n = static_cast<size_t>(count);
    if (n) std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    return static_cast<int64_t>(n);
}

}  // namespace imaging
