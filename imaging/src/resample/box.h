#pragma once

// The input of the filter: source pixels premultiplied into fixed point, and for big
// reductions averaged over exact boxes first, scalar, SSE2 and AVX2; every level gives the
// same values. The row loading takes the draw's kernel set (Kernels, as passes.cpp makes
// them) for its premultiply and its 2 x 2 averaging. All inline: passes.cpp builds them a
// second time for AVX2, into one flattened loop.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pixels.h"
#include "resample/coefficients.h"
#include "resample/simd.h"

namespace imaging {

// Straight pixels to premultiplied fixed point: colour times alpha (or alpha times 255)
// is at most 65025, and its high half after a multiply by 2^16 * 64 / 255 is the
// premultiplied value with kFractionBits below the 0-255 scale. At full alpha that is
// exactly the colour shifted up, so an opaque region comes out as it does on the opaque
// path.
constexpr uint32_t kFixedPremultiplyScale = 16449;

inline int16_t PremultiplyToFixed(uint32_t c, uint32_t a) {
    return static_cast<int16_t>((c * a * kFixedPremultiplyScale) >> 16);
}

// The straight 8-bit pixel of premultiplied fixed-point channels (blue, green, red, alpha),
// each rounded to nearest: colour divided by alpha on the fixed scale, so a flat colour
// comes back as it went in; transparent black where alpha rounds to 0.
inline uint32_t StraightFromFixed(const int16_t* v) {
    const uint32_t alpha = static_cast<uint32_t>(v[3]);
    const uint32_t a = (alpha + (1 << (kFractionBits - 1))) >> kFractionBits;
    if (a == 0) return 0;
    const auto colour = [alpha](int16_t c) {
        return std::min<uint32_t>(255, (static_cast<uint32_t>(c) * 255 + alpha / 2) / alpha);
    };
    return Argb(a, colour(v[2]), colour(v[1]), colour(v[0]));
}

inline void PremultiplyTailToFixed(const uint8_t* px, int16_t* out, size_t from, size_t pixels) {
    for (size_t x = from; x < pixels; ++x) {
        const uint32_t a = px[4 * x + 3];
        for (int c = 0; c < 3; ++c) out[4 * x + c] = PremultiplyToFixed(px[4 * x + c], a);
        out[4 * x + 3] = PremultiplyToFixed(a, 255);
    }
}

inline void PremultiplyRowToFixedScalar(const uint8_t* px, int16_t* out, size_t pixels) {
    PremultiplyTailToFixed(px, out, 0, pixels);
}

#if IMAGING_HAVE_SSE2
// Two pixels, widened to 16 bits a channel, premultiplied as PremultiplyToFixed does.
inline __m128i PremultiplyTwoToFixed(__m128i words) {
    const __m128i colour = _mm_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0);
    const __m128i alpha255 = _mm_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255);
    const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(words, 0xFF), 0xFF);
    const __m128i by = _mm_or_si128(_mm_and_si128(a, colour), alpha255);
    return _mm_mulhi_epu16(_mm_mullo_epi16(words, by), _mm_set1_epi16(static_cast<int16_t>(kFixedPremultiplyScale)));
}

inline void PremultiplyRowToFixedSse2(const uint8_t* px, int16_t* out, size_t pixels) {
    const __m128i zero = _mm_setzero_si128();
    size_t x = 0;
    for (; x + 4 <= pixels; x += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 4 * x));
        const __m128i first = PremultiplyTwoToFixed(_mm_unpacklo_epi8(four, zero));
        const __m128i second = PremultiplyTwoToFixed(_mm_unpackhi_epi8(four, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), first);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x + 8), second);
    }
    PremultiplyTailToFixed(px, out, x, pixels);
}
#endif

#if IMAGING_HAVE_AVX2
// PremultiplyTwoToFixed for four pixels.
__attribute__((target("avx2"))) inline __m256i PremultiplyFourToFixedAvx2(__m256i words) {
    const __m256i colour = _mm256_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0);
    const __m256i alpha255 = _mm256_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255);
    const __m256i a = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(words, 0xFF), 0xFF);
    const __m256i by = _mm256_or_si256(_mm256_and_si256(a, colour), alpha255);
    const __m256i scale = _mm256_set1_epi16(static_cast<int16_t>(kFixedPremultiplyScale));
    return _mm256_mulhi_epu16(_mm256_mullo_epi16(words, by), scale);
}

// Straight pixels of two rows woven into words (a pixel of each row a lane, the rows'
// values in turn), premultiplied as PremultiplyToFixed does: one
// shuffle sets each colour against its own row's alpha (words 0, 2, 4 against word 6,
// words 1, 3, 5 against word 7), and the alphas themselves are scaled by 255.
__attribute__((target("avx2"))) inline __m256i PremultiplyWovenToFixedAvx2(__m256i woven) {
    constexpr char Z = static_cast<char>(0x80);
    const __m256i alphas = _mm256_setr_epi8(12, Z, 14, Z, 12, Z, 14, Z, 12, Z, 14, Z, Z, Z, Z, Z,  //
                                            12, Z, 14, Z, 12, Z, 14, Z, 12, Z, 14, Z, Z, Z, Z, Z);
    const __m256i alpha255 = _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 0, 0, 0, 0, 255, 255);
    const __m256i by = _mm256_or_si256(_mm256_shuffle_epi8(woven, alphas), alpha255);
    return _mm256_mulhi_epu16(_mm256_mullo_epi16(woven, by),
                              _mm256_set1_epi16(static_cast<int16_t>(kFixedPremultiplyScale)));
}

// Two rows of straight pixels premultiplied into fixed point and woven, a's value and
// b's in turn, as the woven vertical pass reads them; `pixels` of each row are read, the
// rest of `out` is left as it is. The bytes are woven first, then premultiplied.
__attribute__((target("avx2"))) inline void WeavePremultipliedAvx2(const uint8_t* a, const uint8_t* b, int16_t* out,
                                                                   size_t pixels) {
    size_t x = 0;
    for (; x + 4 <= pixels; x += 4) {
        const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4 * x));
        const __m128i down = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * x));
        const __m256i first = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(up, down));
        const __m256i second = _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(up, down));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * x), PremultiplyWovenToFixedAvx2(first));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * x + 16), PremultiplyWovenToFixedAvx2(second));
    }
    for (; x < pixels; ++x)
        for (int c = 0; c < 4; ++c) {
            out[8 * x + 2 * c] = PremultiplyToFixed(a[4 * x + c], c == 3 ? 255 : a[4 * x + 3]);
            out[8 * x + 2 * c + 1] = PremultiplyToFixed(b[4 * x + c], c == 3 ? 255 : b[4 * x + 3]);
        }
}
#endif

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
inline void PrefetchRows(const Image& source, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
#if defined(__GNUC__) || defined(__clang__)
    y1 = std::min<int32_t>(y1, static_cast<int32_t>(source.pixels.Height()));
    const unsigned bits = BitsPerPixel(source.pixels.Form());
    const ptrdiff_t length = static_cast<ptrdiff_t>((int64_t{x1 - x0} * bits + 7) / 8);
    for (int32_t y = y0; y < y1; ++y) {
        const char* row =
            reinterpret_cast<const char*>(source.pixels.Bytes(static_cast<uint32_t>(y))) + int64_t{x0} * bits / 8;
        for (ptrdiff_t at = 0; at < length; at += 64) __builtin_prefetch(row + at);
    }
#else
    (void)source, (void)y0, (void)y1, (void)x0, (void)x1;
#endif
}

// Source row y, columns [x0, x1), as it enters the averaging: bytes when the picture is
// opaque, else premultiplied fixed point in `scratch`.
struct SourceRow {
    const uint8_t* bytes;
    const int16_t* premultiplied;
};

// Scratch memory of one share of the rows, allocated once and reused for every block row.
// `wide` and `wideNext` hold source rows of a compact form widened to BGRA.
struct Scratch {
    std::vector<int16_t> premultiplied;
    std::vector<uint16_t> sums16;
    std::vector<uint32_t> sums32;
    std::vector<uint64_t> sums64;
    std::vector<uint32_t> wide, wideNext;
};

// Source row y, pixels [x0, x1), as BGRA bytes: the row itself, or widened into `buffer`.
inline const uint8_t* SourceSpan(const Image& source, int32_t y, int32_t x0, int32_t x1,
                                 std::vector<uint32_t>& buffer) {
    const auto count = static_cast<uint32_t>(x1 - x0);
    if (source.pixels.Form() != PixelForm::Bgra32 && buffer.size() < count) buffer.resize(count);
    return reinterpret_cast<const uint8_t*>(
        source.pixels.Span(static_cast<uint32_t>(y), static_cast<uint32_t>(x0), count, buffer.data()));
}

template <class Kernels>
inline SourceRow ReadRow(const Image& source, int32_t y, int32_t x0, int32_t x1, Scratch& scratch) {
    const uint8_t* bytes = SourceSpan(source, y, x0, x1, scratch.wide);
    if (source.opaque) return {bytes, nullptr};
    scratch.premultiplied.resize(static_cast<size_t>(x1 - x0) * 4);
    Kernels::PremultiplyRow(bytes, scratch.premultiplied.data(), static_cast<size_t>(x1 - x0));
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
inline void AverageTwoByTwoScalar(const uint8_t* top, const uint8_t* bottom, int32_t blocks, bool opaque,
                                  int16_t* out) {
    for (int32_t b = 0; b < blocks; ++b) {
        for (int c = 0; c < 4; ++c) {
            uint32_t sum = 0;
            for (const uint8_t* px : {top + b * 8, top + b * 8 + 4, bottom + b * 8, bottom + b * 8 + 4})
                sum += opaque ? px[c] : PremultiplyToFixed(px[c], c == 3 ? 255 : px[3]);
            out[b * 4 + c] = AverageOfFour(sum, opaque);
        }
    }
}

#if IMAGING_HAVE_SSE2
// AverageTwoByTwoScalar two blocks a step: each half of a widened 16-byte load holds one
// block's row.
inline void AverageTwoByTwoSse2(const uint8_t* top, const uint8_t* bottom, int32_t blocks, bool opaque, int16_t* out) {
    int32_t b = 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i two = _mm_set1_epi16(2);
    for (; b + 2 <= blocks; b += 2) {
        const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + b * 8));
        const __m128i down = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + b * 8));
        __m128i upFirst = _mm_unpacklo_epi8(up, zero), upSecond = _mm_unpackhi_epi8(up, zero);
        __m128i downFirst = _mm_unpacklo_epi8(down, zero), downSecond = _mm_unpackhi_epi8(down, zero);
        if (!opaque) {
            upFirst = PremultiplyTwoToFixed(upFirst), upSecond = PremultiplyTwoToFixed(upSecond);
            downFirst = PremultiplyTwoToFixed(downFirst), downSecond = PremultiplyTwoToFixed(downSecond);
        }
        const __m128i first = _mm_add_epi16(upFirst, downFirst), second = _mm_add_epi16(upSecond, downSecond);
        const __m128i both = _mm_unpacklo_epi64(_mm_add_epi16(first, _mm_srli_si128(first, 8)),
                                                _mm_add_epi16(second, _mm_srli_si128(second, 8)));
        const __m128i mean =
            opaque ? _mm_slli_epi16(both, kFractionBits - 2) : _mm_srli_epi16(_mm_add_epi16(both, two), 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + b * 4), mean);
    }
    AverageTwoByTwoScalar(top + b * 8, bottom + b * 8, blocks - b, opaque, out + b * 4);
}
#endif

#if IMAGING_HAVE_AVX2
// AverageTwoByTwoScalar four blocks a step. Widening works within each 128-bit half, so the low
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
            upLow = PremultiplyFourToFixedAvx2(upLow), upHigh = PremultiplyFourToFixedAvx2(upHigh);
            downLow = PremultiplyFourToFixedAvx2(downLow), downHigh = PremultiplyFourToFixedAvx2(downHigh);
        }
        const __m256i low = _mm256_add_epi16(upLow, downLow), high = _mm256_add_epi16(upHigh, downHigh);
        const __m256i all = _mm256_unpacklo_epi64(_mm256_add_epi16(low, _mm256_srli_si256(low, 8)),
                                                  _mm256_add_epi16(high, _mm256_srli_si256(high, 8)));
        const __m256i mean =
            opaque ? _mm256_slli_epi16(all, kFractionBits - 2) : _mm256_srli_epi16(_mm256_add_epi16(all, two), 2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * 4), mean);
    }
    AverageTwoByTwoSse2(top + b * 8, bottom + b * 8, blocks - b, opaque, out + b * 4);
}
#endif

// Source rows [y0, y1), columns [xFrom, xTo), added down each column into `sums` (the
// first row sets them when `first`): bytes when the source is opaque, else premultiplied
// fixed point.
template <class Kernels, typename Sum>
inline void SumColumns(const Image& source, int32_t xFrom, int32_t xTo, int32_t y0, int32_t y1, bool first,
                       Scratch& scratch, std::vector<Sum>& sums) {
    const size_t values = static_cast<size_t>(xTo - xFrom) * 4;
    sums.resize(values);
    for (int32_t y = y0; y < y1; ++y) {
        const SourceRow row = ReadRow<Kernels>(source, y, xFrom, xTo, scratch);
        if (row.bytes) {
            AddRow(row.bytes, sums.data(), values, first && y == y0);
        } else {
            AddRow(row.premultiplied, sums.data(), values, first && y == y0);
        }
    }
}

// Blocks [b0, b1) of `rows` rows summed by SumColumns from column xFrom: each block's
// columns are added and divided out, leaving the mean with kFractionBits below the 0-255
// scale.
template <typename Sum>
inline void MeansOfBlocks(const Axis& hx, int32_t b0, int32_t b1, int32_t xFrom, int32_t rows, bool opaque,
                          const std::vector<Sum>& sums, int16_t* out) {
    const double perPixel = (opaque ? 1 << kFractionBits : 1) / static_cast<double>(rows);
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

// Calls `use` with the narrowest of the scratch's column sums that cannot overflow over
// `rows` rows.
template <class Use>
inline void WithColumnSums(Scratch& scratch, bool opaque, uint64_t rows, Use&& use) {
    const uint64_t perPixel = opaque ? 255 : 255 << kFractionBits;
    const uint64_t columnMax = perPixel * rows;
    if (columnMax <= 0xFFFF) {
        use(scratch.sums16);
    } else if (columnMax <= 0xFFFFFFFF) {
        use(scratch.sums32);
    } else {
        use(scratch.sums64);
    }
}

// Blocks [b0, b1) of source rows [y0, y1): the rows are summed down each column, then
// each block's columns are added and divided out.
template <class Kernels, typename Sum>
inline void AverageBlocks(const Image& source, const Axis& hx, int32_t b0, int32_t b1, int32_t y0, int32_t y1,
                          Scratch& scratch, std::vector<Sum>& sums, int16_t* out) {
    int32_t xFrom, xTo, unused;
    BlockSpan(hx, b0, xFrom, unused);
    BlockSpan(hx, b1 - 1, unused, xTo);
    SumColumns<Kernels>(source, xFrom, xTo, y0, y1, true, scratch, sums);
    MeansOfBlocks(hx, b0, b1, xFrom, y1 - y0, source.opaque, sums, out);
}

// Block row `by` of the source, blocks [hx.srcMin, hx.srcMax), premultiplied in fixed
// point: each the mean of its hx.box x vy.box source pixels.
template <class Kernels>
inline void LoadBlockRow(const Image& source, const Axis& hx, const Axis& vy, int32_t by, Scratch& scratch,
                         int16_t* out) {
    int32_t y0, y1, xFrom, xTo, unused;
    BlockSpan(vy, by, y0, y1);
    // Rows the picture does not hold are transparent black, which every route below turns
    // into zeros: they are not read at all.
    if (!source.opaque && (y1 <= int64_t{source.pixels.HeldFrom()} || y0 >= int64_t{source.pixels.HeldTo()})) {
        std::fill_n(out, static_cast<size_t>(hx.srcMax - hx.srcMin) * 4, int16_t{0});
        return;
    }
    BlockSpan(hx, hx.srcMin, xFrom, unused);
    BlockSpan(hx, hx.srcMax - 1, unused, xTo);
    if (by + 1 < vy.srcMax) PrefetchRows(source, y1, y1 + (y1 - y0), xFrom, xTo);
    if (hx.box == 1 && y1 - y0 == 1) {
        const uint8_t* row = SourceSpan(source, y0, xFrom, xTo, scratch.wide);
        const size_t values = static_cast<size_t>(xTo - xFrom) * 4;
        if (!source.opaque) return Kernels::PremultiplyRow(row, out, values / 4);
        for (size_t i = 0; i < values; ++i) out[i] = static_cast<int16_t>(row[i] << kFractionBits);
        return;
    }
    int32_t b0 = hx.srcMin;
    if (hx.box == 2 && y1 - y0 == 2) {
        // A last block cut short by an odd width is left to the general averaging.
        const int32_t whole = std::min(hx.srcMax, hx.srcLen / 2);
        const uint8_t* top = SourceSpan(source, y0, xFrom, xTo, scratch.wide);
        const uint8_t* bottom = SourceSpan(source, y0 + 1, xFrom, xTo, scratch.wideNext);
        Kernels::AverageTwoByTwo(top, bottom, whole - b0, source.opaque, out);
        b0 = whole;
        if (b0 == hx.srcMax) return;
    }
    out += static_cast<size_t>(b0 - hx.srcMin) * 4;
    WithColumnSums(scratch, source.opaque, static_cast<uint64_t>(y1 - y0),
                   [&](auto& sums) { AverageBlocks<Kernels>(source, hx, b0, hx.srcMax, y0, y1, scratch, sums, out); });
}

}  // namespace imaging
