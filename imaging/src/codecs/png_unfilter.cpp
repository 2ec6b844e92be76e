// The row filters are sequential along a row (each pixel needs the one on its left undone),
// so the vector kernels work one whole pixel at a time: 3 or 4 bytes of 8-bit samples, 6 or
// 8 of 16-bit ones, in one register. Up has no such chain and goes 16 or 32 bytes at a time.
// Pixels of 1 or 2 bytes gain nothing from that and take the scalar loops.
#include "codecs/png_unfilter.h"

#include <cstdlib>
#include <cstring>

#include "resample/simd.h"

namespace imaging {

namespace {

// Undoes the PNG row filters through three sets of kernels, scalar, SSE2 and AVX2, which keep no
// state and are picked by draw level at run time. A row call goes to its set's dispatcher, which
// chooses by filter number and pixel size and passes what it has no kernel for down to a plainer
// set. A pair call runs filters 3 and 4 over both rows in one loop where the pixel size allows,
// and otherwise makes two row calls in order, since the second row is undone against the first
// one's output. A change to one set's arithmetic has to be matched in the others.
uint8_t Paeth(int a, int b, int c) {
    // With the estimate p = a + b - c, the distances reduce to |p - a| = |b - c|, |p - b| = |a -
    // c| and |p - c| = |a + b - 2c|. For a = 10, b = 20, c = 12 they are 8, 2 and 6, so b is the
    // prediction.
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    // Ties go to a first and then to b. PNG fixes this order, and the vector versions have to
    // break ties the same way.
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

void UnfilterScalar(uint8_t filter, const uint8_t* in, const uint8_t* prior, uint8_t* out, size_t bytes,
                    unsigned pixelBytes) {
    // The first pixel has no left neighbour and is handled apart; the minimum keeps a row shorter
    // than one pixel from being overrun.
    const size_t lead = pixelBytes < bytes ? pixelBytes : bytes;
    switch (filter) {
        case 1:
            std::memcpy(out, in, lead);
            // Reads bytes of `out` that this loop has already undone, so it must run left to
            // right. Sums wrap modulo 256: 200 + 100 gives 44.
            for (size_t i = lead; i < bytes; ++i) out[i] = static_cast<uint8_t>(in[i] + out[i - pixelBytes]);
            return;
        case 2:
            for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(in[i] + prior[i]);
            return;
        case 3:
            // The missing left byte counts as 0, which leaves half of the byte above.
            for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(in[i] + prior[i] / 2);
            // The sum is formed as int, so its ninth bit survives the halving: (255 + 254) / 2 is
            // 254.
            for (size_t i = lead; i < bytes; ++i)
                out[i] = static_cast<uint8_t>(in[i] + (out[i - pixelBytes] + prior[i]) / 2);
            return;
        case 4:
            // With nothing on the left, Paeth predicts the byte above.
            for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(in[i] + prior[i]);
            for (size_t i = lead; i < bytes; ++i)
                out[i] = static_cast<uint8_t>(in[i] + Paeth(out[i - pixelBytes], prior[i], prior[i - pixelBytes]));
            return;
        // Filter 0 stores the row as it is.
        default: std::memcpy(out, in, bytes); return;
    }
}

void PairScalar(uint8_t filter, const uint8_t* in, const uint8_t* inNext, const uint8_t* prior, uint8_t* out,
                uint8_t* outNext, size_t bytes, unsigned pixelBytes) {
    UnfilterScalar(filter, in, prior, out, bytes, pixelBytes);
    // The finished upper row is this row's `prior`, so the two calls cannot be swapped.
    UnfilterScalar(filter, inNext, out, outNext, bytes, pixelBytes);
}

constexpr UnfilterKernels kScalar = {UnfilterScalar, PairScalar};

#if IMAGING_HAVE_SSE2

// A pixel is moved as the next power of two bytes while the row goes on past it (the extra
// bytes belong to the next pixel, which is written after), and byte by byte at the row's end.
// Going through memory in 3- or 6-byte pieces would put a store-forwarding stall in each pixel.
template <unsigned N>
inline constexpr unsigned kWide = N == 3 ? 4
    : N == 6                             ? 8
                                         : N;

// Loads one pixel into the low bytes of a register. With `wide` set, a 3- or 6-byte pixel brings
// along bytes of the next one; they sit in higher lanes, and as the kernels work lane by lane they
// never reach this pixel's bytes.
template <unsigned N>
inline __m128i LoadPixel(const uint8_t* p, bool wide) {
    if (wide && kWide<N> == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(static_cast<int>(v));
    }
    // An 8-byte pixel is exactly this load, while a 6-byte one may use it only when two more bytes
    // of the row follow.
    if (wide || N == 8) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    if (N == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(static_cast<int>(v));
    }
    // Reached only by 3- and 6-byte pixels at the row's end. Exactly N bytes are read, and the
    // zeroed rest keeps the upper lanes defined.
    uint64_t v = 0;
    std::memcpy(&v, p, N);
    return _mm_cvtsi64_si128(static_cast<long long>(v));
}

// A wide store of a 3- or 6-byte pixel also writes meaningless bytes after it. The next pixel's
// store overwrites them, so pixels must be stored from left to right.
template <unsigned N>
inline void StorePixel(uint8_t* p, __m128i v, bool wide) {
    if ((wide && kWide<N> == 4) || N == 4) {
        const uint32_t bits = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
        std::memcpy(p, &bits, 4);
    } else if (wide || N == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    } else {
        const uint64_t bits = static_cast<uint64_t>(_mm_cvtsi128_si64(v));
        std::memcpy(p, &bits, N);
    }
}

// `a` carries the pixel just undone. Starting it at zero makes the first pixel come out unchanged,
// as in the scalar code.
template <unsigned N>
void SubSse2(const uint8_t* in, uint8_t* out, size_t bytes) {
    __m128i a = _mm_setzero_si128();
    for (size_t i = 0; i < bytes; i += N) {
        // For N = 3 and a 9-byte row, the pixels at 0 and 3 move 4 bytes (3 + 4 is within 9), and
        // the one at 6 must move exactly 3. For N = 4 or 8 this holds throughout, as the row is
        // whole pixels.
        const bool wide = i + kWide<N> <= bytes;
        a = _mm_add_epi8(LoadPixel<N>(in + i, wide), a);
        StorePixel<N>(out + i, a, wide);
    }
}

// The average's sum has 9 bits: pavgb rounds up, so the odd case takes one back.
inline __m128i FloorAverage(__m128i a, __m128i b) {
    // For 5 and 8, pavgb gives 7; their xor is odd, so 1 is taken off and 6 remains, the floor of
    // 13 / 2. For 5 and 7 the xor is even and 6 stands.
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

template <unsigned N>
void AverageSse2(const uint8_t* in, const uint8_t* prior, uint8_t* out, size_t bytes) {
    __m128i a = _mm_setzero_si128();
    for (size_t i = 0; i < bytes; i += N) {
        const bool wide = i + kWide<N> <= bytes;
        // At the first pixel `a` is zero, so the average is half of the byte above, matching the
        // scalar lead loop.
        a = _mm_add_epi8(LoadPixel<N>(in + i, wide), FloorAverage(a, LoadPixel<N>(prior + i, wide)));
        StorePixel<N>(out + i, a, wide);
    }
}

// Takes the larger of v and -v, since SSE2 has no 16-bit absolute value. Only -32768 would come
// out wrong, and the differences here stay within 510 of zero.
inline __m128i Abs16Sse2(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// Picks bit by bit, so each lane of the mask must be all ones or all zeros, as the compare
// instructions leave it.
inline __m128i Select(__m128i mask, __m128i ifSet, __m128i ifClear) {
    return _mm_or_si128(_mm_and_si128(mask, ifSet), _mm_andnot_si128(mask, ifClear));
}

// One Paeth pixel from a, b, c (left, above, above-left) and the filtered bytes, all as 16-bit
// lanes. Only the work that needs `a` lies on the chain from one pixel to the next; the sum
// stays in 16-bit lanes, masked to a byte.
inline __m128i PaethPixelSse2(__m128i a, __m128i b, __m128i c, __m128i raw) {
    // Differences of two bytes run from -255 to 255, which is why the lanes are 16 bits wide.
    const __m128i bc = _mm_sub_epi16(b, c), pa = Abs16Sse2(bc);
    const __m128i ac = _mm_sub_epi16(a, c);
    // pc uses a + b - 2c = (b - c) + (a - c), reusing both differences.
    const __m128i pb = Abs16Sse2(ac), pc = Abs16Sse2(_mm_add_epi16(bc, ac));
    // The exact opposite of the scalar test pa <= pb && pa <= pc. The strict comparisons keep a on
    // a tie, and the one between pb and pc keeps b.
    const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i pred = Select(notA, Select(_mm_cmpgt_epi16(pb, pc), c, b), a);
    // The mask gives the wrap modulo 256 and keeps lanes within a byte for the later pack, which
    // saturates: 300 becomes 44 here, but would pack to 255 unmasked.
    return _mm_and_si128(_mm_add_epi16(raw, pred), _mm_set1_epi16(0xFF));
}

// Zero-extends the low 8 bytes to 16-bit lanes, enough for the largest pixel of 8 bytes.
template <unsigned N>
inline __m128i Widen(const uint8_t* p, bool wide) {
    return _mm_unpacklo_epi8(LoadPixel<N>(p, wide), _mm_setzero_si128());
}

template <unsigned N>
void PaethSse2(const uint8_t* in, const uint8_t* prior, uint8_t* out, size_t bytes) {
    // With left and above-left at zero, pb is 0 and pa equals pc, so the first pixel is predicted
    // by the byte above, as in the scalar code.
    __m128i a = _mm_setzero_si128(), c = a;
    for (size_t i = 0; i < bytes; i += N) {
        const bool wide = i + kWide<N> <= bytes;
        const __m128i b = Widen<N>(prior + i, wide);
        a = PaethPixelSse2(a, b, c, Widen<N>(in + i, wide));
        StorePixel<N>(out + i, _mm_packus_epi16(a, a), wide);
        // This pixel's above is the next one's above-left, which saves loading it again.
        c = b;
    }
}

// Average's pixel in 16-bit lanes: the sum of left and above has 9 bits.
inline __m128i AveragePixelSse2(__m128i a, __m128i b, __m128i raw) {
    return _mm_and_si128(_mm_add_epi16(raw, _mm_srli_epi16(_mm_add_epi16(a, b), 1)), _mm_set1_epi16(0xFF));
}

// Two rows whose chains run side by side: the upper row's new pixel is the lower row's `b`
// straight from its register.
template <unsigned N, bool IsPaeth>
void PairSse2(const uint8_t* in, const uint8_t* inNext, const uint8_t* prior, uint8_t* out, uint8_t* outNext,
              size_t bytes) {
    // The upper row's chain is `a` and `c`, the lower row's `aNext` and `cNext`; all start at zero
    // for the missing left pixels.
    __m128i a = _mm_setzero_si128(), c = a, aNext = a, cNext = a;
    for (size_t i = 0; i < bytes; i += N) {
        const bool wide = i + kWide<N> <= bytes;
        const __m128i b = Widen<N>(prior + i, wide);
        const __m128i raw = Widen<N>(in + i, wide), rawNext = Widen<N>(inNext + i, wide);
        const __m128i x = IsPaeth ? PaethPixelSse2(a, b, c, raw) : AveragePixelSse2(a, b, raw);
        // Here `x` is the byte above and `cNext` the upper row's previous pixel, so this must run
        // before `cNext` is moved on.
        aNext = IsPaeth ? PaethPixelSse2(aNext, x, cNext, rawNext) : AveragePixelSse2(aNext, x, rawNext);
        StorePixel<N>(out + i, _mm_packus_epi16(x, x), wide);
        StorePixel<N>(outNext + i, _mm_packus_epi16(aNext, aNext), wide);
        // The new upper pixel becomes both the left of its own row and the above-left of the lower
        // row.
        a = x, c = b, cNext = x;
    }
}

void UpSse2(const uint8_t* in, const uint8_t* prior, uint8_t* out, size_t bytes) {
    size_t i = 0;
    // A row of 35 bytes takes two blocks of 16 and leaves 3 for the byte loop.
    for (; i + 16 <= bytes; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(x, b));
    }
    for (; i < bytes; ++i) out[i] = static_cast<uint8_t>(in[i] + prior[i]);
}

// Whatever is not 1 or 3 runs as Paeth, so filters 0 and 2 must be taken out before the call, and
// `bytes` must be a multiple of N.
template <unsigned N>
void SequentialSse2(uint8_t filter, const uint8_t* in, const uint8_t* prior, uint8_t* out, size_t bytes) {
    if (filter == 1) return SubSse2<N>(in, out, bytes);
    if (filter == 3) return AverageSse2<N>(in, prior, out, bytes);
    return PaethSse2<N>(in, prior, out, bytes);
}

void UnfilterSse2(uint8_t filter, const uint8_t* in, const uint8_t* prior, uint8_t* out, size_t bytes,
                  unsigned pixelBytes) {
    // Up does not depend on the pixel size, so it is settled before the checks on it.
    if (filter == 2) return UpSse2(in, prior, out, bytes);
    // The pixel kernels always move whole pixels: 10 bytes of 3-byte pixels would touch 12. A row
    // ending in part of a pixel therefore goes to the scalar loops.
    if (filter == 0 || bytes % pixelBytes != 0) return UnfilterScalar(filter, in, prior, out, bytes, pixelBytes);
    switch (pixelBytes) {
        case 3: return SequentialSse2<3>(filter, in, prior, out, bytes);
        case 4: return SequentialSse2<4>(filter, in, prior, out, bytes);
        case 6: return SequentialSse2<6>(filter, in, prior, out, bytes);
        case 8: return SequentialSse2<8>(filter, in, prior, out, bytes);
        default: return UnfilterScalar(filter, in, prior, out, bytes, pixelBytes);
    }
}

// The default stands for 8-byte pixels, so the caller must have ruled out other sizes.
template <bool IsPaeth>
void PairSse2At(const uint8_t* in, const uint8_t* inNext, const uint8_t* prior, uint8_t* out, uint8_t* outNext,
                size_t bytes, unsigned pixelBytes) {
    switch (pixelBytes) {
        case 3: return PairSse2<3, IsPaeth>(in, inNext, prior, out, outNext, bytes);
        case 4: return PairSse2<4, IsPaeth>(in, inNext, prior, out, outNext, bytes);
        case 6: return PairSse2<6, IsPaeth>(in, inNext, prior, out, outNext, bytes);
        default: return PairSse2<8, IsPaeth>(in, inNext, prior, out, outNext, bytes);
    }
}

void PairSse2Any(uint8_t filter, const uint8_t* in, const uint8_t* inNext, const uint8_t* prior, uint8_t* out,
                 uint8_t* outNext, size_t bytes, unsigned pixelBytes) {
    const bool vector = pixelBytes == 3 || pixelBytes == 4 || pixelBytes == 6 || pixelBytes == 8;
    if (vector && bytes % pixelBytes == 0 && (filter == 3 || filter == 4))
        return filter == 4 ? PairSse2At<true>(in, inNext, prior, out, outNext, bytes, pixelBytes)
                           : PairSse2At<false>(in, inNext, prior, out, outNext, bytes, pixelBytes);
    // Filters 0, 1 and 2 and the remaining sizes go one row after the other; the second call reads
    // the `out` that the first one filled.
    UnfilterSse2(filter, in, prior, out, bytes, pixelBytes);
    UnfilterSse2(filter, inNext, out, outNext, bytes, pixelBytes);
}

constexpr UnfilterKernels kSse2 = {UnfilterSse2, PairSse2Any};

#endif

#if IMAGING_HAVE_AVX2 && IMAGING_HAVE_SSE2

// The same chain with the VEX forms AVX2 brings: pabsw, a min over the two other
// distances and blends shorten each pixel's dependency.
__attribute__((target("avx2"))) inline __m128i PaethPixelAvx2(__m128i a, __m128i b, __m128i c, __m128i raw) {
    const __m128i bc = _mm_sub_epi16(b, c), pa = _mm_abs_epi16(bc);
    const __m128i ac = _mm_sub_epi16(a, c);
    const __m128i pb = _mm_abs_epi16(ac), pc = _mm_abs_epi16(_mm_add_epi16(bc, ac));
    // pa above the smaller of pb and pc is the same as pa above either of them, with one compare
    // fewer than the SSE2 form.
    const __m128i notA = _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc));
    // blendv takes its second operand where the mask is set, the reverse of the argument order of
    // Select.
    const __m128i pred = _mm_blendv_epi8(a, _mm_blendv_epi8(b, c, _mm_cmpgt_epi16(pb, pc)), notA);
    return _mm_and_si128(_mm_add_epi16(raw, pred), _mm_set1_epi16(0xFF));
}

template <unsigned N>
__attribute__((target("avx2"))) inline __m128i WidenAvx2(const uint8_t* p, bool wide) {
    return _mm_cvtepu8_epi16(LoadPixel<N>(p, wide));
}

template <unsigned N>
__attribute__((target("avx2"))) void PaethAvx2(const uint8_t* in, const uint8_t* prior, uint8_t* out, size_t bytes) {
    __m128i a = _mm_setzero_si128(), c = a;
    for (size_t i = 0; i < bytes; i += N) {
        const bool wide = i + kWide<N> <= bytes;
        const __m128i b = WidenAvx2<N>(prior + i, wide);
        a = PaethPixelAvx2(a, b, c, WidenAvx2<N>(in + i, wide));
        StorePixel<N>(out + i, _mm_packus_epi16(a, a), wide);
        c = b;
    }
}

// Average's pixel in 16-bit lanes: the sum of left and above has 9 bits.
__attribute__((target("avx2"))) inline __m128i AveragePixelAvx2(__m128i a, __m128i b, __m128i raw) {
    return _mm_and_si128(_mm_add_epi16(raw, _mm_srli_epi16(_mm_add_epi16(a, b), 1)), _mm_set1_epi16(0xFF));
}

// Two rows whose chains run side by side: the upper row's new pixel is the lower row's `b`
// straight from its register.
template <unsigned N, bool IsPaeth>
__attribute__((target("avx2"))) void PairAvx2(const uint8_t* in, const uint8_t* inNext, const uint8_t* prior,
                                              uint8_t* out, uint8_t* outNext, size_t bytes) {
    // The same two chains as in PairSse2, and the same order of updates at the end of the loop.
    __m128i a = _mm_setzero_si128(), c = a, aNext = a, cNext = a;
    for (size_t i = 0; i < bytes; i += N) {
        const bool wide = i + kWide<N> <= bytes;
        const __m128i b = WidenAvx2<N>(prior + i, wide);
        const __m128i raw = WidenAvx2<N>(in + i, wide), rawNext = WidenAvx2<N>(inNext + i, wide);
        const __m128i x = IsPaeth ? PaethPixelAvx2(a, b, c, raw) : AveragePixelAvx2(a, b, raw);
        aNext = IsPaeth ? PaethPixelAvx2(aNext, x, cNext, rawNext) : AveragePixelAvx2(aNext, x, rawNext);
        StorePixel<N>(out + i, _mm_packus_epi16(x, x), wide);
        StorePixel<N>(outNext + i, _mm_packus_epi16(aNext, aNext), wide);
        a = x, c = b, cNext = x;
    }
}

// Runs AVX2 instructions whatever the rest of the build targets, so it may be called only after
// the processor check in UnfilterAt.
__attribute__((target("avx2"))) void UpAvx2(const uint8_t* in, const uint8_t* prior, uint8_t* out, size_t bytes) {
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prior + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_add_epi8(x, b));
    }
    for (; i < bytes; ++i) out[i] = static_cast<uint8_t>(in[i] + prior[i]);
}

void UnfilterAvx2(uint8_t filter, const uint8_t* in, const uint8_t* prior, uint8_t* out, size_t bytes,
                  unsigned pixelBytes) {
    if (filter == 2) return UpAvx2(in, prior, out, bytes);
    // Only Paeth has a single-row AVX2 pixel kernel. Sub, Average, plain copies and rows with a
    // partial pixel go to the SSE2 dispatcher, which sorts them further.
    if (filter != 4 || bytes % pixelBytes != 0) return UnfilterSse2(filter, in, prior, out, bytes, pixelBytes);
    switch (pixelBytes) {
        case 3: return PaethAvx2<3>(in, prior, out, bytes);
        case 4: return PaethAvx2<4>(in, prior, out, bytes);
        case 6: return PaethAvx2<6>(in, prior, out, bytes);
        case 8: return PaethAvx2<8>(in, prior, out, bytes);
        default: return UnfilterScalar(filter, in, prior, out, bytes, pixelBytes);
    }
}

// As in PairSse2At, sizes other than 3, 4 and 6 are taken to be 8.
template <bool IsPaeth>
void PairAvx2At(const uint8_t* in, const uint8_t* inNext, const uint8_t* prior, uint8_t* out, uint8_t* outNext,
                size_t bytes, unsigned pixelBytes) {
    switch (pixelBytes) {
        case 3: return PairAvx2<3, IsPaeth>(in, inNext, prior, out, outNext, bytes);
        case 4: return PairAvx2<4, IsPaeth>(in, inNext, prior, out, outNext, bytes);
        case 6: return PairAvx2<6, IsPaeth>(in, inNext, prior, out, outNext, bytes);
        default: return PairAvx2<8, IsPaeth>(in, inNext, prior, out, outNext, bytes);
    }
}

void PairAvx2Any(uint8_t filter, const uint8_t* in, const uint8_t* inNext, const uint8_t* prior, uint8_t* out,
                 uint8_t* outNext, size_t bytes, unsigned pixelBytes) {
    const bool vector = pixelBytes == 3 || pixelBytes == 4 || pixelBytes == 6 || pixelBytes == 8;
    if (vector && bytes % pixelBytes == 0 && (filter == 3 || filter == 4))
        return filter == 4 ? PairAvx2At<true>(in, inNext, prior, out, outNext, bytes, pixelBytes)
                           : PairAvx2At<false>(in, inNext, prior, out, outNext, bytes, pixelBytes);
    // Goes through the AVX2 row dispatcher, so two Up rows still move 32 bytes at a time.
    UnfilterAvx2(filter, in, prior, out, bytes, pixelBytes);
    UnfilterAvx2(filter, inNext, out, outNext, bytes, pixelBytes);
}

constexpr UnfilterKernels kAvx2 = {UnfilterAvx2, PairAvx2Any};

#endif

}  // namespace

const UnfilterKernels* UnfilterAt(DrawKernels level) {
    switch (level) {
        case DrawKernels::Scalar: return &kScalar;
#if IMAGING_HAVE_SSE2
        case DrawKernels::Sse2: return &kSse2;
#endif
#if IMAGING_HAVE_AVX2 && IMAGING_HAVE_SSE2
        // Being built in does not mean the processor has AVX2, so it is asked at run time and
        // nullptr is given when it does not.
        case DrawKernels::Avx2: return __builtin_cpu_supports("avx2") ? &kAvx2 : nullptr;
#endif
        default: return nullptr;
    }
}

const UnfilterKernels& Unfilter() {
    const UnfilterKernels* kernels = UnfilterAt(CurrentDrawKernels());
    // A level without a set falls straight back to the scalar one, so the caller gets a usable set
    // at any level.
    return kernels ? *kernels : kScalar;
}

}  // namespace imaging
