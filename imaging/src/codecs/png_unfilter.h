#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/draw_settings.h"

namespace imaging {

// PNG's five row filters undone (https://www.w3.org/TR/png/#9Filters): `out` gets the row
// that `filtered` encodes against `prior`, the row above as already undone (zeros for the
// first row). `pixelBytes` is the filter's distance, the bytes of one whole pixel (1 for
// pictures of less than 8 bits per pixel). The filter type is at most 4; `out` overlaps
// neither input.
using UnfilterRowFn = void (*)(uint8_t filter, const uint8_t* filtered, const uint8_t* prior, uint8_t* out,
                               size_t bytes, unsigned pixelBytes);

// Two rows with the same filter: `out` from `filtered` against `prior`, then `outNext` from
// `filteredNext` against `out`. The same bytes as two calls; Average's and Paeth's chains
// from pixel to pixel are long, and two rows side by side keep the processor busy while
// each waits.
using UnfilterPairFn = void (*)(uint8_t filter, const uint8_t* filtered, const uint8_t* filteredNext,
                                const uint8_t* prior, uint8_t* out, uint8_t* outNext, size_t bytes,
                                unsigned pixelBytes);

struct UnfilterKernels {
    UnfilterRowFn row;
    UnfilterPairFn pair;
};

// The set at the level draws use (CurrentDrawKernels): the fastest this processor runs unless
// a test asks for a lower one. Every set gives the same bytes.
const UnfilterKernels& Unfilter();
// A given level's set, or nullptr when it is not built in or this processor cannot run it.
const UnfilterKernels* UnfilterAt(DrawKernels level);

}  // namespace imaging
