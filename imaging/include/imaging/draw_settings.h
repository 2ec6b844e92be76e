#pragma once

namespace imaging {

// The most threads one draw may use; 0 (the default) lets the library choose from the
// machine's cores. For measurements, and for a caller that runs many draws at once.
void SetDrawThreads(unsigned threads);

// The instruction sets the resampler's kernels may use, lowest first. Every level draws
// the same pixels.
enum class DrawKernels { Scalar, Sse2, Avx2 };

// For tests, which draw at every level: the highest level later draws may use (Avx2, the
// default, lets them use the best the processor has). Returns the level they will use,
// lower than `most` where the build or the processor lacks it.
DrawKernels SetDrawKernels(DrawKernels most);

// The level draws use now: the highest the build and the processor have, at most the one
// SetDrawKernels allows. The PNG decoder's unfilter kernels follow it too.
DrawKernels CurrentDrawKernels();

}  // namespace imaging
