// Reference: https://www.itu.int/itudoc/itu-t/com16/tiff-fx/docs/tiff6.pdf (decoding by libtiff)
//
// libtiff undoes the compression and the predictor and hands back each strip or tile as raw
// samples; this file keeps palette and grey samples of up to 8 bits as they are (with a
// palette of their tones) and 8 and 16-bit RGB as three bytes, and turns the rest into
// straight 8-bit ARGB, all by one rule:
// - Unsigned integers scale over their full range: round(v x 255 / (2^bits - 1)), so 16-bit
//   v becomes round(v / 257). Signed integers scale the same way over their full signed
//   range (the most negative value is 0, the most positive 255).
// - Floats (16, 24, 32 and 64-bit) are clamped to [0, 1], or to SMinSampleValue..
//   SMaxSampleValue when the file gives that range; NaN counts as the low end.
// - Greyscale integers use MinSampleValue..MaxSampleValue in place of the full range when the
//   file gives both. Min-is-white is inverted after the scaling. Palettes are 16-bit and scale
//   the same way (or hold 8-bit values in their 16-bit entries, as some writers do).
// - CMYK (InkSet CMYK) is R = (255 - C)(255 - K) / 255 and so on, on the scaled samples.
// - CIELab, ICCLab and ITULab are read relative to the sRGB white (D65), LogLuv and LogL as
//   XYZ with 1 as white (libtiff's float data format); all go to sRGB through its curve.
// - Associated alpha is un-premultiplied after the scaling (16-bit and other unsigned
//   samples over 8 bits: before it, at their own precision); unassociated alpha is used as
//   it is; any other extra sample is ignored. Alpha 0 gives transparent black.
// YCbCr and old-style JPEG go through libtiff's RGBA reader, which handles their subsampling.
//
// Damage: a strip or tile that libtiff cannot read leaves its area transparent as long as
// at least one strip or tile was read; when none was, the file is refused. A damaged
// directory (header, IFD, sizes, tags) is refused as before, and so is a tile that reaches
// past the picture further than a writer rounds up (the next multiple of 16, or 1024). A
// strip or tile with no place in the file (offset or byte count 0) counts as unreadable.
// Fax strips are read a row at a time: one whose data fails or runs out keeps the rows
// before, and the row it ends in as libtiff pads it. One-dimensional Group 3 without EOL
// codes is read as such rows (libtiff's own Group 3 reader finds nothing in it). When the
// rows read fill less than 1/64 of a picture over the small allowance, the file is refused
// as the data rule refuses it.
// Cost: before the picture is allocated, the strips' and tiles' byte counts bound what
// they could decode to (see MostDecoded; bytes that several strips share count once); a
// file whose data could fill less than 1/64 of its picture is refused as damaged. A JBIG
// strip whose own header declares more than the strip is unreadable. No scratch is filled
// before libtiff writes it, so a damaged file touches what its data fills; JPEG and JBIG
// strips are the exception, cleared first, as libtiff may hand them back whole unwritten.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codecs/codecs.h"

namespace imaging {

bool SniffTIFF(ByteView bytes) {
    ByteReader reader(bytes);
    uint32_t magic = 0;
    if (!reader.U32BE(0, magic)) return false;
    // Classic TIFF (42) and BigTIFF (43), in either byte order.
    return magic == 0x49492A00 || magic == 0x4D4D002A || magic == 0x49492B00 || magic == 0x4D4D002B;
}

namespace {
// The file bytes libtiff reads through our callbacks, and the first error it reported.
struct TiffSource {
    ByteView bytes;
    uint64_t position = 0;
    std::string error;
    uint64_t warnings = 0;  // how many libtiff gave
};

struct TiffClose {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFree {
    void operator()(TIFFOpenOptions* opts) const { TIFFOpenOptionsFree(opts); }
};

struct Layout;
// Packs `count` pixels from the lanes' scaled samples (tones) or raw numbers (values).
using Combine = void (*)(const Layout& layout, const uint8_t* const* tones, const float* const* values, uint32_t count,
                         uint32_t* out);

// What a photometric interpretation needs: its colour samples and how they become a pixel.
struct Photometric {
    uint16_t tag;
    uint16_t channels;
    bool tones;  // scaled to 8 bits by the one rule, or read as raw numbers
    Combine combine;
};

// Everything the sample conversion needs to know about the picture as stored.
struct Layout {
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, format = SAMPLEFORMAT_UINT, photometric = 0, planar = PLANARCONFIG_CONTIG, spp = 1;
    uint16_t compression = COMPRESSION_NONE;
    const Photometric* kind = nullptr;
    int alpha = -1;  // sample index of the alpha, -1 for none
    bool associated = false;
    double lo = 0, hi = 1;          // the sample range that spans 0..255
    std::vector<uint8_t> toneOf;    // tone per raw value, for integers up to 16 bits
    std::vector<uint32_t> palette;  // ARGB per index
};

// Where one sample of each pixel of a row lies: sample index first + x * step.
struct Lane {
    const uint8_t* row;
    uint64_t first, step;
};

// The strips or tiles: regions of w x h over the picture, numbered row by row per plane.
struct Grid {
    bool tiled = false;
    uint32_t w = 0, h = 0, across = 0, down = 0;
    uint64_t regionBytes = 0, rowBytes = 0;  // one plane's decoded region (strips: a full one)
    uint32_t PerPlane() const { return across * down; }
};
}  // namespace

static tmsize_t ReadProc(thandle_t handle, void* out, tmsize_t wanted) {
    auto* source = static_cast<TiffSource*>(handle);
    if (wanted <= 0) return 0;
    return static_cast<tmsize_t>(ReadAt(source->bytes, source->position, out, static_cast<uint64_t>(wanted)));
}

static tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

static toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
    auto* source = static_cast<TiffSource*>(handle);
    uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = source->position;
    else if (whence == SEEK_END)
        base = source->bytes.size();
    else if (whence != SEEK_SET)
        return static_cast<toff_t>(-1);
    if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
    // Past the end is allowed, as for a file; reads there return nothing.
    source->position = base + offset;
    return source->position;
}

static int CloseProc(thandle_t) { return 0; }
static toff_t SizeProc(thandle_t handle) { return static_cast<TiffSource*>(handle)->bytes.size(); }
static int MapProc(thandle_t, void**, toff_t*) { return 0; }
static void UnmapProc(thandle_t, void*, toff_t) {}

static int KeepError(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* source = static_cast<TiffSource*>(user);
    if (source->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        source->error = (module ? std::string(module) + ": " : std::string()) + text;
    }
    return 1;  // handled: libtiff must not print it
}

static int CountWarning(TIFF*, void* user, const char*, const char*, va_list) {
    ++static_cast<TiffSource*>(user)->warnings;
    return 1;  // handled: libtiff must not print it
}

// "has <what>", with libtiff's own words after it when it gave any: the reason "<what> (%2)".
static Status FailWith(Image& image, Status status, const TiffSource& source, const std::string& what) {
    if (source.error.empty()) return Fail(image, status, "TIFF", what);
    return Fail(image, status, "TIFF", what + " (%2)", {source.error});
}

static double HalfToDouble(uint32_t h) {
    const int exponent = (h >> 10) & 31;
    const double mantissa = h & 1023;
    const double magnitude = exponent == 0 ? std::ldexp(mantissa, -24)
        : exponent == 31                   ? (mantissa ? NAN : INFINITY)
                                           : std::ldexp(1024 + mantissa, exponent - 25);
    return (h & 0x8000) ? -magnitude : magnitude;
}

// libtiff's 24-bit float: 1 sign bit, 7 exponent bits (bias 63), 16 mantissa bits.
static double Float24ToDouble(uint32_t f) {
    const int exponent = (f >> 16) & 127;
    const double mantissa = f & 0xFFFF;
    const double magnitude = exponent == 0 ? std::ldexp(mantissa, -78)
        : exponent == 127                  ? (mantissa ? NAN : INFINITY)
                                           : std::ldexp(65536 + mantissa, exponent - 79);
    return (f & 0x800000) ? -magnitude : magnitude;
}

static double NumberOf(uint64_t raw, uint16_t bits, uint16_t format) {
    if (format == SAMPLEFORMAT_IEEEFP) {
        if (bits == 16) return HalfToDouble(static_cast<uint32_t>(raw));
        if (bits == 24) return Float24ToDouble(static_cast<uint32_t>(raw));
        if (bits == 32) return std::bit_cast<float>(static_cast<uint32_t>(raw));
        return std::bit_cast<double>(raw);
    }
    if (format == SAMPLEFORMAT_INT && bits == 64) return static_cast<double>(static_cast<int64_t>(raw));
    if (format == SAMPLEFORMAT_INT && (raw >> (bits - 1)) & 1) return -static_cast<double>((1ull << bits) - raw);
    return static_cast<double>(raw);
}

static uint8_t ToneOf(double v, double lo, double hi) {
    if (!(v > lo)) return 0;
    if (v >= hi) return 255;
    return static_cast<uint8_t>(std::lround((v - lo) * 255 / (hi - lo)));
}

// Samples packed from the high bit down, each row starting on a byte (1-7 and 9-15 bits).
static uint64_t PackedSample(const uint8_t* p, uint64_t index, uint16_t bits) {
    const uint64_t bit = index * bits, last = (bit + bits - 1) / 8;
    uint32_t word = 0;  // at most 3 bytes hold a sample of up to 15 bits
    for (uint64_t b = bit / 8; b <= last; ++b) word = word << 8 | p[b];
    return (word >> ((last + 1) * 8 - bit - bits)) & ((1u << bits) - 1);
}

// libtiff hands back 16, 24, 32 and 64-bit samples in the machine's byte order.
static void ReadRaw(const Lane& lane, uint16_t bits, uint32_t count, uint64_t* out) {
    const uint8_t* p = lane.row;
    uint64_t i = lane.first;
    const auto load = [p](uint64_t at, auto word) {
        std::memcpy(&word, p + at, sizeof word);
        return static_cast<uint64_t>(word);
    };
    const bool little = std::endian::native == std::endian::little;
    if (bits == 8)
        for (uint32_t x = 0; x < count; ++x, i += lane.step) out[x] = p[i];
    else if (bits == 16)
        for (uint32_t x = 0; x < count; ++x, i += lane.step) out[x] = load(i * 2, uint16_t{});
    else if (bits == 32)
        for (uint32_t x = 0; x < count; ++x, i += lane.step) out[x] = load(i * 4, uint32_t{});
    else if (bits == 64)
        for (uint32_t x = 0; x < count; ++x, i += lane.step) out[x] = load(i * 8, uint64_t{});
    else if (bits == 24 && little)
        for (uint32_t x = 0; x < count; ++x, i += lane.step) out[x] = p[i * 3] | p[i * 3 + 1] << 8 | p[i * 3 + 2] << 16;
    else if (bits == 24)
        for (uint32_t x = 0; x < count; ++x, i += lane.step) out[x] = p[i * 3] << 16 | p[i * 3 + 1] << 8 | p[i * 3 + 2];
    else if (8 % bits == 0)  // 1, 2 and 4 bits: a sample never crosses a byte
        for (uint32_t x = 0; x < count; ++x, i += lane.step)
            out[x] = (p[i * bits / 8] >> (8 - bits - i * bits % 8)) & ((1u << bits) - 1);
    else
        for (uint32_t x = 0; x < count; ++x, i += lane.step) out[x] = PackedSample(p, i, bits);
}

static void Grey(const Layout&, const uint8_t* const* t, const float* const*, uint32_t n, uint32_t* out) {
    for (uint32_t x = 0; x < n; ++x) out[x] = Argb(255, t[0][x], t[0][x], t[0][x]);
}

static void GreyInverted(const Layout&, const uint8_t* const* t, const float* const*, uint32_t n, uint32_t* out) {
    for (uint32_t x = 0; x < n; ++x) out[x] = Argb(255, 255 - t[0][x], 255 - t[0][x], 255 - t[0][x]);
}

static void Rgb(const Layout&, const uint8_t* const* t, const float* const*, uint32_t n, uint32_t* out) {
    for (uint32_t x = 0; x < n; ++x) out[x] = Argb(255, t[0][x], t[1][x], t[2][x]);
}

static void Cmyk(const Layout&, const uint8_t* const* t, const float* const*, uint32_t n, uint32_t* out) {
    const auto ink = [](uint32_t c, uint32_t k) { return ((255 - c) * (255 - k) + 127) / 255; };
    for (uint32_t x = 0; x < n; ++x) {
        const uint32_t k = t[3][x];
        out[x] = Argb(255, ink(t[0][x], k), ink(t[1][x], k), ink(t[2][x], k));
    }
}

static void PaletteColours(const Layout& layout, const uint8_t* const*, const float* const* v, uint32_t n,
                           uint32_t* out) {
    const size_t last = layout.palette.size() - 1;
    for (uint32_t x = 0; x < n; ++x) out[x] = layout.palette[std::min<size_t>(static_cast<size_t>(v[0][x]), last)];
}

static uint32_t SrgbTone(double linear) {
    if (!(linear > 0)) return 0;
    if (linear >= 1) return 255;
    const double encoded = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return static_cast<uint32_t>(std::lround(encoded * 255));
}

static uint32_t XyzToPixel(double x, double y, double z) {
    const double r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
    const double g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
    const double b = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
    return Argb(255, SrgbTone(r), SrgbTone(g), SrgbTone(b));
}

// L*, a* and b* from the raw samples of each of the three Lab encodings (8 or 16 bits).
static void LabNumbers(const Layout& layout, double l, double a, double b, double out[3]) {
    const double full = std::ldexp(1.0, layout.bits) - 1, half = std::ldexp(1.0, layout.bits - 1);
    const double unit = layout.bits == 16 ? 256 : 1;
    if (layout.photometric == PHOTOMETRIC_CIELAB) {  // a* and b* are signed
        out[0] = l * 100 / full;
        out[1] = (a >= half ? a - 2 * half : a) / unit, out[2] = (b >= half ? b - 2 * half : b) / unit;
    } else if (layout.photometric == PHOTOMETRIC_ICCLAB) {  // a* and b* carry an offset of 128
        out[0] = l * 100 / (layout.bits == 16 ? 65280 : 255), out[1] = a / unit - 128, out[2] = b / unit - 128;
    } else {  // ITULab, with its default ranges L* 0..100, a* -85..85, b* -75..125
        out[0] = l * 100 / full, out[1] = -85 + a * 170 / full, out[2] = -75 + b * 200 / full;
    }
}

static void Lab(const Layout& layout, const uint8_t* const*, const float* const* v, uint32_t n, uint32_t* out) {
    constexpr double kDelta = 6.0 / 29;
    const auto inverse = [](double t) { return t > kDelta ? t * t * t : 3 * kDelta * kDelta * (t - 4.0 / 29); };
    for (uint32_t x = 0; x < n; ++x) {
        double lab[3];
        LabNumbers(layout, v[0][x], v[1][x], v[2][x], lab);
        const double fy = (lab[0] + 16) / 116;
        out[x] = XyzToPixel(0.95047 * inverse(fy + lab[1] / 500), inverse(fy), 1.08883 * inverse(fy - lab[2] / 200));
    }
}

static void LogL(const Layout&, const uint8_t* const*, const float* const* v, uint32_t n, uint32_t* out) {
    for (uint32_t x = 0; x < n; ++x) {
        const uint32_t y = SrgbTone(v[0][x]);
        out[x] = Argb(255, y, y, y);
    }
}

static void LogLuv(const Layout&, const uint8_t* const*, const float* const* v, uint32_t n, uint32_t* out) {
    for (uint32_t x = 0; x < n; ++x) out[x] = XyzToPixel(v[0][x], v[1][x], v[2][x]);
}

static constexpr Photometric kPhotometrics[] = {
    {PHOTOMETRIC_MINISWHITE, 1, true, GreyInverted},
    {PHOTOMETRIC_MINISBLACK, 1, true, Grey},
    {PHOTOMETRIC_RGB, 3, true, Rgb},
    {PHOTOMETRIC_PALETTE, 1, false, PaletteColours},
    {PHOTOMETRIC_SEPARATED, 4, true, Cmyk},
    {PHOTOMETRIC_CIELAB, 3, false, Lab},
    {PHOTOMETRIC_ICCLAB, 3, false, Lab},
    {PHOTOMETRIC_ITULAB, 3, false, Lab},
    {PHOTOMETRIC_LOGL, 1, false, LogL},
    {PHOTOMETRIC_LOGLUV, 3, false, LogLuv},
};

namespace {
// Per-row scratch: raw samples, then each lane's tones or values. Kept to this file: the
// resampler has an imaging::Scratch of its own, and two inline destructors of one name
// would let the linker keep either for both.
struct Scratch {
    std::vector<uint64_t> raw;
    std::vector<uint64_t> alpha;  // the raw alpha, for associated alpha of more than 8 bits
    std::vector<uint8_t> tones[5];
    std::vector<float> values[5];
};
}  // namespace

// The common cases, 8 and 16-bit RGB, without the per-lane passes.
template <class Word>
static void RgbRow(const Layout& layout, const Lane* lanes, uint32_t count, uint32_t* out) {
    const uint8_t* tone = layout.toneOf.data();
    const auto at = [](const Lane& lane, uint32_t x) {
        Word word;
        std::memcpy(&word, lane.row + (lane.first + x * lane.step) * sizeof(Word), sizeof word);
        return word;
    };
    for (uint32_t x = 0; x < count; ++x)
        out[x] = Argb(255, tone[at(lanes[0], x)], tone[at(lanes[1], x)], tone[at(lanes[2], x)]);
}

// Converts one row of `count` pixels; lanes[0..channels) are the colours, lanes[channels] the alpha.
static void ConvertRow(const Layout& layout, const Lane* lanes, uint32_t count, uint32_t* out, Scratch& s) {
    if (layout.kind->combine == Rgb && layout.alpha < 0 && !layout.toneOf.empty()) {
        if (layout.bits == 8) return RgbRow<uint8_t>(layout, lanes, count, out);
        if (layout.bits == 16) return RgbRow<uint16_t>(layout, lanes, count, out);
    }
    const uint8_t* tones[5] = {};
    const float* values[5] = {};
    const int channels = layout.kind->channels, lanesUsed = channels + (layout.alpha >= 0);
    // Associated integer alpha of more than 8 bits is taken out at the samples' own precision:
    // after scaling to 8 bits first, a faint pixel's colour would come back far off.
    const bool exact = layout.associated && layout.kind->tones && layout.bits > 8 && layout.bits <= 16 &&
        layout.format == SAMPLEFORMAT_UINT;
    if (exact) ReadRaw(lanes[channels], layout.bits, count, s.alpha.data());
    for (int c = 0; c < lanesUsed; ++c) {
        ReadRaw(lanes[c], layout.bits, count, s.raw.data());
        if (exact && c < channels) {
            const uint64_t full = (uint64_t{1} << layout.bits) - 1;
            for (uint32_t x = 0; x < count; ++x) {
                const uint64_t a = s.alpha[x], v = s.raw[x];
                s.raw[x] = a == 0 ? 0 : v >= a ? full : (v * full + a / 2) / a;
            }
        }
        const bool tone = layout.kind->tones || c == channels;
        if (tone && !layout.toneOf.empty()) {
            for (uint32_t x = 0; x < count; ++x) s.tones[c][x] = layout.toneOf[s.raw[x]];
        } else if (tone) {
            for (uint32_t x = 0; x < count; ++x)
                s.tones[c][x] = ToneOf(NumberOf(s.raw[x], layout.bits, layout.format), layout.lo, layout.hi);
        } else {
            for (uint32_t x = 0; x < count; ++x)
                s.values[c][x] = static_cast<float>(NumberOf(s.raw[x], layout.bits, layout.format));
        }
        tones[c] = s.tones[c].data(), values[c] = s.values[c].data();
    }
    layout.kind->combine(layout, tones, values, count, out);
    if (layout.alpha < 0) return;
    for (uint32_t x = 0; x < count; ++x) {
        const uint32_t a = tones[channels][x], p = (out[x] & 0xFFFFFF) | a << 24;
        out[x] = a == 0 ? 0 : layout.associated && !exact ? Unpremultiply(p) : p;  // transparent is transparent black
    }
}

static Status ReadPalette(TIFF* tif, Layout& layout, Image& image) {
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (layout.bits > 16 || layout.format == SAMPLEFORMAT_IEEEFP)
        return Fail(image, Status::UnsupportedFormat, "TIFF", "has a palette of unsupported bits per sample");
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b)
        return Fail(image, Status::CorruptData, "TIFF", "has no colour map");
    const size_t n = size_t{1} << layout.bits;
    const auto small = [](uint16_t v) { return v < 256; };
    const bool eightBit = std::all_of(r, r + n, small) && std::all_of(g, g + n, small) && std::all_of(b, b + n, small);
    const auto tone = [eightBit](uint32_t v) { return eightBit ? v : Round16To8(v); };
    layout.palette.resize(n);
    for (size_t i = 0; i < n; ++i) layout.palette[i] = Argb(255, tone(r[i]), tone(g[i]), tone(b[i]));
    return Status::Ok;
}

// The range of samples that spans 0..255, and the tone table for integers up to 16 bits.
static void ReadRange(TIFF* tif, Layout& layout) {
    const uint16_t bits = layout.bits;
    if (layout.format == SAMPLEFORMAT_IEEEFP) {
        double lo = 0, hi = 1;
        if (TIFFGetField(tif, TIFFTAG_SMINSAMPLEVALUE, &lo) && TIFFGetField(tif, TIFFTAG_SMAXSAMPLEVALUE, &hi) &&
            std::isfinite(lo) && std::isfinite(hi) && hi > lo)
            layout.lo = lo, layout.hi = hi;
        return;
    }
    const bool isSigned = layout.format == SAMPLEFORMAT_INT;
    layout.lo = isSigned ? -std::ldexp(1.0, bits - 1) : 0;
    layout.hi = layout.lo + std::ldexp(1.0, bits) - 1;
    uint16_t lo = 0, hi = 0;
    const bool grey = layout.photometric == PHOTOMETRIC_MINISBLACK || layout.photometric == PHOTOMETRIC_MINISWHITE;
    if (grey && !isSigned && bits <= 16 && TIFFGetField(tif, TIFFTAG_MINSAMPLEVALUE, &lo) &&
        TIFFGetField(tif, TIFFTAG_MAXSAMPLEVALUE, &hi) && hi > lo)
        layout.lo = lo, layout.hi = hi;
    if (bits > 16) return;
    layout.toneOf.resize(size_t{1} << bits);
    for (uint64_t raw = 0; raw < layout.toneOf.size(); ++raw)
        layout.toneOf[raw] = ToneOf(NumberOf(raw, bits, layout.format), layout.lo, layout.hi);
}

static bool BitsSupported(uint16_t bits, uint16_t format) {
    if (format == SAMPLEFORMAT_IEEEFP) return bits == 16 || bits == 24 || bits == 32 || bits == 64;
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_INT && format != SAMPLEFORMAT_VOID) return false;
    return (bits >= 1 && bits <= 16) || bits == 24 || bits == 32 || bits == 64;
}

// Which samples are colours and which the alpha, from ExtraSamples.
static Status ReadExtras(TIFF* tif, Layout& layout, Image& image) {
    uint16_t count = 0;
    uint16_t* types = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &types) || !types) count = 0;
    if (layout.spp < layout.kind->channels)
        return Fail(image, Status::CorruptData, "TIFF", "has too few samples per pixel for its photometric");
    const uint16_t extras = static_cast<uint16_t>(layout.spp - layout.kind->channels);
    for (uint16_t i = 0; i < std::min(count, extras); ++i) {
        if (types[i] != EXTRASAMPLE_ASSOCALPHA && types[i] != EXTRASAMPLE_UNASSALPHA) continue;
        layout.alpha = layout.kind->channels + i;
        layout.associated = types[i] == EXTRASAMPLE_ASSOCALPHA;
        break;
    }
    return Status::Ok;
}

static void ReadBasics(TIFF* tif, Layout& layout) {
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &layout.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &layout.format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &layout.spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &layout.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &layout.compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &layout.photometric);
}

// Fills the rest of `layout` from the tags; UnsupportedFormat when our conversion cannot take it.
static Status ReadLayout(TIFF* tif, Layout& layout, Image& image) {
    if (layout.photometric == PHOTOMETRIC_LOGL || layout.photometric == PHOTOMETRIC_LOGLUV) {
        // The float data format turns the samples into 32-bit float XYZ (or Y).
        if ((layout.compression != COMPRESSION_SGILOG && layout.compression != COMPRESSION_SGILOG24) ||
            !TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT))
            return Fail(image, Status::UnsupportedFormat, "TIFF", "has LogLuv samples without SGILog compression");
        ReadBasics(tif, layout);
    }
    const auto kind = std::find_if(std::begin(kPhotometrics), std::end(kPhotometrics),
                                   [&](const Photometric& p) { return p.tag == layout.photometric; });
    if (kind == std::end(kPhotometrics))
        return Fail(image, Status::UnsupportedFormat, "TIFF", "has an unsupported photometric interpretation");
    layout.kind = &*kind;
    if (!BitsSupported(layout.bits, layout.format))
        return Fail(image, Status::UnsupportedFormat, "TIFF", "has unsupported bits per sample or sample format");
    uint16_t inkSet = INKSET_CMYK;
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkSet);
    if (layout.photometric == PHOTOMETRIC_SEPARATED && inkSet != INKSET_CMYK)
        return Fail(image, Status::UnsupportedFormat, "TIFF", "has inks other than CMYK");
    if (kind->combine == Lab && ((layout.bits != 8 && layout.bits != 16) || layout.format == SAMPLEFORMAT_IEEEFP))
        return Fail(image, Status::UnsupportedFormat, "TIFF", "has Lab samples of unsupported bits");
    // Palette indices and Lab samples are read from their raw bits, whatever SampleFormat says.
    if (kind->combine == Lab || kind->combine == PaletteColours) layout.format = SAMPLEFORMAT_UINT;
    if (Status status = ReadExtras(tif, layout, image); status != Status::Ok) return status;
    if (layout.photometric == PHOTOMETRIC_PALETTE)
        if (Status status = ReadPalette(tif, layout, image); status != Status::Ok) return status;
    ReadRange(tif, layout);
    return Status::Ok;
}

// A tile may reach past the picture, but only as far as a tile writer rounds up.
static bool TileSideFits(uint32_t tile, uint32_t side) {
    return tile > 0 && tile <= std::max<uint64_t>((uint64_t{side} + 15) / 16 * 16, 1024);
}

static Status ReadGrid(TIFF* tif, const Layout& layout, Grid& grid, Image& image) {
    grid.tiled = TIFFIsTiled(tif);
    if (grid.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &grid.w);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &grid.h);
        if (!TileSideFits(grid.w, layout.width) || !TileSideFits(grid.h, layout.height))
            return Fail(image, Status::CorruptData, "TIFF", "has a tile size that does not fit the picture");
        grid.regionBytes = TIFFTileSize64(tif), grid.rowBytes = TIFFTileRowSize64(tif);
    } else {
        uint32_t rows = layout.height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
        grid.w = layout.width, grid.h = std::clamp<uint32_t>(rows, 1, layout.height);
        grid.regionBytes = TIFFVStripSize64(tif, grid.h), grid.rowBytes = grid.regionBytes / grid.h;
    }
    grid.across = static_cast<uint32_t>((uint64_t{layout.width} + grid.w - 1) / grid.w);
    grid.down = static_cast<uint32_t>((uint64_t{layout.height} + grid.h - 1) / grid.h);
    const uint64_t planes = layout.planar == PLANARCONFIG_SEPARATE ? layout.spp : 1;
    const uint64_t regions = grid.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (grid.regionBytes == 0 || grid.rowBytes == 0 || regions < uint64_t{grid.PerPlane()} * planes)
        return Fail(image, Status::CorruptData, "TIFF", "has strip or tile sizes that do not match the picture");
    if (!WithinByteLimit(grid.regionBytes * planes))
        return Fail(image, Status::OutOfMemory, "TIFF", "has strips or tiles larger than this program decodes");
    return Status::Ok;
}

// The most bytes `bytes` of one strip or tile could decode to, from the compression's own
// limits or, where the coder has none a reader could state (its arithmetic or entropy
// coding spends next to nothing on a flat picture), from what libtiff's own encoder writes
// for a flat picture of 8192 x 8192, so that such a complete file still passes the data
// rule with room to spare. A fax row is `faxRow` bytes (one bit a pixel, however many
// samples the tags claim); `row` is one decoded row of the strip or tile.
static uint64_t MostDecoded(uint16_t compression, uint64_t bytes, uint64_t faxRow, uint64_t row) {
    const auto times = [bytes](uint64_t ratio) { return bytes > UINT64_MAX / ratio ? UINT64_MAX : bytes * ratio; };
    switch (compression) {
        case COMPRESSION_NONE: return bytes;
        case COMPRESSION_PACKBITS: return times(64);  // 2 bytes give a run of at most 128
        case COMPRESSION_LZW: return times(2731);     // an n-bit code stands for at most 2^n bytes: 4096 per 12 bits
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return times(1032);   // deflate's own limit
        case COMPRESSION_PIXARLOG: return times(2064);  // deflated 16-bit samples, handed back as floats at most
        case COMPRESSION_JPEG:
        case COMPRESSION_OJPEG: return times(512);  // a block of 64 samples needs at least one bit
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTRLEW:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4: return times(8 * faxRow);              // a row needs at least one bit
        case COMPRESSION_NEXT: return times(std::max<uint64_t>(row, 16));  // a row needs a code byte
        case COMPRESSION_THUNDERSCAN: return times(32);                    // a run byte repeats a 4-bit pixel 63 times
        case COMPRESSION_SGILOG: return times(256);  // 192 measured: a byte plane's run of 129 in 2 bytes
        case COMPRESSION_SGILOG24: return times(4);  // 3 bytes a pixel, handed back as 3 floats
        case COMPRESSION_LZMA: return times(8192);   // 6787 measured
        case COMPRESSION_ZSTD: return times(32768);  // a block of 128 KiB repeating one byte takes 4 bytes
        case COMPRESSION_LERC: return times(16384);  // 70 bytes for a flat picture of any size
        case COMPRESSION_WEBP: return times(4096);   // 76550 measured; a strip is at most 16383 x 16383
        case COMPRESSION_JBIG: return times(1024);   // 12502 measured for one bit a pixel
        default: return bytes;                       // a coder this file does not know: no gain counted
    }
}

// libjbig allocates the picture its own header declares (20 bytes at the start of the
// data: width and height at bytes 4 and 8, big-endian), whatever the TIFF tags say; a strip
// whose header declares more than the strip holds is not handed to it.
static bool JbigFits(ByteView file, uint64_t offset, uint64_t count, uint64_t regionBytes) {
    const ByteReader r(file);
    uint32_t width = 0, height = 0;
    if (count < 20 || !r.U32BE(offset + 4, width) || !r.U32BE(offset + 8, height)) return false;
    return (uint64_t{width} + 7) / 8 * height <= regionBytes;
}

// The data rule: true when the strips' and tiles' bytes could fill at least 1/64 of the
// picture. Bytes shared by several strips or tiles count once, for the first of them in the
// file.
static bool DataCouldFillPicture(TIFF* tif, const Layout& layout, const Grid& grid, ByteView file) {
    const uint32_t planes = layout.planar == PLANARCONFIG_SEPARATE ? layout.spp : 1;
    const uint32_t regions = grid.PerPlane() * planes;
    const uint64_t fileSize = file.size();
    struct Place {
        uint64_t offset, count;
        uint32_t index;
    };
    // Only strips with bytes in the file are kept: each needs an entry of the file's own
    // strip arrays, so a small file cannot make this list long.
    const auto sizeOf = [&](uint32_t i) {
        const uint32_t rows = grid.tiled ? grid.h : std::min(grid.h, layout.height - (i % grid.PerPlane()) * grid.h);
        return grid.tiled ? grid.regionBytes : grid.rowBytes * rows;
    };
    std::vector<Place> places;
    uint64_t producible = 0, declared = 0, coveredTo = 0;
    for (uint32_t i = 0; i < regions; ++i) {
        declared += sizeOf(i);
        const uint64_t offset = TIFFGetStrileOffset(tif, i);
        const uint64_t count =
            offset == 0 || offset > fileSize ? 0 : std::min(TIFFGetStrileByteCount(tif, i), fileSize - offset);
        if (count > 0) places.push_back({offset, count, i});
    }
    std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.offset < b.offset; });
    const uint64_t faxRow = (uint64_t{grid.w} + 7) / 8;
    for (const Place& place : places) {
        const uint64_t size = sizeOf(place.index), end = place.offset + place.count;
        uint64_t fresh = end > coveredTo ? end - std::max(place.offset, coveredTo) : 0;
        coveredTo = std::max(coveredTo, end);
        if (layout.compression == COMPRESSION_JBIG && !JbigFits(file, place.offset, place.count, size)) fresh = 0;
        producible += std::min(size, MostDecoded(layout.compression, fresh, faxRow, grid.rowBytes));
    }
    // Old-style JPEG may keep its data anywhere in the file rather than in its strips.
    if (layout.compression == COMPRESSION_OJPEG)
        producible = std::min(declared, MostDecoded(COMPRESSION_OJPEG, fileSize, 0, 0));
    // The small allowance is for a picture whose samples are few too: a small picture of
    // thousands of samples a pixel costs what its samples cost.
    const uint64_t pixels = uint64_t{layout.width} * layout.height;
    if (declared > kSmallAllowance * 4) return producible >= declared / kMinFillDivisor;
    return DataCouldFill(static_cast<uint64_t>(static_cast<double>(producible) / declared * pixels), pixels);
}

// The area of region `index` (within a plane), clipped to the picture: x, y, width, height.
static void RegionArea(const Grid& grid, const Layout& layout, uint32_t index, uint32_t area[4]) {
    area[0] = (index % grid.across) * grid.w, area[1] = (index / grid.across) * grid.h;
    area[2] = std::min(grid.w, layout.width - area[0]), area[3] = std::min(grid.h, layout.height - area[1]);
}

namespace {
// One plane's decoded strip or tile. Left uninitialised: libtiff writes what it decodes and
// only whole decoded rows are read (JPEG and JBIG, which libtiff may report whole without
// writing it all, are cleared before each read), so pages it never reaches are never
// touched, and the plane of a damaged file costs what its data fills rather than its
// declared size.
class Plane {
public:
    bool Allocate(uint64_t size) {
        data_.reset(new (std::nothrow) uint8_t[size]);
        size_ = data_ ? size : 0;
        return data_ != nullptr;
    }
    bool Empty() const { return size_ == 0; }
    uint64_t Size() const { return size_; }
    uint8_t* Data() const { return data_.get(); }

private:
    std::unique_ptr<uint8_t[]> data_;
    uint64_t size_ = 0;
};
}  // namespace

static bool IsFax(uint16_t compression) {
    return compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTRLEW ||
        compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
}

// Fax strips are read a row at a time, so that a strip whose data runs out (libtiff's
// "premature EOL") keeps the rows before it; a whole-strip read would lose them all.
static bool ReadsFaxRows(TIFF* tif, const Layout& layout, const Grid& grid, size_t planes) {
    return IsFax(layout.compression) && !grid.tiled && planes == 1 && TIFFScanlineSize64(tif) == grid.rowBytes;
}

// True when Group 3 data starts with an EOL code: at least 11 zero bits before the first
// one bit. No run code of a row starts with more than 7 zeros, so a strip that does not is
// rows without EOL codes, which libtiff's Group 3 reader skips while it looks for one.
static bool StartsWithEol(ByteView file, uint64_t offset, uint64_t count) {
    uint32_t zeros = 0;
    for (uint64_t i = 0; i < count && offset + i < file.size(); ++i) {
        const uint8_t b = file[offset + i];
        if (b) return zeros + static_cast<uint32_t>(std::countl_zero(b)) >= 11;
        if ((zeros += 8) >= 11) return true;
    }
    return true;
}

// One-dimensional Group 3 written without EOL codes (as libtiff's FAXMODE_NOEOL writes it)
// is a run of Modified Huffman rows, one straight after the other: libtiff reads those as
// CCITT RLE without its byte alignment. The first strip with data decides for the file.
static void ReadFaxWithoutEol(TIFF* tif, const Layout& layout, ByteView file) {
    uint32_t options = 0;
    TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &options);
    if (layout.compression != COMPRESSION_CCITTFAX3 || (options & GROUP3OPT_2DENCODING)) return;
    for (uint32_t i = 0, n = TIFFNumberOfStrips(tif); i < n; ++i) {
        const uint64_t offset = TIFFGetStrileOffset(tif, i), count = TIFFGetStrileByteCount(tif, i);
        if (offset == 0 || count == 0 || offset >= file.size()) continue;
        if (!StartsWithEol(file, offset, count) && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE))
            TIFFSetField(tif, TIFFTAG_FAXMODE, FAXMODE_NORTC | FAXMODE_NOEOL);
        return;
    }
}

// Decodes one strip or tile of every plane we use into `planes`, and answers how many of
// its `rows` rows it holds: all, none, or for fax strips the rows before the data failed.
static uint32_t ReadRegion(TIFF* tif, const Layout& layout, const Grid& grid, const TiffSource& source, uint32_t index,
                           const uint32_t area[4], std::vector<Plane>& planes) {
    const ByteView file = source.bytes;
    const uint32_t rows = area[3];
    for (size_t p = 0; p < planes.size(); ++p) {
        if (planes[p].Empty()) continue;  // a plane we ignore
        const uint32_t strile = static_cast<uint32_t>(p * grid.PerPlane() + index);
        // A strip that was never written has no place; libtiff would read uncompressed
        // ones from the file's start.
        const uint64_t offset = TIFFGetStrileOffset(tif, strile), count = TIFFGetStrileByteCount(tif, strile);
        if (offset == 0 || count == 0) return 0;
        if (layout.compression == COMPRESSION_JBIG && !JbigFits(file, offset, count, planes[p].Size())) return 0;
        if (ReadsFaxRows(tif, layout, grid, planes.size())) {
            // Rows without EOL codes have no point to find the next row again after a bad
            // one, and past the end of the data libtiff pads empty rows without failing: the
            // strip ends with the first row libtiff warns about.
            uint16_t coder = layout.compression;
            TIFFGetField(tif, TIFFTAG_COMPRESSION, &coder);
            const bool noEol = coder == COMPRESSION_CCITTRLE || coder == COMPRESSION_CCITTRLEW;
            for (uint32_t r = 0; r < rows; ++r) {
                const uint64_t warnings = source.warnings;
                if (TIFFReadScanline(tif, planes[p].Data() + r * grid.rowBytes, area[1] + r, 0) < 0) return r;
                if (noEol && source.warnings != warnings) return r + 1;
            }
            continue;
        }
        const auto size = static_cast<tmsize_t>(planes[p].Size());
        // libtiff hands back a JPEG or JBIG strip whole even when its data held a smaller
        // picture, leaving the rest of the buffer as it was: that rest reads as index or
        // sample 0, never as earlier memory.
        if (layout.compression == COMPRESSION_JPEG || layout.compression == COMPRESSION_JBIG)
            std::memset(planes[p].Data(), 0, planes[p].Size());
        const tmsize_t got = grid.tiled ? TIFFReadEncodedTile(tif, strile, planes[p].Data(), size)
                                        : TIFFReadEncodedStrip(tif, strile, planes[p].Data(), size);
        if (got < 0 || static_cast<uint64_t>(got) < grid.rowBytes * rows) return 0;
    }
    return rows;
}

// Points each lane at row `r` of its plane.
static void LanesAt(const Layout& layout, const Grid& grid, const std::vector<Plane>& planes, uint32_t r, Lane* lanes) {
    const bool separate = layout.planar == PLANARCONFIG_SEPARATE;
    for (int c = 0; c < layout.kind->channels + (layout.alpha >= 0); ++c) {
        const int sample = c < layout.kind->channels ? c : layout.alpha;
        const uint8_t* row = planes[separate ? sample : 0].Data() + r * grid.rowBytes;
        lanes[c] = separate ? Lane{row, 0, 1} : Lane{row, static_cast<uint64_t>(sample), layout.spp};
    }
}

// The form our conversion keeps the samples in: palette and bilevel or grey pictures of
// 1, 2, 4 and 8 bits keep their packed indices (grey through a palette of its tones), other
// integer grey its tones, 8 and 16-bit RGB three bytes a pixel; whatever has alpha, or other
// samples, BGRA. Packed indices are kept only where each strip or tile starts on a byte.
static PixelForm KeptForm(const Layout& layout, const Grid& grid) {
    if (layout.alpha >= 0 || layout.spp != 1 || layout.toneOf.empty() ||
        (grid.tiled && (uint64_t{grid.w} * layout.bits) % 8)) {
        const bool rgb = layout.kind->combine == Rgb && layout.alpha < 0 && !layout.toneOf.empty();
        return rgb && (layout.bits == 8 || layout.bits == 16) ? PixelForm::Rgb24 : PixelForm::Bgra32;
    }
    const bool grey = layout.kind->combine == Grey || layout.kind->combine == GreyInverted;
    if (!grey && layout.kind->combine != PaletteColours) return PixelForm::Bgra32;
    switch (layout.bits) {
        case 1: return PixelForm::Indexed1;
        case 2: return PixelForm::Indexed2;
        case 4: return PixelForm::Indexed4;
        case 8: return PixelForm::Indexed8;
    }
    return grey ? PixelForm::Grey8 : PixelForm::Bgra32;
}

// The palette an indexed form reads its samples through: the file's, or the grey tones.
static void KeptPalette(const Layout& layout, uint32_t* palette) {
    const size_t n = size_t{1} << layout.bits;
    for (size_t i = 0; i < n; ++i) {
        if (layout.kind->combine == PaletteColours) {
            palette[i] = layout.palette[i];
        } else {
            const uint32_t t = layout.kind->combine == GreyInverted ? 255 - layout.toneOf[i] : layout.toneOf[i];
            palette[i] = Argb(255, t, t, t);
        }
    }
}

// 8 or 16-bit RGB as B, G, R bytes.
template <class Word>
static void RgbBytesRow(const Layout& layout, const Lane* lanes, uint32_t count, uint8_t* out) {
    const uint8_t* tone = layout.toneOf.data();
    const auto at = [](const Lane& lane, uint32_t x) {
        Word word;
        std::memcpy(&word, lane.row + (lane.first + x * lane.step) * sizeof(Word), sizeof word);
        return word;
    };
    for (uint32_t x = 0; x < count; ++x, out += 3)
        out[0] = tone[at(lanes[2], x)], out[1] = tone[at(lanes[1], x)], out[2] = tone[at(lanes[0], x)];
}

// Writes `count` pixels of a decoded region's row from column x on into `row`, a picture
// row in the kept form `form`; packed indices are copied from their one lane, which is the
// decoded row itself.
static void KeepRow(const Layout& layout, const Lane* lanes, uint32_t x, uint32_t count, PixelForm form, uint8_t* row,
                    Scratch& scratch) {
    switch (form) {
        case PixelForm::Bgra32: return ConvertRow(layout, lanes, count, reinterpret_cast<uint32_t*>(row) + x, scratch);
        case PixelForm::Rgb24:
            if (layout.bits == 8) return RgbBytesRow<uint8_t>(layout, lanes, count, row + uint64_t{x} * 3);
            return RgbBytesRow<uint16_t>(layout, lanes, count, row + uint64_t{x} * 3);
        case PixelForm::Grey8: {
            ReadRaw(lanes[0], layout.bits, count, scratch.raw.data());
            const bool inverted = layout.kind->combine == GreyInverted;
            uint8_t* out = row + x;
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t tone = layout.toneOf[scratch.raw[i]];
                out[i] = inverted ? static_cast<uint8_t>(255 - tone) : tone;
            }
            return;
        }
        default: {
            // Tiles start on multiples of 16 pixels, so a region's first index starts a byte.
            uint8_t* out = row + uint64_t{x} * layout.bits / 8;
            const uint64_t bytes = RowBytes(form, count), bits = uint64_t{count} * layout.bits % 8;
            std::memcpy(out, lanes[0].row, bytes);
            // The bits past the last index are not the picture's: libtiff's fax reader
            // leaves them as they were, so they are cleared rather than copied.
            if (bits) out[bytes - 1] &= static_cast<uint8_t>(0xFF << (8 - bits));
        }
    }
}

// The planes one strip or tile decodes into, each left empty for a sample we ignore, and
// the per-row scratch; false when there is no memory for them.
static bool AllocatePlanes(const Layout& layout, const Grid& grid, std::vector<Plane>& planes, Scratch& scratch) {
    const bool separate = layout.planar == PLANARCONFIG_SEPARATE;
    planes.resize(separate ? layout.spp : 1);
    scratch.raw.resize(grid.w);
    scratch.alpha.resize(grid.w);
    for (int c = 0; c < layout.kind->channels + (layout.alpha >= 0); ++c) {
        Plane& plane = planes[separate ? (c < layout.kind->channels ? c : layout.alpha) : 0];
        if (plane.Empty() && !plane.Allocate(grid.regionBytes)) return false;
        if (layout.kind->tones || c == layout.kind->channels)
            scratch.tones[c].resize(grid.w);
        else
            scratch.values[c].resize(grid.w);
    }
    return true;
}

static Status DecodeSamples(TIFF* tif, const Layout& layout, const Grid& grid, Image& image, TiffSource& source) {
    std::vector<Plane> planes;
    Scratch scratch;
    if (!AllocatePlanes(layout, grid, planes, scratch))
        return Fail(image, Status::OutOfMemory, "TIFF", "has no memory for its strips or tiles");
    if (image.pixels.Palette()) KeptPalette(layout, image.pixels.Palette());
    // The rows of a strip or tile from `from` on were not read.
    struct Gap {
        uint32_t index, from;
    };
    uint64_t read = 0, filled = 0;
    std::vector<Gap> unread;
    for (uint32_t index = 0; index < grid.PerPlane(); ++index) {
        if (Abandoned()) return AbandonedDecode(image);
        uint32_t area[4];
        RegionArea(grid, layout, index, area);
        const uint32_t rows = ReadRegion(tif, layout, grid, source, index, area, planes);
        if (rows < area[3]) unread.push_back({index, rows});
        if (rows > 0) ++read;
        filled += uint64_t{rows} * area[2];
        // A strip may hold the whole picture.
        for (uint32_t r = 0; r < rows; ++r) {
            if (Abandoned()) return AbandonedDecode(image);
            Lane lane[5];
            LanesAt(layout, grid, planes, r, lane);
            KeepRow(layout, lane, area[0], area[2], image.pixels.Form(), image.pixels.Bytes(area[1] + r), scratch);
        }
    }
    if (read == 0) return FailWith(image, Status::CorruptData, source, "has no readable strip or tile");
    // What was read is held to the data rule too, before an unread region costs the whole
    // picture: the rule let the data in for what it could fill, not for what it did.
    if (!DataCouldFill(filled, uint64_t{layout.width} * layout.height))
        return Fail(image, Status::CorruptData, "TIFF",
                    "is damaged: its strips or tiles hold too little data for its image size");
    // An unread region is transparent, which only BGRA can hold.
    if (!unread.empty() && image.pixels.Form() != PixelForm::Bgra32) {
        if (image.pixels.Widen() != Status::Ok)
            return Fail(image, Status::OutOfMemory, "TIFF", "has no memory for the picture");
        for (const Gap& gap : unread) {
            uint32_t area[4];
            RegionArea(grid, layout, gap.index, area);
            for (uint32_t r = gap.from; r < area[3]; ++r)
                std::fill_n(image.pixels.Row(area[1] + r) + area[0], area[2], 0u);
        }
    }
    // A strip or tile left unread is transparent: no need to look.
    if (!unread.empty())
        image.opaque = false;
    else if (layout.alpha < 0)
        image.opaque = true;
    else
        image.UpdateOpaque();
    return Status::Ok;
}

// libtiff hands back R in the low byte and alpha premultiplied whenever the file has
// alpha (it premultiplies unassociated alpha itself); our pixels are straight.
static void AbgrToPixels(const uint32_t* in, uint32_t count, uint32_t* out) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = in[i];
        out[i] = Unpremultiply(Argb(TIFFGetA(v), TIFFGetR(v), TIFFGetG(v), TIFFGetB(v)));
    }
}

// libtiff's RGBA reader, one strip or tile at a time, for the layouts it alone handles
// (YCbCr subsampling, old-style JPEG). Asking for the file's own orientation makes it copy
// rows and columns as stored (it would only half-honour the tag: flips yes, axis swaps no).
static Status DecodeRgba(TIFF* tif, const Layout& layout, const Grid& grid, uint16_t orientation, Image& image,
                         TiffSource& source) {
    char why[1024] = {};
    TIFFRGBAImage rgba;
    if (!TIFFRGBAImageOK(tif, why) || !TIFFRGBAImageBegin(&rgba, tif, 1, why))
        return Fail(image, Status::UnsupportedFormat, "TIFF", "has an unsupported layout: %2", {why});
    rgba.req_orientation = orientation;
    // A strip spans the picture's width, so its rows go straight into the picture; a tile
    // goes through a block of its own size. Neither is filled first: libtiff writes the rows
    // it reads, and a strip it cannot read writes none.
    std::unique_ptr<uint32_t[]> block;
    if (grid.tiled) {
        block.reset(new (std::nothrow) uint32_t[size_t{grid.w} * grid.h]);
        if (!block) {
            TIFFRGBAImageEnd(&rgba);
            return Fail(image, Status::OutOfMemory, "TIFF", "has no memory for its tiles");
        }
    }
    uint64_t read = 0;
    for (uint32_t index = 0; index < grid.PerPlane(); ++index) {
        if (Abandoned()) {
            TIFFRGBAImageEnd(&rgba);
            return AbandonedDecode(image);
        }
        // A strip or tile with no bytes in the file is left empty without asking libtiff,
        // which sets up its decoder again for each: a small file that declares a hundred
        // thousand tiles and gives ten would otherwise take its time for all of them.
        const uint64_t offset = TIFFGetStrileOffset(tif, index), count = TIFFGetStrileByteCount(tif, index);
        if (offset == 0 || count == 0 || offset >= source.bytes.size()) continue;
        uint32_t area[4];
        RegionArea(grid, layout, index, area);
        rgba.row_offset = static_cast<int>(area[1]), rgba.col_offset = static_cast<int>(area[0]);
        uint32_t* out = grid.tiled ? block.get() : image.pixels.Row(area[1]);
        if (!TIFFRGBAImageGet(&rgba, out, area[2], area[3])) continue;
        ++read;
        for (uint32_t r = 0; r < area[3]; ++r)
            AbgrToPixels(out + size_t{r} * area[2], area[2], image.pixels.Row(area[1] + r) + area[0]);
    }
    TIFFRGBAImageEnd(&rgba);
    if (read == 0) return FailWith(image, Status::CorruptData, source, "has no readable strip or tile");
    if (read < grid.PerPlane())
        image.opaque = false;
    else
        image.UpdateOpaque();
    return Status::Ok;
}

// Opens the file's first directory into `tif`.
static Status Open(TiffSource& source, std::unique_ptr<TIFF, TiffClose>& tif, Image& image) {
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) return Fail(image, Status::OutOfMemory, "TIFF", "has no memory for the decoder");
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), KeepError, &source);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), CountWarning, &source);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxBytes));
    // "m": never map; the bytes are already in memory and libtiff must not write to them.
    tif.reset(TIFFClientOpenExt("memory", "rm", &source, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc, MapProc,
                                UnmapProc, options.get()));
    return tif ? Status::Ok : FailWith(image, Status::CorruptData, source, "has no readable header");
}

// Reads the size and the layout, and picks the route: our own sample conversion where it
// can, libtiff's RGBA reader where that is the right tool.
static Status ReadPicture(TIFF* tif, Layout& layout, bool& rgba, Image& image) {
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &layout.width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &layout.height))
        return Fail(image, Status::CorruptData, "TIFF", "has no image size");
    if (layout.width == 0 || layout.height == 0)
        return Fail(image, Status::CorruptData, "TIFF", "has an empty image size");
    if (!WithinLimit(layout.width, layout.height)) return FailOverLimit(image, "TIFF", layout.width, layout.height);
    ReadBasics(tif, layout);
    if (!TIFFIsCODECConfigured(layout.compression))
        return Fail(image, Status::UnsupportedFormat, "TIFF", "has a compression this program cannot decode");
    rgba = layout.photometric == PHOTOMETRIC_YCBCR || layout.compression == COMPRESSION_OJPEG;
    char why[1024] = {};
    if (rgba && !TIFFRGBAImageOK(tif, why))
        return Fail(image, Status::UnsupportedFormat, "TIFF", "has an unsupported layout: %2", {why});
    if (rgba) return Status::Ok;
    const Status status = ReadLayout(tif, layout, image);
    if (status == Status::UnsupportedFormat && TIFFRGBAImageOK(tif, why)) rgba = true;
    return rgba ? Status::Ok : status;
}

namespace {
// What the whole decode and the row reader both start from: the open file, its layout and
// route, all checked. libtiff keeps a pointer to the source, so this never moves.
struct Setup {
    explicit Setup(ByteView bytes) : source{bytes, 0, {}} {}
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;

    TiffSource source;
    std::unique_ptr<TIFF, TiffClose> tif;
    Layout layout;
    Grid grid;
    bool rgba = false;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    PixelForm form = PixelForm::Bgra32;
};
}  // namespace

// What a decode holds beside the picture: our planes (one strip or tile of each sample we
// use), or for libtiff's RGBA reader its own strip or tile and our tile-sized block.
static uint64_t ScratchBytes(const Setup& s) {
    const Grid& grid = s.grid;
    if (s.rgba) return grid.regionBytes + (grid.tiled ? uint64_t{grid.w} * grid.h * 4 : 0);
    const bool separate = s.layout.planar == PLANARCONFIG_SEPARATE;
    return grid.regionBytes * (separate ? s.layout.kind->channels + (s.layout.alpha >= 0) : 1);
}

// Everything that can refuse the file before the picture is allocated: the header and
// directory, the layout, the strips' sizes, the data rule, and the memory the picture and
// the decode's scratch take together.
static Status Prepare(Setup& s, Image& image) {
    if (Status status = Open(s.source, s.tif, image); status != Status::Ok) return status;
    TIFF* tif = s.tif.get();
    if (Status status = ReadPicture(tif, s.layout, s.rgba, image); status != Status::Ok) return status;
    if (Status status = ReadGrid(tif, s.layout, s.grid, image); status != Status::Ok) return status;
    if (!DataCouldFillPicture(tif, s.layout, s.grid, s.source.bytes))
        return Fail(image, Status::CorruptData, "TIFF",
                    "is damaged: its strips or tiles hold too little data for its image size");
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &s.orientation);
    if (s.orientation < ORIENTATION_TOPLEFT || s.orientation > ORIENTATION_LEFTBOT) s.orientation = ORIENTATION_TOPLEFT;
    s.form = s.rgba ? PixelForm::Bgra32 : KeptForm(s.layout, s.grid);
    const uint64_t picture = RowBytes(s.form, s.layout.width) * s.layout.height;
    if (!WithinByteLimit(picture + ScratchBytes(s)))
        return Fail(image, Status::OutOfMemory, "TIFF", "has strips or tiles larger than this program decodes");
    if (!s.rgba) ReadFaxWithoutEol(tif, s.layout, s.source.bytes);
    return Status::Ok;
}

Status DecodeTIFF(ByteView bytes, Image& image) {
    Setup s(bytes);
    if (Status status = Prepare(s, image); status != Status::Ok) return status;
    if (Status status = image.pixels.Allocate(s.layout.width, s.layout.height, true, s.form); status != Status::Ok)
        return Fail(image, status, "TIFF", "has no memory for the picture");
    const Status status = s.rgba ? DecodeRgba(s.tif.get(), s.layout, s.grid, s.orientation, image, s.source)
                                 : DecodeSamples(s.tif.get(), s.layout, s.grid, image, s.source);
    return status == Status::Ok ? ApplyOrientation(image, s.orientation) : status;
}

// The first directory's size, turned by its orientation; libtiff reads the header and that
// directory only.
bool ProbeTIFF(ByteView bytes, uint32_t& width, uint32_t& height) {
    TiffSource source{bytes, 0, {}};
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options || !SniffTIFF(bytes)) return false;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), KeepError, &source);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), CountWarning, &source);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxBytes));
    std::unique_ptr<TIFF, TiffClose> tif(TIFFClientOpenExt("memory", "rm", &source, ReadProc, WriteProc, SeekProc,
                                                           CloseProc, SizeProc, MapProc, UnmapProc, options.get()));
    uint32_t w = 0, h = 0;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    if (!tif || !TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
        return false;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    const bool turned = orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT;
    width = turned ? h : w, height = turned ? w : h;
    return true;
}

namespace {
// Hands the picture over a band at a time: the strip, or the row of tiles, that holds the
// next rows is decoded into planes of its own, so the reader holds one band, never the
// picture. Any band that does not read whole ends the reading: the whole decode shows what
// such a file holds.
class TiffRows final : public RowReader {
public:
    explicit TiffRows(std::unique_ptr<Setup> setup)
        : RowReader(setup->layout.width, setup->layout.height, setup->form, true), s_(std::move(setup)) {}

    bool Start() {
        const Grid& grid = s_->grid;
        if (s_->form != PixelForm::Rgb24 && s_->form != PixelForm::Grey8) KeptPalette(s_->layout, palette_.data());
        band_.resize(grid.across);
        for (std::vector<Plane>& planes : band_)
            if (!AllocatePlanes(s_->layout, grid, planes, scratch_)) return false;
        // Bytes behind the strips already read are not read again only when the strips lie
        // in the file in their order; libtiff read the directory when it opened the file.
        ascending_ = true;
        for (uint32_t i = 1; i < grid.PerPlane() && ascending_; ++i)
            ascending_ = TIFFGetStrileOffset(s_->tif.get(), i) >= TIFFGetStrileOffset(s_->tif.get(), i - 1);
        return true;
    }

    uint64_t Consumed() const override {
        if (!ascending_ || loaded_ == kNone) return 0;
        const uint32_t next = (loaded_ + 1) * s_->grid.across;
        if (next >= s_->grid.PerPlane()) return s_->source.bytes.size();
        return std::min<uint64_t>(TIFFGetStrileOffset(s_->tif.get(), next), s_->source.bytes.size());
    }

protected:
    Status ReadRows(uint32_t count, uint8_t* out, size_t stride) override {
        const Grid& grid = s_->grid;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t y = RowsRead() + i, band = y / grid.h;
            if (band != loaded_)
                if (Status status = Load(band); status != Status::Ok) return status;
            for (uint32_t t = 0; t < grid.across; ++t) {
                uint32_t area[4];
                RegionArea(grid, s_->layout, band * grid.across + t, area);
                Lane lanes[5];
                LanesAt(s_->layout, grid, band_[t], y - area[1], lanes);
                KeepRow(s_->layout, lanes, area[0], area[2], Form(), out + i * stride, scratch_);
            }
        }
        return Status::Ok;
    }

private:
    static constexpr uint32_t kNone = UINT32_MAX;

    Status Load(uint32_t band) {
        loaded_ = kNone;
        for (uint32_t t = 0; t < s_->grid.across; ++t) {
            const uint32_t index = band * s_->grid.across + t;
            uint32_t area[4];
            RegionArea(s_->grid, s_->layout, index, area);
            if (ReadRegion(s_->tif.get(), s_->layout, s_->grid, s_->source, index, area, band_[t]) < area[3])
                return Status::CorruptData;
        }
        loaded_ = band;
        return Status::Ok;
    }

    std::unique_ptr<Setup> s_;
    std::vector<std::vector<Plane>> band_;  // one strip, or each tile of a row of tiles
    Scratch scratch_;
    uint32_t loaded_ = kNone;
    bool ascending_ = false;
};
}  // namespace

// A reader for what the whole decode keeps as it is stored: samples through our own
// conversion into a compact form (bilevel, palette, grey, 8 and 16-bit RGB), upright, one
// plane, every strip or tile in the file. Alpha, CMYK and other BGRA layouts, YCbCr and
// old-style JPEG, other orientations and planar samples take the whole route.
std::unique_ptr<RowReader> OpenTIFFRows(ByteView bytes) {
    auto setup = std::make_unique<Setup>(bytes);
    Image refusal;
    if (Prepare(*setup, refusal) != Status::Ok || setup->rgba || setup->form == PixelForm::Bgra32) return nullptr;
    const Layout& layout = setup->layout;
    if (setup->orientation != ORIENTATION_TOPLEFT || (layout.planar != PLANARCONFIG_CONTIG && layout.spp != 1))
        return nullptr;
    // A strip or tile with no place in the file is left transparent by the whole decode.
    for (uint32_t i = 0; i < setup->grid.PerPlane(); ++i) {
        const uint64_t offset = TIFFGetStrileOffset(setup->tif.get(), i);
        if (offset == 0 || offset >= bytes.size() || TIFFGetStrileByteCount(setup->tif.get(), i) == 0) return nullptr;
    }
    auto reader = std::make_unique<TiffRows>(std::move(setup));
    return reader->Start() ? std::move(reader) : nullptr;
}

}  // namespace imaging
