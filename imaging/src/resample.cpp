#include "resample.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace imaging {

namespace {

constexpr double kLanczosLobes = 3.0;
constexpr double kPi = 3.14159265358979323846;

double Sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= kPi;
    return std::sin(x) / x;
}

double Lanczos3(double x) { return (x > -kLanczosLobes && x < kLanczosLobes) ? Sinc(x) * Sinc(x / kLanczosLobes) : 0.0; }

// Four channels in the order they sit in memory: blue, green, red, alpha, premultiplied
// and on the 0-255 scale. Kept as an array so the compiler turns the per-channel loops
// below into one vector operation.
struct Px {
    float c[4];
};

// A big reduction first averages whole blocks of this axis's pixels (reading each source
// pixel once), then filters the averages. The Lanczos stage that follows must still
// shrink by at least this factor, so its widened kernel (12 or more taps) and not the
// short box is what shapes the result.
constexpr double kLanczosShrinkAfterBox = 2.0;

// The filter taps of one axis, for the visible destination pixels only: destination
// index v0 + i reads `count[i]` pixels of the block-averaged source from `first[i]`
// with weights `weights[i * stride ...]`. A block is `box` source pixels (1: none).
struct Axis {
    int64_t v0 = 0, v1 = 0;  // visible destination range, in target coordinates
    std::vector<int32_t> first, count;
    std::vector<float> weights;
    int stride = 0;
    int32_t box = 1;
    int32_t srcLen = 0;              // source pixels along the axis
    int32_t srcMin = 0, srcMax = 0;  // the block range any visible pixel reads
    bool identity = false;           // same size on whole pixels: a plain copy
};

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
        axis.stride = 1;
        axis.weights.assign(static_cast<size_t>(n), 1.0f);
        for (int64_t i = 0; i < n; ++i) {
            axis.first[i] = static_cast<int32_t>(axis.v0 + i - origin);
            axis.count[i] = 1;
        }
    } else {
        const double fullScale = static_cast<double>(srcLen) / static_cast<double>(dstLen);
        axis.box = static_cast<int32_t>(std::max(1.0, std::floor(fullScale / kLanczosShrinkAfterBox)));
        const int64_t blocks = (int64_t{srcLen} + axis.box - 1) / axis.box;
        const double scale = fullScale / axis.box;
        const double filterScale = std::max(1.0, scale);
        const double support = kLanczosLobes * filterScale;
        axis.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
        axis.weights.assign(static_cast<size_t>(n) * axis.stride, 0.0f);
        std::vector<double> w(axis.stride);
        for (int64_t i = 0; i < n; ++i) {
            const double center = (static_cast<double>(axis.v0 + i - origin) + 0.5) * scale;
            int64_t lo = static_cast<int64_t>(std::floor(center - support + 0.5));
            int64_t hi = static_cast<int64_t>(std::floor(center + support + 0.5));
            lo = std::clamp<int64_t>(lo, 0, blocks - 1);
            hi = std::clamp<int64_t>(hi, lo + 1, blocks);
            hi = std::min<int64_t>(hi, lo + axis.stride);
            double sum = 0.0;
            for (int64_t k = lo; k < hi; ++k) {
                w[k - lo] = Lanczos3((static_cast<double>(k) + 0.5 - center) / filterScale);
                sum += w[k - lo];
            }
            float* out = &axis.weights[static_cast<size_t>(i) * axis.stride];
            for (int64_t k = lo; k < hi; ++k) out[k - lo] = static_cast<float>(sum != 0.0 ? w[k - lo] / sum : 0.0);
            if (sum == 0.0) out[0] = 1.0f;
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

// sums[i] += bytes[i]; a loop the compiler widens to whole vectors.
template <typename Sum>
inline void AddBytes(const uint8_t* __restrict bytes, Sum* __restrict sums, size_t n) {
    for (size_t i = 0; i < n; ++i) sums[i] = static_cast<Sum>(sums[i] + bytes[i]);
}

// The common 2-wide blocks of 16-bit column sums, averaged into floats; returns the
// first block left for the general loop (the last one, when it is cut short).
inline int32_t AveragePairs(const uint16_t* sums, const Axis& hx, int32_t rows, Px* out) {
    const int32_t full = std::min(hx.srcMax, hx.srcLen / 2);
    const float inv = 1.0f / static_cast<float>(2 * rows);
    int32_t b = hx.srcMin;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128 scale = _mm_set1_ps(inv);
    for (; b < full; ++b) {
        const __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + static_cast<size_t>(b - hx.srcMin) * 8));
        const __m128i sum = _mm_unpacklo_epi16(_mm_add_epi16(two, _mm_srli_si128(two, 8)), _mm_setzero_si128());
        _mm_storeu_ps(out[b - hx.srcMin].c, _mm_mul_ps(_mm_cvtepi32_ps(sum), scale));
    }
#else
    for (; b < full; ++b) {
        const uint16_t* s = sums + static_cast<size_t>(b - hx.srcMin) * 8;
        for (int c = 0; c < 4; ++c) out[b - hx.srcMin].c[c] = static_cast<float>(s[c] + s[c + 4]) * inv;
    }
#endif
    return b;
}

// Opaque blocks [hx.srcMin, hx.srcMax) of source rows [y0, y1), whose first pixel is
// column xFrom: the rows are summed down each column into `sums`, then each block's
// columns are added and divided out.
template <typename Sum>
void AverageBlocks(const Image& source, const Axis& hx, int32_t xFrom, int32_t y0, int32_t y1, std::vector<Sum>& sums,
                   Px* out) {
    int32_t last, xTo;
    BlockSpan(hx, hx.srcMax - 1, last, xTo);
    const size_t values = static_cast<size_t>(xTo - xFrom) * 4;
    sums.assign(values, 0);
    for (int32_t y = y0; y < y1; ++y)
        AddBytes(reinterpret_cast<const uint8_t*>(source.pixels.Row(static_cast<uint32_t>(y)) + xFrom), sums.data(),
                 values);
    int32_t b = hx.srcMin;
    if constexpr (sizeof(Sum) == 2) {
        if (hx.box == 2) b = AveragePairs(sums.data(), hx, y1 - y0, out);
    }
    for (; b < hx.srcMax; ++b) {
        int32_t x0, x1;
        BlockSpan(hx, b, x0, x1);
        uint32_t sum[4] = {0, 0, 0, 0};
        for (int32_t x = x0; x < x1; ++x)
            for (int c = 0; c < 4; ++c) sum[c] += sums[static_cast<size_t>(x - xFrom) * 4 + c];
        const float inv = 1.0f / static_cast<float>((x1 - x0) * (y1 - y0));
        for (int c = 0; c < 4; ++c) out[b - hx.srcMin].c[c] = static_cast<float>(sum[c]) * inv;
    }
}

// Column sums for averaging blocks, kept between block rows so they are allocated once.
struct ColumnSums {
    std::vector<uint16_t> narrow;
    std::vector<uint32_t> wide;
};

// Block row `by` of the source, blocks [hx.srcMin, hx.srcMax), as premultiplied floats:
// each the mean of its hx.box x vy.box source pixels.
void LoadBlockRow(const Image& source, const Axis& hx, const Axis& vy, int32_t by, ColumnSums& sums, Px* out) {
    int32_t y0, y1, xFrom, xTo, unused;
    BlockSpan(vy, by, y0, y1);
    BlockSpan(hx, hx.srcMin, xFrom, unused);
    BlockSpan(hx, hx.srcMax - 1, unused, xTo);
    const bool opaque = source.opaque;
    if (opaque && hx.box == 1 && vy.box == 1) {
        const uint8_t* row = reinterpret_cast<const uint8_t*>(source.pixels.Row(static_cast<uint32_t>(y0)) + xFrom);
        for (int32_t x = 0; x < xTo - xFrom; ++x)
            for (int c = 0; c < 4; ++c) out[x].c[c] = row[x * 4 + c];
        return;
    }
    if (!opaque) {
        // Premultiply every pixel before it is averaged: a transparent pixel's colour
        // must count for nothing.
        for (int32_t b = hx.srcMin; b < hx.srcMax; ++b) {
            int32_t x0, x1;
            BlockSpan(hx, b, x0, x1);
            Px sum{};
            for (int32_t y = y0; y < y1; ++y) {
                const uint32_t* row = source.pixels.Row(static_cast<uint32_t>(y));
                for (int32_t x = x0; x < x1; ++x) {
                    const uint32_t p = row[x];
                    const float a = static_cast<float>(p >> 24);
                    const float m = a * (1.0f / 255.0f);
                    sum.c[0] += static_cast<float>(p & 0xFF) * m;
                    sum.c[1] += static_cast<float>((p >> 8) & 0xFF) * m;
                    sum.c[2] += static_cast<float>((p >> 16) & 0xFF) * m;
                    sum.c[3] += a;
                }
            }
            const float inv = 1.0f / static_cast<float>((x1 - x0) * (y1 - y0));
            for (int c = 0; c < 4; ++c) out[b - hx.srcMin].c[c] = sum.c[c] * inv;
        }
        return;
    }
    // Opaque: whole numbers add exactly. Sum the block's rows down each column first (16
    // bits suffice while a block's total fits), then each block's columns.
    if (uint64_t{255} * hx.box * vy.box <= 0xFFFF) {
        AverageBlocks(source, hx, xFrom, y0, y1, sums.narrow, out);
    } else {
        AverageBlocks(source, hx, xFrom, y0, y1, sums.wide, out);
    }
}

uint32_t ToByte(float v, uint32_t max) {
    if (!(v > 0.0f)) return 0;
    const uint32_t u = static_cast<uint32_t>(v + 0.5f);
    return u < max ? u : max;
}

// Source-over of one premultiplied result onto a target pixel.
void Composite(const Px& s, uint32_t& dst, bool premultipliedTarget) {
    const uint32_t sa = ToByte(s.c[3], 255);
    if (sa == 0) return;
    const uint32_t sb = ToByte(s.c[0], sa), sg = ToByte(s.c[1], sa), sr = ToByte(s.c[2], sa);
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
    const float m = sa * (1.0f / 255.0f);
    Composite({{(s & 0xFF) * m, ((s >> 8) & 0xFF) * m, ((s >> 16) & 0xFF) * m, static_cast<float>(sa)}}, dst,
              premultipliedTarget);
}

struct Job {
    const Image* source;
    const DrawTarget* target;
    const Axis* hx;
    const Axis* vy;
};

// One destination pixel of the horizontal pass: `count` taps over consecutive blocks.
// The four channels of a block are one vector, so a tap is one multiply-add.
#if defined(__SSE2__) || defined(_M_X64)
inline Px FilterTaps(const Px* in, const float* w, int32_t count) {
    __m128 sum = _mm_setzero_ps();
    for (int32_t k = 0; k < count; ++k) sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(in[k].c)));
    Px out;
    _mm_storeu_ps(out.c, sum);
    return out;
}
#else
inline Px FilterTaps(const Px* in, const float* w, int32_t count) {
    Px sum{};
    for (int32_t k = 0; k < count; ++k)
        for (int c = 0; c < 4; ++c) sum.c[c] += w[k] * in[k].c[c];
    return sum;
}
#endif

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define IMAGING_HAVE_AVX2 1
// Two taps an instruction: blocks k and k+1 side by side against their two weights,
// each spread over its block's four channels.
__attribute__((target("avx2,fma"))) inline Px FilterTapsAvx2(const Px* in, const float* w, int32_t count) {
    const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    __m256 sum = _mm256_setzero_ps();
    int32_t k = 0;
    for (; k + 2 <= count; k += 2) {
        const __m128 two = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + k)));
        const __m256 pair = _mm256_castps128_ps256(two);
        sum = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(pair, spread), _mm256_loadu_ps(in[k].c), sum);
    }
    __m128 total = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
    if (k < count) total = _mm_fmadd_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(in[k].c), total);
    Px out;
    _mm_storeu_ps(out.c, total);
    return out;
}
#endif

// out[i] = sum over k of w[k] * rows[k][i], for `values` floats. Each stretch of floats
// is summed over every tap in registers and stored once.
#if defined(__SSE2__) || defined(_M_X64)
inline void FilterRows(const float* const* rows, const float* w, int32_t count, float* out, size_t values) {
    for (size_t i = 0; i < values; i += 4) {  // a row of pixels holds a multiple of four floats
        __m128 sum = _mm_setzero_ps();
        for (int32_t k = 0; k < count; ++k) sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(rows[k] + i)));
        _mm_storeu_ps(out + i, sum);
    }
}
#else
inline void FilterRows(const float* const* rows, const float* w, int32_t count, float* out, size_t values) {
    for (size_t i = 0; i < values; ++i) {
        float sum = 0.0f;
        for (int32_t k = 0; k < count; ++k) sum += w[k] * rows[k][i];
        out[i] = sum;
    }
}
#endif

#if IMAGING_HAVE_AVX2
__attribute__((target("avx2,fma"))) inline void FilterRowsAvx2(const float* const* rows, const float* w, int32_t count,
                                                               float* out, size_t values) {
    size_t i = 0;
    for (; i + 8 <= values; i += 8) {
        __m256 sum = _mm256_setzero_ps();
        for (int32_t k = 0; k < count; ++k) sum = _mm256_fmadd_ps(_mm256_set1_ps(w[k]), _mm256_loadu_ps(rows[k] + i), sum);
        _mm256_storeu_ps(out + i, sum);
    }
    for (; i < values; i += 4) {
        __m128 sum = _mm_setzero_ps();
        for (int32_t k = 0; k < count; ++k) sum = _mm_fmadd_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(rows[k] + i), sum);
        _mm_storeu_ps(out + i, sum);
    }
}
#endif

// An opaque source gives opaque results (the weights sum to one), so the colour only
// needs rounding and clamping, and whatever the target held is covered.
inline void WriteOpaque(const Px* acc, uint32_t* out, int64_t cols) {
    for (int64_t j = 0; j < cols; ++j) {
        uint32_t v[3];
        for (int c = 0; c < 3; ++c) {
            const float x = std::clamp(acc[j].c[c], 0.0f, 255.0f) + 0.5f;
            v[c] = static_cast<uint32_t>(x);
        }
        out[j] = Argb(255, v[2], v[1], v[0]);
    }
}

// Draws destination rows [row0, row1) of the visible range. Each block row that the
// vertical filter reads is filtered horizontally once and kept in a ring of as many rows
// as the vertical filter has taps, so memory stays at a few rows whatever the sizes.
template <Px (*Taps)(const Px*, const float*, int32_t),
          void (*Rows)(const float* const*, const float*, int32_t, float*, size_t)>
inline void DrawRowsWith(const Job& job, int64_t row0, int64_t row1) {
    const Axis& hx = *job.hx;
    const Axis& vy = *job.vy;
    const int64_t cols = hx.v1 - hx.v0;
    const int ringRows = vy.stride;

    std::vector<Px> line(static_cast<size_t>(hx.srcMax - hx.srcMin));
    ColumnSums sums;
    std::vector<Px> ring(static_cast<size_t>(ringRows) * cols);
    std::vector<int32_t> ringHolds(static_cast<size_t>(ringRows), -1);
    std::vector<Px> acc(static_cast<size_t>(cols));
    std::vector<const float*> taps(static_cast<size_t>(vy.stride));

    auto filteredRow = [&](int32_t by) -> const Px* {
        Px* out = &ring[static_cast<size_t>(by % ringRows) * cols];
        if (ringHolds[by % ringRows] == by) return out;
        ringHolds[by % ringRows] = by;
        LoadBlockRow(*job.source, hx, vy, by, sums, line.data());
        for (int64_t j = 0; j < cols; ++j)
            out[j] = Taps(&line[hx.first[j] - hx.srcMin], &hx.weights[static_cast<size_t>(j) * hx.stride],
                                hx.count[j]);
        return out;
    };

    const DrawTarget& t = *job.target;
    const size_t values = static_cast<size_t>(cols) * 4;
    for (int64_t i = row0; i < row1; ++i) {
        const size_t vi = static_cast<size_t>(i - vy.v0);
        const float* w = &vy.weights[vi * vy.stride];
        for (int32_t k = 0; k < vy.count[vi]; ++k) taps[k] = filteredRow(vy.first[vi] + k)[0].c;
        Rows(taps.data(), w, vy.count[vi], acc[0].c, values);
        uint32_t* out = reinterpret_cast<uint32_t*>(t.pixels + i * t.stride) + hx.v0;
        if (job.source->opaque) {
            WriteOpaque(acc.data(), out, cols);
        } else {
            for (int64_t j = 0; j < cols; ++j) Composite(acc[j], out[j], t.premultiplied);
        }
    }
}

// The same code built for AVX2 (eight floats an instruction), used when the processor has it.
#if IMAGING_HAVE_AVX2
__attribute__((target("avx2,fma"), flatten)) void DrawRowsAvx2(const Job& job, int64_t row0, int64_t row1) {
    DrawRowsWith<FilterTapsAvx2, FilterRowsAvx2>(job, row0, row1);
}
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}
#endif

void DrawRows(const Job& job, int64_t row0, int64_t row1) {
#if IMAGING_HAVE_AVX2
    if (HasAvx2()) return DrawRowsAvx2(job, row0, row1);
#endif
    DrawRowsWith<FilterTaps, FilterRows>(job, row0, row1);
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

// Runs one share of the rows; a failed allocation inside a thread must not escape it.
void RunShare(RowWork work, const Job& job, int64_t row0, int64_t row1, std::atomic<bool>& failed) {
    try {
        work(job, row0, row1);
    } catch (...) {
        failed = true;
    }
}

// Splits the rows among threads when the work is large enough to pay for them.
bool RunRows(const Job& job, RowWork work, double costPerRow) {
    const int64_t rows = job.vy->v1 - job.vy->v0;
    const double kWorkPerThread = 2.0e6;  // filter taps worth a thread's start-up
    const double wanted = std::max(1.0, static_cast<double>(rows) * costPerRow / kWorkPerThread);
    const unsigned limit = threadLimit.load();
    unsigned threads = std::max(1u, limit ? limit : std::thread::hardware_concurrency());
    threads = std::min<unsigned>({threads, 16u, static_cast<unsigned>(std::min<double>(wanted, 16.0))});
    threads = static_cast<unsigned>(std::min<int64_t>(threads, rows));
    auto bound = [&](unsigned n) { return job.vy->v0 + rows * static_cast<int64_t>(n) / static_cast<int64_t>(threads); };

    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    unsigned started = 1;
    try {
        pool.reserve(threads);
        for (; started < threads; ++started)
            pool.emplace_back(RunShare, work, std::cref(job), bound(started), bound(started + 1), std::ref(failed));
    } catch (...) {
        // No more threads to be had: this one does the rest.
    }
    RunShare(work, job, bound(0), bound(1), failed);
    if (started < threads) RunShare(work, job, bound(started), bound(threads), failed);
    for (std::thread& th : pool) th.join();
    return !failed;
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
            // Per destination row: the vertical taps, the horizontal taps of the block rows
            // it brings in, and the source pixels those block rows average.
            const double blockRowsPerRow =
                static_cast<double>(vy.srcMax - vy.srcMin) / static_cast<double>(vy.v1 - vy.v0);
            const double pixelsPerBlockRow = static_cast<double>(hx.srcMax - hx.srcMin) * hx.box * vy.box;
            ok = RunRows(job, DrawRows, cols * vy.stride + blockRowsPerRow * (cols * hx.stride + pixelsPerBlockRow));
        }
        if (!ok) return Status::OutOfMemory;
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    return Status::Ok;
}

}  // namespace imaging
