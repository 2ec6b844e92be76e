#pragma once

#include "bytes.h"
#include "codecs/row_reader.h"
#include "pixels.h"

namespace imaging {

// One decoder: a sniff on the leading bytes, a decode into straight-alpha 32-bit
// pixels, a probe that reads only the header for the size the decode would give, and
// where the format has one, a reader that hands the picture over row by row
// (row_reader.h). A decode that fails sets image.error to a reason naming the format.
struct Codec {
    ImageFormat format;
    bool (*sniff)(ByteView bytes);
    Status (*decode)(ByteView bytes, Image& image);
    bool (*probe)(ByteView bytes, uint32_t& width, uint32_t& height);
    std::unique_ptr<RowReader> (*openRows)(ByteView bytes);
};

// The probes: the upright picture's width and height from the header (and, for JPEG and
// TIFF, the orientation), touching nothing else. False when the bytes, which may be only
// the start of the file, do not tell it for sure; the decode then has the last word.
bool ProbeBMP(ByteView bytes, uint32_t& width, uint32_t& height);
bool ProbeICO(ByteView bytes, uint32_t& width, uint32_t& height);
bool ProbePNG(ByteView bytes, uint32_t& width, uint32_t& height);
bool ProbeJPEG(ByteView bytes, uint32_t& width, uint32_t& height);
bool ProbeGIF(ByteView bytes, uint32_t& width, uint32_t& height);
bool ProbeTIFF(ByteView bytes, uint32_t& width, uint32_t& height);
bool ProbeEMF(ByteView bytes, uint32_t& width, uint32_t& height);
bool ProbeWMF(ByteView bytes, uint32_t& width, uint32_t& height);

bool SniffBMP(ByteView bytes);  // "BM"
Status DecodeBMP(ByteView bytes, Image& image);
bool SniffICO(ByteView bytes);  // 00 00 01 00 (icon) or 00 00 02 00 (cursor), at least one entry
Status DecodeICO(ByteView bytes, Image& image);
// PNG's signature, and the channels of each colour type (0 for the types that do not exist).
inline constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
inline constexpr uint8_t kPngChannels[7] = {1, 0, 3, 1, 2, 0, 4};
bool SniffPNG(ByteView bytes);
Status DecodePNG(ByteView bytes, Image& image);
// The same decode with all image data read by libspng: the route interlaced pictures and
// unusual files take, and the reference the tests hold DecodePNG's pixels to.
Status DecodePNGWithLibspng(ByteView bytes, Image& image);
bool SniffJPEG(ByteView bytes);
Status DecodeJPEG(ByteView bytes, Image& image);
// Decodes at the smallest of libjpeg's halvings (1/8, 1/4, 1/2) that keeps the upright picture at
// least minWidth x minHeight; in full, by DecodeJPEG, when none does.
Status DecodeJPEGScaled(ByteView bytes, uint32_t minWidth, uint32_t minHeight, Image& image);
bool SniffGIF(ByteView bytes);
Status DecodeGIF(ByteView bytes, Image& image);
bool SniffTIFF(ByteView bytes);
Status DecodeTIFF(ByteView bytes, Image& image);
bool SniffEMF(ByteView bytes);
Status DecodeEMF(ByteView bytes, Image& image);
bool SniffWMF(ByteView bytes);
Status DecodeWMF(ByteView bytes, Image& image);

// Decodes a device-independent bitmap as metafiles and icons carry it: `info` starts
// with the info header (any version, OS/2 included) followed by its colour masks and
// colour table; `bits` holds the pixel array.
Status DecodeDIB(ByteView info, ByteView bits, Image& image);
// The length of a packed DIB's info block (header, the masks that follow it, colour
// table) as the BMP reader lays it out, so the pixels start there; 0 when the header is
// unusable.
uint64_t DibInfoLength(ByteView dib);

// Where an icon's 1-bpp AND mask lies in its DIB, and whether it is needed: a 32-bpp
// colour image that carries alpha of its own ignores the mask.
struct IconMask {
    uint64_t offset = 0;
    bool needed = true;
    bool topDown = false;
};
// Decodes the colour (XOR) image of an icon or cursor entry's DIB (header, colour table
// and pixels in one block), whose header height counts the AND mask too. The mask is
// left for the caller to apply.
Status DecodeIconDIB(ByteView dib, Image& image, IconMask& mask);

// Reads IFD0's Orientation (1-8) from EXIF data laid out as a TIFF file, as PNG's eXIf chunk
// holds it and JPEG's APP1 does after "Exif\0\0"; 1 when it is absent, damaged or odd.
int ExifOrientation(ByteView tiff);

// Turns the picture upright for an EXIF/TIFF Orientation value (1-8); other values
// leave it as it is.
Status ApplyOrientation(Image& image, int orientation);

// The decoder table, in the order sniffs are tried; the first match decides.
const Codec* FindCodec(ByteView bytes);
// Sniffs and decodes; UnknownImageFormat when no decoder recognises the bytes.
Status DecodeAny(ByteView bytes, Image& image);

}  // namespace imaging
