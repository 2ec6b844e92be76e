#pragma once

#include <cstdint>

namespace imaging {

// The decoded-size limit. A picture (or a new bitmap) larger than this is refused
// with Status::OutOfMemory before anything is allocated, so a hostile header can
// never make the program ask for a huge block. 30000 x 20000 (600 megapixels,
// 2.4 GB) is still inside it.
inline constexpr uint32_t kMaxSide = 1u << 24;         // 16,777,216 pixels along either axis
inline constexpr uint64_t kMaxPixels = 1ull << 30;     // 1,073,741,824 pixels
inline constexpr uint64_t kMaxBytes = kMaxPixels * 4;  // 4 GiB of 32-bit pixels

// True when a width x height picture of 32-bit pixels is inside the limit.
constexpr bool WithinLimit(uint64_t width, uint64_t height) {
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

// True when a scratch buffer of this many bytes is inside the limit.
constexpr bool WithinByteLimit(uint64_t bytes) { return bytes <= kMaxBytes; }

// The data rule: a picture costs what its data holds. Before allocating, each decoder
// bounds how many pixels its data could possibly produce, from the format's own limits
// (the rules per format are listed below), and refuses the file as damaged when that is
// less than 1/64 of the picture it declares. A complete, valid file always fills its
// picture, so it is never refused by this. A picture of at most kSmallAllowance pixels is
// never refused by it either: its whole cost is a few dozen milliseconds, and a damaged
// small picture shows what it holds.
// PNG: the IDAT bytes present, times deflate's best ratio 1032:1, bound the filtered picture
//   (a filter byte and the packed samples of each row).
// JPEG: a block of 8 x 8 samples costs at least one bit of Huffman-coded scan data, or 1/64
//   of a bit arithmetic-coded; it covers 64 pixels times its component's subsampling. libjpeg's
//   own memory (a progressive file's coefficient buffer) and the picture share kMaxBytes, a
//   file may hold at most 500 scans (counted before any is decoded), and the blocks its scans
//   visit together beyond two passes over the frame are paid by the scan data (jpeg.cpp).
// GIF: the sub-block bytes present hold LZW codes of min-code-size + 1 bits, widening to 12
//   as the table fills, and the i-th code after a clear gives at most i pixels (4096 at most); each frame paints at
//   most its rectangle on the screen; all frames the file holds count against the logical screen.
// BMP: RLE8 and RLE4 draw at most 255 pixels per 2 bytes, RLE24 per 4; uncompressed rows
//   must all be present already.
// ICO: through the embedded PNG or BMP decoder, on the chosen entry's real size.
// TIFF: a strip or tile gives at most its byte count (what the file holds of it, bytes shared
//   with another strip counted once) times its compression's ratio: none 1, PackBits 64, LZW
//   2731, deflate 1032, JPEG 512 (old-style JPEG: the whole file's bytes), CCITT 8 one-bit
//   rows a byte, and the rest as MostDecoded in tiff.cpp lists them. The small allowance
//   does not cover a picture whose decoded samples are more than those of 16 megapixels.
//   The strips and tiles read are held to the rule again before an unreadable one makes
//   the picture wider, and the picture and one strip or tile of scratch share kMaxBytes.
inline constexpr uint64_t kMinFillDivisor = 64;
inline constexpr uint64_t kSmallAllowance = uint64_t{1} << 24;  // 16 megapixels

// True when data that can produce at most `producible` pixels may decode a picture of
// `declared` pixels under the data rule.
constexpr bool DataCouldFill(uint64_t producible, uint64_t declared) {
    return declared <= kSmallAllowance || producible >= declared / kMinFillDivisor;
}

// The playback rule: drawing a metafile costs at most this much work, in units of one
// pixel touched (a record costs a few hundred before it draws), plus this many units for
// each pixel drawn into; past it the draw ends with what was drawn. About a second.
inline constexpr double kMaxPlaybackWork = 3e8, kPlaybackWorkPerPixel = 64;
// A picture embedded in a metafile (an EMF+ image or texture) costs each playback this much
// per pixel of the size its own data decodes to, paid before it is decoded: its decode,
// its tile and cairo's reading it (bench/emfplus_images.py).
inline constexpr double kEmbeddedWorkPerPixel = 8;

}  // namespace imaging
