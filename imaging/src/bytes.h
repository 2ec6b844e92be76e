#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace imaging {

using ByteView = std::span<const uint8_t>;

// Bounds-checked little- and big-endian reads from a byte view. Every read of file
// bytes goes through here; a read past the end returns false and leaves `out` alone.
class ByteReader {
public:
    explicit ByteReader(ByteView bytes) : bytes_(bytes) {}

    size_t Size() const { return bytes_.size(); }
    // True when [offset, offset + length) lies inside the bytes.
    bool Has(uint64_t offset, uint64_t length) const {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }
    // The sub-view [offset, offset + length), or false when it does not fit.
    bool Slice(uint64_t offset, uint64_t length, ByteView& out) const {
        if (!Has(offset, length)) return false;
        out = bytes_.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
        return true;
    }
    bool U8(uint64_t offset, uint8_t& out) const {
        if (!Has(offset, 1)) return false;
        out = bytes_[offset];
        return true;
    }
    bool U16LE(uint64_t offset, uint16_t& out) const {
        if (!Has(offset, 2)) return false;
        out = static_cast<uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8);
        return true;
    }
    bool U32LE(uint64_t offset, uint32_t& out) const {
        if (!Has(offset, 4)) return false;
        out = static_cast<uint32_t>(bytes_[offset]) | static_cast<uint32_t>(bytes_[offset + 1]) << 8 |
            static_cast<uint32_t>(bytes_[offset + 2]) << 16 | static_cast<uint32_t>(bytes_[offset + 3]) << 24;
        return true;
    }
    bool I32LE(uint64_t offset, int32_t& out) const {
        uint32_t u;
        if (!U32LE(offset, u)) return false;
        out = static_cast<int32_t>(u);
        return true;
    }
    bool U16BE(uint64_t offset, uint16_t& out) const {
        if (!Has(offset, 2)) return false;
        out = static_cast<uint16_t>(bytes_[offset] << 8 | bytes_[offset + 1]);
        return true;
    }
    bool U32BE(uint64_t offset, uint32_t& out) const {
        if (!Has(offset, 4)) return false;
        out = static_cast<uint32_t>(bytes_[offset]) << 24 | static_cast<uint32_t>(bytes_[offset + 1]) << 16 |
            static_cast<uint32_t>(bytes_[offset + 2]) << 8 | static_cast<uint32_t>(bytes_[offset + 3]);
        return true;
    }

private:
    ByteView bytes_;
};

// Copies up to `wanted` bytes from `position` on into `out` and moves `position` past
// them; at or past the end (where a seek may have put it) it copies nothing. The one read
// behind the memory stream and the C libraries' read callbacks. Returns the bytes copied.
inline size_t ReadAt(ByteView bytes, uint64_t& position, void* out, uint64_t wanted) {
    if (position >= bytes.size()) return 0;
    const auto n = static_cast<size_t>(std::min<uint64_t>(bytes.size() - position, wanted));
    if (n) std::memcpy(out, bytes.data() + position, n);
    position += n;
    return n;
}

}  // namespace imaging
