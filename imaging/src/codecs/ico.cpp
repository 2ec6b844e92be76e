#include <cstddef>
#include <cstdlib>

#include "codecs/codecs.h"
#include "codecs/dib.h"

// Rules this decoder keeps:
// - One entry is decoded: the largest, then the deepest; the first of equals. The size
//   is the one the entry's own PNG or DIB header gives (a directory may understate it),
//   or the directory's when that header cannot be read (0 there means 256). The chosen
//   entry decodes at its real size. Its failure is the icon's failure, even when others are whole,
//   and so is any entry whose data starts outside the file, or reaches past it with its own
//   header cut. An entry's data is what its own
//   header says, read from its offset: the directory's size field is not needed to read it,
//   so a bitmap it understates or overstates still shows.
// - Depth is the directory's bit count; cursors keep their hotspot there, and icons may
//   leave it 0, so then the entry's own header tells.
// - A DIB entry's AND mask makes its set pixels transparent black, unless a 32-bpp colour
//   image carries alpha of its own; a needed mask that is cut short is damage. Its rows are
//   padded to 32 bits, or packed to whole bytes where the directory's size field ends the
//   entry at the end of such a mask (as Pillow writes icons of 1 to 24 bits).

namespace imaging {

// Reference: https://learn.microsoft.com/previous-versions/ms997538(v=msdn.10)
// ICONDIR: reserved (0), type (1 icon, 2 cursor), count; then `count` ICONDIRENTRYs.
constexpr uint64_t kIconDirSize = 6;
namespace {
struct IconDirEntry {
    uint8_t width, height, colors, reserved;
    uint16_t planes, bpp;  // a cursor's hotspot x and y
    uint32_t size, offset;
};
}  // namespace
static_assert(sizeof(IconDirEntry) == 16);

static Status Fail(Image& image, Status status, const char* what) { return imaging::Fail(image, status, "ICO", what); }

static void ReadEntry(const ByteReader& r, uint16_t index, IconDirEntry& e) {
    const uint64_t at = kIconDirSize + uint64_t{sizeof(IconDirEntry)} * index;
    r.U8(at + offsetof(IconDirEntry, width), e.width), r.U8(at + offsetof(IconDirEntry, height), e.height);
    r.U8(at + offsetof(IconDirEntry, colors), e.colors), r.U8(at + offsetof(IconDirEntry, reserved), e.reserved);
    r.U16LE(at + offsetof(IconDirEntry, planes), e.planes), r.U16LE(at + offsetof(IconDirEntry, bpp), e.bpp);
    r.U32LE(at + offsetof(IconDirEntry, size), e.size), r.U32LE(at + offsetof(IconDirEntry, offset), e.offset);
}

// The depth the entry's own data declares: PNG IHDR bit depth times channels, or the DIB bit count.
static uint32_t DataDepth(ByteView data) {
    const ByteReader r(data);
    if (SniffPNG(data)) {
        uint8_t depth = 0, type = 0;
        r.U8(24, depth), r.U8(25, type);
        return type < sizeof kPngChannels ? depth * kPngChannels[type] : 0;
    }
    uint32_t headerSize = 0;
    uint16_t bpp = 0;
    if (r.U32LE(0, headerSize))
        r.U16LE(headerSize == sizeof(dib::BitmapCoreHeader) ? offsetof(dib::BitmapCoreHeader, bitCount)
                                                            : offsetof(dib::BitmapInfoHeader, bitCount),
                bpp);
    return bpp;
}

// From the entry's offset to the end of the file: its own PNG or DIB header says how much
// it holds, and the directory's size field may disagree with it either way (some writers
// leave the AND mask out of it, others count past the end of the file).
static ByteView EntryData(const ByteReader& r, const IconDirEntry& e) {
    ByteView data;
    if (e.offset < r.Size()) r.Slice(e.offset, r.Size() - e.offset, data);
    return data;
}

static uint32_t EntryDepth(const ByteReader& r, const IconDirEntry& e, bool cursor) {
    return !cursor && e.bpp != 0 ? e.bpp : DataDepth(EntryData(r, e));
}

// The picture's size as the entry's own PNG or DIB header declares it (a DIB's height counts
// its AND mask too); false when that header cannot be read.
static bool OwnSize(ByteView data, uint32_t& width, uint32_t& height) {
    const ByteReader d(data);
    if (SniffPNG(data)) return d.U32BE(16, width) && d.U32BE(20, height);  // IHDR
    using dib::BitmapCoreHeader, dib::BitmapInfoHeader;
    uint32_t headerSize = 0;
    if (d.U32LE(0, headerSize) && headerSize == sizeof(BitmapCoreHeader)) {
        uint16_t w = 0, h = 0;
        if (!d.U16LE(offsetof(BitmapCoreHeader, width), w) || !d.U16LE(offsetof(BitmapCoreHeader, height), h))
            return false;
        return width = w, height = h / 2u, true;
    }
    int32_t w = 0, h = 0;
    if (headerSize < 16 || !d.I32LE(offsetof(BitmapInfoHeader, width), w) ||
        !d.I32LE(offsetof(BitmapInfoHeader, height), h) || w <= 0)
        return false;
    return width = static_cast<uint32_t>(w), height = static_cast<uint32_t>(std::abs(int64_t{h}) / 2), true;
}

// True when the entry's own header is all there: a PNG's signature and IHDR chunk, a DIB's
// info header.
static bool HeaderPresent(ByteView data) {
    constexpr uint64_t kPngHeader = 8 + 8 + 13 + 4;
    uint32_t headerSize = 0;
    if (SniffPNG(data)) return data.size() >= kPngHeader;
    return ByteReader(data).U32LE(0, headerSize) && headerSize >= sizeof(dib::BitmapCoreHeader) &&
        data.size() >= headerSize;
}

// The picture's area as the entry's own header declares it, or as the directory does.
static uint64_t EntryArea(const ByteReader& r, const IconDirEntry& e) {
    uint32_t width = 0, height = 0;
    if (OwnSize(EntryData(r, e), width, height)) return uint64_t{width} * height;
    return uint64_t{e.width ? e.width : 256u} * (e.height ? e.height : 256u);
}

// The entry the icon shows: the largest, then the deepest, the first of equals. Fails with
// the reason when the directory or an entry's place in the file is broken.
static Status ChooseEntry(const ByteReader& r, Image& image, IconDirEntry& best) {
    uint16_t type = 0, count = 0;
    if (!r.U16LE(2, type) || !r.U16LE(4, count) || count == 0)
        return Fail(image, Status::CorruptData, "has an empty directory");
    if (!r.Has(kIconDirSize, uint64_t{sizeof(IconDirEntry)} * count))
        return Fail(image, Status::CorruptData, "has a truncated directory");
    const bool cursor = type == 2;
    uint64_t bestArea = 0;
    uint32_t bestDepth = 0;
    for (uint16_t i = 0; i < count; ++i) {
        IconDirEntry e{};
        ReadEntry(r, i, e);
        // An entry cut so short that its own header is gone is damage, like one past the end.
        if (e.offset >= r.Size() || (!r.Has(e.offset, e.size) && !HeaderPresent(EntryData(r, e))))
            return Fail(image, Status::CorruptData, "has invalid entry offset or size");
        const uint64_t area = EntryArea(r, e);
        const uint32_t depth = EntryDepth(r, e, cursor);
        if (i == 0 || area > bestArea || (area == bestArea && depth > bestDepth))
            best = e, bestArea = area, bestDepth = depth;
    }
    return Status::Ok;
}

// The AND mask: 1-bpp rows padded to 32 bits, in the colour image's row order; 1 = transparent.
// Some writers (Pillow among them) pack its rows to whole bytes instead; the directory's size
// field tells them, when it ends the entry exactly where such a mask ends.
static Status ApplyAndMask(ByteView dib, const IconMask& where, uint32_t declaredSize, Image& image) {
    const uint32_t width = image.pixels.Width(), height = image.pixels.Height();
    const uint64_t padded = (uint64_t{width} + 31) / 32 * 4, packed = (uint64_t{width} + 7) / 8;
    const uint64_t stride = declaredSize == where.offset + packed * height ? packed : padded;
    ByteView mask;
    if (!ByteReader(dib).Slice(where.offset, stride * height, mask))
        return Fail(image, Status::CorruptData, "has a truncated AND mask");
    // A mask that clears pixels needs a form with transparency: BGRA.
    bool clears = false;
    for (uint32_t r = 0; r < height && !clears; ++r)
        for (uint64_t i = 0; i < (uint64_t{width} + 7) / 8; ++i) {
            const unsigned used = i * 8 + 8 <= width ? 0xFF : 0xFF00u >> (width % 8) & 0xFF;
            clears = clears || (mask[r * stride + i] & used) != 0;
        }
    if (!clears) return image.UpdateOpaque(), Status::Ok;
    if (image.pixels.Widen() != Status::Ok)
        return Fail(image, Status::OutOfMemory, "is too large for the memory available");
    for (uint32_t r = 0; r < height; ++r) {
        const uint8_t* bits = mask.data() + r * stride;
        uint32_t* out = image.pixels.Row(where.topDown ? r : height - 1 - r);
        for (uint32_t x = 0; x < width; ++x)
            if ((bits[x / 8] >> (7 - x % 8)) & 1) out[x] = 0;
    }
    image.UpdateOpaque();
    return Status::Ok;
}

static Status DecodeEntry(ByteView data, uint32_t declaredSize, Image& image) {
    if (SniffPNG(data)) return DecodePNG(data, image);
    IconMask mask;
    Status status = DecodeIconDIB(data, image, mask);
    if (status == Status::Ok && Abandoned()) status = AbandonedDecode(image);
    if (status == Status::Ok && mask.needed) status = ApplyAndMask(data, mask, declaredSize, image);
    if (status != Status::Ok) image.pixels.Reset();
    return status;
}

bool SniffICO(ByteView bytes) {
    const ByteReader r(bytes);
    uint16_t reserved = 1, type = 0, count = 0;
    return r.U16LE(0, reserved) && r.U16LE(2, type) && r.U16LE(4, count) && reserved == 0 && (type == 1 || type == 2) &&
        count > 0;
}

Status DecodeICO(ByteView bytes, Image& image) {
    const ByteReader r(bytes);
    IconDirEntry best{};
    const Status status = ChooseEntry(r, image, best);
    return status == Status::Ok ? DecodeEntry(EntryData(r, best), best.size, image) : status;
}

// The chosen entry's own size; a PNG entry's as the PNG probe tells it, turned upright by an
// eXIf chunk of its own.
bool ProbeICO(ByteView bytes, uint32_t& width, uint32_t& height) {
    if (!SniffICO(bytes)) return false;
    const ByteReader r(bytes);
    Image ignored;
    IconDirEntry best{};
    if (ChooseEntry(r, ignored, best) != Status::Ok) return false;
    const ByteView data = EntryData(r, best);
    if (SniffPNG(data)) return ProbePNG(data, width, height);
    return OwnSize(data, width, height) && width > 0 && height > 0;
}

}  // namespace imaging
