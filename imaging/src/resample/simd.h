#pragma once

// Which vector kernels the resampler builds: SSE2 always on x86-64; AVX2 as a second
// copy, chosen at run time, where the compiler can target it per function.

#if defined(__SSE2__) || defined(_M_X64)
#define IMAGING_HAVE_SSE2 1
#include <immintrin.h>
#endif
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define IMAGING_HAVE_AVX2 1
#endif
