#include "resample.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#define IMAGING_HAVE_SSE2 1
#include <immintrin.h>
#endif

namespace imaging {

namespace {

constexpr double kLanczosLobes = 3.0;
constexpr double kPi = 3.14159265358979323846;

// Fixed point. Weights are whole multiples of 2^-14 that add up to exactly 2^14, so a flat
// colour stays flat; pixels between the stages keep six bits below the 0-255 scale, so
// rounding there costs far less than a level and the last rounding decides.
constexpr int kWeightBits = 14;
constexpr int kFractionBits = 6;
constexpr int32_t kOne = 1 << kWeightBits;

// sinc(x) * sinc(x / 3) with one sine: sin(pi x) = sin(3t) = 3 sin t - 4 sin^3 t, t = pi x / 3.
// Drawing a panel takes thousands of taps, so the second sine showed up in profiles.
double Lanczos3(double x) {
    if (!(x > -kLanczosLobes && x < kLanczosLobes)) return 0.0;
    if (x == 0.0) return 1.0;
    const double t = x * (kPi / kLanczosLobes);
    const double s = std::sin(t);
    return (3.0 - 4.0 * s * s) * s * s / (kLanczosLobes * t * t);
}

// A big reduction first averages whole blocks of this axis's pixels (reading each source
// pixel once), then filters the averages. The Lanczos stage that follows must still
// shrink by at least this factor, so its widened kernel (12 or more taps) and not the
// short box is what shapes the result.
constexpr double kLanczosShrinkAfterBox = 2.0;

// The filter taps of one axis, for the visible destination pixels only: destination
// index v0 + i reads `count[i]` pixels of the block-averaged source from `first[i]`
// with weights `weights[i * stride ...]`, which are zero from count[i] to the stride
// (a multiple of four, so vector loops may run whole groups of taps). A block is `box`
// source pixels (1: none).
struct Axis {
    int64_t v0 = 0, v1 = 0;  // visible destination range, in target coordinates
    std::vector<int32_t> first, count;
    std::vector<int16_t> weights;
    int stride = 0;
    int32_t box = 1;
    int32_t srcLen = 0;              // source pixels along the axis
    int32_t srcMin = 0, srcMax = 0;  // the block range any visible pixel reads
    bool identity = false;           // same size on whole pixels: a plain copy
};

// Rounds weights that sum to one into fixed point, handing the rounding's remainder to
// the largest so the sum stays exactly one.
void QuantizeWeights(const double* w, int64_t count, int16_t* out) {
    int32_t sum = 0;
    int64_t largest = 0;
    for (int64_t k = 0; k < count; ++k) {
        const double q = std::clamp(std::nearbyint(w[k] * kOne), -32767.0, 32767.0);
        out[k] = static_cast<int16_t>(q);
        sum += out[k];
        if (std::abs(w[k]) > std::abs(w[largest])) largest = k;
    }
    out[largest] = static_cast<int16_t>(std::clamp(out[largest] + kOne - sum, -32767, 32767));
}

// Destination pixel d (of dstLen, placed at origin) is centred on source position
// (d - origin + 0.5) * scale, which is (d - origin + 0.5) * scale / box in blocks.
// Shrinking widens the kernel by the scale, or it aliases; taps that fall off the
// picture are dropped and the rest renormalised.
void BuildAxis(int32_t srcLen, int64_t origin, int64_t dstLen, Axis& axis) {
    const int64_t n = axis.v1 - axis.v0;
    axis.identity = srcLen == dstLen;
    axis.srcLen = srcLen;
    axis.first.resize(static_cast<size_t>(n));
    axis.count.resize(static_cast<size_t>(n));
    if (axis.identity) {
        axis.stride = 4;
        axis.weights.assign(static_cast<size_t>(n) * axis.stride, 0);
        for (int64_t i = 0; i < n; ++i) {
            axis.first[i] = static_cast<int32_t>(axis.v0 + i - origin);
            axis.count[i] = 1;
            axis.weights[static_cast<size_t>(i) * axis.stride] = kOne;
        }
    } else {
        const double fullScale = static_cast<double>(srcLen) / static_cast<double>(dstLen);
        axis.box = static_cast<int32_t>(std::max(1.0, std::floor(fullScale / kLanczosShrinkAfterBox)));
        const int64_t blocks = (int64_t{srcLen} + axis.box - 1) / axis.box;
        const double scale = fullScale / axis.box;
        const double filterScale = std::max(1.0, scale);
        const double support = kLanczosLobes * filterScale;
        const int taps = static_cast<int>(std::ceil(support)) * 2 + 1;
        axis.stride = (taps + 3) / 4 * 4;
        axis.weights.assign(static_cast<size_t>(n) * axis.stride, 0);
        std::vector<double> w(static_cast<size_t>(taps));
        for (int64_t i = 0; i < n; ++i) {
            const double center = (static_cast<double>(axis.v0 + i - origin) + 0.5) * scale;
            int64_t lo = static_cast<int64_t>(std::floor(center - support + 0.5));
            int64_t hi = static_cast<int64_t>(std::floor(center + support + 0.5));
            lo = std::clamp<int64_t>(lo, 0, blocks - 1);
            hi = std::clamp<int64_t>(hi, lo + 1, blocks);
            hi = std::min<int64_t>(hi, lo + taps);
            double sum = 0.0;
            for (int64_t k = lo; k < hi; ++k) {
                w[k - lo] = Lanczos3((static_cast<double>(k) + 0.5 - center) / filterScale);
                sum += w[k - lo];
            }
            for (int64_t k = lo; k < hi; ++k) w[k - lo] = sum != 0.0 ? w[k - lo] / sum : 0.0;
            if (sum == 0.0) w[0] = 1.0;
            QuantizeWeights(w.data(), hi - lo, &axis.weights[static_cast<size_t>(i) * axis.stride]);
            axis.first[i] = static_cast<int32_t>(lo);
            axis.count[i] = static_cast<int32_t>(hi - lo);
        }
    }
    axis.srcMin = axis.first.front();
    axis.srcMax = 0;
    for (int64_t i = 0; i < n; ++i) axis.srcMax = std::max(axis.srcMax, axis.first[i] + axis.count[i]);
}

// Source pixels [x0, x1) of block `b` along an axis.
void BlockSpan(const Axis& axis, int32_t b, int32_t& x0, int32_t& x1) {
    x0 = b * axis.box;
    x1 = std::min(x0 + axis.box, axis.srcLen);
}

// sums[i] += values[i], or = for the first row; loops the compiler widens to whole vectors.
template <typename Value, typename Sum>
inline void AddRow(const Value* __restrict values, Sum* __restrict sums, size_t n, bool first) {
    if (first) {
        for (size_t i = 0; i < n; ++i) sums[i] = static_cast<Sum>(values[i]);
    } else {
        for (size_t i = 0; i < n; ++i) sums[i] = static_cast<Sum>(sums[i] + values[i]);
    }
}

// Asks for source rows [y0, y1), columns [x0, x1), ahead of their use. Short stretches of
// rows far apart are what the hardware's own prefetching handles worst, and a panel-sized
// draw reads little else.
void PrefetchRows(const Image& source, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
#if defined(__GNUC__) || defined(__clang__)
    y1 = std::min<int32_t>(y1, static_cast<int32_t>(source.pixels.Height()));
    for (int32_t y = y0; y < y1; ++y) {
        const char* row = reinterpret_cast<const char*>(source.pixels.Row(static_cast<uint32_t>(y)) + x0);
        for (ptrdiff_t at = 0; at < ptrdiff_t{x1 - x0} * 4; at += 64) __builtin_prefetch(row + at);
    }
#else
    (void)source, (void)y0, (void)y1, (void)x0, (void)x1;
#endif
}

// Straight pixels to premultiplied fixed point: colour times alpha (or alpha times 255)
// is at most 65025, and its high half after a multiply by 2^16 * 64 / 255 is the
// premultiplied value with kFractionBits below the 0-255 scale. At full alpha that is
// exactly the colour shifted up, so an opaque region comes out as it does on the opaque
// path.
constexpr uint32_t kPremultiplyScale = 16449;

inline int16_t PremultiplyOne(uint32_t c, uint32_t a) { return static_cast<int16_t>((c * a * kPremultiplyScale) >> 16); }

inline void PremultiplyTail(const uint8_t* px, int16_t* out, size_t from, size_t pixels) {
    for (size_t x = from; x < pixels; ++x) {
        const uint32_t a = px[4 * x + 3];
        for (int c = 0; c < 3; ++c) out[4 * x + c] = PremultiplyOne(px[4 * x + c], a);
        out[4 * x + 3] = PremultiplyOne(a, 255);
    }
}

#if IMAGING_HAVE_SSE2
// Two pixels, widened to 16 bits a channel, premultiplied as PremultiplyOne does.
inline __m128i PremultiplyTwo(__m128i words) {
    const __m128i colour = _mm_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0);
    const __m128i alpha255 = _mm_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255);
    const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(words, 0xFF), 0xFF);
    const __m128i by = _mm_or_si128(_mm_and_si128(a, colour), alpha255);
    return _mm_mulhi_epu16(_mm_mullo_epi16(words, by), _mm_set1_epi16(static_cast<int16_t>(kPremultiplyScale)));
}

inline void Premultiply(const uint8_t* px, int16_t* out, size_t pixels) {
    const __m128i zero = _mm_setzero_si128();
    size_t x = 0;
    for (; x + 4 <= pixels; x += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), PremultiplyTwo(_mm_unpacklo_epi8(four, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x + 8), PremultiplyTwo(_mm_unpackhi_epi8(four, zero)));
    }
    PremultiplyTail(px, out, x, pixels);
}
#else
inline void Premultiply(const uint8_t* px, int16_t* out, size_t pixels) { PremultiplyTail(px, out, 0, pixels); }
#endif

// Source row y, columns [x0, x1), as it enters the averaging: bytes when the picture is
// opaque, else premultiplied fixed point in `scratch`.
struct SourceRow {
    const uint8_t* bytes;
    const int16_t* premultiplied;
};

// Scratch memory of one share of the rows, allocated once and reused for every block row.
struct Scratch {
    std::vector<int16_t> premultiplied;
    std::vector<uint16_t> sums16;
    std::vector<uint32_t> sums32;
    std::vector<uint64_t> sums64;
};

SourceRow ReadRow(const Image& source, int32_t y, int32_t x0, int32_t x1, Scratch& scratch) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(source.pixels.Row(static_cast<uint32_t>(y)) + x0);
    if (source.opaque) return {bytes, nullptr};
    scratch.premultiplied.resize(static_cast<size_t>(x1 - x0) * 4);
    Premultiply(bytes, scratch.premultiplied.data(), static_cast<size_t>(x1 - x0));
    return {nullptr, scratch.premultiplied.data()};
}

// The common 2 x 2 blocks: four opaque bytes add up to at most 1020, and 64/4 of that
// is exact; four premultiplied values add up to at most 65280.
inline int16_t AverageOfFour(uint32_t sum, bool opaque) {
    return static_cast<int16_t>(opaque ? sum << (kFractionBits - 2) : (sum + 2) >> 2);
}

// `blocks` whole 2 x 2 blocks from the pixels at `top` and `bottom`, in one pass: the
// premultiplied pixels and their sums stay in registers, where the general averaging
// stores a row of each.
inline void AverageTwoByTwo(const uint8_t* top, const uint8_t* bottom, int32_t blocks, bool opaque, int16_t* out) {
    int32_t b = 0;
#if IMAGING_HAVE_SSE2
    // Two blocks a step: each half of a widened 16-byte load holds one block's row.
    const __m128i zero = _mm_setzero_si128();
    const __m128i two = _mm_set1_epi16(2);
    for (; b + 2 <= blocks; b += 2) {
        const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + b * 8));
        const __m128i down = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + b * 8));
        __m128i upFirst = _mm_unpacklo_epi8(up, zero), upSecond = _mm_unpackhi_epi8(up, zero);
        __m128i downFirst = _mm_unpacklo_epi8(down, zero), downSecond = _mm_unpackhi_epi8(down, zero);
        if (!opaque) {
            upFirst = PremultiplyTwo(upFirst), upSecond = PremultiplyTwo(upSecond);
            downFirst = PremultiplyTwo(downFirst), downSecond = PremultiplyTwo(downSecond);
        }
        const __m128i first = _mm_add_epi16(upFirst, downFirst), second = _mm_add_epi16(upSecond, downSecond);
        const __m128i both = _mm_unpacklo_epi64(_mm_add_epi16(first, _mm_srli_si128(first, 8)),
                                                _mm_add_epi16(second, _mm_srli_si128(second, 8)));
        const __m128i mean = opaque ? _mm_slli_epi16(both, kFractionBits - 2) : _mm_srli_epi16(_mm_add_epi16(both, two), 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + b * 4), mean);
    }
#endif
    for (; b < blocks; ++b) {
        for (int c = 0; c < 4; ++c) {
            uint32_t sum = 0;
            for (const uint8_t* px : {top + b * 8, top + b * 8 + 4, bottom + b * 8, bottom + b * 8 + 4})
                sum += opaque ? px[c] : PremultiplyOne(px[c], c == 3 ? 255 : px[3]);
            out[b * 4 + c] = AverageOfFour(sum, opaque);
        }
    }
}

// Blocks [b0, b1) of source rows [y0, y1): the rows are summed down each column into
// `sums`, then each block's columns are added and divided out, leaving the mean with
// kFractionBits below the 0-255 scale.
template <typename Sum>
void AverageBlocks(const Image& source, const Axis& hx, int32_t b0, int32_t b1, int32_t y0, int32_t y1,
                   Scratch& scratch, std::vector<Sum>& sums, int16_t* out) {
    int32_t xFrom, xTo, unused;
    BlockSpan(hx, b0, xFrom, unused);
    BlockSpan(hx, b1 - 1, unused, xTo);
    const size_t values = static_cast<size_t>(xTo - xFrom) * 4;
    sums.resize(values);
    for (int32_t y = y0; y < y1; ++y) {
        const SourceRow row = ReadRow(source, y, xFrom, xTo, scratch);
        if (row.bytes) {
            AddRow(row.bytes, sums.data(), values, y == y0);
        } else {
            AddRow(row.premultiplied, sums.data(), values, y == y0);
        }
    }
    const double perPixel = (source.opaque ? 1 << kFractionBits : 1) / static_cast<double>(y1 - y0);
    for (int32_t b = b0; b < b1; ++b) {
        int32_t x0, x1;
        BlockSpan(hx, b, x0, x1);
        uint64_t sum[4] = {0, 0, 0, 0};
        for (int32_t x = x0; x < x1; ++x)
            for (int c = 0; c < 4; ++c) sum[c] += sums[static_cast<size_t>(x - xFrom) * 4 + c];
        const double factor = perPixel / (x1 - x0);
        for (int c = 0; c < 4; ++c)
            out[(b - b0) * 4 + c] = static_cast<int16_t>(static_cast<double>(sum[c]) * factor + 0.5);
    }
}

using TwoByTwoWork = void (*)(const uint8_t*, const uint8_t*, int32_t, bool, int16_t*);

// Block row `by` of the source, blocks [hx.srcMin, hx.srcMax), premultiplied in fixed
// point: each the mean of its hx.box x vy.box source pixels.
template <TwoByTwoWork TwoByTwo>
void LoadBlockRow(const Image& source, const Axis& hx, const Axis& vy, int32_t by, Scratch& scratch, int16_t* out) {
    int32_t y0, y1, xFrom, xTo, unused;
    BlockSpan(vy, by, y0, y1);
    BlockSpan(hx, hx.srcMin, xFrom, unused);
    BlockSpan(hx, hx.srcMax - 1, unused, xTo);
    if (by + 1 < vy.srcMax) PrefetchRows(source, y1, y1 + (y1 - y0), xFrom, xTo);
    if (hx.box == 1 && y1 - y0 == 1) {
        const uint8_t* row = reinterpret_cast<const uint8_t*>(source.pixels.Row(static_cast<uint32_t>(y0)) + xFrom);
        const size_t values = static_cast<size_t>(xTo - xFrom) * 4;
        if (!source.opaque) return Premultiply(row, out, values / 4);
        for (size_t i = 0; i < values; ++i) out[i] = static_cast<int16_t>(row[i] << kFractionBits);
        return;
    }
    int32_t b0 = hx.srcMin;
    if (hx.box == 2 && y1 - y0 == 2) {
        // A last block cut short by an odd width is left to the general averaging.
        const int32_t whole = std::min(hx.srcMax, hx.srcLen / 2);
        const uint32_t* top = source.pixels.Row(static_cast<uint32_t>(y0)) + xFrom;
        const uint32_t* bottom = source.pixels.Row(static_cast<uint32_t>(y0 + 1)) + xFrom;
        TwoByTwo(reinterpret_cast<const uint8_t*>(top), reinterpret_cast<const uint8_t*>(bottom), whole - b0,
                 source.opaque, out);
        b0 = whole;
        if (b0 == hx.srcMax) return;
    }
    out += static_cast<size_t>(b0 - hx.srcMin) * 4;
    // The narrowest column sums that cannot overflow.
    const uint64_t perPixel = source.opaque ? 255 : 255 << kFractionBits;
    const uint64_t columnMax = perPixel * static_cast<uint64_t>(y1 - y0);
    if (columnMax <= 0xFFFF) {
        AverageBlocks(source, hx, b0, hx.srcMax, y0, y1, scratch, scratch.sums16, out);
    } else if (columnMax <= 0xFFFFFFFF) {
        AverageBlocks(source, hx, b0, hx.srcMax, y0, y1, scratch, scratch.sums32, out);
    } else {
        AverageBlocks(source, hx, b0, hx.srcMax, y0, y1, scratch, scratch.sums64, out);
    }
}

// Source-over of one premultiplied result, 0xAARRGGBB, onto a target pixel. Ringing can
// leave a colour above its alpha; it is held to it.
void Composite(uint32_t s, uint32_t& dst, bool premultipliedTarget) {
    const uint32_t sa = s >> 24;
    if (sa == 0) return;
    const uint32_t sr = std::min((s >> 16) & 0xFF, sa), sg = std::min((s >> 8) & 0xFF, sa), sb = std::min(s & 0xFF, sa);
    const uint32_t d = dst;
    const uint32_t da = d >> 24;
    if (sa == 255 || da == 0) {
        if (premultipliedTarget || sa == 255) {
            dst = Argb(sa, sr, sg, sb);
        } else {
            dst = Argb(sa, (sr * 255 + sa / 2) / sa, (sg * 255 + sa / 2) / sa, (sb * 255 + sa / 2) / sa);
        }
        return;
    }
    const uint32_t inv = 255 - sa;
    auto blend = [](uint32_t sc, uint32_t dc, uint32_t inv) { return sc + (dc * inv + 127) / 255; };
    if (premultipliedTarget) {
        dst = Argb(blend(sa, da, inv), blend(sr, (d >> 16) & 0xFF, inv), blend(sg, (d >> 8) & 0xFF, inv),
                   blend(sb, d & 0xFF, inv));
        return;
    }
    // A straight target: premultiply it, blend, and divide the result back out.
    const uint32_t ra = blend(sa, da, inv);
    auto channel = [&](uint32_t sc, uint32_t dc) {
        const uint32_t rc = sc + (dc * da * inv + 255 * 127) / (255 * 255);
        return std::min<uint32_t>(255, (rc * 255 + ra / 2) / ra);
    };
    dst = Argb(ra, channel(sr, (d >> 16) & 0xFF), channel(sg, (d >> 8) & 0xFF), channel(sb, d & 0xFF));
}

// Source-over of a straight source pixel, for draws at the source's own size: an opaque
// pixel, or any pixel onto a transparent straight target, is copied bit for bit.
void CompositeStraight(uint32_t s, uint32_t& dst, bool premultipliedTarget) {
    const uint32_t sa = s >> 24;
    if (sa == 255 || (!premultipliedTarget && (dst >> 24) == 0)) {
        dst = s;
        return;
    }
    if (sa == 0) return;
    auto premultiply = [sa](uint32_t c) { return (c * sa + 127) / 255; };
    Composite(Argb(sa, premultiply((s >> 16) & 0xFF), premultiply((s >> 8) & 0xFF), premultiply(s & 0xFF)), dst,
              premultipliedTarget);
}

struct Job {
    const Image* source;
    const DrawTarget* target;
    const Axis* hx;
    const Axis* vy;
};

inline int16_t Saturate16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// Two neighbouring weights as the one 32-bit word that a multiply-add of pairs takes.
inline int32_t WeightPair(const int16_t* w) {
    int32_t pair;
    std::memcpy(&pair, w, sizeof pair);
    return pair;
}

// The vertical pass: out[i] = sum over k of w[k] * rows[k][i], for `values` (a multiple
// of 16) fixed-point channels. Taps go in pairs, so rows[count] must exist when count is
// odd; its weight is zero.
#if IMAGING_HAVE_SSE2
inline void FilterRows(const int16_t* const* rows, const int16_t* w, int32_t count, int16_t* out, size_t values) {
    const __m128i round = _mm_set1_epi32(1 << (kWeightBits - 1));
    for (size_t i = 0; i < values; i += 8) {
        __m128i lo = round, hi = round;
        for (int32_t k = 0; k < count; k += 2) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + i));
            const __m128i pair = _mm_set1_epi32(WeightPair(w + k));
            lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), pair));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), pair));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_packs_epi32(_mm_srai_epi32(lo, kWeightBits), _mm_srai_epi32(hi, kWeightBits)));
    }
}
#else
inline void FilterRows(const int16_t* const* rows, const int16_t* w, int32_t count, int16_t* out, size_t values) {
    for (size_t i = 0; i < values; ++i) {
        int32_t sum = 1 << (kWeightBits - 1);
        for (int32_t k = 0; k < count; ++k) sum += w[k] * rows[k][i];
        out[i] = Saturate16(sum >> kWeightBits);
    }
}
#endif

// The horizontal pass for one destination pixel: `count` taps over consecutive blocks of
// `in`, four channels each, to premultiplied 0xAARRGGBB. Whole groups of four taps are
// read; the weights past count are zero.
#if IMAGING_HAVE_SSE2
inline uint32_t FilterTaps(const int16_t* in, const int16_t* w, int32_t count) {
    __m128i sum = _mm_set1_epi32(1 << (kWeightBits + kFractionBits - 1));
    for (int32_t k = 0; k < count; k += 2) {
        const __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k * 4));
        const __m128i byChannel = _mm_unpacklo_epi16(two, _mm_srli_si128(two, 8));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(byChannel, _mm_set1_epi32(WeightPair(w + k))));
    }
    const __m128i words = _mm_packs_epi32(_mm_srai_epi32(sum, kWeightBits + kFractionBits), sum);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
}
#else
inline uint32_t FilterTaps(const int16_t* in, const int16_t* w, int32_t count) {
    uint32_t out = 0;
    for (int c = 0; c < 4; ++c) {
        int32_t sum = 1 << (kWeightBits + kFractionBits - 1);
        for (int32_t k = 0; k < count; ++k) sum += w[k] * in[k * 4 + c];
        const int32_t v = std::clamp<int32_t>(Saturate16(sum >> (kWeightBits + kFractionBits)), 0, 255);
        out |= static_cast<uint32_t>(v) << (8 * c);
    }
    return out;
}
#endif

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define IMAGING_HAVE_AVX2 1

__attribute__((target("avx2"))) inline void FilterRowsAvx2(const int16_t* const* rows, const int16_t* w,
                                                           int32_t count, int16_t* out, size_t values) {
    const __m256i round = _mm256_set1_epi32(1 << (kWeightBits - 1));
    for (size_t i = 0; i < values; i += 16) {
        __m256i lo = round, hi = round;
        for (int32_t k = 0; k < count; k += 2) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + i));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k + 1] + i));
            const __m256i pair = _mm256_set1_epi32(WeightPair(w + k));
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pair));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pair));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_packs_epi32(_mm256_srai_epi32(lo, kWeightBits), _mm256_srai_epi32(hi, kWeightBits)));
    }
}

// Four taps an instruction: blocks k, k+1 in the low half and k+2, k+3 in the high half,
// each half's channels laid out in pairs against that half's two weights.
__attribute__((target("avx2"))) inline uint32_t FilterTapsAvx2(const int16_t* in, const int16_t* w, int32_t count) {
    const __m256i byChannel = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                               0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    __m256i sum = _mm256_setzero_si256();
    for (int32_t k = 0; k < count; k += 4) {
        const __m256i px = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k * 4)), byChannel);
        const __m128i four = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + k));
        const __m256i pairs = _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(four), spread);
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(px, pairs));
    }
    __m128i total = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    total = _mm_add_epi32(total, _mm_set1_epi32(1 << (kWeightBits + kFractionBits - 1)));
    const __m128i words = _mm_packs_epi32(_mm_srai_epi32(total, kWeightBits + kFractionBits), total);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
}

// PremultiplyTwo for four pixels.
__attribute__((target("avx2"))) inline __m256i PremultiplyFourAvx2(__m256i words) {
    const __m256i colour = _mm256_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0);
    const __m256i alpha255 = _mm256_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255);
    const __m256i a = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(words, 0xFF), 0xFF);
    const __m256i by = _mm256_or_si256(_mm256_and_si256(a, colour), alpha255);
    const __m256i scale = _mm256_set1_epi16(static_cast<int16_t>(kPremultiplyScale));
    return _mm256_mulhi_epu16(_mm256_mullo_epi16(words, by), scale);
}

// AverageTwoByTwo four blocks a step. Widening works within each 128-bit half, so the low
// words hold pixels 0, 1 and 4, 5 and the high words 2, 3 and 6, 7: blocks 0 and 2, then
// 1 and 3, which the final interleave puts back in order.
__attribute__((target("avx2"))) inline void AverageTwoByTwoAvx2(const uint8_t* top, const uint8_t* bottom,
                                                                int32_t blocks, bool opaque, int16_t* out) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i two = _mm256_set1_epi16(2);
    int32_t b = 0;
    for (; b + 4 <= blocks; b += 4) {
        const __m256i up = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + b * 8));
        const __m256i down = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + b * 8));
        __m256i upLow = _mm256_unpacklo_epi8(up, zero), upHigh = _mm256_unpackhi_epi8(up, zero);
        __m256i downLow = _mm256_unpacklo_epi8(down, zero), downHigh = _mm256_unpackhi_epi8(down, zero);
        if (!opaque) {
            upLow = PremultiplyFourAvx2(upLow), upHigh = PremultiplyFourAvx2(upHigh);
            downLow = PremultiplyFourAvx2(downLow), downHigh = PremultiplyFourAvx2(downHigh);
        }
        const __m256i low = _mm256_add_epi16(upLow, downLow), high = _mm256_add_epi16(upHigh, downHigh);
        const __m256i all = _mm256_unpacklo_epi64(_mm256_add_epi16(low, _mm256_srli_si256(low, 8)),
                                                  _mm256_add_epi16(high, _mm256_srli_si256(high, 8)));
        const __m256i mean =
            opaque ? _mm256_slli_epi16(all, kFractionBits - 2) : _mm256_srli_epi16(_mm256_add_epi16(all, two), 2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * 4), mean);
    }
    AverageTwoByTwo(top + b * 8, bottom + b * 8, blocks - b, opaque, out + b * 4);
}
#endif

// Draws destination rows [row0, row1) of the visible range. Each block row that the
// vertical filter reads is averaged once and kept in a ring of as many rows as the
// vertical filter has taps, so memory stays at a few rows whatever the sizes. The
// vertical pass runs first: when shrinking it leaves far fewer pixels for the horizontal
// taps, which cost the most.
template <uint32_t (*Taps)(const int16_t*, const int16_t*, int32_t),
          void (*Rows)(const int16_t* const*, const int16_t*, int32_t, int16_t*, size_t), TwoByTwoWork TwoByTwo>
inline void DrawRowsWith(const Job& job, int64_t row0, int64_t row1) {
    const Axis& hx = *job.hx;
    const Axis& vy = *job.vy;
    const int64_t cols = hx.v1 - hx.v0;
    const int ringRows = vy.stride;
    // Room past the last block for the horizontal taps' whole groups, in whole vectors.
    const size_t rowValues = (static_cast<size_t>(hx.srcMax - hx.srcMin + hx.stride) * 4 + 15) / 16 * 16;

    std::vector<int16_t> ring(static_cast<size_t>(ringRows) * rowValues);
    std::vector<int32_t> ringHolds(static_cast<size_t>(ringRows), -1);
    std::vector<int16_t> column(rowValues);
    std::vector<const int16_t*> taps(static_cast<size_t>(vy.stride) + 1);
    Scratch scratch;

    auto blockRow = [&](int32_t by) -> const int16_t* {
        int16_t* out = &ring[static_cast<size_t>(by % ringRows) * rowValues];
        if (ringHolds[by % ringRows] != by) {
            ringHolds[by % ringRows] = by;
            LoadBlockRow<TwoByTwo>(*job.source, hx, vy, by, scratch, out);
        }
        return out;
    };

    const DrawTarget& t = *job.target;
    const bool opaque = job.source->opaque;
    for (int64_t i = row0; i < row1; ++i) {
        const size_t vi = static_cast<size_t>(i - vy.v0);
        const int16_t* w = &vy.weights[vi * vy.stride];
        const int32_t n = vy.count[vi];
        for (int32_t k = 0; k < n; ++k) taps[k] = blockRow(vy.first[vi] + k);
        taps[n] = taps[n - 1];
        const int16_t* line = taps[0];
        if (n != 1 || w[0] != kOne) {
            Rows(taps.data(), w, n, column.data(), rowValues);
            line = column.data();
        }
        uint32_t* out = reinterpret_cast<uint32_t*>(t.pixels + i * t.stride) + hx.v0;
        auto tapsAt = [&](int64_t j) {
            return Taps(line + static_cast<size_t>(hx.first[j] - hx.srcMin) * 4,
                        &hx.weights[static_cast<size_t>(j) * hx.stride], hx.count[j]);
        };
        if (opaque) {
            // An opaque source gives opaque results (the weights sum to one), so whatever
            // the target held is covered.
            for (int64_t j = 0; j < cols; ++j) out[j] = tapsAt(j) | 0xFF000000u;
        } else {
            // Colours come out clamped to 255, so a result at full alpha is already the
            // pixel that Composite would make of it.
            for (int64_t j = 0; j < cols; ++j) {
                const uint32_t px = tapsAt(j);
                if (px >= 0xFF000000u) {
                    out[j] = px;
                } else {
                    Composite(px, out[j], t.premultiplied);
                }
            }
        }
    }
}

// The same code built for AVX2, used when the processor has it.
#if IMAGING_HAVE_AVX2
__attribute__((target("avx2"), flatten)) void DrawRowsAvx2(const Job& job, int64_t row0, int64_t row1) {
    DrawRowsWith<FilterTapsAvx2, FilterRowsAvx2, AverageTwoByTwoAvx2>(job, row0, row1);
}
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

void DrawRows(const Job& job, int64_t row0, int64_t row1) {
#if IMAGING_HAVE_AVX2
    if (HasAvx2()) return DrawRowsAvx2(job, row0, row1);
#endif
    DrawRowsWith<FilterTaps, FilterRows, AverageTwoByTwo>(job, row0, row1);
}

void CopyRows(const Job& job, int64_t row0, int64_t row1) {
    const Axis& hx = *job.hx;
    const DrawTarget& t = *job.target;
    const int64_t cols = hx.v1 - hx.v0;
    for (int64_t i = row0; i < row1; ++i) {
        const uint32_t* in = job.source->pixels.Row(static_cast<uint32_t>(job.vy->first[i - job.vy->v0])) + hx.first[0];
        uint32_t* out = reinterpret_cast<uint32_t*>(t.pixels + i * t.stride) + hx.v0;
        if (job.source->opaque) {
            std::memcpy(out, in, static_cast<size_t>(cols) * 4);
        } else {
            for (int64_t j = 0; j < cols; ++j) CompositeStraight(in[j], out[j], t.premultiplied);
        }
    }
}

std::atomic<unsigned> threadLimit{0};

using RowWork = void (*)(const Job&, int64_t, int64_t);

// One call's rows cut into shares, taken one at a time by whichever thread is free.
struct Batch {
    RowWork work;
    const Job* job;
    int64_t row0, rows;
    int shares;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};

    // Runs shares until none are left; a failed allocation inside one must not escape.
    void RunShares() {
        for (int s; (s = next.fetch_add(1)) < shares;) {
            try {
                work(*job, row0 + rows * s / shares, row0 + rows * (s + 1) / shares);
            } catch (...) {
                failed = true;
            }
        }
    }
};

// Threads that help with big draws. They start on the first draw that wants them, wait
// between draws, and are joined when the program ends: starting threads for every call
// would cost more than a whole draw on many cores.
class DrawPool {
public:
    ~DrawPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    // Runs the batch on the calling thread and up to `helpers` pool threads. While another
    // call holds the pool, or when no thread can be started, the calling thread does it all.
    void Run(Batch& batch, unsigned helpers) {
        std::unique_lock<std::mutex> busy(runMutex_, std::try_to_lock);
        if (busy.owns_lock() && Start(helpers)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                batch_ = &batch;
                ++generation_;
            }
            wake_.notify_all();
        }
        batch.RunShares();
        if (!busy.owns_lock()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        batch_ = nullptr;
        done_.wait(lock, [&] { return working_ == 0; });
    }

private:
    // Makes sure up to `wanted` threads exist; true when there is at least one.
    bool Start(unsigned wanted) noexcept {
        try {
            while (threads_.size() < wanted) threads_.emplace_back([this] { Serve(); });
        } catch (...) {
            // No more threads to be had: the ones there are will do.
        }
        return !threads_.empty();
    }

    void Serve() {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || (batch_ && generation_ != seen); });
            if (stopping_) return;
            seen = generation_;
            Batch* batch = batch_;
            ++working_;
            lock.unlock();
            batch->RunShares();
            lock.lock();
            if (--working_ == 0) done_.notify_all();
        }
    }

    std::mutex runMutex_;  // held by the one call using the pool
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    Batch* batch_ = nullptr;
    uint64_t generation_ = 0;
    int working_ = 0;
    bool stopping_ = false;
};

DrawPool& Pool() {
    static DrawPool pool;
    return pool;
}

// Splits the rows among threads when the work is large enough to pay for waking them.
bool RunRows(const Job& job, RowWork work, double costPerRow) {
    const int64_t rows = job.vy->v1 - job.vy->v0;
    const double kWorkPerThread = 3.0e5;  // filter taps worth a thread's wake-up
    const double wanted = std::max(1.0, static_cast<double>(rows) * costPerRow / kWorkPerThread);
    const unsigned limit = threadLimit.load();
    unsigned threads = std::max(1u, limit ? limit : std::thread::hardware_concurrency());
    threads = std::min<unsigned>({threads, 16u, static_cast<unsigned>(std::min<double>(wanted, 16.0))});
    threads = static_cast<unsigned>(std::min<int64_t>(threads, rows));

    Batch batch{work, &job, job.vy->v0, rows, static_cast<int>(threads)};
    if (threads > 1) {
        Pool().Run(batch, threads - 1);
    } else {
        batch.RunShares();
    }
    return !batch.failed;
}

}  // namespace

void SetDrawThreads(unsigned threads) { threadLimit = threads; }

Status DrawScaled(const Image& source, const DrawTarget& target, int32_t x, int32_t y, int32_t w, int32_t h) {
    const int32_t sw = static_cast<int32_t>(source.pixels.Width());
    const int32_t sh = static_cast<int32_t>(source.pixels.Height());
    if (w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return Status::InvalidParameter;

    Axis hx, vy;
    hx.v0 = std::max<int64_t>(x, target.clip.X);
    hx.v1 = std::min<int64_t>(int64_t{x} + w, int64_t{target.clip.X} + target.clip.Width);
    vy.v0 = std::max<int64_t>(y, target.clip.Y);
    vy.v1 = std::min<int64_t>(int64_t{y} + h, int64_t{target.clip.Y} + target.clip.Height);
    if (hx.v0 >= hx.v1 || vy.v0 >= vy.v1) return Status::Ok;  // nothing of it is visible

    try {
        BuildAxis(sw, x, w, hx);
        BuildAxis(sh, y, h, vy);
        const Job job{&source, &target, &hx, &vy};
        const double cols = static_cast<double>(hx.v1 - hx.v0);
        bool ok;
        if (hx.identity && vy.identity) {
            ok = RunRows(job, CopyRows, cols);
        } else {
            // Per destination row: the horizontal taps, the vertical taps over the visible
            // blocks, and the source pixels of the block rows it brings in.
            const double blocks = static_cast<double>(hx.srcMax - hx.srcMin);
            const double blockRowsPerRow =
                static_cast<double>(vy.srcMax - vy.srcMin) / static_cast<double>(vy.v1 - vy.v0);
            const double pixelsPerBlockRow = blocks * hx.box * vy.box;
            ok = RunRows(job, DrawRows, cols * hx.stride + blocks * vy.stride + blockRowsPerRow * pixelsPerBlockRow);
        }
        if (!ok) return Status::OutOfMemory;
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    return Status::Ok;
}

}  // namespace imaging
