#include <algorithm>
#include <utility>

#include "codecs/codecs.h"

namespace imaging {

// Orientation values as EXIF and TIFF define them: which way row 0 and column 0 of the
// stored picture face when it is shown upright.
// Reference: https://www.awaresystems.be/imaging/tiff/tifftags/orientation.html
// EXIF: https://www.cipa.jp/std/documents/e/DC-X008-Translation-2019-E.pdf

static constexpr uint16_t kTagOrientation = 0x0112;
static constexpr uint16_t kTypeShort = 3;

int ExifOrientation(ByteView tiff) {
    const ByteReader r(tiff);
    uint8_t b0 = 0, b1 = 0;
    if (!r.U8(0, b0) || !r.U8(1, b1) || b0 != b1 || (b0 != 'I' && b0 != 'M')) return 1;
    const bool little = b0 == 'I';
    auto u16 = [&](uint64_t at, uint16_t& v) { return little ? r.U16LE(at, v) : r.U16BE(at, v); };
    auto u32 = [&](uint64_t at, uint32_t& v) { return little ? r.U32LE(at, v) : r.U32BE(at, v); };
    uint16_t magic = 0, count = 0;
    uint32_t ifd = 0;
    if (!u16(2, magic) || magic != 42 || !u32(4, ifd) || !u16(ifd, count)) return 1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = uint64_t{ifd} + 2 + uint64_t{i} * 12;
        uint16_t tag = 0, type = 0, value = 0;
        uint32_t n = 0;
        if (!u16(entry, tag) || !u16(entry + 2, type) || !u32(entry + 4, n)) return 1;
        if (tag != kTagOrientation) continue;
        if (type != kTypeShort || n != 1 || !u16(entry + 8, value) || value < 1 || value > 8) return 1;
        return value;
    }
    return 1;
}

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
static void SourceOf(int orientation, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t& col, uint32_t& row) {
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
    if (dst.Allocate(h, w, false) != Status::Ok)
        return Fail(image, Status::OutOfMemory, "", "no memory to turn the picture upright");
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
    if (image.pixels.Empty() || orientation < 2 || orientation > 8) return Status::Ok;
    // Turning moves whole pixels, which a compact form packs below a byte or in three.
    if (image.pixels.Widen() != Status::Ok)
        return Fail(image, Status::OutOfMemory, "", "no memory to turn the picture upright");
    image.pixels.HoldEveryRow();  // rows change places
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
