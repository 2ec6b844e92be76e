#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/row_reader.h"
#include "pixels.h"
#include "resample/box.h"

namespace imaging {

// Shrinks a picture that arrives in rows, top first, by one whole factor on both axes:
// each pixel of the result is the mean of its factor x factor block, averaged exactly and
// premultiplied as the resampler's box stage averages (blocks at the right and bottom
// edges are cut short). It holds the result, a few of the picture's rows and one row of
// column sums, never the picture.
class BoxReduction {
public:
    // A width x height picture in `form` (with its 256 palette entries for an indexed form;
    // `opaque` when every pixel is known to be); the result is ceil(width / factor) x
    // ceil(height / factor) pixels of BGRA. OutOfMemory when that or the rows do not fit.
    Status Start(uint32_t width, uint32_t height, PixelForm form, const uint32_t* palette, bool opaque,
                 uint32_t factor);

    // Room for the next rows: Room() rows at Rows(), Stride() bytes apart, in the picture's form.
    uint32_t Room() const;
    uint8_t* Rows() { return strip_.pixels.Bytes(0); }
    size_t Stride() const { return strip_.pixels.Stride(); }
    // Takes in the first `count` (at most Room()) of the rows written there.
    void Take(uint32_t count);

    // The result, once all rows are in.
    Image Finish();

private:
    void FinishBlockRow();

    Image strip_;  // the rows handed over and not yet taken in
    Image result_;
    Axis hx_;
    Scratch scratch_;
    std::vector<int16_t> means_;
    uint32_t height_ = 0, factor_ = 1;
    uint32_t rowsIn_ = 0;       // rows taken in so far
    uint32_t blockRowsIn_ = 0;  // of them, rows of the block row under way
};

// Reads every row of `reader` into a reduction by `factor` (see BoxReduction), a few rows a
// step, asking Abandoned() between steps (then Status::Aborted). Any other failure is the
// reader's, and the caller then decodes whole; `out` holds the result only on Ok.
Status ReduceRows(RowReader& reader, uint32_t factor, Image& out);

}  // namespace imaging
