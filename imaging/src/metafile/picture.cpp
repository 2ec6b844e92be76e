/*
 * Plays a stored picture's records into a raster, one tile at a time. Draw cuts the target
 * rectangle to the clip, works out how device units map to each tile's pixels and calls
 * DrawWindow, which plays the whole record list again onto a fresh canvas and blends the result
 * in. One work budget is shared by the tiles of a draw. Render uses the same path on a buffer of
 * the picture's own size, and Rasterise swaps the records for those pixels.
 */
#include "metafile/picture.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "metafile/canvas.h"
#include "resample/composite.h"

namespace imaging {

namespace {

// A window is rendered in tiles of at most this many pixels (and within cairo's side),
// so a draw's scratch memory stays small whatever the size drawn.
constexpr int64_t kTileSide = 4096, kTilePixels = 1 << 22;
static_assert(kTileSide <= metafile::kMaxCairoSide);

// Lays cairo's premultiplied pixels over the raster, source-over as every draw does it.
void CompositeTile(const PixelBuffer& tile, const RasterDC& dc, bool premultiplied, int32_t x0, int32_t y0) {
    for (uint32_t y = 0; y < tile.Height(); ++y) {
        const uint32_t* in = tile.Row(y);
        // The stride counts bytes and x0 counts pixels, so the row is found before the cast and
        // the column after it. Nothing is bounds-checked here: the window must already lie inside
        // the raster.
        auto* out = reinterpret_cast<uint32_t*>(dc.pixels + (y0 + ptrdiff_t(y)) * dc.stride) + x0;
        for (uint32_t x = 0; x < tile.Width(); ++x) Composite(in[x], out[x], premultiplied);
    }
}

}  // namespace

// The records are copied, so the picture does not depend on the caller's buffer staying alive.
VectorPicture::VectorPicture(ByteView bytes, uint32_t width, uint32_t height, metafile::Point origin,
                             metafile::Point scale, metafile::Point pixelsPerMm)
    : bytes_(bytes.begin(), bytes.end()),
      width_(width),
      height_(height),
      origin_(origin),
      scale_(scale),
      pixelsPerMm_(pixelsPerMm) {}

Status VectorPicture::Draw(const RasterDC& dc, bool premultiplied, int32_t x, int32_t y, int32_t w, int32_t h) const {
    if (w <= 0 || h <= 0 || !dc.pixels) return Status::InvalidParameter;
    const Overlap visible = OverlapOf(x, y, w, h, dc.clip);
    if (visible.Empty()) return Status::Ok;  // nothing of it is visible
    // Held in 64 bits so that stepping a tile past the far edge cannot overflow.
    const int64_t x0 = visible.x0, y0 = visible.y0, x1 = visible.x1, y1 = visible.y1;
    // The allowance grows with the visible area, not with the full size drawn, and is not renewed
    // for each tile.
    metafile::WorkBudget budget{kMaxPlaybackWork + kPlaybackWorkPerPixel * double(x1 - x0) * double(y1 - y0)};
    metafile::DeviceMap map;
    map.origin = origin_;
    // The multiplication comes first and is in floating point, so no fraction is lost: a picture
    // 200 pixels wide drawn 500 wide gets 2.5 times its own scale.
    map.scale = {scale_.x * w / width_, scale_.y * h / height_};
    map.pixelsPerMm = pixelsPerMm_;
    const int64_t tileW = std::min<int64_t>(kTileSide, x1 - x0);
    // A tile 4096 wide gets 4194304 / 4096 = 1024 rows; one 500 wide could have 8388 and is held
    // to 4096.
    const int64_t tileH = std::clamp<int64_t>(kTilePixels / tileW, 1, kTileSide);
    try {
        for (int64_t ty = y0; ty < y1; ty += tileH) {
            for (int64_t tx = x0; tx < x1; tx += tileW) {
                const TGPRect window{int32_t(tx), int32_t(ty), int32_t(std::min(tileW, x1 - tx)),
                                     int32_t(std::min(tileH, y1 - ty))};
                // Places the picture's corner relative to this tile. Drawn at x = -100, it has
                // offset -100 in a tile starting at 0 and -4196 in the next, at 4096, so
                // neighbouring tiles line up.
                map.offset = {double(x) - tx, double(y) - ty};
                // How far the picture reaches from the window, in pixels: its far corner,
                // with as much again for records that draw outside the frame.
                map.reach = std::max({std::fabs(map.offset.x), std::fabs(map.offset.x + w), std::fabs(map.offset.y),
                                      std::fabs(map.offset.y + h)}) +
                    std::max(w, h);
                const Status status = DrawWindow(dc, premultiplied, window, map, budget);
                // Tiles blended before a failure stay on the raster.
                if (status != Status::Ok) return status;
                if (budget.left <= 0) return Status::Ok;  // the paint ends with what was drawn
            }
        }
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    return Status::Ok;
}

Status VectorPicture::DrawWindow(const RasterDC& dc, bool premultiplied, const TGPRect& window, metafile::DeviceMap map,
                                 metafile::WorkBudget& budget) const {
    // Declared before the canvas that draws into it, so it is destroyed after the canvas.
    PixelBuffer tile;
    if (tile.Allocate(uint64_t(window.Width), uint64_t(window.Height)) != Status::Ok) return Status::OutOfMemory;
    metafile::Canvas canvas;
    if (!canvas.Begin(tile, map, budget)) return Status::OutOfMemory;
    Play(canvas);
    canvas.Finish();
    // Runs only after Finish, and also when playback stopped early, so a partly played tile still
    // shows.
    CompositeTile(tile, dc, premultiplied, window.X, window.Y);
    return Status::Ok;
}

Status VectorPicture::Render(PixelBuffer& out) const {
    if (out.Allocate(width_, height_) != Status::Ok) return Status::OutOfMemory;
    const int32_t w = static_cast<int32_t>(width_), h = static_cast<int32_t>(height_);
    RasterDC dc{reinterpret_cast<uint8_t*>(out.Data()), w, h, ptrdiff_t{w} * 4, {0, 0, w, h}};
    // A playback that runs out of budget also returns Ok here, with the pixels it reached.
    return Draw(dc, false, 0, 0, w, h);
}

Status Rasterise(Image& image) {
    if (!image.vector) return Status::Ok;
    PixelBuffer pixels;
    // Rendered into a local buffer first: on failure the image keeps its records and can still be
    // drawn from them.
    const Status status = image.vector->Render(pixels);
    if (status != Status::Ok) return status;
    image.pixels = std::move(pixels);
    image.vector.reset();
    image.UpdateOpaque();
    return Status::Ok;
}

}  // namespace imaging
