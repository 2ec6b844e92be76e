#pragma once

#include <cstddef>
#include <cstdint>

namespace imaging {

struct TGPRect {
    int32_t X = 0, Y = 0, Width = 0, Height = 0;
};

// A raster device context: 32-bit pixels, blue in the lowest byte (0xAARRGGBB as a
// native 32-bit word), rows `stride` bytes apart. Drawing touches only the pixels
// inside `clip` (which is cut to the raster). A device context holds premultiplied
// alpha; a bitmap that is drawn on lends its own straight pixels with `premultiplied`
// false.
struct RasterDC {
    uint8_t* pixels = nullptr;
    int32_t width = 0, height = 0;
    ptrdiff_t stride = 0;
    TGPRect clip;
    bool premultiplied = true;
};

}  // namespace imaging
