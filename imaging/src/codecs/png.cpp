// Reference: https://www.w3.org/TR/png/ (decoding by libspng)
#include <spng.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "codecs/codecs.h"

namespace imaging {

static constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Text, ICC and unknown chunks are the only ones libspng keeps in memory; none of them
// changes a pixel here, so a modest cap costs nothing and stops a zTXt bomb.
static constexpr size_t kMaxChunkBytes = size_t{16} << 20;
static constexpr size_t kMaxChunkCache = size_t{64} << 20;

// Adam7: the first column and the column step of each pass.
static constexpr uint32_t kAdam7XStart[7] = {0, 4, 0, 2, 0, 1, 0};
static constexpr uint32_t kAdam7XStep[7] = {8, 8, 4, 4, 2, 2, 1};

bool SniffPNG(ByteView bytes) {
    ByteView head;
    if (!ByteReader(bytes).Slice(0, sizeof kPngSignature, head)) return false;
    return std::equal(head.begin(), head.end(), kPngSignature);
}

namespace {
struct SpngFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
}  // namespace
using SpngContext = std::unique_ptr<spng_ctx, SpngFree>;

static Status Fail(Image& image, Status status, std::string text) {
    image.error = std::move(text);
    return status;
}

static Status FailSpng(Image& image, int err) {
    const bool tooBig = err == SPNG_EMEM || err == SPNG_EOVERFLOW || err == SPNG_EUSER_WIDTH ||
                        err == SPNG_EUSER_HEIGHT || err == SPNG_ECHUNK_LIMITS;
    return Fail(image, tooBig ? Status::OutOfMemory : Status::CorruptData, std::string("PNG: ") + spng_strerror(err));
}

// libspng writes R, G, B, A bytes; our word keeps blue in its lowest byte.
static void RgbaBytesToPixels(PixelBuffer& pixels) {
    uint32_t* p = pixels.Data();
    const size_t count = static_cast<size_t>(pixels.Width()) * pixels.Height();
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(p + i);
        p[i] = Argb(b[3], b[0], b[1], b[2]);
    }
}

// Rounds a 16-bit sample to the nearest 8-bit one: 65535 / 255 = 257 exactly.
static uint32_t To8(uint16_t v) { return (uint32_t{v} + 128) / 257; }

static Status DecodeShallow(spng_ctx* ctx, Image& image) {
    PixelBuffer& pixels = image.pixels;
    size_t size = 0;
    int err = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
    if (err) return FailSpng(image, err);
    if (size != static_cast<size_t>(pixels.Width()) * pixels.Height() * 4)
        return Fail(image, Status::CorruptData, "PNG has an unexpected decoded size");
    err = spng_decode_image(ctx, pixels.Data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    if (err) return FailSpng(image, err);
    RgbaBytesToPixels(pixels);
    return Status::Ok;
}

// 16-bit pictures go through one 16-bit row at a time so each sample is rounded, not
// cut, to 8 bits. An interlaced pass fills only its own columns of the row.
static Status DecodeDeep(spng_ctx* ctx, const spng_ihdr& ihdr, Image& image) {
    PixelBuffer& pixels = image.pixels;
    const uint64_t rowBytes = uint64_t{ihdr.width} * 8;
    if (!WithinByteLimit(rowBytes)) return Fail(image, Status::OutOfMemory, "PNG row is too wide");
    std::unique_ptr<uint16_t[]> row(new (std::nothrow) uint16_t[static_cast<size_t>(ihdr.width) * 4]);
    if (!row) return Fail(image, Status::OutOfMemory, "PNG: no memory for a row");
    int err = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
    if (err) return FailSpng(image, err);
    for (;;) {
        spng_row_info info{};
        err = spng_get_row_info(ctx, &info);
        if (err) return FailSpng(image, err);
        err = spng_decode_row(ctx, row.get(), static_cast<size_t>(rowBytes));
        if (err && err != SPNG_EOI) return FailSpng(image, err);
        if (info.row_num >= pixels.Height() || info.pass < 0 || info.pass > 6)
            return Fail(image, Status::CorruptData, "PNG row is out of range");
        const int pass = ihdr.interlace_method ? info.pass : 6;
        uint32_t* out = pixels.Row(info.row_num);
        for (uint32_t x = kAdam7XStart[pass]; x < ihdr.width; x += kAdam7XStep[pass]) {
            const uint16_t* s = row.get() + size_t{x} * 4;
            out[x] = Argb(To8(s[3]), To8(s[0]), To8(s[1]), To8(s[2]));
        }
        if (err == SPNG_EOI) return Status::Ok;
    }
}

// libspng stops at the IEND type and never reads that chunk's checksum; walk the chunk
// headers so that a file missing its last bytes still counts as cut short.
static bool HasWholeIend(ByteView bytes) {
    const ByteReader reader(bytes);
    uint64_t at = sizeof kPngSignature;
    for (;;) {
        uint32_t length = 0, type = 0;
        if (!reader.U32BE(at, length) || !reader.U32BE(at + 4, type)) return false;
        if (!reader.Has(at + 8, uint64_t{length} + 4)) return false;
        if (type == 0x49454E44) return true;  // "IEND"
        at += 12 + uint64_t{length};
    }
}

static bool HasTransparency(spng_ctx* ctx, const spng_ihdr& ihdr) {
    if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA || ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA)
        return true;
    spng_trns trns{};
    return spng_get_trns(ctx, &trns) == 0;
}

Status DecodePNG(ByteView bytes, Image& image) {
    SpngContext ctx(spng_ctx_new(0));
    if (!ctx) return Fail(image, Status::OutOfMemory, "PNG: no memory for the decoder");
    // A bad checksum anywhere means a damaged file, ancillary chunks included.
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide);
    spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkCache);
    int err = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
    if (err) return FailSpng(image, err);

    spng_ihdr ihdr{};
    err = spng_get_ihdr(ctx.get(), &ihdr);
    if (err) return FailSpng(image, err);
    if (!WithinLimit(ihdr.width, ihdr.height))
        return Fail(image, Status::OutOfMemory, "PNG is larger than this program decodes");
    Status status = image.pixels.Allocate(ihdr.width, ihdr.height, ihdr.interlace_method != 0);
    if (status != Status::Ok) return Fail(image, status, "PNG: no memory for the picture");

    status = ihdr.bit_depth == 16 ? DecodeDeep(ctx.get(), ihdr, image) : DecodeShallow(ctx.get(), image);
    if (status != Status::Ok) return status;
    // Read on to IEND so that a file cut after its pixel data is still reported as damaged.
    err = spng_decode_chunks(ctx.get());
    if (err) return FailSpng(image, err);
    if (!HasWholeIend(bytes)) return Fail(image, Status::CorruptData, "PNG is cut short before the end of IEND");

    if (HasTransparency(ctx.get(), ihdr))
        image.UpdateOpaque();
    else
        image.opaque = true;
    return Status::Ok;
}

// IHDR's size. An eXIf chunk before the image data may turn the picture, so such a file
// is left to the decode; a prefix that ends before the first IDAT does not tell.
bool ProbePNG(ByteView bytes, uint32_t& width, uint32_t& height) {
    const ByteReader r(bytes);
    uint32_t length = 0, type = 0;
    if (!SniffPNG(bytes) || !r.U32BE(8, length) || !r.U32BE(12, type) || type != 0x49484452 || length != 13 ||
        !r.U32BE(16, width) || !r.U32BE(20, height))
        return false;
    for (uint64_t at = sizeof kPngSignature; r.U32BE(at, length) && r.U32BE(at + 4, type);) {
        if (type == 0x49444154) return true;   // "IDAT"
        if (type == 0x65584966) return false;  // "eXIf"
        at += 12 + uint64_t{length};
    }
    return false;
}

}  // namespace imaging
