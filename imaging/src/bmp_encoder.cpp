#include "bmp_encoder.h"

#include <bit>
#include <cstring>

namespace imaging {

namespace {

// Reference: https://learn.microsoft.com/windows/win32/api/wingdi/ns-wingdi-bitmapfileheader
constexpr uint32_t kFileHeaderSize = 14;
// Reference: https://learn.microsoft.com/windows/win32/api/wingdi/ns-wingdi-bitmapv4header
constexpr uint32_t kV4HeaderSize = 108;
constexpr uint32_t kBitFields = 3;
constexpr uint32_t kSRGB = 0x73524742;             // 'sRGB'
constexpr int32_t kPixelsPerMetreAt96Dpi = 3780;

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

Status EncodeBMP(const Image& image, FileSink& sink) {
    const PixelBuffer& px = image.pixels;
    if (px.Empty()) return Status::InvalidParameter;
    const uint64_t imageBytes = uint64_t{px.Width()} * px.Height() * 4;
    const uint64_t fileBytes = kFileHeaderSize + kV4HeaderSize + imageBytes;
    // Both size fields are 32-bit; past 4 GiB they say 0, which readers take as "not given".
    auto sizeField = [](uint64_t v) { return v <= 0xFFFFFFFFu ? static_cast<uint32_t>(v) : 0u; };

    uint8_t header[kFileHeaderSize + kV4HeaderSize] = {};
    uint8_t* f = header;
    f[0] = 'B';
    f[1] = 'M';
    Put32(f + 2, sizeField(fileBytes));
    Put32(f + 10, kFileHeaderSize + kV4HeaderSize);
    uint8_t* v4 = header + kFileHeaderSize;
    Put32(v4 + 0, kV4HeaderSize);
    Put32(v4 + 4, px.Width());
    Put32(v4 + 8, px.Height());  // positive: rows bottom-up, which every reader takes
    Put16(v4 + 12, 1);
    Put16(v4 + 14, 32);
    Put32(v4 + 16, kBitFields);
    Put32(v4 + 20, sizeField(imageBytes));
    Put32(v4 + 24, kPixelsPerMetreAt96Dpi);
    Put32(v4 + 28, kPixelsPerMetreAt96Dpi);
    Put32(v4 + 40, 0x00FF0000);  // red
    Put32(v4 + 44, 0x0000FF00);  // green
    Put32(v4 + 48, 0x000000FF);  // blue
    Put32(v4 + 52, 0xFF000000);  // alpha
    Put32(v4 + 56, kSRGB);
    if (!sink.Write(header, sizeof header)) return Status::WriteFailed;

    // Our pixel words are B, G, R, A in memory on a little-endian machine: BMP's own order.
    static_assert(std::endian::native == std::endian::little, "the BMP writer assumes little-endian pixel words");
    for (uint32_t y = px.Height(); y-- > 0;)
        if (!sink.Write(px.Row(y), size_t{px.Width()} * 4)) return Status::WriteFailed;
    return Status::Ok;
}

}  // namespace imaging
