#pragma once

#include <cstdint>
#include <functional>

#include "codecs/row_reader.h"
#include "imaging/raster.h"
#include "imaging/status.h"

namespace imaging {

// Where a band of destination rows [r0, r1) is drawn: a raster whose row 0 is row r0, with
// room for the band's rows and the clip's columns.
using BandRaster = std::function<RasterDC(int64_t r0, int64_t r1)>;
// Told of each band once it is drawn; anything but Ok stops the draw with that status.
using BandDone = std::function<Status(int64_t r0, int64_t r1)>;

// Draws the picture `reader` hands over stretched into (0, 0, w, h), the rows and columns
// inside `clip` only, exactly as DrawScaled of the whole decode would, holding only the
// source rows that the destination rows being drawn read: the clip is drawn in bands of up
// to `bandRows` rows (0: about 1024 fresh source rows each), each once the rows it reads are
// in, onto the raster `raster` gives for it. A failed read ends the draw with the reader's
// status; OutOfMemory when the rows do not fit.
Status DrawBands(RowReader& reader, const TGPRect& clip, int32_t w, int32_t h, uint32_t bandRows,
                 const BandRaster& raster, const BandDone& done);

// DrawBands onto one target holding every row, the target's clip giving the rows and
// columns drawn; `afterBand(rowsDone)` follows each band: clip rows above rowsDone are final.
Status DrawRowsInBands(RowReader& reader, const RasterDC& target, int32_t w, int32_t h, uint32_t bandRows,
                       const std::function<void(int64_t rowsDone)>& afterBand = {});

}  // namespace imaging
