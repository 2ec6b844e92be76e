// Reference: https://www.w3.org/Graphics/GIF/spec-gif89a.txt (decoding by giflib)
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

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
    size_t position = 0;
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
    const size_t left = source->bytes.size() - source->position;
    const size_t n = std::min(left, static_cast<size_t>(wanted));
    if (n) std::memcpy(out, source->bytes.data() + source->position, n);
    source->position += n;
    return static_cast<int>(n);
}

static Status Fail(Image& image, Status status, std::string text) {
    image.error = std::move(text);
    return status;
}

static Status FailGiflib(Image& image, int err) {
    const char* text = GifErrorString(err);
    return Fail(image, err == D_GIF_ERR_NOT_ENOUGH_MEM ? Status::OutOfMemory : Status::CorruptData,
                std::string("GIF: ") + (text ? text : "unknown error"));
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

static Status ReadFrame(GifFileType* gif, Image& image, int transparent) {
    if (DGifGetImageDesc(gif) == GIF_ERROR) return FailGiflib(image, gif->Error);
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map || !map->Colors) return Fail(image, Status::CorruptData, "GIF frame has no colour table");
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0) return Status::Ok;

    const auto width = static_cast<uint32_t>(desc.Width), height = static_cast<uint32_t>(desc.Height);
    std::unique_ptr<GifByteType[]> line(new (std::nothrow) GifByteType[width]);
    if (!line) return Fail(image, Status::OutOfMemory, "GIF: no memory for a row");
    PixelBuffer& screen = image.pixels;
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const uint32_t start = desc.Interlace ? kPassStart[pass] : 0, step = desc.Interlace ? kPassStep[pass] : 1;
        for (uint32_t row = start; row < height; row += step) {
            if (DGifGetLine(gif, line.get(), desc.Width) == GIF_ERROR) return FailGiflib(image, gif->Error);
            const int64_t y = int64_t{desc.Top} + row;
            if (y < screen.Height())
                PaintRow(line.get(), screen.Row(static_cast<uint32_t>(y)), desc.Left, width, screen.Width(), *map,
                         transparent);
        }
    }
    return Status::Ok;
}

Status DecodeGIF(ByteView bytes, Image& image) {
    GifSource source{bytes, 0};
    int err = 0;
    GifHandle gif(DGifOpen(&source, ReadFromMemory, &err));
    if (!gif) return FailGiflib(image, err);
    if (gif->SWidth <= 0 || gif->SHeight <= 0) return Fail(image, Status::CorruptData, "GIF has an empty logical screen");
    if (!WithinLimit(static_cast<uint64_t>(gif->SWidth), static_cast<uint64_t>(gif->SHeight)))
        return Fail(image, Status::OutOfMemory, "GIF is larger than this program decodes");
    // The background starts transparent, as browsers show it.
    Status status = image.pixels.Allocate(static_cast<uint64_t>(gif->SWidth), static_cast<uint64_t>(gif->SHeight));
    if (status != Status::Ok) return Fail(image, status, "GIF: no memory for the picture");

    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return FailGiflib(image, gif->Error);
        if (record == EXTENSION_RECORD_TYPE) {
            if (!ReadExtension(gif.get(), transparent)) return FailGiflib(image, gif->Error);
        } else if (record == IMAGE_DESC_RECORD_TYPE) {
            status = ReadFrame(gif.get(), image, transparent);
            if (status != Status::Ok) return status;
            image.UpdateOpaque();
            return Status::Ok;
        } else {
            return Fail(image, Status::CorruptData, "GIF has no image");
        }
    }
}

// The logical screen's size; a zero-sized screen is left to the decode.
bool ProbeGIF(ByteView bytes, uint32_t& width, uint32_t& height) {
    const ByteReader r(bytes);
    uint16_t w = 0, h = 0;
    if (!SniffGIF(bytes) || !r.U16LE(6, w) || !r.U16LE(8, h) || w == 0 || h == 0) return false;
    width = w, height = h;
    return true;
}

}  // namespace imaging
