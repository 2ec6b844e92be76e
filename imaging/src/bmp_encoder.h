#pragma once

#include "imaging/guid.h"
#include "pixels.h"
#include "save_file.h"

namespace imaging {

// The class identifier of our BMP encoder.
inline constexpr Guid kBmpEncoderClsid = {0x6a0c3e51, 0x2f4b, 0x4d8e, {0x9b, 0x1e, 0x42, 0x4d, 0x50, 0x45, 0x4e, 0x43}};

// Writes the picture as a 32-bit BMP that keeps its alpha: a BITMAPV4HEADER with
// BI_BITFIELDS masks A=FF000000 R=00FF0000 G=0000FF00 B=000000FF, sRGB, 96 dpi, rows
// bottom-up. Pixels are stored straight (not premultiplied), as the picture holds them.
Status EncodeBMP(const Image& image, FileSink& sink);

// The headers EncodeBMP writes for a width x height picture, whose rows follow them, the
// bottom row first, width * 4 bytes each.
inline constexpr uint64_t kBmpHeaderBytes = 14 + 108;
bool WriteBmpHeader(uint32_t width, uint32_t height, FileSink& sink);

}  // namespace imaging
