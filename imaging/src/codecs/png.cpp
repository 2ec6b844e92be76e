// Reference: https://www.w3.org/TR/png/ (decoding by libspng)
//
// Damaged files: a fault outside the picture is passed over, one inside it refuses the file.
// - decoded: a bad checksum on an ancillary chunk (the chunk is dropped), unknown ancillary
//   chunks, a file that ends after its last whole IDAT chunk (IEND missing or cut), bytes after
//   IEND, and image data beyond what the picture needs (in the last IDAT or in more of them);
// - refused: anything wrong in IHDR or PLTE, a bad checksum on any critical chunk, an unknown
//   critical chunk, an image data stream that is cut, damaged or too short, and image data too
//   small to fill 1/64 of the picture (see limits.h) — refused before the picture is allocated.
// The eXIf chunk's Orientation turns the picture upright, as JPEG's does.
#include <spng.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "codecs/codecs.h"

namespace imaging {

static constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
static constexpr uint32_t kTypeIDAT = 0x49444154, kTypeIEND = 0x49454E44;

// Deflate's best case: 258 bytes from a 1-bit literal/length code and a 1-bit distance code.
static constexpr uint64_t kDeflateMaxRatio = 1032;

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

static bool IsEndOfData(int err) { return err == SPNG_IO_EOF || err == SPNG_EOF; }

static Status FailSpng(Image& image, int err) {
    const bool tooBig = err == SPNG_EMEM || err == SPNG_EOVERFLOW || err == SPNG_EUSER_WIDTH ||
        err == SPNG_EUSER_HEIGHT || err == SPNG_ECHUNK_LIMITS;
    const Status status = tooBig ? Status::OutOfMemory : Status::CorruptData;
    if (err == SPNG_EUSER_WIDTH || err == SPNG_EUSER_HEIGHT) return FailOverLimit(image, "PNG");
    if (IsEndOfData(err)) return Fail(image, status, "PNG", "is cut short");
    if (err == SPNG_EIDAT_TOO_SHORT) return Fail(image, status, "PNG", "has too little image data (IDAT)");
    if (err == SPNG_EIDAT_STREAM || err == SPNG_EZLIB)
        return Fail(image, status, "PNG", "has a damaged image data stream (IDAT)");
    if (err == SPNG_ECHUNK_CRC) return Fail(image, status, "PNG", "has a bad checksum on a critical chunk");
    // libspng's texts name the fault and the field: "invalid bit depth", "unknown critical chunk".
    return Fail(image, status, "PNG", "has %2", {spng_strerror(err)});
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

static Status DecodeShallow(spng_ctx* ctx, const spng_ihdr& ihdr, Image& image) {
    PixelBuffer& pixels = image.pixels;
    size_t size = 0;
    int err = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
    if (err) return FailSpng(image, err);
    if (size != static_cast<size_t>(pixels.Width()) * pixels.Height() * 4)
        return Fail(image, Status::CorruptData, "PNG", "has an unexpected decoded size");
    if (ihdr.interlace_method != 0) {
        err = spng_decode_image(ctx, pixels.Data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
        if (err) return FailSpng(image, err);
        RgbaBytesToPixels(pixels);
        return Status::Ok;
    }
    // Row by row, so that a caller may abandon the decode between rows.
    err = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
    if (err) return FailSpng(image, err);
    const size_t rowBytes = static_cast<size_t>(pixels.Width()) * 4;
    for (;;) {
        if (Abandoned()) return AbandonedDecode(image);
        spng_row_info info{};
        err = spng_get_row_info(ctx, &info);
        if (err) return FailSpng(image, err);
        if (info.row_num >= pixels.Height()) return Fail(image, Status::CorruptData, "PNG", "has a row out of range");
        err = spng_decode_row(ctx, pixels.Row(info.row_num), rowBytes);
        if (err == SPNG_EOI) break;
        if (err) return FailSpng(image, err);
    }
    RgbaBytesToPixels(pixels);
    return Status::Ok;
}

// 16-bit pictures go through one 16-bit row at a time so each sample is rounded, not
// cut, to 8 bits. An interlaced pass fills only its own columns of the row.
static Status DecodeDeep(spng_ctx* ctx, const spng_ihdr& ihdr, Image& image) {
    PixelBuffer& pixels = image.pixels;
    const uint64_t rowBytes = uint64_t{ihdr.width} * 8;
    if (!WithinByteLimit(rowBytes)) return Fail(image, Status::OutOfMemory, "PNG", "has a row too wide to decode");
    std::unique_ptr<uint16_t[]> row(new (std::nothrow) uint16_t[static_cast<size_t>(ihdr.width) * 4]);
    if (!row) return Fail(image, Status::OutOfMemory, "PNG", "has a row too wide for the memory available");
    int err = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
    if (err) return FailSpng(image, err);
    for (;;) {
        if (Abandoned()) return AbandonedDecode(image);
        spng_row_info info{};
        err = spng_get_row_info(ctx, &info);
        if (err) return FailSpng(image, err);
        err = spng_decode_row(ctx, row.get(), static_cast<size_t>(rowBytes));
        if (err && err != SPNG_EOI) return FailSpng(image, err);
        if (info.row_num >= pixels.Height() || info.pass < 0 || info.pass > 6)
            return Fail(image, Status::CorruptData, "PNG", "has a row out of range");
        const int pass = ihdr.interlace_method ? info.pass : 6;
        uint32_t* out = pixels.Row(info.row_num);
        for (uint32_t x = kAdam7XStart[pass]; x < ihdr.width; x += kAdam7XStep[pass]) {
            const uint16_t* s = row.get() + size_t{x} * 4;
            out[x] = Argb(Round16To8(s[3]), Round16To8(s[0]), Round16To8(s[1]), Round16To8(s[2]));
        }
        if (err == SPNG_EOI) return Status::Ok;
    }
}

namespace {
// What a walk over the chunk headers finds: the image data bytes present, and whether the
// chunk sequence runs out inside an IDAT chunk (its data or its checksum cut off).
struct ChunkWalk {
    uint64_t idatBytes = 0;
    bool endsInsideIdat = false;
};
}  // namespace

// libspng reads chunks only as far as it needs; this walk sees the whole file so that the
// data rule can count every IDAT byte and a cut can be told from a missing IEND.
static ChunkWalk WalkChunks(ByteView bytes) {
    ChunkWalk walk;
    const ByteReader reader(bytes);
    uint64_t at = sizeof kPngSignature;
    for (;;) {
        uint32_t length = 0, type = 0;
        if (!reader.U32BE(at, length) || !reader.U32BE(at + 4, type)) return walk;
        const bool whole = reader.Has(at + 8, uint64_t{length} + 4);
        if (type == kTypeIDAT) {
            walk.idatBytes += std::min<uint64_t>(length, reader.Size() - (at + 8));
            walk.endsInsideIdat = !whole;
        }
        if (!whole || type == kTypeIEND) return walk;
        at += 12 + uint64_t{length};
    }
}

// The filtered size of a progressive picture: a filter byte and the packed samples per row.
// An interlaced picture's passes add filter bytes and padding, so this is never more than
// what its data must inflate to.
static uint64_t FilteredSize(const spng_ihdr& ihdr) {
    static constexpr uint64_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
    const uint64_t channels = ihdr.color_type < 7 ? kChannels[ihdr.color_type] : 0;
    const uint64_t rowBits = uint64_t{ihdr.width} * channels * ihdr.bit_depth;
    return uint64_t{ihdr.height} * (1 + (rowBits + 7) / 8);
}

// eXIf holds a TIFF header and IFDs directly, with no "Exif" prefix.
static int OrientationOf(const spng_exif& exif) {
    return ExifOrientation(ByteView(reinterpret_cast<const uint8_t*>(exif.data), exif.length));
}

static bool HasTransparency(spng_ctx* ctx, const spng_ihdr& ihdr) {
    if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA || ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA)
        return true;
    spng_trns trns{};
    return spng_get_trns(ctx, &trns) == 0;
}

Status DecodePNG(ByteView bytes, Image& image) {
    SpngContext ctx(spng_ctx_new(0));
    if (!ctx) return Fail(image, Status::OutOfMemory, "PNG", "has no memory for its decoder");
    // A critical chunk must be whole and sound; a damaged ancillary one is only dropped.
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide);
    spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkCache);
    int err = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
    if (err) return FailSpng(image, err);

    spng_ihdr ihdr{};
    err = spng_get_ihdr(ctx.get(), &ihdr);
    if (err) return FailSpng(image, err);
    if (!WithinLimit(ihdr.width, ihdr.height)) return FailOverLimit(image, "PNG", ihdr.width, ihdr.height);
    const ChunkWalk walk = WalkChunks(bytes);
    if (!DataCouldFill(walk.idatBytes * kDeflateMaxRatio, FilteredSize(ihdr)))
        return Fail(image, Status::CorruptData, "PNG", "is damaged: its image data (IDAT) cannot fill its size");

    // Reading eXIf now also checks every chunk before the image data; one after it is read below.
    spng_exif exif{};
    err = spng_get_exif(ctx.get(), &exif);
    if (err && err != SPNG_ECHUNKAVAIL) return FailSpng(image, err);
    int orientation = err ? 0 : OrientationOf(exif);
    const bool transparent = HasTransparency(ctx.get(), ihdr);

    Status status = image.pixels.Allocate(ihdr.width, ihdr.height, ihdr.interlace_method != 0);
    if (status != Status::Ok) return Fail(image, status, "PNG", "is too large for the memory available");
    status = ihdr.bit_depth == 16 ? DecodeDeep(ctx.get(), ihdr, image) : DecodeShallow(ctx.get(), ihdr, image);
    if (status != Status::Ok) return status;

    // The chunks after the image data are checked too, but a file that simply ends there has
    // lost nothing of its picture.
    err = spng_decode_chunks(ctx.get());
    if (IsEndOfData(err) && walk.endsInsideIdat) return Fail(image, Status::CorruptData, "PNG", "is cut short in IDAT");
    if (err && !IsEndOfData(err)) return FailSpng(image, err);
    if (!err && orientation == 0 && spng_get_exif(ctx.get(), &exif) == 0) orientation = OrientationOf(exif);

    if (transparent)
        image.UpdateOpaque();
    else
        image.opaque = true;
    return ApplyOrientation(image, orientation);
}

// IHDR's size. An eXIf chunk before the image data may turn the picture, so such a file
// is left to the decode; a prefix that ends before the first IDAT does not tell.
bool ProbePNG(ByteView bytes, uint32_t& width, uint32_t& height) {
    const ByteReader r(bytes);
    uint32_t length = 0, type = 0;
    if (!SniffPNG(bytes) || !r.U32BE(8, length) || !r.U32BE(12, type) || type != 0x49484452 || length != 13 ||
        !r.U32BE(16, width) || !r.U32BE(20, height))
        return false;
    // An eXIf chunk may turn the picture, before or after the image data: only a walk to
    // IEND that meets none can tell the stored size is the upright one.
    for (uint64_t at = sizeof kPngSignature; r.U32BE(at, length) && r.U32BE(at + 4, type);) {
        if (type == 0x49454E44) return true;   // "IEND"
        if (type == 0x65584966) return false;  // "eXIf"
        at += 12 + uint64_t{length};
    }
    return false;
}

}  // namespace imaging
