#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "imaging/image.h"
#include "imaging/status.h"
#include "imaging/stream.h"

namespace imaging {

// A picture decoded for drawing at one known size.
struct FittedPicture {
    uint32_t width = 0, height = 0;      // the picture's own size, even when `picture` is smaller
    std::unique_ptr<TGPBitmap> picture;  // holds nothing after a failure, and its last status says why
};

// How far a fitted decode goes below the picture's own pixels for formats other than JPEG.
enum class FitReduction {
    None,  // decoded whole, so that a draw from it is exactly a draw of the whole picture
    Rows,  // read row by row into a whole-factor box reduction where the format's reader allows
};

// Decodes no more than a draw of the picture shrunk to fit boxWidth x boxHeight (aspect kept, never
// enlarged) needs: JPEG at a reduced scale at least that size, metafiles drawn at that size, other
// formats whole or, with FitReduction::Rows, reduced as they are read by the largest whole factor that
// keeps the picture at least that size (formats or files with no row reader are decoded whole).
// A box side of 0 leaves that side unbounded; a 0 x 0 box decodes exactly as TGPBitmap.
// False when nothing was decoded: out.picture's GetLastStatus and GetLastErrorText then say why.
// When `abandon` is given and becomes true, the decode stops between rows (JPEG, PNG, BMP, GIF,
// TIFF, ICO and every reduction) or before it starts (metafiles), with Status::Aborted.
bool DecodeToFit(StreamSource& stream, uint64_t boxWidth, uint64_t boxHeight, FittedPicture& out,
                 const std::atomic<bool>* abandon = nullptr, FitReduction reduction = FitReduction::None);

}  // namespace imaging
