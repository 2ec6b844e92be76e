#pragma once

#include <cstddef>
#include <cstdint>

#include "pixels.h"
#include "imaging/graphics.h"

namespace imaging {

// Where a draw lands: 32-bit 0xAARRGGBB pixels, premultiplied (a device context) or
// straight (a bitmap), and the clip already cut to the raster.
struct DrawTarget {
    uint8_t* pixels = nullptr;
    int32_t width = 0, height = 0;
    ptrdiff_t stride = 0;
    TGPRect clip;
    bool premultiplied = true;
};

// Draws the whole source stretched into the rectangle (x, y, w, h), source-over,
// computing only the destination pixels inside the target's clip. Lanczos-3, its
// support widened by the reduction factor when shrinking, on premultiplied alpha; an
// axis that shrinks 4x or more is first averaged over exact boxes, so the Lanczos stage
// still shrinks it by at least 2x. An axis whose size does not change is copied, not
// filtered. w and h must be > 0.
Status DrawScaled(const Image& source, const DrawTarget& target, int32_t x, int32_t y, int32_t w, int32_t h);

}  // namespace imaging
