#include "resample/resample.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "resample/box.h"
#include "resample/coefficients.h"
#include "resample/composite.h"
#include "resample/draw_pool.h"
#include "resample/taps.h"

namespace imaging {

// What one draw reads and writes: the source, the target and the taps of both axes.
struct Job {
    const Image* source;
    const RasterDC* target;
    const Axis* hx;
    const Axis* vy;
    std::vector<int16_t> spreadWeights;  // hx's weights laid out for FilterTapsAvx2, when it is used
};

namespace {

// Draws destination rows [row0, row1) of the visible range. Each block row that the
// vertical filter reads is averaged once and kept in a ring of as many rows as the
// vertical filter has taps, so memory stays at a few rows whatever the sizes. The
// vertical pass runs first: when shrinking it leaves far fewer pixels for the horizontal
// taps, which cost the most.
template <uint32_t (*Taps)(const int16_t*, const int16_t*, int32_t),
          void (*Rows)(const int16_t* const*, const int16_t*, int32_t, int16_t*, size_t, size_t),
          TwoByTwoWork TwoByTwo>
inline void DrawRowsWith(const Job& job, const int16_t* tapWeights, int tapSpread, int64_t row0, int64_t row1) {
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

    const RasterDC& t = *job.target;
    const bool opaque = job.source->opaque;
    for (int64_t i = row0; i < row1; ++i) {
        const size_t vi = static_cast<size_t>(i - vy.v0);
        const int16_t* w = &vy.weights[vi * vy.stride];
        const int32_t n = vy.count[vi];
        for (int32_t k = 0; k < n; ++k) taps[k] = blockRow(vy.first[vi] + k);
        taps[n] = taps[n - 1];
        const int16_t* line = taps[0];
        if (n != 1 || w[0] != kOne) {
            Rows(taps.data(), w, n, column.data(), 0, rowValues);
            line = column.data();
        }
        uint32_t* out = reinterpret_cast<uint32_t*>(t.pixels + i * t.stride) + hx.v0;
        auto tapsAt = [&](int64_t j) {
            return Taps(line + static_cast<size_t>(hx.first[j] - hx.srcMin) * 4,
                        tapWeights + static_cast<size_t>(j) * hx.stride * tapSpread, hx.count[j]);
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
    DrawRowsWith<FilterTapsAvx2, FilterRowsAvx2, AverageTwoByTwoAvx2>(job, job.spreadWeights.data(), 4, row0, row1);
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
    DrawRowsWith<FilterTaps, FilterRows, AverageTwoByTwo>(job, job.hx->weights.data(), 1, row0, row1);
}

void CopyRows(const Job& job, int64_t row0, int64_t row1) {
    const Axis& hx = *job.hx;
    const RasterDC& t = *job.target;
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

}  // namespace

Status DrawScaled(const Image& source, const RasterDC& target, int32_t x, int32_t y, int32_t w, int32_t h) {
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
        Job job{&source, &target, &hx, &vy, {}};
#if IMAGING_HAVE_AVX2
        if (HasAvx2()) SpreadWeightsAvx2(hx.weights, job.spreadWeights);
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
