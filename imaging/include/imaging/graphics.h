#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/image.h"
#include "imaging/status.h"

namespace imaging {

struct TGPRect {
    int32_t X = 0, Y = 0, Width = 0, Height = 0;
};

// A raster device context: 32-bit pixels, premultiplied alpha, blue in the lowest
// byte (0xAARRGGBB as a native 32-bit word), rows `stride` bytes apart. Drawing
// touches only the pixels inside `clip` (which is cut to the raster).
struct RasterDC {
    uint8_t* pixels = nullptr;
    int32_t width = 0, height = 0;
    ptrdiff_t stride = 0;
    TGPRect clip;
};

// A drawing surface on a raster device context or on a bitmap. Holds nothing when
// made on an image wrapper that holds nothing.
class TGPGraphics {
public:
    explicit TGPGraphics(const RasterDC& dc);
    explicit TGPGraphics(TGPImage* image);
    ~TGPGraphics();
    TGPGraphics(const TGPGraphics&) = delete;
    TGPGraphics& operator=(const TGPGraphics&) = delete;

    // Draws the whole image stretched into the rectangle, source-over, with a
    // Lanczos-3 filter (widened when shrinking) on premultiplied alpha. Only the
    // destination pixels inside the clip are computed. A draw at the image's own size
    // on whole pixels copies it. A width or height of 0 or less draws nothing and
    // returns InvalidParameter; so does an image that holds nothing.
    Status DrawImage(TGPImage* image, int32_t x, int32_t y, int32_t width, int32_t height);
    Status DrawImage(TGPImage* image, const TGPRect& rect);

    Status GetLastStatus();
    bool HoldsSurface() const { return surface_ != nullptr; }

private:
    struct Surface;
    Status Fail(Status status);
    Surface* surface_ = nullptr;
    Status lastStatus_ = Status::Ok;
};

// The most threads one draw may use; 0 (the default) lets the library choose from the
// machine's cores. For measurements.
void SetDrawThreads(unsigned threads);

}  // namespace imaging
