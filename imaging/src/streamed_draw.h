#pragma once

#include <cstdint>
#include <functional>

#include "codecs/row_reader.h"
#include "imaging/raster.h"
#include "imaging/status.h"

namespace imaging {

// Draws the picture `reader` hands over stretched into (0, 0, w, h) on `target`, exactly as
// DrawScaled of the whole decode would, holding only the source rows that the destination
// rows being drawn read: the target's clip is drawn in bands of up to `bandRows` rows, each
// once the rows it reads are in. `afterBand(rowsDone)` follows each band: clip rows above
// rowsDone are final. A failed read ends the draw with the reader's status (the target then
// holds the bands drawn so far); OutOfMemory when the rows do not fit. `bandRows` 0 picks a
// band of about 256 fresh source rows.
Status DrawRowsInBands(RowReader& reader, const RasterDC& target, int32_t w, int32_t h, uint32_t bandRows,
                       const std::function<void(int64_t rowsDone)>& afterBand = {});

}  // namespace imaging
