#pragma once

#include <cstdint>

namespace imaging {

// The decoded-size limit. A picture (or a new bitmap) larger than this is refused
// with Status::OutOfMemory before anything is allocated, so a hostile header can
// never make the program ask for a huge block. 30000 x 20000 (600 megapixels,
// 2.4 GB) is still inside it.
inline constexpr uint32_t kMaxSide = 1u << 24;            // 16,777,216 pixels along either axis
inline constexpr uint64_t kMaxPixels = 1ull << 30;        // 1,073,741,824 pixels
inline constexpr uint64_t kMaxBytes = kMaxPixels * 4;     // 4 GiB of 32-bit pixels

// True when a width x height picture of 32-bit pixels is inside the limit.
constexpr bool WithinLimit(uint64_t width, uint64_t height) {
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
           width * height <= kMaxPixels;
}

// True when a scratch buffer of this many bytes is inside the limit.
constexpr bool WithinByteLimit(uint64_t bytes) { return bytes <= kMaxBytes; }

}  // namespace imaging
