#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace imaging {

// Fixed point. Weights are whole multiples of 2^-14 that add up to exactly 2^14, so a flat
// colour stays flat; pixels between the stages keep six bits below the 0-255 scale, so
// rounding there costs far less than a level and the last rounding decides.
constexpr int kWeightBits = 14;
constexpr int kFractionBits = 6;
constexpr int32_t kOne = 1 << kWeightBits;

// A filter kernel: its weight function of the distance from the centre in source
// pixels (at scale 1), zero at and beyond `support`.
struct Kernel {
    const char* name;
    double support;
    double (*function)(double x);
};

// Lanczos with three lobes: sinc(x) * sinc(x / 3) on (-3, 3).
extern const Kernel kLanczos3;

// A big reduction first averages whole blocks of this axis's pixels (reading each source
// pixel once), then filters the averages. The Lanczos stage that follows must still
// shrink by at least this factor, so its widened kernel (18 or more taps) and not the
// short box is what shapes the result: at 2 the box let fine patterns fold back into
// moire that a zone plate shows (33 dB against a plain Lanczos-3), at 3 it does not
// (above 45 dB).
constexpr double kLanczosShrinkAfterBox = 3.0;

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
void QuantizeWeights(const double* w, int64_t count, int16_t* out);

// Fills the axis's taps for its visible range [v0, v1), set by the caller: the
// destination's dstLen pixels start at `origin` and show the source's srcLen.
void BuildAxis(int32_t srcLen, int64_t origin, int64_t dstLen, Axis& axis);

// Source pixels [x0, x1) of block `b` along an axis.
inline void BlockSpan(const Axis& axis, int32_t b, int32_t& x0, int32_t& x1) {
    x0 = b * axis.box;
    x1 = std::min(x0 + axis.box, axis.srcLen);
}

}  // namespace imaging
