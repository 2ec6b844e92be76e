#include <algorithm>
#include <utility>

#include "codecs/codecs.h"

namespace imaging {

// Orientation values as EXIF and TIFF define them: which way row 0 and column 0 of the
// stored picture face when it is shown upright.
// Reference: https://www.awaresystems.be/imaging/tiff/tifftags/orientation.html

static void MirrorRows(PixelBuffer& pixels) {
    for (uint32_t y = 0; y < pixels.Height(); ++y) {
        uint32_t* row = pixels.Row(y);
        std::reverse(row, row + pixels.Width());
    }
}

static void FlipVertically(PixelBuffer& pixels) {
    uint32_t top = 0, bottom = pixels.Height();
    while (top + 1 < bottom) {
        std::swap_ranges(pixels.Row(top), pixels.Row(top) + pixels.Width(), pixels.Row(bottom - 1));
        ++top;
        --bottom;
    }
}

// Orientations 5 to 8 swap the axes. Each maps an upright pixel (x, y) back to the stored
// column and row it comes from; w and h are the stored width and height.
static void SourceOf(int orientation, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t& col,
                     uint32_t& row) {
    switch (orientation) {
        case 5: col = y, row = x; break;                  // transpose
        case 6: col = y, row = h - 1 - x; break;          // stored row 0 is the right edge
        case 7: col = w - 1 - y, row = h - 1 - x; break;  // transverse
        default: col = w - 1 - y, row = x; break;         // 8: stored row 0 is the left edge
    }
}

static Status SwapAxes(Image& image, int orientation) {
    PixelBuffer& src = image.pixels;
    const uint32_t w = src.Width(), h = src.Height();
    PixelBuffer dst;
    if (dst.Allocate(h, w, false) != Status::Ok) {
        image.error = "no memory to turn the picture upright";
        return Status::OutOfMemory;
    }
    for (uint32_t y = 0; y < w; ++y) {
        uint32_t* out = dst.Row(y);
        for (uint32_t x = 0; x < h; ++x) {
            uint32_t col, row;
            SourceOf(orientation, x, y, w, h, col, row);
            out[x] = src.Row(row)[col];
        }
    }
    src = std::move(dst);
    return Status::Ok;
}

Status ApplyOrientation(Image& image, int orientation) {
    if (image.pixels.Empty()) return Status::Ok;
    switch (orientation) {
        case 2: MirrorRows(image.pixels); return Status::Ok;
        case 3:
            MirrorRows(image.pixels);
            FlipVertically(image.pixels);
            return Status::Ok;
        case 4: FlipVertically(image.pixels); return Status::Ok;
        case 5:
        case 6:
        case 7:
        case 8: return SwapAxes(image, orientation);
        default: return Status::Ok;
    }
}

}  // namespace imaging
