#pragma once

// Which vector kernels the resampler builds beside the scalar ones, which are always
// built: SSE2 always on x86-64; AVX2 as a further copy, chosen at run time, where the
// compiler can target it per function (its routes use SSE2's kernels as well).

#if defined(__SSE2__) || defined(_M_X64)
#define IMAGING_HAVE_SSE2 1
#include <immintrin.h>
#endif
#if IMAGING_HAVE_SSE2 && (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define IMAGING_HAVE_AVX2 1
#endif
