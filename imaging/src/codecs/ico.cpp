#include <cstring>
#include <string>

#include "codecs/codecs.h"

// Rules this decoder keeps:
// - One entry is decoded: the largest (0 in the directory means 256), then the deepest;
//   the first of equals. Its failure is the icon's failure, even when others are whole,
//   and so is any entry whose data lies outside the file.
// - Depth is the directory's bit count; cursors keep their hotspot there, and icons may
//   leave it 0, so then the entry's own header tells.
// - A DIB entry's AND mask makes its set pixels transparent black, unless a 32-bpp colour
//   image carries alpha of its own; a needed mask that is cut short is damage.

namespace imaging {

// Reference: https://learn.microsoft.com/previous-versions/ms997538(v=msdn.10)
// ICONDIR: reserved (0), type (1 icon, 2 cursor), count; then `count` ICONDIRENTRYs.
constexpr uint64_t kIconDirSize = 6;
struct IconDirEntry {
    uint8_t width, height, colors, reserved;
    uint16_t planes, bpp;  // a cursor's hotspot x and y
    uint32_t size, offset;
};
static_assert(sizeof(IconDirEntry) == 16);

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

static Status Fail(Image& image, Status status, const char* what) {
    image.error = std::string("ICO ") + what;
    return status;
}

static void ReadEntry(const ByteReader& r, uint16_t index, IconDirEntry& e) {
    const uint64_t at = kIconDirSize + uint64_t{16} * index;
    r.U8(at, e.width), r.U8(at + 1, e.height), r.U8(at + 2, e.colors), r.U8(at + 3, e.reserved);
    r.U16LE(at + 4, e.planes), r.U16LE(at + 6, e.bpp), r.U32LE(at + 8, e.size), r.U32LE(at + 12, e.offset);
}

static bool IsPng(ByteView data) {
    return data.size() >= sizeof kPngSignature && std::memcmp(data.data(), kPngSignature, sizeof kPngSignature) == 0;
}

// The depth the entry's own data declares: PNG IHDR bit depth times channels, or the DIB bit count.
static uint32_t DataDepth(ByteView data) {
    const ByteReader r(data);
    if (IsPng(data)) {
        static const uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
        uint8_t depth = 0, type = 0;
        r.U8(24, depth), r.U8(25, type);
        return type < 7 ? depth * kChannels[type] : 0;
    }
    uint32_t headerSize = 0;
    uint16_t bpp = 0;
    if (r.U32LE(0, headerSize)) r.U16LE(headerSize == 12 ? 10 : 14, bpp);
    return bpp;
}

static ByteView EntryData(const ByteReader& r, const IconDirEntry& e) {
    ByteView data;
    r.Slice(e.offset, e.size, data);
    return data;
}

static uint32_t EntryDepth(const ByteReader& r, const IconDirEntry& e, bool cursor) {
    return !cursor && e.bpp != 0 ? e.bpp : DataDepth(EntryData(r, e));
}

static uint32_t EntryArea(const IconDirEntry& e) {
    return (e.width ? e.width : 256u) * (e.height ? e.height : 256u);
}

// The AND mask: 1-bpp rows padded to 32 bits, in the colour image's row order; 1 = transparent.
static Status ApplyAndMask(ByteView dib, const IconMask& where, Image& image) {
    const uint32_t width = image.pixels.Width(), height = image.pixels.Height();
    const uint64_t stride = (uint64_t{width} + 31) / 32 * 4;
    ByteView mask;
    if (!ByteReader(dib).Slice(where.offset, stride * height, mask))
        return Fail(image, Status::CorruptData, "has a truncated AND mask");
    for (uint32_t r = 0; r < height; ++r) {
        const uint8_t* bits = mask.data() + r * stride;
        uint32_t* out = image.pixels.Row(where.topDown ? r : height - 1 - r);
        for (uint32_t x = 0; x < width; ++x)
            if ((bits[x / 8] >> (7 - x % 8)) & 1) out[x] = 0;
    }
    image.UpdateOpaque();
    return Status::Ok;
}

static Status DecodeEntry(ByteView data, Image& image) {
    if (IsPng(data)) return DecodePNG(data, image);
    IconMask mask;
    Status status = DecodeIconDIB(data, image, mask);
    if (status == Status::Ok && mask.needed) status = ApplyAndMask(data, mask, image);
    if (status != Status::Ok) image.pixels.Reset();
    return status;
}

bool SniffICO(ByteView bytes) {
    const ByteReader r(bytes);
    uint16_t reserved = 1, type = 0, count = 0;
    return r.U16LE(0, reserved) && r.U16LE(2, type) && r.U16LE(4, count) && reserved == 0 &&
           (type == 1 || type == 2) && count > 0;
}

Status DecodeICO(ByteView bytes, Image& image) {
    const ByteReader r(bytes);
    uint16_t type = 0, count = 0;
    if (!r.U16LE(2, type) || !r.U16LE(4, count) || count == 0)
        return Fail(image, Status::CorruptData, "has an empty directory");
    if (!r.Has(kIconDirSize, uint64_t{16} * count))
        return Fail(image, Status::CorruptData, "has a truncated directory");
    const bool cursor = type == 2;
    IconDirEntry best{};
    uint32_t bestArea = 0, bestDepth = 0;
    for (uint16_t i = 0; i < count; ++i) {
        IconDirEntry e{};
        ReadEntry(r, i, e);
        if (!r.Has(e.offset, e.size)) return Fail(image, Status::CorruptData, "has invalid entry offset or size");
        const uint32_t area = EntryArea(e), depth = EntryDepth(r, e, cursor);
        if (i == 0 || area > bestArea || (area == bestArea && depth > bestDepth))
            best = e, bestArea = area, bestDepth = depth;
    }
    return DecodeEntry(EntryData(r, best), image);
}

// The entry's own size: PNG's IHDR, or the DIB header's (whose height counts the AND mask).
static bool OwnSize(ByteView data, uint32_t& width, uint32_t& height) {
    const ByteReader r(data);
    if (IsPng(data)) return r.U32BE(16, width) && r.U32BE(20, height);
    uint32_t headerSize = 0;
    uint16_t w16 = 0, h16 = 0;
    int32_t w = 0, h = 0;
    if (r.U32LE(0, headerSize) && headerSize == 12 && r.U16LE(4, w16) && r.U16LE(6, h16))
        return width = w16, height = h16 / 2u, true;
    if (!r.I32LE(4, w) || !r.I32LE(8, h) || w <= 0) return false;
    return width = static_cast<uint32_t>(w), height = static_cast<uint32_t>(h < 0 ? -int64_t{h} : h) / 2, true;
}

// The chosen entry's size from the directory, trusted only when every entry's data agrees
// with its directory entry; otherwise the decode tells.
bool ProbeICO(ByteView bytes, uint32_t& width, uint32_t& height) {
    const ByteReader r(bytes);
    uint16_t type = 0, count = 0;
    if (!SniffICO(bytes) || !r.U16LE(2, type) || !r.U16LE(4, count) || !r.Has(kIconDirSize, uint64_t{16} * count))
        return false;
    IconDirEntry best{};
    uint32_t bestArea = 0, bestDepth = 0;
    for (uint16_t i = 0; i < count; ++i) {
        IconDirEntry e{};
        ReadEntry(r, i, e);
        uint32_t w = 0, h = 0;
        if (!r.Has(e.offset, e.size) || !OwnSize(EntryData(r, e), w, h)) return false;
        if (w != (e.width ? e.width : 256u) || h != (e.height ? e.height : 256u)) return false;
        const uint32_t area = EntryArea(e), depth = EntryDepth(r, e, type == 2);
        if (i == 0 || area > bestArea || (area == bestArea && depth > bestDepth))
            best = e, bestArea = area, bestDepth = depth;
    }
    width = best.width ? best.width : 256u, height = best.height ? best.height : 256u;
    return true;
}

}  // namespace imaging
