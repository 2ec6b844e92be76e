#pragma once

// A picture kept as its drawing records (EMF, WMF) instead of pixels. The decoder checks
// the records once and sizes the picture from its header; every draw then plays them
// into the destination at the size it is drawn, rendering only the visible pixels.

#include <cstdint>
#include <memory>
#include <vector>

#include "bytes.h"
#include "imaging/raster.h"
#include "imaging/status.h"
#include "metafile/metafile.h"
#include "pixels.h"

namespace imaging {

namespace metafile {
class Canvas;
struct DeviceMap;
struct WorkBudget;
}  // namespace metafile

class VectorPicture {
public:
    virtual ~VectorPicture() = default;

    // The picture's own size in pixels, from its header.
    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }

    // Plays the records stretched into (x, y, w, h) of the raster, source-over, touching
    // only the pixels inside its clip (already cut to the raster); `premultiplied` tells
    // the raster's alpha form. w and h must be > 0. A playback whose work passes the
    // budget in limits.h ends with what it drew.
    Status Draw(const RasterDC& dc, bool premultiplied, int32_t x, int32_t y, int32_t w, int32_t h) const;
    // The picture at its own size, straight alpha: for whatever needs its pixels.
    Status Render(PixelBuffer& out) const;

protected:
    // `toPicture` maps the file's device units onto the picture's own pixels.
    VectorPicture(ByteView bytes, uint32_t width, uint32_t height, metafile::Point origin, metafile::Point scale,
                  metafile::Point pixelsPerMm);
    ByteView Bytes() const { return {bytes_.data(), bytes_.size()}; }
    // Plays the records onto a canvas that Draw has set up; stops when the canvas is unhealthy.
    virtual void Play(metafile::Canvas& canvas) const = 0;

private:
    Status DrawWindow(const RasterDC& dc, bool premultiplied, const TGPRect& window, metafile::DeviceMap map,
                      metafile::WorkBudget& budget) const;

    std::vector<uint8_t> bytes_;
    uint32_t width_, height_;
    metafile::Point origin_, scale_, pixelsPerMm_;
};

// Turns a picture of records into pixels at its own size (a surface drawing onto it
// needs them); a picture of pixels is left as it is.
Status Rasterise(Image& image);

}  // namespace imaging
