#pragma once

#include <cstdint>

#include "imaging/draw_settings.h"  // SetDrawThreads, for the callers that measure draws
#include "imaging/image.h"
#include "imaging/raster.h"
#include "imaging/status.h"

namespace imaging {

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
    bool HoldsSurface() const { return target_.pixels != nullptr; }

private:
    Status Fail(Status status);
    RasterDC target_;  // its clip already cut to the raster; no pixels when the surface holds nothing
    Status lastStatus_ = Status::Ok;
};

}  // namespace imaging
