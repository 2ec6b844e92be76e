#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "codecs/dib.h"

// Rules this decoder keeps where files disagree or the documents say nothing:
// - Colour indices past the file's palette are opaque black.
// - Pixels that RLE deltas, early end-of-lines or an early end-of-bitmap skip stay
//   transparent black. An RLE run or absolute record that overruns its row is clipped at the
//   row's end, as other viewers draw it; a delta past the picture's edges, or a record after
//   the last row, is damage (what was drawn before it stays).
// - A colour count larger than the palette present takes the entries present.
// - 32-bpp BI_RGB ignores the fourth byte (opaque); alpha comes only from a BITFIELDS
//   alpha mask (V3/V4/V5 headers) or ALPHABITFIELDS. Icons keep the fourth byte as
//   alpha when any pixel sets it.
// - A file shorter than its header says fails: truncated pixels, RLE data ending before
//   the last row, a file-size or image-size field past the end. Only the final row's
//   padding may be missing.
// - The density fields are never read, so odd densities do no harm.

namespace imaging {

using namespace dib;

constexpr uint64_t kFileHeaderSize = sizeof(BitmapFileHeader);

namespace {

enum class Encoding { Indexed, Bgr24, Bitfields, Rle8, Rle4, Rle24 };

// One BITFIELDS channel: shift, then mask the value, then look its 8-bit level up.
struct Channel {
    uint32_t shift = 0, mask = 0;
    std::vector<uint8_t> level;
};

// What the info block says, in the form the row loops want.
struct Dib {
    const char* format = "BMP";  // names the container in error texts
    bool icon = false;           // height counts the AND mask too; 32-bpp BI_RGB may carry alpha
    uint32_t headerSize = 0, width = 0, height = 0, imageSize = 0;
    uint16_t bpp = 0;
    bool topDown = false, os2 = false;
    bool fileCut = false;  // the file-size field lies past the end of the file
    Encoding encoding = Encoding::Indexed;
    uint32_t masks[4] = {};   // red, green, blue, alpha
    bool alphaMask = false;   // masks[3] is meant as alpha
    bool alphaIfAny = false;  // icons: the fourth byte is alpha unless it is zero everywhere
    bool alphaUsed = false;   // out: the decoded pixels carry alpha of their own
    std::array<uint32_t, 256> palette{};
    Channel channels[4];
    uint64_t tableEnd = 0;  // where masks and colour table end inside the info block
    uint64_t stride = 0;
};

}  // namespace

static Status Fail(Image& image, Status status, const Dib& d, const char* what) {
    return imaging::Fail(image, status, d.format, what);
}

static bool IsRle(const Dib& d) {
    return d.encoding == Encoding::Rle8 || d.encoding == Encoding::Rle4 || d.encoding == Encoding::Rle24;
}

static bool ValidDepth(uint16_t bpp) {
    return bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

static Status ChooseEncoding(uint32_t compression, Dib& d, Image& image) {
    const Status corrupt = Status::CorruptData, unsupported = Status::UnsupportedFormat;
    auto need = [&](bool ok, Encoding e) {
        d.encoding = e;
        return ok ? Status::Ok : Fail(image, corrupt, d, "has invalid bit count");
    };
    switch (compression) {
        case kBiRgb:
            if (d.bpp == 64) return Fail(image, unsupported, d, "has unsupported bit count 64");
            return need(ValidDepth(d.bpp),
                        d.bpp <= 8        ? Encoding::Indexed
                            : d.bpp == 24 ? Encoding::Bgr24
                                          : Encoding::Bitfields);
        case kBiRle8: return need(d.bpp == 8, Encoding::Rle8);
        case kBiRle4: return need(d.bpp == 4, Encoding::Rle4);
        case kBiBitfields:
            if (d.os2) return Fail(image, unsupported, d, "has unsupported compression (Huffman 1D)");
            return need(d.bpp == 16 || d.bpp == 32, Encoding::Bitfields);
        case kBiAlphaBitfields: return need(d.bpp == 16 || d.bpp == 32, Encoding::Bitfields);
        case kBiJpeg:
            if (d.os2) return need(d.bpp == 24, Encoding::Rle24);
            return Fail(image, unsupported, d, "has unsupported compression (JPEG)");
        case kBiPng: return Fail(image, unsupported, d, "has unsupported compression (PNG)");
    }
    if (compression >= kBiCmyk && compression <= kBiCmykRle4)
        return Fail(image, unsupported, d, "has unsupported compression (CMYK)");
    return Fail(image, corrupt, d, "has invalid compression");
}

static bool WindowsHeaderSize(uint32_t size) {
    return size == sizeof(BitmapInfoHeader) || size == kV2HeaderSize || size == kV3HeaderSize ||
        size == sizeof(BitmapV4Header) || size == sizeof(BitmapV5Header);
}
static bool ValidHeaderSize(uint32_t size) {
    return size == sizeof(BitmapCoreHeader) || (size >= 16 && size <= 64) || WindowsHeaderSize(size);
}

// True when a header of `size` bytes holds the field that ends at `end` (OS/2 2.x headers stop early).
static bool Holds(uint32_t size, size_t end) { return size >= end; }

// The headers and their layouts are in dib.h.
static Status ReadHeader(const ByteReader& r, Dib& d, uint32_t& compression, uint32_t& colorsUsed, Image& image) {
    uint32_t size = 0;
    if (!r.U32LE(0, size)) return Fail(image, Status::CorruptData, d, "has a truncated header");
    if (!ValidHeaderSize(size)) return Fail(image, Status::CorruptData, d, "has invalid header size");
    const bool windows = WindowsHeaderSize(size);
    if (!r.Has(0, size)) return Fail(image, Status::CorruptData, d, "has a truncated header");
    d.headerSize = size;
    d.os2 = !windows;
    int64_t width = 0, height = 0;
    uint16_t planes = 0;
    if (size == sizeof(BitmapCoreHeader)) {
        uint16_t w = 0, h = 0;
        r.U16LE(offsetof(BitmapCoreHeader, width), w), r.U16LE(offsetof(BitmapCoreHeader, height), h);
        r.U16LE(offsetof(BitmapCoreHeader, planes), planes), r.U16LE(offsetof(BitmapCoreHeader, bitCount), d.bpp);
        width = w, height = h;
    } else {
        using H = BitmapInfoHeader;
        int32_t w = 0, h = 0;
        r.I32LE(offsetof(H, width), w), r.I32LE(offsetof(H, height), h);
        r.U16LE(offsetof(H, planes), planes), r.U16LE(offsetof(H, bitCount), d.bpp);
        width = w, height = h;
        if (Holds(size, offsetof(H, compression) + 4)) r.U32LE(offsetof(H, compression), compression);
        if (Holds(size, offsetof(H, sizeImage) + 4)) r.U32LE(offsetof(H, sizeImage), d.imageSize);
        if (Holds(size, offsetof(H, clrUsed) + 4)) r.U32LE(offsetof(H, clrUsed), colorsUsed);
        for (uint32_t i = 0; windows && i < 4 && Holds(size, offsetof(BitmapV4Header, redMask) + 4 * i + 4); ++i)
            r.U32LE(offsetof(BitmapV4Header, redMask) + 4 * i, d.masks[i]);
    }
    if (planes != 1) return Fail(image, Status::CorruptData, d, "has invalid planes");
    if (width <= 0) return Fail(image, Status::CorruptData, d, "has invalid width");
    // Rows run bottom-up unless the height is negative.
    d.topDown = height < 0;
    height = height < 0 ? -height : height;
    if (d.icon) height /= 2;
    if (height == 0) return Fail(image, Status::CorruptData, d, "has invalid height");
    if (!WithinLimit(static_cast<uint64_t>(width), static_cast<uint64_t>(height)))
        return FailOverLimit(image, d.format, static_cast<uint64_t>(width), static_cast<uint64_t>(height));
    d.width = static_cast<uint32_t>(width), d.height = static_cast<uint32_t>(height);
    return Status::Ok;
}

static bool MasksValid(const uint32_t masks[4], uint16_t bpp) {
    const uint64_t limit = (uint64_t{1} << bpp) - 1;
    uint32_t seen = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t m = masks[i];
        if ((m & seen) != 0 || m > limit) return false;
        const uint32_t run = m == 0 ? 0 : m >> std::countr_zero(m);
        if ((run & (run + 1)) != 0) return false;  // the bits must be one run
        seen |= m;
    }
    return true;
}

// BITFIELDS masks the header has no room for follow it: all three (or four with
// ALPHABITFIELDS) after a 40-byte header, the alpha mask after a V2 header.
static uint32_t MasksAfterHeader(const Dib& d, uint32_t compression) {
    if (compression != kBiAlphaBitfields && (compression != kBiBitfields || d.os2)) return 0;
    const uint32_t needed = compression == kBiAlphaBitfields ? 4 : 3;
    const uint32_t inHeader = d.headerSize >= kV3HeaderSize ? 4 : d.headerSize >= kV2HeaderSize ? 3 : 0;
    return needed > inHeader ? needed - inHeader : 0;
}

// The colour table's entries as the header counts them: three bytes each in a core header.
static uint64_t PaletteEntryBytes(const Dib& d) { return d.headerSize == sizeof(BitmapCoreHeader) ? 3 : 4; }
static uint64_t NominalPaletteCount(const Dib& d, uint32_t colorsUsed) {
    if (colorsUsed != 0 && d.headerSize != sizeof(BitmapCoreHeader)) return colorsUsed;
    return d.bpp <= 8 ? uint64_t{1} << d.bpp : 0;
}

// Masks sit in V2+ headers, or after a 40-byte header; BI_RGB implies the defaults.
static Status ReadMasks(const ByteReader& r, uint32_t compression, Dib& d, uint64_t& end, Image& image) {
    end = d.headerSize;
    if (d.encoding != Encoding::Bitfields) return Status::Ok;
    if (compression == kBiRgb) {
        const bool wide = d.bpp == 32;
        d.masks[0] = wide ? 0xFF0000 : 0x7C00, d.masks[1] = wide ? 0xFF00 : 0x3E0;
        d.masks[2] = wide ? 0xFF : 0x1F, d.masks[3] = 0;
        d.alphaIfAny = d.icon && wide;
        return Status::Ok;
    }
    const uint32_t needed = compression == kBiAlphaBitfields ? 4 : 3, after = MasksAfterHeader(d, compression);
    const uint32_t inHeader = d.headerSize >= kV3HeaderSize ? 4 : d.headerSize >= kV2HeaderSize ? 3 : 0;
    if (inHeader < 4) d.masks[3] = 0;
    for (uint32_t i = needed - after; i < needed; ++i, end += 4)
        if (!r.U32LE(end, d.masks[i])) return Fail(image, Status::CorruptData, d, "has truncated colour masks");
    d.alphaMask = d.masks[3] != 0;
    if (!MasksValid(d.masks, d.bpp)) return Fail(image, Status::CorruptData, d, "has invalid colour masks");
    return Status::Ok;
}

// The table may end where the pixels start, as OS/2 files have it; a colour count larger
// than the entries present takes those present.
static Status ReadPalette(const ByteReader& r, uint64_t start, uint32_t colorsUsed, Dib& d, Image&) {
    const uint64_t entry = PaletteEntryBytes(d);
    const uint64_t nominal = d.bpp <= 8 ? uint64_t{1} << d.bpp : 0;
    const uint64_t available = start <= r.Size() ? (r.Size() - start) / entry : 0;
    const uint64_t count = std::min(NominalPaletteCount(d, colorsUsed), available);
    d.tableEnd = start + count * entry;
    d.palette.fill(Argb(255, 0, 0, 0));
    for (uint64_t i = 0; i < std::min(count, nominal); ++i) {
        uint8_t b = 0, g = 0, red = 0;
        r.U8(start + i * entry, b), r.U8(start + i * entry + 1, g), r.U8(start + i * entry + 2, red);
        d.palette[i] = Argb(255, red, g, b);
    }
    return Status::Ok;
}

// Levels are rounded to nearest, so a full 5-bit value is 255; channels wider than 16
// bits keep their top 16.
static Channel MakeChannel(uint32_t mask, uint8_t missing) {
    Channel c;
    if (mask == 0) {
        c.level.assign(1, missing);
        return c;
    }
    c.shift = std::countr_zero(mask);
    uint32_t bits = std::popcount(mask);
    if (bits > 16) c.shift += bits - 16, bits = 16;
    c.mask = (1u << bits) - 1;
    c.level.resize(c.mask + 1);
    for (uint32_t v = 0; v <= c.mask; ++v) c.level[v] = static_cast<uint8_t>((v * 255 + c.mask / 2) / c.mask);
    return c;
}

static Status ParseInfo(ByteView info, Dib& d, Image& image) {
    const ByteReader r(info);
    uint32_t compression = kBiRgb, colorsUsed = 0;
    Status status = ReadHeader(r, d, compression, colorsUsed, image);
    if (status == Status::Ok) status = ChooseEncoding(compression, d, image);
    uint64_t tableStart = 0;
    if (status == Status::Ok) status = ReadMasks(r, compression, d, tableStart, image);
    if (status == Status::Ok) status = ReadPalette(r, tableStart, colorsUsed, d, image);
    if (status != Status::Ok) return status;
    if (IsRle(d) && d.topDown) return Fail(image, Status::CorruptData, d, "has invalid height (top-down RLE)");
    for (int i = 0; d.encoding == Encoding::Bitfields && i < 4; ++i)
        d.channels[i] = MakeChannel(i < 3 || d.alphaMask ? d.masks[i] : 0, i < 3 ? 0 : 255);
    d.stride = (uint64_t{d.width} * d.bpp + 31) / 32 * 4;
    return Status::Ok;
}

using RowFunction = void (*)(const uint8_t* src, uint32_t* dst, uint32_t width, const Dib& d);

template <int Bits>
static void IndexedRow(const uint8_t* src, uint32_t* dst, uint32_t width, const Dib& d) {
    constexpr uint32_t perByte = 8 / Bits, mask = (1u << Bits) - 1;
    const uint32_t* palette = d.palette.data();
    for (uint32_t x = 0; x < width; ++x)
        dst[x] = palette[(src[x / perByte] >> (8 - Bits - (x % perByte) * Bits)) & mask];
}

// A little-endian load; on such machines it is one move, which keeps the row loops tight.
static uint32_t Load32(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Each load takes the next pixel's first byte too, so the last pixel is read bytewise.
static void Bgr24Row(const uint8_t* src, uint32_t* dst, uint32_t width, const Dib&) {
    const uint32_t last = width - 1;
    for (uint32_t x = 0; x < last; ++x) dst[x] = Load32(src + 3 * x) | 0xFF000000u;
    dst[last] = Argb(255, src[3 * last + 2], src[3 * last + 1], src[3 * last]);
}

static void Bgrx32Row(const uint8_t* src, uint32_t* dst, uint32_t width, const Dib&) {
    for (uint32_t x = 0; x < width; ++x) dst[x] = Load32(src + 4 * x) | 0xFF000000u;
}

static void Bgra32Row(const uint8_t* src, uint32_t* dst, uint32_t width, const Dib&) {
    for (uint32_t x = 0; x < width; ++x) dst[x] = Load32(src + 4 * x);
}

template <int Bytes>
static void BitfieldsRow(const uint8_t* src, uint32_t* dst, uint32_t width, const Dib& d) {
    const uint32_t rs = d.channels[0].shift, gs = d.channels[1].shift, bs = d.channels[2].shift,
                   as = d.channels[3].shift;
    const uint32_t rm = d.channels[0].mask, gm = d.channels[1].mask, bm = d.channels[2].mask, am = d.channels[3].mask;
    const uint8_t *rl = d.channels[0].level.data(), *gl = d.channels[1].level.data(), *bl = d.channels[2].level.data(),
                  *al = d.channels[3].level.data();
    for (uint32_t x = 0; x < width; ++x, src += Bytes) {
        const uint32_t v = Bytes == 4 ? Load32(src) : static_cast<uint32_t>(src[0] | src[1] << 8);
        dst[x] = Argb(al[(v >> as) & am], rl[(v >> rs) & rm], gl[(v >> gs) & gm], bl[(v >> bs) & bm]);
    }
}

static RowFunction ChooseRow(const Dib& d) {
    switch (d.bpp) {
        case 1: return IndexedRow<1>;
        case 2: return IndexedRow<2>;
        case 4: return IndexedRow<4>;
        case 8: return IndexedRow<8>;
        case 16: return BitfieldsRow<2>;
        case 24: return Bgr24Row;
    }
    const bool standard = d.masks[0] == 0xFF0000 && d.masks[1] == 0xFF00 && d.masks[2] == 0xFF;
    if (d.alphaIfAny || (standard && d.alphaMask && d.masks[3] == 0xFF000000u)) return Bgra32Row;
    if (standard && !d.alphaMask) return Bgrx32Row;
    return BitfieldsRow<4>;
}

// The form uncompressed rows are kept in: the file's own, where the model has it.
static PixelForm KeptForm(const Dib& d) {
    switch (d.bpp) {
        case 1: return PixelForm::Indexed1;
        case 2: return PixelForm::Indexed2;
        case 4: return PixelForm::Indexed4;
        case 8: return PixelForm::Indexed8;
        case 24: return PixelForm::Rgb24;
    }
    return PixelForm::Bgra32;
}

// Icons: a 32-bpp picture whose fourth byte is zero everywhere has no alpha after all.
static void SettleIconAlpha(Dib& d, Image& image) {
    uint32_t* p = image.pixels.Data();
    const size_t count = size_t{d.width} * d.height;
    uint32_t any = 0;
    for (size_t i = 0; i < count; ++i) any |= p[i];
    d.alphaUsed = (any >> 24) != 0;
    if (!d.alphaUsed)
        for (size_t i = 0; i < count; ++i) p[i] |= 0xFF000000u;
}

// The pixel array of an uncompressed picture, every row present: the size fields tell a
// cut file, and only the last row's padding may be missing.
static Status UncompressedPixels(const Dib& d, ByteView bits, ByteView& pixels, Image& image) {
    if (d.fileCut) return Fail(image, Status::CorruptData, d, "has invalid file size");
    if (!d.icon && d.imageSize > bits.size()) return Fail(image, Status::CorruptData, d, "has invalid image size");
    const uint64_t rowBytes = (uint64_t{d.width} * d.bpp + 7) / 8;
    if (!ByteReader(bits).Slice(0, d.stride * (d.height - 1) + rowBytes, pixels))
        return Fail(image, Status::CorruptData, d, "has truncated pixel data");
    return Status::Ok;
}

static Status DecodeRows(Dib& d, ByteView bits, Image& image) {
    ByteView pixels;
    if (Status s = UncompressedPixels(d, bits, pixels, image); s != Status::Ok) return s;
    // Palette pictures keep their indices and 24-bit ones their B, G, R bytes: the file's own
    // rows, without their padding. Other depths are widened to BGRA as they are read.
    const PixelForm form = KeptForm(d);
    if (Status s = image.pixels.Allocate(d.width, d.height, false, form); s != Status::Ok)
        return Fail(image, s, d, "is too large for the memory available");
    if (form != PixelForm::Bgra32) {
        if (form != PixelForm::Rgb24) std::copy(d.palette.begin(), d.palette.end(), image.pixels.Palette());
        for (uint32_t r = 0; r < d.height; ++r) {
            if (Abandoned()) return AbandonedDecode(image);
            std::memcpy(image.pixels.Bytes(d.topDown ? r : d.height - 1 - r), pixels.data() + r * d.stride,
                        image.pixels.Stride());
        }
    } else {
        const RowFunction row = ChooseRow(d);
        for (uint32_t r = 0; r < d.height; ++r) {
            if (Abandoned()) return AbandonedDecode(image);
            row(pixels.data() + r * d.stride, image.pixels.Row(d.topDown ? r : d.height - 1 - r), d.width, d);
        }
    }
    if (d.alphaIfAny)
        SettleIconAlpha(d, image);
    else
        d.alphaUsed = d.alphaMask;
    if (d.alphaUsed)
        image.UpdateOpaque();
    else
        image.opaque = true;
    return Status::Ok;
}

// Writes one RLE record of `count` pixels at column x of row `row`, in the picture's form
// (indices or B, G, R while no pixel was skipped, BGRA once one was); `bytes` holds the
// encoded colours (absolute mode) or the one value a run repeats.
static void WriteRle(const Dib& d, bool run, ByteView bytes, uint32_t count, PixelBuffer& px, uint32_t row,
                     uint32_t x) {
    if (px.Form() == PixelForm::Indexed8) {
        uint8_t* out = px.Bytes(row) + x;
        if (d.encoding == Encoding::Rle8 && run) return (void)std::fill_n(out, count, bytes[0]);
        if (d.encoding == Encoding::Rle8) return (void)std::copy_n(bytes.data(), count, out);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t b = bytes[run ? 0 : i / 2];
            out[i] = i % 2 ? b & 15 : b >> 4;
        }
        return;
    }
    if (px.Form() == PixelForm::Rgb24) {
        uint8_t* out = px.Bytes(row) + size_t{x} * 3;
        for (uint32_t i = 0; i < count; ++i) std::copy_n(bytes.data() + (run ? 0 : 3 * i), 3, out + 3 * i);
        return;
    }
    uint32_t* out = px.Row(row) + x;
    const uint32_t* palette = d.palette.data();
    if (d.encoding == Encoding::Rle8) {
        if (run)
            std::fill_n(out, count, palette[bytes[0]]);
        else
            for (uint32_t i = 0; i < count; ++i) out[i] = palette[bytes[i]];
    } else if (d.encoding == Encoding::Rle4) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t b = bytes[run ? 0 : i / 2];
            out[i] = palette[i % 2 ? b & 15 : b >> 4];
        }
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* p = bytes.data() + (run ? 0 : 3 * i);
            out[i] = Argb(255, p[2], p[1], p[0]);
        }
    }
}

// Reference: https://learn.microsoft.com/windows/win32/gdi/bitmap-compression
// A stream that ends early or overruns the picture keeps what it drew before the fault;
// one that drew nothing fails.
static Status DecodeRle(const Dib& d, ByteView data, Image& image) {
    const ByteReader r(data);
    const uint32_t width = d.width, height = d.height;
    const uint64_t runBytes = d.encoding == Encoding::Rle24 ? 3 : 1;
    uint64_t pos = 0, written = 0;
    uint32_t x = 0, y = 0;  // y counts rows from the bottom
    // Records only move forwards, so no pixel is written twice: a full count means every pixel is set.
    auto done = [&] {
        image.opaque = written == uint64_t{width} * height;
        return Status::Ok;
    };
    auto stop = [&](const char* what) { return written > 0 ? done() : Fail(image, Status::CorruptData, d, what); };
    const char* kTruncated = "has truncated RLE data";
    const char* kInvalid = "has invalid RLE data";
    for (;;) {
        uint8_t count = 0, code = 0;
        if (!r.U8(pos, count)) {
            // Some writers stop after the last pixel and leave out the end-of-bitmap mark.
            if (y >= height || (y == height - 1 && x == width)) return done();
            return stop(kTruncated);
        }
        ByteView bytes;
        if (count != 0) {
            if (y >= height) return stop(kInvalid);
            if (!r.Slice(pos + 1, runBytes, bytes)) return stop(kTruncated);
            const uint32_t shown = std::min<uint32_t>(count, width - x);  // clipped at the row's end
            WriteRle(d, true, bytes, shown, image.pixels, height - 1 - y, x);
            x += shown, pos += 1 + runBytes, written += shown;
            continue;
        }
        if (!r.U8(pos + 1, code)) return stop(kTruncated);
        pos += 2;
        if (code == 0) {  // end of line
            if (y >= height) return stop(kInvalid);
            if (Abandoned()) return AbandonedDecode(image);
            x = 0, ++y;
        } else if (code == 1) {  // end of bitmap
            return done();
        } else if (code == 2) {  // delta
            uint8_t dx = 0, dy = 0;
            if (!r.U8(pos, dx) || !r.U8(pos + 1, dy)) return stop(kTruncated);
            if (dx > width - x || dy > height - y) return stop(kInvalid);
            x += dx, y += dy, pos += 2;
        } else {  // absolute: `code` pixels follow, padded to 16 bits
            const uint64_t length = d.encoding == Encoding::Rle4 ? (code + 1) / 2 : code * runBytes;
            if (y >= height) return stop(kInvalid);
            if (!r.Slice(pos, length, bytes)) return stop(kTruncated);
            const uint32_t shown = std::min<uint32_t>(code, width - x);
            WriteRle(d, false, bytes, shown, image.pixels, height - 1 - y, x);
            x += shown, pos += length + length % 2, written += shown;
        }
    }
}

// The most pixels RLE data of this many bytes can draw: a run of 255 per two bytes
// (RLE8, RLE4) or per four (RLE24); absolute records, deltas and line ends draw fewer.
static uint64_t RleCouldDraw(const Dib& d, uint64_t bytes) {
    return bytes / (d.encoding == Encoding::Rle24 ? 4 : 2) * 255;
}

static Status DecodePixels(Dib& d, ByteView bits, Image& image) {
    // The size fields tell a cut file only without RLE; RLE data shows what it holds instead.
    if (!IsRle(d)) return DecodeRows(d, bits, image);
    if (!DataCouldFill(RleCouldDraw(d, bits.size()), uint64_t{d.width} * d.height))
        return Fail(image, Status::CorruptData, d, "is damaged: its RLE data is far too short for its size");
    // Pixels the RLE data never reaches stay transparent black, which only BGRA holds: the
    // data is read into indices (or B, G, R) first, and once more into BGRA when it skipped any.
    const PixelForm form = d.encoding == Encoding::Rle24 ? PixelForm::Rgb24 : PixelForm::Indexed8;
    if (Status s = image.pixels.Allocate(d.width, d.height, true, form); s != Status::Ok)
        return Fail(image, s, d, "is too large for the memory available");
    if (form == PixelForm::Indexed8) std::copy(d.palette.begin(), d.palette.end(), image.pixels.Palette());
    if (Status s = DecodeRle(d, bits, image); s != Status::Ok || image.opaque) return s;
    if (Status s = image.pixels.Allocate(d.width, d.height, true); s != Status::Ok)
        return Fail(image, s, d, "is too large for the memory available");
    return DecodeRle(d, bits, image);
}

// The one path for a bitmap whose info block and pixel array are apart, as a BMP file
// and a metafile blit give them; `format` names the container in error texts.
static Status DecodeInfoAndBits(const char* format, ByteView info, ByteView bits, Image& image, bool fileCut) {
    Dib d;
    d.format = format;
    d.fileCut = fileCut;
    Status status = ParseInfo(info, d, image);
    if (status == Status::Ok) status = DecodePixels(d, bits, image);
    if (status != Status::Ok) image.pixels.Reset();
    return status;
}

Status DecodeDIB(ByteView info, ByteView bits, Image& image) {
    return DecodeInfoAndBits("DIB", info, bits, image, false);
}

uint64_t DibInfoLength(ByteView dib) {
    Dib d;
    Image scratch;
    uint32_t compression = kBiRgb, colorsUsed = 0;
    if (ReadHeader(ByteReader(dib), d, compression, colorsUsed, scratch) != Status::Ok) return 0;
    return uint64_t{d.headerSize} + 4 * MasksAfterHeader(d, compression) +
        PaletteEntryBytes(d) * NominalPaletteCount(d, colorsUsed);
}

Status DecodeIconDIB(ByteView dib, Image& image, IconMask& mask) {
    Dib d;
    d.format = "ICO";
    d.icon = true;
    Status status = ParseInfo(dib, d, image);
    if (status == Status::Ok && d.encoding != Encoding::Indexed && d.encoding != Encoding::Bgr24 &&
        d.encoding != Encoding::Bitfields)
        status = Fail(image, Status::CorruptData, d, "has invalid compression");
    if (status == Status::Ok) status = DecodePixels(d, dib.subspan(d.tableEnd), image);
    if (status != Status::Ok) {
        image.pixels.Reset();
        return status;
    }
    mask.offset = d.tableEnd + d.stride * d.height;
    mask.needed = !d.alphaUsed;
    mask.topDown = d.topDown;
    return Status::Ok;
}

// An OS/2 bitmap array ("BA") holds one or more "BM" files; we show the first.
static bool IsBitmapArray(ByteView bytes) {
    return bytes.size() >= kFileHeaderSize + 2 && bytes[0] == 'B' && bytes[1] == 'A' && bytes[kFileHeaderSize] == 'B' &&
        bytes[kFileHeaderSize + 1] == 'M';
}

bool SniffBMP(ByteView bytes) {
    return (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') || IsBitmapArray(bytes);
}

// Where a BMP file's info block and pixel array lie; `fileCut` tells a file-size field past the end.
static Status LocateParts(ByteView bytes, ByteView& info, ByteView& bits, bool& fileCut, Image& image) {
    const ByteReader r(bytes);
    // Offsets inside a bitmap array count from the start of the array.
    const uint64_t at = IsBitmapArray(bytes) ? kFileHeaderSize : 0;
    uint32_t fileSize = 0, dataOffset = 0, headerSize = 0;
    if (!r.U32LE(at + offsetof(BitmapFileHeader, size), fileSize) ||
        !r.U32LE(at + offsetof(BitmapFileHeader, offBits), dataOffset))
        return Fail(image, Status::CorruptData, "BMP", "has a truncated file header");
    const uint64_t infoStart = at + kFileHeaderSize;
    r.U32LE(infoStart, headerSize);
    if (dataOffset < infoStart || (ValidHeaderSize(headerSize) && dataOffset - infoStart < headerSize) ||
        !r.Slice(infoStart, dataOffset - infoStart, info) || !r.Slice(dataOffset, bytes.size() - dataOffset, bits))
        return Fail(image, Status::CorruptData, "BMP", "has invalid data offset");
    // OS/2 writers put the header sizes in the file-size field, so only a size past the end means damage.
    fileCut = fileSize > bytes.size();
    return Status::Ok;
}

Status DecodeBMP(ByteView bytes, Image& image) {
    ByteView info, bits;
    bool fileCut = false;
    if (Status s = LocateParts(bytes, info, bits, fileCut, image); s != Status::Ok) return s;
    return DecodeInfoAndBits("BMP", info, bits, image, fileCut);
}

// The size from the info header alone; the rest of the file is not looked at.
bool ProbeBMP(ByteView bytes, uint32_t& width, uint32_t& height) {
    const uint64_t infoStart = (IsBitmapArray(bytes) ? kFileHeaderSize : 0) + kFileHeaderSize;
    if (!SniffBMP(bytes) || infoStart > bytes.size()) return false;
    Dib d;
    Image scratch;
    uint32_t compression = 0, colorsUsed = 0;
    if (ReadHeader(ByteReader(bytes.subspan(infoStart)), d, compression, colorsUsed, scratch) != Status::Ok)
        return false;
    width = d.width, height = d.height;
    return true;
}

namespace {

// Uncompressed rows, each read from its own place in the file: bottom-up files are read
// from the end of the pixel array backwards, so the rows still come top first.
class BmpRows final : public RowReader {
public:
    // `start` is where the pixel array starts in the file.
    BmpRows(Dib&& d, ByteView pixels, uint64_t start)
        : RowReader(d.width, d.height, KeptForm(d), !d.alphaMask), d_(std::move(d)), pixels_(pixels), start_(start) {
        // Indexed rows keep their indices and the palette: the whole decode's own.
        if (Form() != PixelForm::Bgra32 && Form() != PixelForm::Rgb24) palette_ = d_.palette;
        if (Form() == PixelForm::Bgra32) row_ = ChooseRow(d_);
    }

    // The headers are read at open; bottom-up rows are read from the array's end backwards.
    uint64_t Consumed() const override {
        return start_ + (d_.topDown ? std::min<uint64_t>(d_.stride * RowsRead(), pixels_.size()) : 0);
    }

private:
    Status ReadRows(uint32_t count, uint8_t* out, size_t stride) override {
        const size_t rowBytes = RowBytes(Form(), Width());
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t y = RowsRead() + i;
            const uint8_t* src = pixels_.data() + (d_.topDown ? y : d_.height - 1 - y) * d_.stride;
            uint8_t* dst = out + i * stride;
            if (!row_) {
                std::memcpy(dst, src, rowBytes);
            } else if (reinterpret_cast<uintptr_t>(dst) % alignof(uint32_t) == 0) {
                row_(src, reinterpret_cast<uint32_t*>(dst), Width(), d_);
            } else {
                // The caller's rows need not be aligned for words: widened apart, then copied.
                wide_.resize(Width());
                row_(src, wide_.data(), Width(), d_);
                std::memcpy(dst, wide_.data(), rowBytes);
            }
        }
        return Status::Ok;
    }

    Dib d_;
    ByteView pixels_;
    uint64_t start_;
    RowFunction row_ = nullptr;
    std::vector<uint32_t> wide_;
};

}  // namespace

// Uncompressed BMP only: RLE draws out of order and may leave pixels unset, and JPEG or PNG
// inside a BMP is refused by the whole decode anyway.
std::unique_ptr<RowReader> OpenBMPRows(ByteView bytes) {
    Image scratch;
    ByteView info, bits, pixels;
    Dib d;
    if (LocateParts(bytes, info, bits, d.fileCut, scratch) != Status::Ok) return nullptr;
    if (ParseInfo(info, d, scratch) != Status::Ok || IsRle(d)) return nullptr;
    if (UncompressedPixels(d, bits, pixels, scratch) != Status::Ok) return nullptr;
    return std::make_unique<BmpRows>(std::move(d), pixels, static_cast<uint64_t>(pixels.data() - bytes.data()));
}

}  // namespace imaging
