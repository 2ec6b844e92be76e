#pragma once

// What both metafile players share and the tests may see: record field reads, text
// conversions, DIB splitting and the picture-size fit. No cairo here.

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"
#include "imaging/text.h"
#include "pixels.h"

namespace imaging::metafile {

inline constexpr double kPi = 3.14159265358979323846;
// cairo's image surfaces stop at this many pixels a side.
inline constexpr int kMaxCairoSide = 32767;

struct Point {
    double x = 0, y = 0;
};

// Fits a picture of w x h pixels (fractions allowed) into what cairo and the decoded-size
// limit can hold, keeping its shape; false when the size is not a usable number.
bool FitPictureSize(double w, double h, uint32_t& width, uint32_t& height);

// Reads record fields through ByteReader and remembers whether any read fell outside
// the record, so a player reads a whole record and checks once.
class Fields {
public:
    explicit Fields(ByteView record) : r_(record) {}
    size_t Size() const { return r_.Size(); }
    bool Ok() const { return ok_; }
    uint8_t U8(uint64_t at) {
        uint8_t v = 0;
        ok_ &= r_.U8(at, v);
        return v;
    }
    uint16_t U16(uint64_t at) {
        uint16_t v = 0;
        ok_ &= r_.U16LE(at, v);
        return v;
    }
    int16_t I16(uint64_t at) { return static_cast<int16_t>(U16(at)); }
    uint32_t U32(uint64_t at) {
        uint32_t v = 0;
        ok_ &= r_.U32LE(at, v);
        return v;
    }
    int32_t I32(uint64_t at) {
        int32_t v = 0;
        ok_ &= r_.I32LE(at, v);
        return v;
    }
    float F32(uint64_t at);
    Point PointL(uint64_t at) { return {double(I32(at)), double(I32(at + 4))}; }
    Point PointS(uint64_t at) { return {double(I16(at)), double(I16(at + 2))}; }
    // The sub-view [at, at + length), or an empty view (and a failure) when it does not fit.
    ByteView Slice(uint64_t at, uint64_t length);

private:
    ByteReader r_;
    bool ok_ = true;
};

// The length of a packed DIB's info header with its masks and colour table, or 0 when
// the header is unusable.
uint64_t DibInfoLength(ByteView dib);
// The pixel count a DIB's info header states (0 when it states none), as what decoding
// it will cost, before anything is decoded.
uint64_t DibPixels(ByteView info);
// Decodes a blit's bitmap through the BMP reader's DIB path; `bottomUp` tells whether
// its rows ran upwards in the file, which decides where a source rectangle's y counts from.
bool DecodeBlitSource(ByteView info, ByteView bits, Image& image, bool& bottomUp);

// A bitmap's colour usage: its table holds 16-bit indices into the selected palette.
inline constexpr uint32_t kDibPalColors = 1;

// A DIB whose colour table holds 16-bit indices into `palette` (DIB_PAL_COLORS): `info`
// becomes its info header followed by the palette's colours for those indices (an index
// past the end takes the first entry), and `indexEnd` is where its index table ends, where
// a packed DIB's bits begin. False when the header has no colour table to map.
bool PaletteDibInfo(ByteView dib, const std::vector<uint32_t>& palette, std::vector<uint8_t>& info, uint64_t& indexEnd);

// Runs a decoder; a failed allocation anywhere in it becomes OutOfMemory with a reason
// naming the format, and leaves no picture behind.
Status DecodeWithoutThrowing(const char* format, Status (*decode)(ByteView, Image&), ByteView bytes, Image& image);

}  // namespace imaging::metafile
