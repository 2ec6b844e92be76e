#pragma once

// The two filter passes' kernels, scalar, SSE2 and AVX2; every level gives the same values.
// All inline: passes.cpp builds them a second time for AVX2, into one flattened loop.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "resample/coefficients.h"
#include "resample/simd.h"

namespace imaging {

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
inline void FilterRowsScalar(const int16_t* const* rows, const int16_t* w, int32_t count, int16_t* out, size_t values) {
    for (size_t i = 0; i < values; ++i) {
        int32_t sum = 1 << (kWeightBits - 1);
        for (int32_t k = 0; k < count; ++k) sum += w[k] * rows[k][i];
        out[i] = Saturate16(sum >> kWeightBits);
    }
}

#if IMAGING_HAVE_SSE2
inline void FilterRowsSse2(const int16_t* const* rows, const int16_t* w, int32_t count, int16_t* out, size_t values) {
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
#endif

// The horizontal pass for one destination pixel: `count` taps over consecutive blocks of
// `in`, four channels each, to premultiplied 0xAARRGGBB. Whole groups of four taps are
// read; the weights past count are zero.
inline uint32_t FilterTapsScalar(const int16_t* in, const int16_t* w, int32_t count) {
    uint32_t out = 0;
    for (int c = 0; c < 4; ++c) {
        int32_t sum = 1 << (kWeightBits + kFractionBits - 1);
        for (int32_t k = 0; k < count; ++k) sum += w[k] * in[k * 4 + c];
        const int32_t v = std::clamp<int32_t>(Saturate16(sum >> (kWeightBits + kFractionBits)), 0, 255);
        out |= static_cast<uint32_t>(v) << (8 * c);
    }
    return out;
}

#if IMAGING_HAVE_SSE2
inline uint32_t FilterTapsSse2(const int16_t* in, const int16_t* w, int32_t count) {
    __m128i sum = _mm_set1_epi32(1 << (kWeightBits + kFractionBits - 1));
    for (int32_t k = 0; k < count; k += 2) {
        const __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k * 4));
        const __m128i byChannel = _mm_unpacklo_epi16(two, _mm_srli_si128(two, 8));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(byChannel, _mm_set1_epi32(WeightPair(w + k))));
    }
    const __m128i words = _mm_packs_epi32(_mm_srai_epi32(sum, kWeightBits + kFractionBits), sum);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
}
#endif

#if IMAGING_HAVE_AVX2
__attribute__((target("avx2"))) inline __m256i Load16Avx2(const int16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Two rows of fixed-point values woven into one, a's value and b's in turn, as
// FilterPairsAvx2 reads them; `values` is a multiple of 16.
__attribute__((target("avx2"))) inline void WeaveRowsAvx2(const int16_t* a, const int16_t* b, int16_t* out,
                                                          size_t values) {
    for (size_t i = 0; i < values; i += 16) {
        // Quarters in the order 0, 2, 1, 3, so that the in-lane interleave comes out in order.
        const __m256i x = _mm256_permute4x64_epi64(Load16Avx2(a + i), 0xD8);
        const __m256i y = _mm256_permute4x64_epi64(Load16Avx2(b + i), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_unpacklo_epi16(x, y));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i + 16), _mm256_unpackhi_epi16(x, y));
    }
}

// An opaque picture's two rows woven as bytes, a's and b's in turn: `values` bytes of each
// row are read, the rest of `out` is left as it is. The vertical pass widens them as it
// loads them, so the ring it reads holds half as many bytes as woven fixed point.
__attribute__((target("avx2"))) inline void WeaveRawBytesAvx2(const uint8_t* a, const uint8_t* b, uint8_t* out,
                                                              size_t values) {
    size_t i = 0;
    for (; i + 16 <= values; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(x, y));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(x, y));
    }
    for (; i < values; ++i) out[2 * i] = a[i], out[2 * i + 1] = b[i];
}

// Sixteen woven values as words: fixed point as it is, bytes widened.
__attribute__((target("avx2"))) inline __m256i LoadWovenAvx2(const int16_t* p) { return Load16Avx2(p); }
__attribute__((target("avx2"))) inline __m256i LoadWovenAvx2(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The shift that takes a vertical sum back to fixed point. Bytes are whole levels, 2^6 of a
// fixed-point value less, and (64 s + 2^13) >> 14 is (s + 2^7) >> 8 exactly, so both give
// the same values.
template <class Woven>
constexpr int kWovenShift = sizeof(Woven) == 1 ? kWeightBits - kFractionBits : kWeightBits;

// Sixteen sums, eight values each from lo and hi, back to fixed-point values in order.
template <int Shift>
__attribute__((target("avx2"))) inline void StorePairSumsAvx2(int16_t* p, __m256i lo, __m256i hi) {
    const __m256i packed = _mm256_packs_epi32(_mm256_srai_epi32(lo, Shift), _mm256_srai_epi32(hi, Shift));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permute4x64_epi64(packed, 0xD8));
}

// The vertical pass over woven row pairs: out[i] = sum over pairs q of w[2q] * first
// row's value i + w[2q + 1] * second row's, for `pairs` pairs and `values` (a multiple
// of 16) channels. Each multiply-add reads its operands straight from the woven rows.
template <class Woven>
__attribute__((target("avx2"))) inline void FilterPairsAvx2(const Woven* const* rows, const int16_t* w, int32_t pairs,
                                                            int16_t* out, size_t values) {
    constexpr int shift = kWovenShift<Woven>;
    const __m256i round = _mm256_set1_epi32(1 << (shift - 1));
    size_t i = 0;
    for (; i + 32 <= values; i += 32) {
        __m256i s0 = round, s1 = round, s2 = round, s3 = round;
        for (int32_t q = 0; q < pairs; ++q) {
            const Woven* p = rows[q] + 2 * i;
            const __m256i pair = _mm256_set1_epi32(WeightPair(w + 2 * q));
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(LoadWovenAvx2(p), pair));
            s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(LoadWovenAvx2(p + 16), pair));
            s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(LoadWovenAvx2(p + 32), pair));
            s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(LoadWovenAvx2(p + 48), pair));
        }
        StorePairSumsAvx2<shift>(out + i, s0, s1);
        StorePairSumsAvx2<shift>(out + i + 16, s2, s3);
    }
    for (; i < values; i += 16) {
        __m256i s0 = round, s1 = round;
        for (int32_t q = 0; q < pairs; ++q) {
            const Woven* p = rows[q] + 2 * i;
            const __m256i pair = _mm256_set1_epi32(WeightPair(w + 2 * q));
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(LoadWovenAvx2(p), pair));
            s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(LoadWovenAvx2(p + 16), pair));
        }
        StorePairSumsAvx2<shift>(out + i, s0, s1);
    }
}

// FilterPairsAvx2 for two destination rows at once, which share most of their pairs: row A
// weighs pairs [a0, a1) of `rows` by wa, row B pairs [b0, b1) by wb, with a0 <= b0 and
// a1 <= b1. A pair both rows weigh is loaded once for the two, which is what the pass
// waits on; each row's sums are the ones FilterPairsAvx2 makes, bit for bit. V vectors of
// sixteen values from value i.
template <class Woven>
struct TwoRowsOfPairs {
    const Woven* const* rows;
    const int16_t *wa, *wb;
    int32_t a0, a1, b0, b1;
};

__attribute__((target("avx2"))) inline __m256i PairWeightAvx2(const int16_t* w, int32_t k) {
    return _mm256_set1_epi32(WeightPair(w + 2 * k));
}

template <int V, class Woven>
__attribute__((target("avx2"))) inline void AddPairAvx2(__m256i* sums, const Woven* p, __m256i pair) {
    for (int v = 0; v < V; ++v) sums[v] = _mm256_add_epi32(sums[v], _mm256_madd_epi16(LoadWovenAvx2(p + 16 * v), pair));
}

template <int V, class Woven>
__attribute__((target("avx2"))) inline void FilterTwoRowsAt(const TwoRowsOfPairs<Woven>& t, int16_t* outA,
                                                            int16_t* outB, size_t i) {
    constexpr int shift = kWovenShift<Woven>;
    const __m256i round = _mm256_set1_epi32(1 << (shift - 1));
    __m256i a[V], b[V];
    for (int v = 0; v < V; ++v) a[v] = b[v] = round;
    for (int32_t q = t.a0; q < std::min(t.a1, t.b0); ++q)
        AddPairAvx2<V>(a, t.rows[q] + 2 * i, PairWeightAvx2(t.wa, q - t.a0));
    for (int32_t q = t.b0; q < t.a1; ++q) {
        const Woven* p = t.rows[q] + 2 * i;
        const __m256i pa = PairWeightAvx2(t.wa, q - t.a0), pb = PairWeightAvx2(t.wb, q - t.b0);
        for (int v = 0; v < V; ++v) {
            const __m256i x = LoadWovenAvx2(p + 16 * v);
            a[v] = _mm256_add_epi32(a[v], _mm256_madd_epi16(x, pa));
            b[v] = _mm256_add_epi32(b[v], _mm256_madd_epi16(x, pb));
        }
    }
    for (int32_t q = std::max(t.a1, t.b0); q < t.b1; ++q)
        AddPairAvx2<V>(b, t.rows[q] + 2 * i, PairWeightAvx2(t.wb, q - t.b0));
    for (int v = 0; v < V; v += 2) {
        StorePairSumsAvx2<shift>(outA + i + 8 * v, a[v], a[v + 1]);
        StorePairSumsAvx2<shift>(outB + i + 8 * v, b[v], b[v + 1]);
    }
}

template <class Woven>
__attribute__((target("avx2"))) inline void FilterTwoRowsOfPairsAvx2(const TwoRowsOfPairs<Woven>& t, int16_t* outA,
                                                                     int16_t* outB, size_t values) {
    size_t i = 0;
    for (; i + 32 <= values; i += 32) FilterTwoRowsAt<4>(t, outA, outB, i);
    for (; i < values; i += 16) FilterTwoRowsAt<2>(t, outA, outB, i);
}

// The horizontal weights as FilterTapsAvx2 reads them: each group of four taps spread
// to sixteen words, the first two weights four times over, then the last two.
inline void SpreadWeightsAvx2(const std::vector<int16_t>& weights, std::vector<int16_t>& spread) {
    spread.resize(weights.size() * 4);
    for (size_t g = 0; g < weights.size() / 4; ++g)
        for (int half = 0; half < 2; ++half)
            for (int c = 0; c < 4; ++c) {
                spread[g * 16 + half * 8 + c * 2] = weights[g * 4 + half * 2];
                spread[g * 16 + half * 8 + c * 2 + 1] = weights[g * 4 + half * 2 + 1];
            }
}

// Four taps an instruction: blocks k, k+1 in the low half and k+2, k+3 in the high half,
// each half's channels laid out in pairs against that half's two weights. `w` is spread
// as SpreadWeightsAvx2 leaves it. The sums come out unfolded, a half each.
__attribute__((target("avx2"))) inline __m256i TapSumsAvx2(const int16_t* in, const int16_t* w, int32_t count) {
    const __m256i byChannel = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                               0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    __m256i sum = _mm256_setzero_si256();
    for (int32_t k = 0; k < count; k += 4) {
        const __m256i blocks = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k * 4));
        const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k * 4));
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_shuffle_epi8(blocks, byChannel), pairs));
    }
    return sum;
}

// The horizontal pass for one destination pixel, as FilterTapsScalar.
__attribute__((target("avx2"))) inline uint32_t FilterTapsAvx2(const int16_t* in, const int16_t* w, int32_t count) {
    const __m256i sum = TapSumsAvx2(in, w, count);
    __m128i total = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    total = _mm_add_epi32(total, _mm_set1_epi32(1 << (kWeightBits + kFractionBits - 1)));
    const __m128i words = _mm_packs_epi32(_mm_srai_epi32(total, kWeightBits + kFractionBits), total);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
}

// FilterTapsAvx2 for four destination pixels at once, their sums folded and packed
// together: out[p] from in[p], w[p], count[p].
__attribute__((target("avx2"))) inline void FilterFourTapsAvx2(const int16_t* const* in, const int16_t* const* w,
                                                               const int32_t* count, uint32_t* out) {
    const __m256i a = TapSumsAvx2(in[0], w[0], count[0]), b = TapSumsAvx2(in[1], w[1], count[1]);
    const __m256i c = TapSumsAvx2(in[2], w[2], count[2]), d = TapSumsAvx2(in[3], w[3], count[3]);
    const __m256i round = _mm256_set1_epi32(1 << (kWeightBits + kFractionBits - 1));
    // Pixels a and b side by side, then c and d, each the sum of its two halves.
    const __m256i ab = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31)), round);
    const __m256i cd = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_permute2x128_si256(c, d, 0x20), _mm256_permute2x128_si256(c, d, 0x31)), round);
    // Words a, c | b, d; bytes a, c, a, c | b, d, b, d; then a, b, c, d.
    const __m256i words = _mm256_packs_epi32(_mm256_srai_epi32(ab, kWeightBits + kFractionBits),
                                             _mm256_srai_epi32(cd, kWeightBits + kFractionBits));
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const __m128i lo = _mm256_castsi256_si128(bytes), hi = _mm256_extracti128_si256(bytes, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi32(lo, hi));
}
#endif

}  // namespace imaging
