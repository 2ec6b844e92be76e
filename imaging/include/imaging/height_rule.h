#pragma once

#include <cstdint>

namespace imaging {

// The height that follows a picture's aspect ratio at a given draw width:
// ratio = height / width formed with a 64-bit significand (round to nearest) and then
// rounded to a double; drawWidth x ratio formed with a 64-bit significand, cut toward
// zero to a 64-bit integer, of which the low 32 bits are kept. Computed in integers,
// so every compiler gives the same answer. width must not be 0.
int32_t ScaledHeight(uint32_t width, uint32_t height, int32_t drawWidth);

}  // namespace imaging
