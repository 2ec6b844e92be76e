/*
 * Serves seeks and reads from bytes in memory, both working on position_.
 */
#include "imaging/stream.h"

#include "bytes.h"

namespace imaging {

bool MemorySource::Seek(int64_t position) {
    // The end itself, position == size_, is accepted; a refused seek leaves position_ unchanged.
    if (position < 0 || static_cast<uint64_t>(position) > size_) return false;
    position_ = static_cast<uint64_t>(position);
    return true;
}

int64_t MemorySource::Read(void* buffer, int64_t count) {
    if (count < 0) return -1;
    return static_cast<int64_t>(ReadAt(ByteView(data_, size_), position_, buffer, static_cast<uint64_t>(count)));
}

}  // namespace imaging
