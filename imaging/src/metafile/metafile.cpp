/*
 * Recognises EMF and WMF files by their leading bytes and supplies helpers for sizing pictures and
 * splitting, measuring and decoding the bitmaps inside records. Record data is read through
 * Fields, which remembers a failed read, so a helper reads what it needs and tests Ok() once
 * before trusting the values. A blit's bitmap is first costed from its header with DibPixels;
 * PaletteDibInfo may then rebuild its info block with real colours before DecodeBlitSource turns
 * it into pixels.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "codecs/codecs.h"
#include "metafile/metafile.h"

namespace imaging {

// Enhanced metafile: record type 1, " EMF" at offset 40.
bool SniffEMF(ByteView bytes) {
    // Read little-endian, 0x464D4520 is the bytes 20 45 4D 46. A file too short to reach offset 44
    // fails the second read and is not taken for EMF.
    ByteReader r(bytes);
    uint32_t type = 0, signature = 0;
    return r.U32LE(0, type) && type == 1 && r.U32LE(40, signature) && signature == 0x464D4520;
}

// Placeable (0x9AC6CDD7) or standard metafile header (type 1 or 2, header size 9 words).
bool SniffWMF(ByteView bytes) {
    ByteReader r(bytes);
    uint32_t key = 0;
    if (r.U32LE(0, key) && key == 0x9AC6CDD7) return true;
    uint16_t type = 0, headerWords = 0, version = 0;
    return r.U16LE(0, type) && (type == 1 || type == 2) && r.U16LE(2, headerWords) && headerWords == 9 &&
        r.U16LE(4, version) && (version == 0x0100 || version == 0x0300);
}

namespace metafile {

float Fields::F32(uint64_t at) { return std::bit_cast<float>(U32(at)); }

ByteView Fields::Slice(uint64_t at, uint64_t length) {
    ByteView out;
    if (!r_.Slice(at, length, out)) ok_ = false;
    return out;
}

bool FitPictureSize(double w, double h, uint32_t& width, uint32_t& height) {
    if (!std::isfinite(w) || !std::isfinite(h) || w < 0.5 || h < 0.5) return false;
    const double side = std::min<double>(kMaxSide, kMaxCairoSide);
    // The scale never exceeds 1, so a picture is only ever shrunk. Rounding each side can still
    // push the product past the pixel limit, hence the loop below, which shrinks both sides by 1%
    // a turn and rounds down.
    double s = std::min({1.0, side / w, side / h, std::sqrt(static_cast<double>(kMaxPixels) / (w * h))});
    width = static_cast<uint32_t>(std::clamp(std::round(w * s), 1.0, side));
    height = static_cast<uint32_t>(std::clamp(std::round(h * s), 1.0, side));
    while (!WithinLimit(width, height)) {
        s *= 0.99;
        width = static_cast<uint32_t>(std::max(1.0, std::floor(w * s)));
        height = static_cast<uint32_t>(std::max(1.0, std::floor(h * s)));
    }
    return true;
}

// The namespace is spelt out because the unqualified name would find this function itself.
uint64_t DibInfoLength(ByteView dib) { return imaging::DibInfoLength(dib); }

uint64_t DibPixels(ByteView info) {
    Fields f(info);
    const bool core = f.U32(0) == 12;
    // Widening to 64 bits before taking the absolute value keeps a height of -2^31 representable.
    // A top-down bitmap of 100 by -50 counts as 5000 pixels.
    const int64_t width = core ? f.U16(4) : f.I32(4), height = core ? f.U16(6) : f.I32(8);
    if (!f.Ok()) return 0;
    return uint64_t(std::llabs(width)) * uint64_t(std::llabs(height));
}

bool DecodeBlitSource(ByteView info, ByteView bits, Image& image, bool& bottomUp) {
    Fields f(info);
    const uint32_t headerSize = f.U32(0);
    // A 12-byte core header holds an unsigned 16-bit height, so it cannot state top-down rows; 1
    // stands for bottom-up.
    const int32_t height = headerSize == 12 ? 1 : f.I32(8);
    if (!f.Ok()) return false;
    bottomUp = height > 0;
    return DecodeDIB(info, bits, image) == Status::Ok && !image.pixels.Empty();
}

bool PaletteDibInfo(ByteView dib, const std::vector<uint32_t>& palette, std::vector<uint8_t>& info,
                    uint64_t& indexEnd) {
    Fields f(dib);
    const uint64_t headerSize = f.U32(0), bitCount = f.U16(14), used = f.U32(32);
    if (!f.Ok() || headerSize < 40 || headerSize > dib.size() || bitCount == 0 || bitCount > 8 ||
        used > (1u << bitCount) || palette.empty())
        return false;
    const uint64_t count = used ? used : 1u << bitCount;
    // The header size was checked against the DIB above, so the subtraction cannot wrap. With 4
    // bits a pixel and no stated count, 16 indices take 32 bytes: after a 40-byte header, indexEnd
    // is 72 and info grows to 104 bytes.
    if (count * 2 > dib.size() - headerSize) return false;
    info.assign(dib.begin(), dib.begin() + headerSize);
    const uint32_t stated = static_cast<uint32_t>(count);
    std::memcpy(&info[32], &stated, 4);  // the table now holds exactly these entries
    for (uint64_t i = 0; i < count; ++i) {
        const size_t index = f.U16(headerSize + i * 2);
        const uint32_t c = index < palette.size() ? palette[index] : palette[0];
        // Palette entries keep red in the low byte, while a DIB colour table wants blue first:
        // 0x0000FF becomes 0, 0, 255, 0.
        info.insert(info.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), 0});
    }
    indexEnd = headerSize + count * 2;
    return true;
}

Status DecodeWithoutThrowing(const char* format, Status (*decode)(ByteView, Image&), ByteView bytes, Image& image) {
    try {
        return decode(bytes, image);
    } catch (const std::bad_alloc&) {
        // Only a failed allocation is caught; other exceptions reach the caller.
        image.pixels.Reset();
        image.vector.reset();
        return Fail(image, Status::OutOfMemory, format, "needs more memory than is available");
    }
}

}  // namespace metafile
}  // namespace imaging
