// Reference: https://www.w3.org/Graphics/GIF/spec-gif89a.txt (decoding by giflib)
//
// Rules this decoder keeps where files disagree or the documents say nothing:
// - The picture is the logical screen with the first frame on it; the background starts
//   transparent. A frame partly or wholly outside the screen is clipped to it; a screen
//   of zero width or height takes the first frame's size.
// - An image data stream that is cut short (the file ends, or its end code comes early)
//   shows the rows decoded so far over the background, those of a last sub-block that the
//   file's end cuts too; one that decodes no row fails. Invalid LZW codes fail.
// - A file without any colour table paints with a grey ramp over the entries the screen
//   descriptor's size field gives (2^(size + 1)), as ImageMagick reads it.
// - The data rule: before the screen is allocated, the frames the file holds bound what
//   they can paint (the sub-block bytes present hold codes of min-code-size + 1 bits,
//   widening to 12 as the table fills; the i-th LZW code after a clear gives at most i
//   pixels, and none more than 4096; no frame paints outside its own rectangle on the
//   screen); a file that could fill less than 1/64 of its screen is refused as damaged.
#include <gif_lib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codecs/codecs.h"

namespace imaging {

// Interlaced frames store every 8th row from 0, every 8th from 4, every 4th from 2,
// then every 2nd from 1.
static constexpr uint32_t kPassStart[4] = {0, 4, 2, 1};
static constexpr uint32_t kPassStep[4] = {8, 8, 4, 2};

bool SniffGIF(ByteView bytes) {
    ByteView head;
    if (!ByteReader(bytes).Slice(0, 6, head)) return false;
    return std::memcmp(head.data(), "GIF87a", 6) == 0 || std::memcmp(head.data(), "GIF89a", 6) == 0;
}

namespace {
struct GifSource {
    ByteView bytes;
    uint64_t position = 0;
};

struct GifClose {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};
}  // namespace
using GifHandle = std::unique_ptr<GifFileType, GifClose>;

static int ReadFromMemory(GifFileType* gif, GifByteType* out, int wanted) {
    auto* source = static_cast<GifSource*>(gif->UserData);
    if (wanted <= 0) return 0;
    return static_cast<int>(ReadAt(source->bytes, source->position, out, static_cast<uint64_t>(wanted)));
}

static Status Fail(Image& image, Status status, const char* what) { return imaging::Fail(image, status, "GIF", what); }

// giflib's error codes in the library's own words.
static Status FailGiflib(Image& image, int err) {
    switch (err) {
        case D_GIF_ERR_READ_FAILED: return Fail(image, Status::CorruptData, "has truncated data");
        case D_GIF_ERR_NOT_GIF_FILE: return Fail(image, Status::CorruptData, "has an invalid signature");
        case D_GIF_ERR_NO_SCRN_DSCR: return Fail(image, Status::CorruptData, "has no screen descriptor");
        case D_GIF_ERR_NO_IMAG_DSCR: return Fail(image, Status::CorruptData, "has no image descriptor");
        case D_GIF_ERR_NO_COLOR_MAP: return Fail(image, Status::CorruptData, "has no colour table");
        case D_GIF_ERR_WRONG_RECORD: return Fail(image, Status::CorruptData, "has an invalid record type");
        case D_GIF_ERR_DATA_TOO_BIG: return Fail(image, Status::CorruptData, "has more pixels than its frame");
        case D_GIF_ERR_NOT_ENOUGH_MEM: return Fail(image, Status::OutOfMemory, "is too large for the memory available");
        case D_GIF_ERR_IMAGE_DEFECT: return Fail(image, Status::CorruptData, "has invalid image data");
        case D_GIF_ERR_EOF_TOO_SOON: return Fail(image, Status::CorruptData, "has truncated image data");
    }
    return Fail(image, Status::CorruptData, "has invalid data");
}

namespace {
// What the file's block structure holds, read before giflib decodes anything: the
// first frame's size and the most pixels all frames could paint on the screen.
struct FrameScan {
    bool anyFrame = false;
    uint32_t firstWidth = 0, firstHeight = 0;
    uint64_t paintable = 0;
    uint64_t firstCutBlock = 0;  // where the first frame's sub-block cut by the file's end starts; 0: none
};
}  // namespace

// Skips a run of data sub-blocks from `pos`, counting the data bytes actually present;
// `cutBlock` is where a sub-block that the file's end cuts short starts (0 when none is).
static uint64_t SkipSubBlocks(const ByteReader& r, uint64_t& pos, uint64_t& cutBlock) {
    uint64_t present = 0;
    uint8_t length = 0;
    cutBlock = 0;
    while (r.U8(pos, length) && length != 0) {
        if (length > r.Size() - pos - 1) cutBlock = pos;
        ++pos;
        present += std::min<uint64_t>(length, r.Size() - std::min<uint64_t>(pos, r.Size()));
        pos += length;
    }
    ++pos;
    return present;
}

static uint64_t Overlap(uint64_t start, uint64_t length, uint64_t screen) {
    return start >= screen ? 0 : std::min(length, screen - start);
}

// The most pixels `bits` of LZW data can give. Each code adds one string to the table, at
// most one pixel longer than the longest before it, so the i-th code after a clear gives
// at most i pixels; codes widen from min-code-size + 1 bits as the table fills, up to 12
// bits and 4096 entries. Assuming no clear and the latest widening counts the most codes.
static uint64_t MostPixelsOf(uint64_t bits, uint8_t minCodeSize) {
    constexpr uint64_t kTableSize = 4096, kWidest = 12;
    const uint64_t roots = uint64_t{1} << std::clamp<uint8_t>(minCodeSize, 1, 11);
    uint64_t width = std::bit_width(roots), slot = roots + 2, pixels = 0;
    for (uint64_t i = 1; bits >= width; ++i) {
        if (i >= kTableSize) return pixels + bits / width * kTableSize;  // a full table: 4096 a code
        bits -= width;
        pixels += i;
        if (i > 1 && slot < kTableSize) ++slot;  // the first code after a clear adds no entry
        if (slot == uint64_t{1} << width && width < kWidest) ++width;
    }
    return pixels;
}

static FrameScan ScanFrames(ByteView bytes, uint64_t screenWidth, uint64_t screenHeight) {
    const ByteReader r(bytes);
    FrameScan scan;
    uint8_t flags = 0, introducer = 0;
    if (!r.U8(10, flags)) return scan;
    uint64_t pos = 13 + (flags & 0x80 ? 3u << ((flags & 7) + 1) : 0);
    while (r.U8(pos, introducer)) {
        uint64_t cutBlock = 0;
        if (introducer == 0x21) {
            pos += 2;
            SkipSubBlocks(r, pos, cutBlock);
            continue;
        }
        uint16_t left = 0, top = 0, width = 0, height = 0;
        uint8_t minCodeSize = 0;
        if (introducer != 0x2C || !r.U16LE(pos + 1, left) || !r.U16LE(pos + 3, top) || !r.U16LE(pos + 5, width) ||
            !r.U16LE(pos + 7, height) || !r.U8(pos + 9, flags))
            break;
        pos += 10 + (flags & 0x80 ? 3u << ((flags & 7) + 1) : 0);
        if (!r.U8(pos, minCodeSize)) break;
        ++pos;
        const bool first = !scan.anyFrame;
        if (first) scan.anyFrame = true, scan.firstWidth = width, scan.firstHeight = height;
        const uint64_t bits = SkipSubBlocks(r, pos, cutBlock) * 8;
        if (first) scan.firstCutBlock = cutBlock;
        const uint64_t inside = Overlap(left, width, screenWidth ? screenWidth : width) *
            Overlap(top, height, screenHeight ? screenHeight : height);
        scan.paintable += std::min(inside, MostPixelsOf(bits, minCodeSize));
    }
    return scan;
}

// Reads a run of extension blocks; a graphics control block sets the transparent index
// that the next frame uses.
static bool ReadExtension(GifFileType* gif, int& transparent) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    if (code == GRAPHICS_EXT_FUNC_CODE && block) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
    }
    while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    }
    return true;
}

// Paints one decoded frame row onto the screen: the frame's left edge and the screen's
// right edge clip it, the transparent index leaves the screen as it is, and an index past
// the colour table paints black, as a table padded to 256 entries would.
static void PaintRow(const GifByteType* line, uint32_t* screenRow, int64_t left, uint32_t frameWidth,
                     uint32_t screenWidth, const ColorMapObject& map, int transparent) {
    for (uint32_t x = 0; x < frameWidth; ++x) {
        const int64_t sx = left + x;
        if (sx >= screenWidth) break;
        const int index = line[x];
        if (index == transparent) continue;
        if (index >= map.ColorCount) {
            screenRow[sx] = Argb(255, 0, 0, 0);
            continue;
        }
        const GifColorType& c = map.Colors[index];
        screenRow[sx] = Argb(255, c.Red, c.Green, c.Blue);
    }
}

static bool Keyed(int transparent) { return transparent >= 0 && transparent <= 255; }

// The screen keeps the frame's indices when a palette can say everything it shows: the
// transparent index stands for the background too (FillKeyedBackground), or the frame covers
// the whole screen. The palette gives an index past the colour table black, as PaintRow does.
static bool KeepIndices(PixelBuffer& screen, const GifImageDesc& desc, const ColorMapObject& map, int transparent) {
    const bool covers = desc.Left == 0 && desc.Top == 0 && uint32_t(desc.Width) >= screen.Width() &&
        uint32_t(desc.Height) >= screen.Height();
    if (!Keyed(transparent) && !covers) return false;
    uint32_t* palette = screen.Palette();
    for (int i = 0; i < 256; ++i) {
        const GifColorType c = i < map.ColorCount ? map.Colors[i] : GifColorType{0, 0, 0};
        palette[i] = i == transparent ? 0 : Argb(255, c.Red, c.Green, c.Blue);
    }
    return true;
}

// Whether frame row `row` was among the first `decoded` rows of the frame's row order.
static bool RowDecoded(uint32_t row, uint64_t decoded, uint32_t height, bool interlaced) {
    if (!interlaced) return row < decoded;
    uint64_t before = 0;
    for (int pass = 0; pass < 4; ++pass) {
        const uint32_t start = kPassStart[pass], step = kPassStep[pass];
        if (row >= start && (row - start) % step == 0) return before + (row - start) / step < decoded;
        if (start < height) before += (height - start + step - 1) / step;
    }
    return false;
}

// A keyed screen shows the transparent index wherever the frame's decoded rows do not reach.
// It is filled only once the frame is read, so that a frame refused midway costs no more
// than the data it read; the zero-filled screen already holds index 0.
static void FillKeyedBackground(PixelBuffer& screen, const GifImageDesc& desc, uint64_t decoded, int transparent) {
    if (transparent == 0) return;
    const uint32_t width = screen.Width(), height = static_cast<uint32_t>(desc.Height);
    const uint32_t left = std::min<uint32_t>(static_cast<uint32_t>(desc.Left), width);
    const uint32_t right = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{left} + uint32_t(desc.Width), width));
    for (uint32_t y = 0; y < screen.Height(); ++y) {
        uint8_t* row = screen.Bytes(y);
        const int64_t frameRow = int64_t{y} - desc.Top;
        if (frameRow < 0 || frameRow >= height ||
            !RowDecoded(static_cast<uint32_t>(frameRow), decoded, height, desc.Interlace)) {
            std::memset(row, transparent, width);
            continue;
        }
        std::memset(row, transparent, left);
        std::memset(row + right, transparent, width - right);
    }
}

// A covering frame cut short leaves rows of transparent background, which no index names
// yet: an index that no decoded pixel uses is made to stand for it, and only when all 256
// are used is the screen widened. False when memory runs out.
static bool ShowBackground(PixelBuffer& screen, uint64_t decoded, uint32_t height, bool interlaced) {
    bool used[256] = {};
    for (uint32_t y = 0; y < screen.Height(); ++y) {
        if (!RowDecoded(y, decoded, height, interlaced)) continue;
        const uint8_t* row = screen.Bytes(y);
        for (uint32_t x = 0; x < screen.Width(); ++x) used[row[x]] = true;
    }
    const bool* unused = std::find(used, used + 256, false);
    const bool widen = unused == used + 256;
    if (widen && screen.Widen() != Status::Ok) return false;
    if (!widen) screen.Palette()[unused - used] = 0;
    const int background = widen ? 0 : static_cast<int>(unused - used);
    for (uint32_t y = 0; y < screen.Height(); ++y)
        if (!RowDecoded(y, decoded, height, interlaced)) std::memset(screen.Bytes(y), background, screen.Stride());
    return true;
}

static Status ReadFrame(GifFileType* gif, Image& image, int transparent, const ColorMapObject& fallback) {
    if (DGifGetImageDesc(gif) == GIF_ERROR) return FailGiflib(image, gif->Error);
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map || !map->Colors) map = &fallback;
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0) return Status::Ok;

    const auto width = static_cast<uint32_t>(desc.Width), height = static_cast<uint32_t>(desc.Height);
    std::unique_ptr<GifByteType[]> line(new (std::nothrow) GifByteType[width]);
    if (!line) return Fail(image, Status::OutOfMemory, "is too large for the memory available");
    PixelBuffer& screen = image.pixels;
    const bool indexed = KeepIndices(screen, desc, *map, transparent);
    // Otherwise the screen shows transparent black that no index names: it holds BGRA, in
    // place of the indices (nothing is painted yet, so nothing is lost).
    if (!indexed && screen.Allocate(screen.Width(), screen.Height()) != Status::Ok)
        return Fail(image, Status::OutOfMemory, "is too large for the memory available");
    // Rows above and below the frame show only the transparent background, so a draw need
    // not read them: a small frame on a big screen costs what the frame holds.
    screen.SetHeldRows(uint32_t(desc.Top), uint32_t(desc.Top) + height);
    const int passes = desc.Interlace ? 4 : 1;
    uint64_t rowsDecoded = 0;
    for (int pass = 0; pass < passes; ++pass) {
        const uint32_t start = desc.Interlace ? kPassStart[pass] : 0, step = desc.Interlace ? kPassStep[pass] : 1;
        for (uint32_t row = start; row < height; row += step, ++rowsDecoded) {
            if (Abandoned()) return AbandonedDecode(image);
            if (DGifGetLine(gif, line.get(), desc.Width) == GIF_ERROR) {
                const bool cut = gif->Error == D_GIF_ERR_READ_FAILED || gif->Error == D_GIF_ERR_EOF_TOO_SOON;
                if (!cut || rowsDecoded == 0) return FailGiflib(image, gif->Error);
                if (!indexed) return Status::Ok;
                if (Keyed(transparent)) return FillKeyedBackground(screen, desc, rowsDecoded, transparent), Status::Ok;
                return ShowBackground(screen, rowsDecoded, height, desc.Interlace)
                    ? Status::Ok
                    : Fail(image, Status::OutOfMemory, "is too large for the memory available");
            }
            const int64_t y = int64_t{desc.Top} + row;
            if (y >= screen.Height()) continue;
            if (indexed) {
                // The transparent index leaves the background's own index: a plain copy.
                if (uint32_t(desc.Left) < screen.Width())
                    std::memcpy(screen.Bytes(static_cast<uint32_t>(y)) + desc.Left, line.get(),
                                std::min<uint64_t>(width, screen.Width() - uint32_t(desc.Left)));
            } else {
                PaintRow(line.get(), screen.Row(static_cast<uint32_t>(y)), desc.Left, width, screen.Width(), *map,
                         transparent);
            }
        }
    }
    if (indexed && Keyed(transparent)) FillKeyedBackground(screen, desc, rowsDecoded, transparent);
    return Status::Ok;
}

// Reads records up to the first frame and paints it onto the allocated screen.
static Status ReadFirstFrame(GifFileType* gif, Image& image, const ColorMapObject& fallback) {
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) return FailGiflib(image, gif->Error);
        if (record == EXTENSION_RECORD_TYPE) {
            if (!ReadExtension(gif, transparent)) return FailGiflib(image, gif->Error);
        } else if (record == IMAGE_DESC_RECORD_TYPE) {
            const Status status = ReadFrame(gif, image, transparent, fallback);
            if (status != Status::Ok) return status;
            image.UpdateOpaque();
            return Status::Ok;
        } else {
            return Fail(image, Status::CorruptData, "has no image");
        }
    }
}

namespace {
// The colours of a file without any colour table: a grey ramp over as many entries as the
// screen descriptor's size field gives, 2^(size + 1), as ImageMagick reads such files.
struct GreyRamp {
    GifColorType colours[256];
    ColorMapObject map{};
    explicit GreyRamp(uint8_t screenFlags) {
        const int count = 2 << (screenFlags & 7);
        for (int i = 0; i < count; ++i) {
            const auto grey = static_cast<GifByteType>(i * 255 / (count - 1));
            colours[i] = {grey, grey, grey};
        }
        map.ColorCount = count, map.BitsPerPixel = (screenFlags & 7) + 1, map.Colors = colours;
    }
};
}  // namespace

// A copy of the file in which the first frame's sub-block that the file's end cuts short
// says how many bytes it holds: giflib drops a sub-block it cannot read whole, and with it
// the rows its bytes hold. The file still ends there, so the stream is still cut.
static std::vector<uint8_t> WithCutBlockClosed(ByteView bytes, uint64_t cutBlock) {
    std::vector<uint8_t> out(bytes.begin(), bytes.end());
    out[cutBlock] = static_cast<uint8_t>(bytes.size() - cutBlock - 1);
    return out;
}

Status DecodeGIF(ByteView bytes, Image& image) {
    const ByteReader r(bytes);
    uint16_t screenWidth = 0, screenHeight = 0;
    uint8_t screenFlags = 0;
    r.U16LE(6, screenWidth), r.U16LE(8, screenHeight), r.U8(10, screenFlags);
    uint64_t width = screenWidth, height = screenHeight;
    const FrameScan scan = ScanFrames(bytes, width, height);
    std::vector<uint8_t> closed;
    if (scan.firstCutBlock != 0 && scan.firstCutBlock + 1 < bytes.size())
        closed = WithCutBlockClosed(bytes, scan.firstCutBlock);
    GifSource source{closed.empty() ? bytes : ByteView(closed.data(), closed.size()), 0};
    int err = 0;
    GifHandle gif(DGifOpen(&source, ReadFromMemory, &err));
    if (!gif) return FailGiflib(image, err);
    if (width == 0 || height == 0) width = scan.firstWidth, height = scan.firstHeight;
    if (width == 0 || height == 0) return Fail(image, Status::CorruptData, "has an empty logical screen");
    if (!WithinLimit(width, height)) return FailOverLimit(image, "GIF", width, height);
    if (!DataCouldFill(scan.paintable, width * height))
        return Fail(image, Status::CorruptData, "is damaged: its image data is far too short for its size");
    // The background starts transparent, as browsers show it; the screen holds the frame's
    // indices, and is widened only where a palette cannot say what it shows (ReadFrame).
    Status status = image.pixels.Allocate(width, height, true, PixelForm::Indexed8);
    if (status != Status::Ok) return Fail(image, status, "is too large for the memory available");

    const GreyRamp ramp(screenFlags);
    status = ReadFirstFrame(gif.get(), image, ramp.map);
    if (status != Status::Ok) image.pixels.Reset();
    return status;
}

// The logical screen's size; a zero-sized screen is left to the decode.
bool ProbeGIF(ByteView bytes, uint32_t& width, uint32_t& height) {
    const ByteReader r(bytes);
    uint16_t w = 0, h = 0;
    if (!SniffGIF(bytes) || !r.U16LE(6, w) || !r.U16LE(8, h) || w == 0 || h == 0) return false;
    width = w, height = h;
    return true;
}

namespace {
// The frame is decoded whole, as DecodeGIF does, and its rows handed over from there: its
// indices are already compact, so this only lets a caller that reads rows take a GIF too.
class GifRows : public RowReader {
public:
    explicit GifRows(Image&& image)
        : RowReader(image.pixels.Width(), image.pixels.Height(), image.pixels.Form(), image.opaque),
          image_(std::move(image)) {
        if (image_.pixels.Palette()) std::copy_n(image_.pixels.Palette(), palette_.size(), palette_.begin());
    }

private:
    Status ReadRows(uint32_t count, uint8_t* out, size_t stride) override {
        const size_t rowBytes = RowBytes(Form(), Width());
        for (uint32_t i = 0; i < count; ++i)
            std::memcpy(out + i * stride, image_.pixels.Bytes(RowsRead() + i), rowBytes);
        return Status::Ok;
    }

    Image image_;
};
}  // namespace

std::unique_ptr<RowReader> OpenGIFRows(ByteView bytes) {
    Image image;
    if (DecodeGIF(bytes, image) != Status::Ok) return nullptr;
    return std::make_unique<GifRows>(std::move(image));
}

}  // namespace imaging
