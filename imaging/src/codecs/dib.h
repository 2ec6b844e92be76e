#pragma once

// The on-disk layout of a device-independent bitmap, as BMP files, icon entries and
// metafile blits carry it. These structs are the layout's only source: readers take
// their fields at offsetof through ByteReader, the writer stores at the same offsets.

#include <cstddef>
#include <cstdint>

namespace imaging::dib {

// Reference: https://learn.microsoft.com/windows/win32/api/wingdi/ns-wingdi-bitmapfileheader
// Packed: the file header puts a 32-bit field at offset 2.
#pragma pack(push, 1)
struct BitmapFileHeader {
    uint8_t type[2];  // "BM"
    uint32_t size;
    uint16_t reserved1, reserved2;
    uint32_t offBits;  // where the pixel array starts
};
#pragma pack(pop)
static_assert(sizeof(BitmapFileHeader) == 14);

// Reference: https://learn.microsoft.com/windows/win32/api/wingdi/ns-wingdi-bitmapcoreheader
// The OS/2 1.x header: 16-bit sizes, three-byte colour table entries.
struct BitmapCoreHeader {
    uint32_t size;
    uint16_t width, height, planes, bitCount;
};
static_assert(sizeof(BitmapCoreHeader) == 12);

// Reference: https://learn.microsoft.com/windows/win32/api/wingdi/ns-wingdi-bitmapinfoheader
// An OS/2 2.x header shares these first fields, runs from 16 to 64 bytes and may stop after any of them.
struct BitmapInfoHeader {
    uint32_t size;
    int32_t width, height;  // a negative height means rows run top-down
    uint16_t planes, bitCount;
    uint32_t compression, sizeImage;
    int32_t xPelsPerMeter, yPelsPerMeter;
    uint32_t clrUsed, clrImportant;
};
static_assert(sizeof(BitmapInfoHeader) == 40);

// The undocumented V2 (52 bytes: red, green, blue masks) and V3 (56: alpha too) headers
// are BitmapV4Header cut after its masks.
inline constexpr uint32_t kV2HeaderSize = offsetof(BitmapInfoHeader, clrImportant) + 4 + 12;
inline constexpr uint32_t kV3HeaderSize = kV2HeaderSize + 4;

// Reference: https://learn.microsoft.com/windows/win32/api/wingdi/ns-wingdi-bitmapv4header
struct BitmapV4Header {
    BitmapInfoHeader info;
    uint32_t redMask, greenMask, blueMask, alphaMask;
    uint32_t csType;
    int32_t endpoints[9];  // CIEXYZTRIPLE: red, green, blue as FXPT2DOT30 x, y, z
    uint32_t gammaRed, gammaGreen, gammaBlue;
};
static_assert(sizeof(BitmapV4Header) == 108);
static_assert(offsetof(BitmapV4Header, redMask) == 40 && offsetof(BitmapV4Header, alphaMask) + 4 == kV3HeaderSize);

// Reference: https://learn.microsoft.com/windows/win32/api/wingdi/ns-wingdi-bitmapv5header
struct BitmapV5Header {
    BitmapV4Header v4;
    uint32_t intent, profileData, profileSize, reserved;
};
static_assert(sizeof(BitmapV5Header) == 124);

// Reference: https://learn.microsoft.com/windows/win32/api/wingdi/ns-wingdi-bitmapinfoheader (biCompression)
// OS/2 2.x gives 3 and 4 other meanings: Huffman 1D and RLE24.
enum : uint32_t {
    kBiRgb = 0,
    kBiRle8 = 1,
    kBiRle4 = 2,
    kBiBitfields = 3,
    kBiJpeg = 4,
    kBiPng = 5,
    kBiAlphaBitfields = 6,
    kBiCmyk = 11,
    kBiCmykRle4 = 13
};

inline constexpr uint32_t kLcsSrgb = 0x73524742;  // 'sRGB' in csType

}  // namespace imaging::dib
