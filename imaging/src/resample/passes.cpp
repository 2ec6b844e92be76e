#include "resample/resample.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "imaging/draw_settings.h"
#include "resample/box.h"
#include "resample/coefficients.h"
#include "resample/composite.h"
#include "resample/draw_pool.h"
#include "resample/taps.h"

namespace imaging {

namespace {

// The vertical taps regrouped in pairs of block rows, each window starting on an even
// row (a leading zero weight where the taps start on an odd one).
struct PairedTaps {
    std::vector<int32_t> first, pairs;
    std::vector<int16_t> weights;
    int stride = 0;
    int32_t twoRowSpan = 0;  // the most pairs two neighbouring rows read together; 0: they cannot share
};

}  // namespace

// What one draw reads and writes: the source, the target and the taps of both axes.
struct Job {
    const Image* source;
    const RasterDC* target;
    const Axis* hx;
    const Axis* vy;
    DrawKernels kernels;  // chosen once for the whole draw
    // hx's distinct weight rows (laid out for FilterTapsAvx2 when it is used), and where
    // each visible column's row starts in them.
    std::vector<int16_t> tapWeights;
    std::vector<size_t> tapAt;
    PairedTaps paired;  // vy's taps for DrawRowsWovenAvx2, when it is used
};

namespace {

// The horizontal weights with a row that recurs among neighbouring columns kept once: at a
// whole or simple ratio nearly every column has the same row, which stays in the first-level
// cache where a row per column (192 bytes each, spread) streams a panel's worth from further out.
void DistinctTapRows(const Axis& axis, std::vector<int16_t>& rows, std::vector<size_t>& at) {
    constexpr size_t kLookBack = 8;  // a recurring pattern of up to this many rows is found
    const size_t n = axis.first.size(), stride = static_cast<size_t>(axis.stride);
    rows.clear();
    at.resize(n);
    for (size_t j = 0; j < n; ++j) {
        const int16_t* w = &axis.weights[j * stride];
        const size_t held = rows.size() / stride;
        size_t found = held;
        for (size_t r = held; r > 0 && r + kLookBack > held; --r)
            if (std::equal(w, w + stride, &rows[(r - 1) * stride])) {
                found = r - 1;
                break;
            }
        if (found == held) rows.insert(rows.end(), w, w + stride);
        at[j] = found * stride;
    }
}

#if IMAGING_HAVE_AVX2
// Regroups an axis's taps in pairs, for the AVX2 route's woven passes.
void PairUp(const Axis& axis, PairedTaps& paired) {
    const size_t n = axis.first.size();
    paired.stride = axis.stride + 2;
    paired.first.resize(n);
    paired.pairs.resize(n);
    paired.weights.assign(n * paired.stride, 0);
    for (size_t i = 0; i < n; ++i) {
        const int32_t odd = axis.first[i] & 1;
        paired.first[i] = axis.first[i] - odd;
        paired.pairs[i] = (axis.count[i] + odd + 1) / 2;
        for (int32_t k = 0; k < axis.count[i]; ++k)
            paired.weights[i * paired.stride + odd + k] = axis.weights[i * axis.stride + k];
    }
    // Rows are filtered two at a time when each window starts and ends no earlier than the
    // one above it, as the filter's windows do.
    paired.twoRowSpan = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
        const int32_t a0 = paired.first[i] / 2, b0 = paired.first[i + 1] / 2;
        const int32_t a1 = a0 + paired.pairs[i], b1 = b0 + paired.pairs[i + 1];
        if (b0 < a0 || b1 < a1) {
            paired.twoRowSpan = 0;
            return;
        }
        paired.twoRowSpan = std::max(paired.twoRowSpan, b1 - a0);
    }
}
#endif

using FourTapsWork = void (*)(const int16_t* const*, const int16_t* const*, const int32_t*, uint32_t*);

// The horizontal pass of destination row i, visible columns [j0, j1), from its vertically
// filtered `line`, which starts at block `lineStart`, and source-over onto the target;
// four pixels at a time where Four is given.
template <uint32_t (*Taps)(const int16_t*, const int16_t*, int32_t), FourTapsWork Four = nullptr>
inline void HorizontalPass(const Job& job, const int16_t* line, int32_t lineStart, int tapSpread, int64_t i, int64_t j0,
                           int64_t j1) {
    const Axis& hx = *job.hx;
    const RasterDC& t = *job.target;
    const bool opaque = job.source->opaque;
    uint32_t* out = reinterpret_cast<uint32_t*>(t.pixels + i * t.stride) + hx.v0;
    auto inputAt = [&](int64_t j) { return line + static_cast<size_t>(hx.first[j] - lineStart) * 4; };
    auto weightsAt = [&](int64_t j) { return job.tapWeights.data() + job.tapAt[j] * tapSpread; };
    auto put = [&](int64_t j, uint32_t px) {
        if (opaque) {
            // An opaque source gives opaque results (the weights sum to one), so whatever
            // the target held is covered.
            out[j] = px | 0xFF000000u;
        } else if (px >= 0xFF000000u) {
            // Colours come out clamped to 255, so a result at full alpha is already the
            // pixel that Composite would make of it.
            out[j] = px;
        } else {
            Composite(px, out[j], t.premultiplied);
        }
    };
    int64_t j = j0;
    // A plain test, folded away: sanitizer builds refuse it as a constant expression.
    if (Four != nullptr) {
        for (; j + 4 <= j1; j += 4) {
            const int16_t* in[4];
            const int16_t* w[4];
            int32_t count[4];
            uint32_t px[4];
            for (int p = 0; p < 4; ++p) in[p] = inputAt(j + p), w[p] = weightsAt(j + p), count[p] = hx.count[j + p];
            Four(in, w, count, px);
            for (int p = 0; p < 4; ++p) put(j + p, px[p]);
        }
    }
    for (; j < j1; ++j) put(j, Taps(inputAt(j), weightsAt(j), hx.count[j]));
}

// The kernels of one level, as the row loops take them: the horizontal taps (four pixels
// at a time where FourTaps is given) with the spread of their weights, the vertical taps,
// and the row loading's premultiply and 2 x 2 averaging.
struct ScalarKernels {
    static constexpr auto FilterTaps = FilterTapsScalar;
    static constexpr FourTapsWork FourTaps = nullptr;
    static constexpr int tapSpread = 1;
    static constexpr auto FilterRows = FilterRowsScalar;
    static constexpr auto PremultiplyRow = PremultiplyRowToFixedScalar;
    static constexpr auto AverageTwoByTwo = AverageTwoByTwoScalar;
};

#if IMAGING_HAVE_SSE2
struct Sse2Kernels {
    static constexpr auto FilterTaps = FilterTapsSse2;
    static constexpr FourTapsWork FourTaps = nullptr;
    static constexpr int tapSpread = 1;
    static constexpr auto FilterRows = FilterRowsSse2;
    static constexpr auto PremultiplyRow = PremultiplyRowToFixedSse2;
    static constexpr auto AverageTwoByTwo = AverageTwoByTwoSse2;
};
#endif

#if IMAGING_HAVE_AVX2
// With AVX2 the row loops run only where the vertical axis is copied (the woven pass
// filters it otherwise), so their vertical taps never run; SSE2's stand in.
struct Avx2Kernels {
    static constexpr auto FilterTaps = FilterTapsAvx2;
    static constexpr FourTapsWork FourTaps = FilterFourTapsAvx2;
    static constexpr int tapSpread = 4;
    static constexpr auto FilterRows = FilterRowsSse2;
    static constexpr auto PremultiplyRow = PremultiplyRowToFixedSse2;
    static constexpr auto AverageTwoByTwo = AverageTwoByTwoAvx2;
};
#endif

// Room in a row of `blocks` blocks, and past its last block for the horizontal taps' whole
// groups, in whole vectors.
size_t RowValues(const Axis& hx, int32_t blocks) {
    return (static_cast<size_t>(blocks + hx.stride) * 4 + 15) / 16 * 16;
}
size_t RowValues(const Axis& hx) { return RowValues(hx, hx.srcMax - hx.srcMin); }

// Draws destination rows [row0, row1) of the visible range. Each block row that the
// vertical filter reads is averaged once and kept in a ring of as many rows as the
// vertical filter has taps, so memory stays at a few rows whatever the sizes. The
// vertical pass runs first: when shrinking it leaves far fewer pixels for the horizontal
// taps, which cost the most.
template <class Kernels>
inline void DrawRowsWith(const Job& job, int64_t row0, int64_t row1) {
    const Axis& hx = *job.hx;
    const Axis& vy = *job.vy;
    const int ringRows = vy.stride;
    const size_t rowValues = RowValues(hx);

    std::vector<int16_t> ring(static_cast<size_t>(ringRows) * rowValues);
    std::vector<int32_t> ringHolds(static_cast<size_t>(ringRows), -1);
    std::vector<int16_t> column(rowValues);
    std::vector<const int16_t*> taps(static_cast<size_t>(vy.stride) + 1);
    Scratch scratch;

    auto blockRow = [&](int32_t by) -> const int16_t* {
        int16_t* out = &ring[static_cast<size_t>(by % ringRows) * rowValues];
        if (ringHolds[by % ringRows] != by) {
            ringHolds[by % ringRows] = by;
            LoadBlockRow<Kernels>(*job.source, hx, vy, by, scratch, out);
        }
        return out;
    };

    for (int64_t i = row0; i < row1; ++i) {
        const size_t vi = static_cast<size_t>(i - vy.v0);
        const int16_t* w = &vy.weights[vi * vy.stride];
        const int32_t n = vy.count[vi];
        for (int32_t k = 0; k < n; ++k) taps[k] = blockRow(vy.first[vi] + k);
        taps[n] = taps[n - 1];
        const int16_t* line = taps[0];
        if (n != 1 || w[0] != kOne) {
            Kernels::FilterRows(taps.data(), w, n, column.data(), rowValues);
            line = column.data();
        }
        HorizontalPass<Kernels::FilterTaps, Kernels::FourTaps>(job, line, hx.srcMin, Kernels::tapSpread, i, 0,
                                                               hx.v1 - hx.v0);
    }
}

// The same code built for AVX2, used when the processor has it and the vertical axis is
// copied (its filter then never runs).
#if IMAGING_HAVE_AVX2
__attribute__((target("avx2"), flatten)) void DrawRowsAvx2(const Job& job, int64_t row0, int64_t row1) {
    DrawRowsWith<Avx2Kernels>(job, row0, row1);
}

// The visible columns of a draw read without boxes cut into strips, each reading at most
// `most` blocks (more only where one column's taps alone are more).
struct Strip {
    int64_t j0, j1;  // visible columns [j0, j1)
    int32_t s0, s1;  // the blocks they read, [s0, s1)
};

std::vector<Strip> ColumnStrips(const Axis& hx, int32_t most) {
    std::vector<Strip> strips;
    for (int64_t j = 0; j < hx.v1 - hx.v0; ++j) {
        const int32_t s0 = hx.first[j], s1 = hx.first[j] + hx.count[j];
        Strip* last = strips.empty() ? nullptr : &strips.back();
        if (last && std::max(last->s1, s1) - std::min(last->s0, s0) <= most) {
            last->j1 = j + 1, last->s0 = std::min(last->s0, s0), last->s1 = std::max(last->s1, s1);
        } else {
            strips.push_back({j, j + 1, s0, s1});
        }
    }
    return strips;
}

// Source rows 2 pair and 2 pair + 1 (or the first twice, where `both` is false), columns
// [s0, s1), woven for a draw that reads no boxes: an opaque picture's bytes as they are,
// one with alpha premultiplied into fixed point on the way.
template <class Woven>
__attribute__((target("avx2"))) inline void WeaveSourcePair(const Image& source, int32_t pair, bool both, int32_t s0,
                                                            int32_t s1, Scratch& scratch, Woven* out) {
    PrefetchRows(source, 2 * pair + 2, 2 * pair + 4, s0, s1);
    const uint8_t* up = SourceSpan(source, 2 * pair, s0, s1, scratch.wide);
    const uint8_t* down = both ? SourceSpan(source, 2 * pair + 1, s0, s1, scratch.wideNext) : up;
    const auto pixels = static_cast<size_t>(s1 - s0);
    if constexpr (sizeof(Woven) == 1) {
        WeaveRawBytesAvx2(up, down, out, pixels * 4);
    } else {
        WeavePremultipliedAvx2(up, down, out, pixels);
    }
}

// Block rows 2 pair and 2 pair + 1 (or the first twice) of a draw read in boxes, averaged
// into `upper` and `lower` (rowValues each) and woven from there.
__attribute__((target("avx2"))) inline void WeaveBlockPair(const Job& job, int32_t pair, bool both, Scratch& scratch,
                                                           int16_t* upper, int16_t* lower, int16_t* out,
                                                           size_t rowValues) {
    LoadBlockRow<Avx2Kernels>(*job.source, *job.hx, *job.vy, 2 * pair, scratch, upper);
    if (both) LoadBlockRow<Avx2Kernels>(*job.source, *job.hx, *job.vy, 2 * pair + 1, scratch, lower);
    WeaveRowsAvx2(upper, both ? lower : upper, out, rowValues);
}

// DrawRowsWith for AVX2 where the vertical axis is filtered: block rows are kept woven
// in pairs, so the vertical taps multiply straight from memory, two rows an instruction.
// Destination rows go two at a time where the windows allow it: at 4x their 24 taps share
// 20 rows, and loading those once for both is what makes the vertical pass faster. An
// opaque picture read without boxes is woven as bytes (Woven = uint8_t), anything else as
// fixed point. A wide draw read without boxes goes strip by strip of columns, each over
// all the rows, so that each thread's ring stays within kRingBytes (a whole 5120-pixel
// row pair with alpha is 80 KB, and a thread's ring holds fourteen). A panel-sized draw
// is one strip.
template <class Woven>
__attribute__((target("avx2"), flatten)) void DrawRowsWovenWith(const Job& job, int64_t row0, int64_t row1) {
    constexpr size_t kRingBytes = 320 * 1024;
    const Axis& hx = *job.hx;
    const Axis& vy = *job.vy;
    const PairedTaps& paired = job.paired;
    const int32_t ringPairs = std::max(paired.stride / 2, paired.twoRowSpan);
    const int32_t blocks = (vy.srcLen + vy.box - 1) / vy.box;
    // A picture read without boxes is woven from its bytes as they are (premultiplied on
    // the way when it has alpha).
    const bool direct = hx.box == 1 && vy.box == 1;
    const auto most = static_cast<int32_t>(
        std::max<size_t>(kRingBytes / (size_t{8} * ringPairs * sizeof(Woven)), size_t{4} * hx.stride));
    const std::vector<Strip> strips =
        direct ? ColumnStrips(hx, most) : std::vector<Strip>{{0, hx.v1 - hx.v0, hx.srcMin, hx.srcMax}};
    int32_t widest = 0;
    for (const Strip& strip : strips) widest = std::max(widest, strip.s1 - strip.s0);
    const size_t rowValues = RowValues(hx, widest);

    std::vector<Woven> ring(static_cast<size_t>(ringPairs) * 2 * rowValues);
    std::vector<int32_t> ringHolds(static_cast<size_t>(ringPairs));
    std::vector<int16_t> upper(direct ? 0 : rowValues), lower(direct ? 0 : rowValues);
    std::vector<int16_t> column(rowValues), nextColumn(rowValues);
    std::vector<const Woven*> taps(static_cast<size_t>(ringPairs));
    Scratch scratch;

    for (const Strip& strip : strips) {
        const int64_t j0 = strip.j0, j1 = strip.j1;
        const int32_t s0 = strip.s0, s1 = strip.s1;
        // The vertical taps run over whole vectors; what they leave past the strip's
        // blocks is only ever weighed by zero.
        const size_t filtered = (static_cast<size_t>(s1 - s0) * 4 + 15) / 16 * 16;
        std::fill(ringHolds.begin(), ringHolds.end(), -1);

        // Block rows 2 pair and 2 pair + 1, woven once while the ring holds them. Past the
        // last block row the weight is zero; any row will do.
        auto blockPair = [&](int32_t pair) -> const Woven* {
            Woven* out = &ring[static_cast<size_t>(pair % ringPairs) * 2 * rowValues];
            if (ringHolds[pair % ringPairs] == pair) return out;
            ringHolds[pair % ringPairs] = pair;
            const bool both = 2 * pair + 1 < blocks;
            if (direct) {
                WeaveSourcePair(*job.source, pair, both, s0, s1, scratch, out);
            } else if constexpr (sizeof(Woven) == 2) {
                WeaveBlockPair(job, pair, both, scratch, upper.data(), lower.data(), out, rowValues);
            }
            return out;
        };

        for (int64_t i = row0; i < row1; ++i) {
            const size_t vi = static_cast<size_t>(i - vy.v0);
            const int32_t a0 = paired.first[vi] / 2, n = paired.pairs[vi];
            if (paired.twoRowSpan == 0 || i + 1 == row1) {
                for (int32_t q = 0; q < n; ++q) taps[q] = blockPair(a0 + q);
                FilterPairsAvx2(taps.data(), &paired.weights[vi * paired.stride], n, column.data(), filtered);
                HorizontalPass<FilterTapsAvx2, FilterFourTapsAvx2>(job, column.data(), s0, 4, i, j0, j1);
                continue;
            }
            // Rows i and i + 1 together: the pairs from row i's first to row i + 1's last.
            const int32_t b0 = paired.first[vi + 1] / 2, b1 = b0 + paired.pairs[vi + 1];
            for (int32_t q = 0; q < b1 - a0; ++q) taps[q] = blockPair(a0 + q);
            const TwoRowsOfPairs<Woven> two{taps.data(),
                                            &paired.weights[vi * paired.stride],
                                            &paired.weights[(vi + 1) * paired.stride],
                                            0,
                                            n,
                                            b0 - a0,
                                            b1 - a0};
            FilterTwoRowsOfPairsAvx2(two, column.data(), nextColumn.data(), filtered);
            HorizontalPass<FilterTapsAvx2, FilterFourTapsAvx2>(job, column.data(), s0, 4, i, j0, j1);
            HorizontalPass<FilterTapsAvx2, FilterFourTapsAvx2>(job, nextColumn.data(), s0, 4, ++i, j0, j1);
        }
    }
}

void DrawRowsWovenAvx2(const Job& job, int64_t row0, int64_t row1) {
    const bool bytes = job.source->opaque && job.hx->box == 1 && job.vy->box == 1;
    return bytes ? DrawRowsWovenWith<uint8_t>(job, row0, row1) : DrawRowsWovenWith<int16_t>(job, row0, row1);
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

std::atomic<DrawKernels> kernelLimit{DrawKernels::Avx2};

// The highest level, at most `most`, that the build and the processor have.
// A build with the plain C++ kernels only (arm64) has nothing to choose.
DrawKernels AvailableKernels([[maybe_unused]] DrawKernels most) {
#if IMAGING_HAVE_AVX2
    if (most == DrawKernels::Avx2 && HasAvx2()) return DrawKernels::Avx2;
#endif
#if IMAGING_HAVE_SSE2
    if (most >= DrawKernels::Sse2) return DrawKernels::Sse2;
#endif
    return DrawKernels::Scalar;
}

void DrawRows(const Job& job, int64_t row0, int64_t row1) {
    switch (job.kernels) {
#if IMAGING_HAVE_AVX2
        case DrawKernels::Avx2:
            return job.vy->identity ? DrawRowsAvx2(job, row0, row1) : DrawRowsWovenAvx2(job, row0, row1);
#endif
#if IMAGING_HAVE_SSE2
        case DrawKernels::Sse2: return DrawRowsWith<Sse2Kernels>(job, row0, row1);
#endif
        default: return DrawRowsWith<ScalarKernels>(job, row0, row1);
    }
}

void CopyRows(const Job& job, int64_t row0, int64_t row1) {
    const Axis& hx = *job.hx;
    const RasterDC& t = *job.target;
    const int64_t cols = hx.v1 - hx.v0;
    std::vector<uint32_t> wide;
    for (int64_t i = row0; i < row1; ++i) {
        const int32_t x0 = hx.first[0];
        const auto* in = reinterpret_cast<const uint32_t*>(
            SourceSpan(*job.source, job.vy->first[i - job.vy->v0], x0, x0 + static_cast<int32_t>(cols), wide));
        uint32_t* out = reinterpret_cast<uint32_t*>(t.pixels + i * t.stride) + hx.v0;
        if (job.source->opaque) {
            std::memcpy(out, in, static_cast<size_t>(cols) * 4);
        } else {
            for (int64_t j = 0; j < cols; ++j) CompositeStraight(in[j], out[j], t.premultiplied);
        }
    }
}

}  // namespace

DrawKernels SetDrawKernels(DrawKernels most) {
    kernelLimit = most;
    return AvailableKernels(most);
}

DrawKernels CurrentDrawKernels() { return AvailableKernels(kernelLimit.load()); }

Status DrawScaled(const Image& source, const RasterDC& target, int32_t x, int32_t y, int32_t w, int32_t h) {
    const int32_t sw = static_cast<int32_t>(source.pixels.Width());
    const int32_t sh = static_cast<int32_t>(source.pixels.Height());
    if (w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return Status::InvalidParameter;

    const Overlap visible = OverlapOf(x, y, w, h, target.clip);
    if (visible.Empty()) return Status::Ok;  // nothing of it is visible
    Axis hx, vy;
    hx.v0 = visible.x0, hx.v1 = visible.x1;
    vy.v0 = visible.y0, vy.v1 = visible.y1;

    try {
        BuildAxis(sw, x, w, hx);
        BuildAxis(sh, y, h, vy);
        Job job{&source, &target, &hx, &vy, CurrentDrawKernels(), {}, {}, {}};
        DistinctTapRows(hx, job.tapWeights, job.tapAt);
#if IMAGING_HAVE_AVX2
        if (job.kernels == DrawKernels::Avx2) {
            const std::vector<int16_t> distinct = std::move(job.tapWeights);
            SpreadWeightsAvx2(distinct, job.tapWeights);
            if (!vy.identity) PairUp(vy, job.paired);
        }
#endif
        const double cols = static_cast<double>(hx.v1 - hx.v0);
        bool ok;
        if (hx.identity && vy.identity) {
            ok = RunRows(job, CopyRows, vy.v0, vy.v1 - vy.v0, cols);
        } else {
            // Per destination row: the horizontal taps, the vertical taps over the visible
            // blocks, and the source pixels of the block rows it brings in.
            const double blocks = static_cast<double>(hx.srcMax - hx.srcMin);
            const double blockRowsPerRow =
                static_cast<double>(vy.srcMax - vy.srcMin) / static_cast<double>(vy.v1 - vy.v0);
            const double pixelsPerBlockRow = blocks * hx.box * vy.box;
            ok = RunRows(job, DrawRows, vy.v0, vy.v1 - vy.v0,
                         cols * hx.stride + blocks * vy.stride + blockRowsPerRow * pixelsPerBlockRow);
        }
        if (!ok) return Status::OutOfMemory;
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    return Status::Ok;
}

}  // namespace imaging
