#pragma once

// The resampler, in the order a reader takes it: coefficients.h (the kernel and the
// weights of each axis), simd.h (which vector kernels are built), box.h (the filter's
// input: the fixed-point premultiply and the exact box averaging of big reductions),
// taps.h (the two filter passes' kernels), composite.h (source-over onto the target),
// passes.cpp (one draw: the axes, the kernel level, then the rows; SetDrawKernels) and
// draw_pool.cpp (the threads that
// share the rows, and SetDrawThreads).

#include <cstdint>

#include "imaging/raster.h"
#include "imaging/status.h"
#include "pixels.h"

namespace imaging {

// Draws the whole source stretched into the rectangle (x, y, w, h), source-over,
// computing only the destination pixels inside the target's clip (already cut to the
// raster). Lanczos-3, its support widened by the reduction factor when shrinking, on
// premultiplied alpha; an axis that shrinks 4x or more is first averaged over exact
// boxes, so the Lanczos stage still shrinks it by at least 3x. An axis whose size does
// not change is copied, not filtered. w and h must be > 0.
Status DrawScaled(const Image& source, const RasterDC& target, int32_t x, int32_t y, int32_t w, int32_t h);

}  // namespace imaging
