/*
 * Writes a picture as a 32-bit BMP in one forward pass. WriteBmpHeader fills both headers in a
 * zeroed buffer and sends them in a single write; EncodeBMP then sends the rows one at a time,
 * bottom row first. The header depends on width and height alone, so it can be written before any
 * pixel is ready. The first write that fails ends the encoding.
 */
#include "bmp_encoder.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "codecs/dib.h"

namespace imaging {

namespace {

using namespace dib;

constexpr uint32_t kFileHeaderSize = sizeof(BitmapFileHeader);
constexpr uint32_t kV4HeaderSize = sizeof(BitmapV4Header);
// 96 dots per inch / 0.0254 metres per inch = 3779.5, rounded up.
constexpr int32_t kPixelsPerMetreAt96Dpi = 3780;

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Lowest byte first whatever the host's order: 3780 (0x0EC4) is stored as C4 0E 00 00.
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

static_assert(kBmpHeaderBytes == kFileHeaderSize + kV4HeaderSize);

bool WriteBmpHeader(uint32_t width, uint32_t height, FileSink& sink) {
    // Widened before multiplying, since 32 bits would wrap: 40000 x 30000 x 4 is 4,800,000,000,
    // which sizeField then turns into 0.
    const uint64_t imageBytes = uint64_t{width} * height * 4;
    const uint64_t fileBytes = kFileHeaderSize + kV4HeaderSize + imageBytes;
    // Both size fields are 32-bit; past 4 GiB they say 0, which readers take as "not given".
    auto sizeField = [](uint64_t v) { return v <= 0xFFFFFFFFu ? static_cast<uint32_t>(v) : 0u; };

    uint8_t header[kFileHeaderSize + kV4HeaderSize] = {};
    uint8_t* f = header;
    f[offsetof(BitmapFileHeader, type)] = 'B';
    f[offsetof(BitmapFileHeader, type) + 1] = 'M';
    Put32(f + offsetof(BitmapFileHeader, size), sizeField(fileBytes));
    Put32(f + offsetof(BitmapFileHeader, offBits), kFileHeaderSize + kV4HeaderSize);
    uint8_t* v4 = header + kFileHeaderSize;
    using H = BitmapInfoHeader;
    Put32(v4 + offsetof(H, size), kV4HeaderSize);
    Put32(v4 + offsetof(H, width), width);
    Put32(v4 + offsetof(H, height), height);  // positive: rows bottom-up, which every reader takes
    Put16(v4 + offsetof(H, planes), 1);
    Put16(v4 + offsetof(H, bitCount), 32);
    Put32(v4 + offsetof(H, compression), kBiBitfields);
    Put32(v4 + offsetof(H, sizeImage), sizeField(imageBytes));
    Put32(v4 + offsetof(H, xPelsPerMeter), kPixelsPerMetreAt96Dpi);
    Put32(v4 + offsetof(H, yPelsPerMeter), kPixelsPerMetreAt96Dpi);
    Put32(v4 + offsetof(BitmapV4Header, redMask), 0x00FF0000);
    Put32(v4 + offsetof(BitmapV4Header, greenMask), 0x0000FF00);
    Put32(v4 + offsetof(BitmapV4Header, blueMask), 0x000000FF);
    Put32(v4 + offsetof(BitmapV4Header, alphaMask), 0xFF000000);
    Put32(v4 + offsetof(BitmapV4Header, csType), kLcsSrgb);
    return sink.Write(header, sizeof header);
}

Status EncodeBMP(const Image& image, FileSink& sink) {
    const PixelBuffer& px = image.pixels;
    if (px.Empty()) return Status::InvalidParameter;
    if (!WriteBmpHeader(px.Width(), px.Height(), sink)) return Status::WriteFailed;

    // Our pixel words are B, G, R, A in memory on a little-endian machine: BMP's own order.
    static_assert(std::endian::native == std::endian::little, "the BMP writer assumes little-endian pixel words");
    // Scratch for one row, reused for each; it stays empty when the pixels are already BGRA words.
    std::vector<uint32_t> wide;
    try {
        if (px.Form() != PixelForm::Bgra32) wide.resize(px.Width());
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    // The test comes before the decrement, so height 3 visits rows 2, 1, 0 and the unsigned y ends
    // the loop properly. Rows of width * 4 bytes already meet BMP's 4-byte alignment, so no
    // padding is written.
    for (uint32_t y = px.Height(); y-- > 0;)
        if (!sink.Write(px.Span(y, 0, px.Width(), wide.data()), size_t{px.Width()} * 4)) return Status::WriteFailed;
    return Status::Ok;
}

}  // namespace imaging
