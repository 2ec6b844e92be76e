/*
 * Draws images, scaled, onto a surface that is either a caller's raster or the pixels of a wrapped
 * image. Each constructor fills target_ and counts one live object only once its checks have
 * passed. The destructor and DrawImage both ask HoldsSurface first, so a failed construction is
 * neither uncounted nor drawn on. Failures stay in lastStatus_ until GetLastStatus collects them.
 */
#include "imaging/graphics.h"

#include <algorithm>

#include "metafile/picture.h"
#include "pixels.h"
#include "resample/resample.h"

namespace imaging {

// The clip cut to the raster's bounds.
static TGPRect CutToRaster(const TGPRect& clip, int32_t width, int32_t height) {
    // Turns edges back into an origin and a size: on a 100 x 50 raster, a clip at (-10, 20) sized
    // 50 x 60 becomes (0, 20) sized 40 x 30.
    const Overlap cut = OverlapOf(0, 0, width, height, clip);
    if (cut.Empty()) return {0, 0, 0, 0};
    return {static_cast<int32_t>(cut.x0), static_cast<int32_t>(cut.y0), static_cast<int32_t>(cut.x1 - cut.x0),
            static_cast<int32_t>(cut.y1 - cut.y0)};
}

TGPGraphics::TGPGraphics(const RasterDC& dc) {
    // A row needs 4 bytes a pixel; the product is taken as ptrdiff_t so a large width cannot
    // overflow 32 bits. Negative strides are refused too.
    if (!dc.pixels || dc.width <= 0 || dc.height <= 0 || dc.stride < ptrdiff_t{dc.width} * 4) {
        Fail(Status::InvalidParameter);
        return;
    }
    target_ = {dc.pixels, dc.width, dc.height, dc.stride, CutToRaster(dc.clip, dc.width, dc.height), dc.premultiplied};
    CountObject(1);
}

TGPGraphics::TGPGraphics(TGPImage* image) {
    Image* native = image ? image->Native() : nullptr;
    if (native) Rasterise(*native);  // drawing onto a picture of records needs its pixels
    // Drawing writes BGRA words: a picture kept in a compact form is widened first.
    if (!native || native->pixels.Empty() || native->pixels.Widen() != Status::Ok) {
        Fail(Status::InvalidParameter);
        return;
    }
    const int32_t w = static_cast<int32_t>(native->pixels.Width());
    const int32_t h = static_cast<int32_t>(native->pixels.Height());
    // Points straight into the image's own buffer, so the image must outlive the drawing.
    target_ = {reinterpret_cast<uint8_t*>(native->pixels.Data()), w, h, ptrdiff_t{w} * 4, {0, 0, w, h}, false};
    // Whatever is drawn may leave transparent pixels behind, and may land on any row.
    native->opaque = false;
    native->pixels.HoldEveryRow();
    CountObject(1);
}

TGPGraphics::~TGPGraphics() {
    if (HoldsSurface()) CountObject(-1);
}

Status TGPGraphics::Fail(Status status) {
    lastStatus_ = status;
    return status;
}

Status TGPGraphics::GetLastStatus() {
    Status status = lastStatus_;
    lastStatus_ = Status::Ok;
    return status;
}

Status TGPGraphics::DrawImage(TGPImage* image, int32_t x, int32_t y, int32_t width, int32_t height) {
    Image* native = image ? image->Native() : nullptr;
    if (!HoldsSurface() || !native || width <= 0 || height <= 0) return Fail(Status::InvalidParameter);
    Status status = native->vector ? native->vector->Draw(target_, target_.premultiplied, x, y, width, height)
                                   : DrawScaled(*native, target_, x, y, width, height);
    // Success leaves an earlier uncollected failure in lastStatus_.
    return status == Status::Ok ? status : Fail(status);
}

Status TGPGraphics::DrawImage(TGPImage* image, const TGPRect& rect) {
    return DrawImage(image, rect.X, rect.Y, rect.Width, rect.Height);
}

}  // namespace imaging
