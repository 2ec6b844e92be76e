// Reference: https://www.w3.org/TR/png/
//
// Damaged files: a fault outside the picture is passed over, one inside it refuses the file.
// - decoded: a bad checksum on an ancillary chunk (the chunk is dropped), unknown ancillary
//   chunks, ancillary chunks whose names hold other bytes than letters, a file that ends after
//   its last whole IDAT chunk (IEND missing or cut), bytes after IEND, and image data beyond
//   what the picture needs (in the last IDAT or in more of them);
// - refused: anything wrong in IHDR or PLTE, a bad checksum on any critical chunk, an unknown
//   critical chunk, an image data stream that is cut, damaged or too short, and image data too
//   small to fill 1/64 of the picture (see limits.h) — refused before the picture is allocated.
//   So is a fault among the chunks after sound image data: it is the one named even when the
//   stream, which only decoding tells, is at fault too.
// The eXIf chunk's Orientation turns the picture upright, as JPEG's does.
//
// libspng reads every chunk before the image data and words what is wrong with them. A
// progressive picture whose image data is one run of sound IDAT chunks, followed by IEND or by
// the end of the file, is then read here: inflated whole by libdeflate into the tail of the
// picture buffer, unfiltered row by row with the vector kernels and kept in place. Anything
// else (interlacing, a damaged or overlong stream, chunks after the image data) goes to libspng
// from the start, which gives the same pixels and the same verdicts, only slower.
//
// Both keep the picture in the smallest form that holds its pixels exactly (KeptForm): a
// palette or grey picture of up to 8 bits indexed, 8-bit grey as grey, RGB without a
// transparent colour as RGB, 16-bit samples rounded to 8 bits; alpha keeps BGRA. The row
// reader (OpenPNGRows) opens for the files the own route decodes with no chunk after the image
// data and no turn to apply, and gives their rows a few at a time through zlib's inflate,
// which can stop and resume.
#include <libdeflate.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "codecs/png_unfilter.h"

namespace imaging {

static constexpr uint32_t kTypeIHDR = 0x49484452, kTypeIDAT = 0x49444154, kTypeIEND = 0x49454E44,
                          kTypeEXIF = 0x65584966;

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

// Every libspng context here reads so: a critical chunk must be whole and sound, a damaged
// ancillary one is only dropped.
static int OpenSpng(spng_ctx* ctx, ByteView bytes) {
    spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    spng_set_image_limits(ctx, kMaxSide, kMaxSide);
    spng_set_chunk_limits(ctx, kMaxChunkBytes, kMaxChunkCache);
    return spng_set_png_buffer(ctx, bytes.data(), bytes.size());
}

namespace {
// One chunk as its header gives it; `whole` when its data and checksum are all present.
struct Chunk {
    uint64_t at = 0;
    uint32_t length = 0, type = 0;
    bool whole = false;
};
}  // namespace

// The chunk walk: `visit` sees each chunk header in turn, from the one after the signature,
// until it returns false, after IEND, or after a chunk the bytes cut short.
template <typename Visit>
static void WalkChunks(ByteView bytes, Visit&& visit) {
    const ByteReader reader(bytes);
    for (uint64_t at = sizeof kPngSignature;;) {
        Chunk chunk;
        chunk.at = at;
        if (!reader.U32BE(at, chunk.length) || !reader.U32BE(at + 4, chunk.type)) return;
        chunk.whole = reader.Has(at + 8, uint64_t{chunk.length} + 4);
        if (!visit(chunk) || !chunk.whole || chunk.type == kTypeIEND) return;
        at += 12 + uint64_t{chunk.length};
    }
}

namespace {
// What the walk finds for the data rule: the image data bytes present, and whether the
// chunk sequence runs out inside an IDAT chunk (its data or its checksum cut off).
struct ChunkSurvey {
    uint64_t idatBytes = 0;
    bool endsInsideIdat = false;
};
}  // namespace

// libspng reads chunks only as far as it needs; this sees the whole file so that the data
// rule can count every IDAT byte and a cut can be told from a missing IEND.
static ChunkSurvey SurveyChunks(ByteView bytes) {
    ChunkSurvey survey;
    WalkChunks(bytes, [&](const Chunk& chunk) {
        if (chunk.type == kTypeIDAT) {
            survey.idatBytes += std::min<uint64_t>(chunk.length, bytes.size() - (chunk.at + 8));
            survey.endsInsideIdat = !chunk.whole;
        }
        return true;
    });
    return survey;
}

// The filtered size of a progressive picture: a filter byte and the packed samples per row.
// An interlaced picture's passes add filter bytes and padding, so this is never more than
// what its data must inflate to.
static uint64_t RowBytes(const spng_ihdr& ihdr) {
    const uint64_t channels = ihdr.color_type < sizeof kPngChannels ? kPngChannels[ihdr.color_type] : 0;
    return (uint64_t{ihdr.width} * channels * ihdr.bit_depth + 7) / 8;
}
static uint64_t FilteredSize(const spng_ihdr& ihdr) { return uint64_t{ihdr.height} * (1 + RowBytes(ihdr)); }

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

namespace {

// How the image data of a progressive picture is read here: decoded, refused (with the
// reason and status set), or left to libspng.
enum class Route { Decoded, Refused, Declined };

// The image data: the IDAT chunks' data in order, their sum, where their run of chunks
// begins and ends, and whether anything but IEND follows it.
struct ImageData {
    std::vector<ByteView> parts;
    uint64_t bytes = 0, first = 0, after = 0;
    bool plainEnd = true;
};

// What turns one unfiltered row into the picture's own: the sample layout, the form the
// picture is kept in, its palette as pixels and the transparent colour. Grey of up to 8 bits
// with a transparent level is kept indexed, with a palette of its levels.
struct RowForm {
    uint8_t colorType = 0, depth = 0;
    uint32_t width = 0;
    PixelForm kept = PixelForm::Bgra32;
    uint32_t palette[256] = {};
    uint32_t paletteSize = 0;
    bool keyed = false;  // tRNS names one grey or RGB value transparent
    uint16_t key[3] = {};
};

struct DeflateFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

bool ChecksumHolds(ByteView bytes, const Chunk& chunk) {
    uint32_t stored = 0;
    ByteReader(bytes).U32BE(chunk.at + 8 + chunk.length, stored);
    return libdeflate_crc32(0, bytes.data() + chunk.at + 4, size_t{chunk.length} + 4) == stored;
}

// The image data when it is one run of whole IDAT chunks with sound checksums; false for
// anything else.
bool GatherImageData(ByteView bytes, ImageData& data) {
    std::vector<ByteView>& parts = data.parts;
    bool sound = true;
    WalkChunks(bytes, [&](const Chunk& chunk) {
        if (chunk.type == kTypeIDAT) {
            if (!chunk.whole || !ChecksumHolds(bytes, chunk)) return sound = false;
            if (parts.empty()) data.first = chunk.at;
            parts.push_back(bytes.subspan(chunk.at + 8, chunk.length));
            data.bytes += chunk.length;
            data.after = chunk.at + 12 + chunk.length;
            return true;
        }
        if (parts.empty()) return true;
        data.plainEnd = chunk.type == kTypeIEND && chunk.length == 0 && chunk.whole && ChecksumHolds(bytes, chunk);
        return false;
    });
    return sound && !parts.empty();
}

// Rounds a 16-bit sample to the nearest 8-bit one: 65535 / 255 = 257 exactly.
uint32_t Round16(const uint8_t* be) { return ((uint32_t{be[0]} << 8 | be[1]) + 128) / 257; }
uint16_t Sample16(const uint8_t* be) { return static_cast<uint16_t>(be[0] << 8 | be[1]); }

// A sample of fewer than 8 bits: the leftmost bits of each byte come first.
uint32_t PackedSample(const uint8_t* row, uint32_t x, unsigned depth) {
    const uint64_t bit = uint64_t{x} * depth;
    return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
}

// Widens one unfiltered row to pixels, as libspng's 8-bit RGBA output (and the rounded 16-bit
// one) gives them, tRNS applied. False when a palette index lies beyond the palette.
bool ConvertRow(const RowForm& form, const uint8_t* row, uint32_t* out) {
    const uint32_t width = form.width;
    const unsigned depth = form.depth;
    switch (form.colorType) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t v = depth == 16 ? Sample16(row + 2 * size_t{x}) : PackedSample(row, x, depth);
                const uint32_t g = depth == 16 ? Round16(row + 2 * size_t{x}) : v * (255 / ((1u << depth) - 1));
                out[x] = Argb(form.keyed && v == form.key[0] ? 0 : 255, g, g, g);
            }
            return true;
        case SPNG_COLOR_TYPE_TRUECOLOR:
            if (depth == 8) {
                for (uint32_t x = 0; x < width; ++x, row += 3) {
                    const bool clear =
                        form.keyed && row[0] == form.key[0] && row[1] == form.key[1] && row[2] == form.key[2];
                    out[x] = Argb(clear ? 0 : 255, row[0], row[1], row[2]);
                }
            } else {
                for (uint32_t x = 0; x < width; ++x, row += 6) {
                    const bool clear = form.keyed && Sample16(row) == form.key[0] && Sample16(row + 2) == form.key[1] &&
                        Sample16(row + 4) == form.key[2];
                    out[x] = Argb(clear ? 0 : 255, Round16(row), Round16(row + 2), Round16(row + 4));
                }
            }
            return true;
        case SPNG_COLOR_TYPE_INDEXED: {
            uint32_t beyond = 0;
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t index = depth == 8 ? row[x] : PackedSample(row, x, depth);
                beyond |= index >= form.paletteSize;
                out[x] = form.palette[index];
            }
            return beyond == 0;
        }
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            if (depth == 8) {
                for (uint32_t x = 0; x < width; ++x, row += 2) out[x] = Argb(row[1], row[0], row[0], row[0]);
            } else {
                for (uint32_t x = 0; x < width; ++x, row += 4) {
                    const uint32_t g = Round16(row);
                    out[x] = Argb(Round16(row + 2), g, g, g);
                }
            }
            return true;
        default:
            if (depth == 8) {
                for (uint32_t x = 0; x < width; ++x, row += 4) out[x] = Argb(row[3], row[0], row[1], row[2]);
            } else {
                for (uint32_t x = 0; x < width; ++x, row += 8)
                    out[x] = Argb(Round16(row + 6), Round16(row), Round16(row + 2), Round16(row + 4));
            }
            return true;
    }
}

PixelForm IndexedForm(unsigned depth) {
    switch (depth) {
        case 1: return PixelForm::Indexed1;
        case 2: return PixelForm::Indexed2;
        case 4: return PixelForm::Indexed4;
        default: return PixelForm::Indexed8;
    }
}

// The smallest form that holds every pixel exactly as ConvertRow gives it. A 16-bit sample
// rounds to 8 bits, but a 16-bit transparent key is told from its unrounded neighbours, so
// such a picture keeps its alpha in BGRA.
PixelForm KeptForm(const RowForm& form) {
    switch (form.colorType) {
        case SPNG_COLOR_TYPE_INDEXED: return IndexedForm(form.depth);
        case SPNG_COLOR_TYPE_GRAYSCALE:
            if (form.depth == 16) return form.keyed ? PixelForm::Bgra32 : PixelForm::Grey8;
            return form.depth == 8 && !form.keyed ? PixelForm::Grey8 : IndexedForm(form.depth);
        case SPNG_COLOR_TYPE_TRUECOLOR: return form.keyed ? PixelForm::Bgra32 : PixelForm::Rgb24;
        default: return PixelForm::Bgra32;
    }
}

bool MakeRowForm(spng_ctx* ctx, const spng_ihdr& ihdr, RowForm& form) {
    form.colorType = ihdr.color_type;
    form.depth = ihdr.bit_depth;
    form.width = ihdr.width;
    spng_trns trns{};
    const bool haveTrns = spng_get_trns(ctx, &trns) == 0;
    if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte plte{};
        if (spng_get_plte(ctx, &plte) != 0) return false;
        form.paletteSize = std::min<uint32_t>(plte.n_entries, 256);
        for (uint32_t i = 0; i < form.paletteSize; ++i) {
            const spng_plte_entry& e = plte.entries[i];
            const uint32_t alpha = haveTrns && i < trns.n_type3_entries ? trns.type3_alpha[i] : 255;
            form.palette[i] = Argb(alpha, e.red, e.green, e.blue);
        }
    } else if (haveTrns) {
        form.keyed = true;
        if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE)
            form.key[0] = trns.gray;
        else
            form.key[0] = trns.red, form.key[1] = trns.green, form.key[2] = trns.blue;
    }
    form.kept = KeptForm(form);
    if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && form.kept != PixelForm::Grey8 && form.depth <= 8) {
        form.paletteSize = 1u << form.depth;
        const uint32_t step = 255 / (form.paletteSize - 1);
        for (uint32_t v = 0; v < form.paletteSize; ++v)
            form.palette[v] = Argb(form.keyed && v == form.key[0] ? 0 : 255, v * step, v * step, v * step);
    }
    return true;
}

// A fresh picture in the row form's shape, its palette set; `spare` bytes after it.
Status AllocateKept(const RowForm& form, uint32_t height, bool zero, uint64_t spare, PixelBuffer& pixels) {
    const Status status = pixels.Allocate(form.width, height, zero, form.kept, spare);
    if (status == Status::Ok && pixels.Palette()) std::copy(form.palette, form.palette + 256, pixels.Palette());
    return status;
}

// Keeps one unfiltered row in the picture's form: an indexed or 8-bit grey row as it is (a
// packed row's bits past its last pixel cleared, as every route leaves them), RGB as B, G, R,
// 16-bit samples rounded, anything else widened to BGRA. False when a palette index lies
// beyond the palette.
bool KeepRow(const RowForm& form, const uint8_t* row, uint8_t* out) {
    const uint32_t width = form.width;
    switch (form.kept) {
        case PixelForm::Bgra32: return ConvertRow(form, row, reinterpret_cast<uint32_t*>(out));
        case PixelForm::Rgb24:
            if (form.depth == 8) {
                for (uint32_t x = 0; x < width; ++x, row += 3, out += 3)
                    out[0] = row[2], out[1] = row[1], out[2] = row[0];
            } else {
                for (uint32_t x = 0; x < width; ++x, row += 6, out += 3) {
                    out[0] = static_cast<uint8_t>(Round16(row + 4));
                    out[1] = static_cast<uint8_t>(Round16(row + 2));
                    out[2] = static_cast<uint8_t>(Round16(row));
                }
            }
            return true;
        case PixelForm::Grey8:
            if (form.depth == 8) {
                std::copy(row, row + width, out);
            } else {
                for (uint32_t x = 0; x < width; ++x) out[x] = static_cast<uint8_t>(Round16(row + 2 * size_t{x}));
            }
            return true;
        default: {
            const size_t bytes = static_cast<size_t>(RowBytes(form.kept, width));
            std::copy(row, row + bytes, out);
            if (const unsigned unused = static_cast<unsigned>(bytes * 8 - uint64_t{width} * form.depth))
                out[bytes - 1] &= static_cast<uint8_t>(0xFF << unused);
            if (form.paletteSize >= 1u << form.depth) return true;
            uint32_t beyond = 0;
            if (form.depth == 8) {
                for (uint32_t x = 0; x < width; ++x) beyond |= row[x] >= form.paletteSize;
            } else {
                for (uint32_t x = 0; x < width; ++x) beyond |= PackedSample(row, x, form.depth) >= form.paletteSize;
            }
            return beyond == 0;
        }
    }
}

// A palette picture's colours back to their indices, for the rows libspng gives as colours:
// the lowest index of each colour (two entries of one colour give the same pixels).
class ColourIndex {
public:
    explicit ColourIndex(const RowForm& form) {
        if (form.colorType != SPNG_COLOR_TYPE_INDEXED) return;
        for (uint32_t i = 0; i < form.paletteSize; ++i) entries_[count_++] = uint64_t{form.palette[i]} << 8 | i;
        std::sort(entries_, entries_ + count_);
    }
    bool Find(uint32_t colour, uint32_t& index) const {
        const uint64_t* at = std::lower_bound(entries_, entries_ + count_, uint64_t{colour} << 8);
        if (at == entries_ + count_ || *at >> 8 != colour) return false;
        index = static_cast<uint32_t>(*at & 0xFF);
        return true;
    }

private:
    uint64_t entries_[256] = {};
    uint32_t count_ = 0;
};

void PutPacked(uint8_t* row, uint32_t x, unsigned depth, uint32_t index) {
    const uint64_t bit = uint64_t{x} * depth;
    const unsigned shift = static_cast<unsigned>(8 - depth - bit % 8);
    uint8_t& byte = row[bit / 8];
    byte = static_cast<uint8_t>((byte & ~(((1u << depth) - 1) << shift)) | index << shift);
}

// Keeps the columns x0, x0 + step, ... of a row libspng decoded (a pass of an interlaced
// picture fills only its own) in the picture's form. `rgba` holds R, G, B, A: 8-bit, or for
// a 16-bit picture 16-bit in the machine's order, rounded here. False for a colour the
// palette does not hold.
bool KeepDecodedRow(const RowForm& form, const ColourIndex& colours, const uint16_t* rgba, uint32_t x0, uint32_t step,
                    uint8_t* out) {
    const bool deep = form.depth == 16;
    const uint8_t* narrow = reinterpret_cast<const uint8_t*>(rgba);
    const auto sample = [&](uint32_t x, unsigned c) {
        return deep ? Round16To8(rgba[4 * size_t{x} + c]) : uint32_t{narrow[4 * size_t{x} + c]};
    };
    for (uint32_t x = x0; x < form.width; x += step) {
        switch (form.kept) {
            case PixelForm::Bgra32:
                reinterpret_cast<uint32_t*>(out)[x] = Argb(sample(x, 3), sample(x, 0), sample(x, 1), sample(x, 2));
                break;
            case PixelForm::Rgb24:
                for (unsigned c = 0; c < 3; ++c) out[3 * size_t{x} + c] = static_cast<uint8_t>(sample(x, 2 - c));
                break;
            case PixelForm::Grey8: out[x] = static_cast<uint8_t>(sample(x, 0)); break;
            default: {
                uint32_t index = sample(x, 0) / (255 / ((1u << form.depth) - 1));
                if (form.colorType == SPNG_COLOR_TYPE_INDEXED &&
                    !colours.Find(Argb(sample(x, 3), sample(x, 0), sample(x, 1), sample(x, 2)), index))
                    return false;
                if (form.depth == 8)
                    out[x] = static_cast<uint8_t>(index);
                else
                    PutPacked(out, x, form.depth, index);
            }
        }
    }
    return true;
}

// libspng's own decode, row by row so that a caller may abandon it between rows, into a
// picture already allocated in the kept form.
Status DecodeWithLibspng(spng_ctx* ctx, const spng_ihdr& ihdr, const RowForm& form, Image& image) {
    PixelBuffer& pixels = image.pixels;
    const bool deep = ihdr.bit_depth == 16;
    const int format = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    const uint64_t rowBytes = uint64_t{ihdr.width} * (deep ? 8 : 4);
    if (!deep) {
        size_t size = 0;
        const int err = spng_decoded_image_size(ctx, format, &size);
        if (err) return FailSpng(image, err);
        if (size != rowBytes * ihdr.height)
            return Fail(image, Status::CorruptData, "PNG", "has an unexpected decoded size");
    }
    if (!WithinByteLimit(rowBytes)) return Fail(image, Status::OutOfMemory, "PNG", "has a row too wide to decode");
    std::unique_ptr<uint16_t[]> row(new (std::nothrow) uint16_t[static_cast<size_t>(rowBytes / 2)]);
    if (!row) return Fail(image, Status::OutOfMemory, "PNG", "has a row too wide for the memory available");
    int err = spng_decode_image(ctx, nullptr, 0, format, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
    if (err) return FailSpng(image, err);
    const ColourIndex colours(form);
    for (;;) {
        if (Abandoned()) return AbandonedDecode(image);
        spng_row_info info{};
        err = spng_get_row_info(ctx, &info);
        // A tiny interlaced picture's last pass may have no rows: its last row came before.
        if (err == SPNG_EOI) return Status::Ok;
        if (err) return FailSpng(image, err);
        err = spng_decode_row(ctx, row.get(), static_cast<size_t>(rowBytes));
        if (err && err != SPNG_EOI) return FailSpng(image, err);
        if (info.row_num >= pixels.Height() || info.pass < 0 || info.pass > 6)
            return Fail(image, Status::CorruptData, "PNG", "has a row out of range");
        const int pass = ihdr.interlace_method ? info.pass : 6;
        if (!KeepDecodedRow(form, colours, row.get(), kAdam7XStart[pass], kAdam7XStep[pass],
                            pixels.Bytes(info.row_num)))
            return Fail(image, Status::CorruptData, "PNG", "has %2", {spng_strerror(SPNG_EPLTE_IDX)});
        if (err == SPNG_EOI) return Status::Ok;
    }
}

void PutU32BE(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// libspng's verdict on the chunks after the image data, and the Orientation of an eXIf among
// them. They are read from a copy of the file in which a 1 x 1 picture of the same form
// stands in for the image data, so that each chunk meets the same rules in the same order.
Route CheckChunksAfter(ByteView bytes, const ImageData& data, const spng_ihdr& ihdr, Image& image, int& orientation,
                       Status& failure) {
    constexpr uint64_t kIhdrEnd = sizeof kPngSignature + 25;
    const uint32_t row = (kPngChannels[ihdr.color_type] * ihdr.bit_depth + 7) / 8 + 1;
    // IDAT: a zlib header, one stored deflate block of `row` zero bytes, their Adler-32.
    const uint32_t idatLength = 2 + 5 + row + 4;
    const uint64_t rest = bytes.size() - data.after, size = data.first + 12 + idatLength + rest;
    if (data.first < kIhdrEnd) return Route::Declined;
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size]());
    if (!copy) return Route::Declined;
    uint8_t* p = copy.get();
    std::copy(bytes.begin(), bytes.begin() + data.first, p);
    PutU32BE(p + 16, 1), PutU32BE(p + 20, 1);
    PutU32BE(p + 29, libdeflate_crc32(0, p + 12, 17));
    uint8_t* idat = p + data.first;
    PutU32BE(idat, idatLength), PutU32BE(idat + 4, kTypeIDAT);
    const uint8_t stored[7] = {0x78, 0x01, 0x01, static_cast<uint8_t>(row), 0, static_cast<uint8_t>(~row), 0xFF};
    std::copy(stored, stored + 7, idat + 8);
    PutU32BE(idat + 15 + row, row << 16 | 1);
    PutU32BE(idat + 8 + idatLength, libdeflate_crc32(0, idat + 4, size_t{idatLength} + 4));
    std::copy(bytes.begin() + data.after, bytes.end(), idat + 12 + idatLength);

    SpngContext ctx(spng_ctx_new(0));
    spng_ihdr one{};
    spng_exif exif{};
    uint8_t pixel[4];
    if (!ctx || OpenSpng(ctx.get(), ByteView(p, size)) || spng_get_ihdr(ctx.get(), &one) ||
        spng_decode_image(ctx.get(), pixel, sizeof pixel, SPNG_FMT_RGBA8, 0))
        return Route::Declined;
    const int err = spng_decode_chunks(ctx.get());
    if (err && !IsEndOfData(err)) return failure = FailSpng(image, err), Route::Refused;
    if (!err && orientation == 0 && spng_get_exif(ctx.get(), &exif) == 0) orientation = OrientationOf(exif);
    return Route::Decoded;
}

// The picture buffer holds the inflated stream at its end and, while it is inflated, the
// chunks' data joined at its start (when there is more than one chunk). Row y is kept only
// after it was unfiltered out of the stream, and its pixels end no later than where row y + 1
// of the stream begins, so keeping a row never overwrites a row still to be read. A stream
// larger than the kept picture (every form but BGRA widened from fewer bytes), and joined data
// that does not fit before the stream, take spare bytes after the picture, given back at the end.
Route DecodeImageData(ByteView bytes, spng_ctx* ctx, const spng_ihdr& ihdr, Image& image, int& orientation,
                      Status& failure) {
    // The inflate is one step: a caller that has abandoned the decode is asked before it, and
    // between the rows after it.
    if (Abandoned()) return failure = AbandonedDecode(image), Route::Refused;
    ImageData data;
    RowForm form;
    if (!GatherImageData(bytes, data) || !MakeRowForm(ctx, ihdr, form)) return Route::Declined;
    const uint64_t rowBytes = RowBytes(ihdr), filtered = FilteredSize(ihdr);
    const uint64_t joined = data.parts.size() > 1 ? data.bytes : 0;
    const uint64_t pixelBytesTotal = RowBytes(form.kept, ihdr.width) * ihdr.height;
    const uint64_t spare = filtered + joined > pixelBytesTotal ? filtered + joined - pixelBytesTotal : 0;
    const unsigned bitsPerPixel = kPngChannels[ihdr.color_type] * ihdr.bit_depth;
    const unsigned pixelBytes = std::max(1u, bitsPerPixel / 8);
    std::unique_ptr<libdeflate_decompressor, DeflateFree> inflater(libdeflate_alloc_decompressor());
    std::unique_ptr<uint8_t[]> rows(new (std::nothrow) uint8_t[3 * rowBytes]());
    PixelBuffer& pixels = image.pixels;
    if (!inflater || !rows || AllocateKept(form, ihdr.height, false, spare, pixels) != Status::Ok)
        return Route::Declined;

    uint8_t* stream = pixels.End() - filtered;
    ByteView input = data.parts[0];
    if (joined) {
        uint8_t* at = pixels.Bytes(0);
        for (const ByteView& part : data.parts) at = std::copy(part.begin(), part.end(), at);
        input = ByteView(pixels.Bytes(0), joined);
    }
    size_t used = 0, produced = 0;
    const libdeflate_result result =
        libdeflate_zlib_decompress_ex(inflater.get(), input.data(), input.size(), stream, filtered, &used, &produced);
    if (result != LIBDEFLATE_SUCCESS || used != input.size()) return pixels.Reset(), Route::Declined;
    if (produced < filtered) {
        // A sound stream that ends early: libspng says the same after reading the whole rows it
        // holds, unless one of them has a filter type it refuses first.
        for (uint64_t y = 0; y < produced / (rowBytes + 1); ++y)
            if (stream[y * (rowBytes + 1)] > 4) return pixels.Reset(), Route::Declined;
        pixels.Reset();
        failure = Fail(image, Status::CorruptData, "PNG", "has too little image data (IDAT)");
        return Route::Refused;
    }

    const UnfilterKernels& unfilter = Unfilter();
    uint8_t *prior = rows.get(), *row = prior + rowBytes, *next = row + rowBytes;
    for (uint32_t y = 0; y < ihdr.height;) {
        if (Abandoned()) return pixels.Reset(), failure = AbandonedDecode(image), Route::Refused;
        const uint8_t* in = stream + y * (rowBytes + 1);
        const uint8_t* inNext = in + rowBytes + 1;
        if (in[0] > 4) return pixels.Reset(), Route::Declined;
        if ((in[0] == 3 || in[0] == 4) && y + 1 < ihdr.height && inNext[0] == in[0]) {
            unfilter.pair(in[0], in + 1, inNext + 1, prior, row, next, rowBytes, pixelBytes);
            if (!KeepRow(form, row, pixels.Bytes(y)) || !KeepRow(form, next, pixels.Bytes(y + 1)))
                return pixels.Reset(), Route::Declined;
            std::swap(prior, next);
            y += 2;
            continue;
        }
        unfilter.row(in[0], in + 1, prior, row, rowBytes, pixelBytes);
        if (!KeepRow(form, row, pixels.Bytes(y))) return pixels.Reset(), Route::Declined;
        std::swap(prior, row);
        ++y;
    }
    pixels.DropSpare();
    if (data.plainEnd) return Route::Decoded;
    const Route after = CheckChunksAfter(bytes, data, ihdr, image, orientation, failure);
    if (after != Route::Decoded) pixels.Reset();
    return after;
}

}  // namespace

// True when nothing but a sound IEND follows the first run of IDAT chunks, as GatherImageData
// tells it, without checking the image data's checksums.
static bool EndsAfterImageData(ByteView bytes) {
    bool inData = false, plain = true;
    WalkChunks(bytes, [&](const Chunk& chunk) {
        if (chunk.type == kTypeIDAT) return inData = true;
        if (!inData) return true;
        plain = chunk.type == kTypeIEND && chunk.length == 0 && chunk.whole && ChecksumHolds(bytes, chunk);
        return false;
    });
    return plain;
}

namespace {
// What every route knows once libspng has read the chunks before the image data.
struct Opened {
    SpngContext ctx;
    spng_ihdr ihdr{};
    ChunkSurvey survey;
    int orientation = 0;  // an eXIf chunk's before the image data, 0 without one
    bool transparent = false;
};
}  // namespace

// The checks before any pixel: libspng's on every chunk before the image data, the size
// limit and the data rule. Ok, or the status with the reason in `image`.
static Status OpenPicture(ByteView bytes, Image& image, Opened& opened) {
    opened.ctx.reset(spng_ctx_new(0));
    spng_ctx* ctx = opened.ctx.get();
    if (!ctx) return Fail(image, Status::OutOfMemory, "PNG", "has no memory for its decoder");
    int err = OpenSpng(ctx, bytes);
    if (err) return FailSpng(image, err);

    spng_ihdr& ihdr = opened.ihdr;
    err = spng_get_ihdr(ctx, &ihdr);
    if (err) return FailSpng(image, err);
    if (!WithinLimit(ihdr.width, ihdr.height)) return FailOverLimit(image, "PNG", ihdr.width, ihdr.height);
    opened.survey = SurveyChunks(bytes);
    if (!DataCouldFill(opened.survey.idatBytes * kDeflateMaxRatio, FilteredSize(ihdr)))
        return Fail(image, Status::CorruptData, "PNG", "is damaged: its image data (IDAT) cannot fill its size");

    // Reading eXIf now also checks every chunk before the image data; one after it is read later.
    spng_exif exif{};
    err = spng_get_exif(ctx, &exif);
    if (err && err != SPNG_ECHUNKAVAIL) return FailSpng(image, err);
    opened.orientation = err ? 0 : OrientationOf(exif);
    opened.transparent = HasTransparency(ctx, ihdr);
    return Status::Ok;
}

static Status Decode(ByteView bytes, Image& image, bool readImageData) {
    Opened opened;
    if (const Status status = OpenPicture(bytes, image, opened); status != Status::Ok) return status;
    spng_ctx* const ctx = opened.ctx.get();
    const spng_ihdr& ihdr = opened.ihdr;
    const ChunkSurvey& survey = opened.survey;
    int orientation = opened.orientation;

    Status failure = Status::CorruptData;
    // The chunks after sound image data are judged before the picture is allocated: a fault
    // among them refuses the file without first decoding a picture it then throws away.
    if (ImageData data; !EndsAfterImageData(bytes) && GatherImageData(bytes, data) && !data.plainEnd &&
        CheckChunksAfter(bytes, data, ihdr, image, orientation, failure) == Route::Refused)
        return failure;
    const Route route = readImageData && ihdr.interlace_method == 0
        ? DecodeImageData(bytes, ctx, ihdr, image, orientation, failure)
        : Route::Declined;
    if (route == Route::Refused) return failure;
    if (route == Route::Declined) {
        // A palette picture without its palette stays BGRA; libspng's decode refuses it in its words.
        RowForm form;
        MakeRowForm(ctx, ihdr, form);
        // A pass fills only its own pixels, and a packed row's bits past its last pixel stay clear.
        const bool zero = ihdr.interlace_method != 0 || BitsPerPixel(form.kept) < 8;
        Status status = AllocateKept(form, ihdr.height, zero, 0, image.pixels);
        if (status != Status::Ok) return Fail(image, status, "PNG", "is too large for the memory available");
        status = DecodeWithLibspng(ctx, ihdr, form, image);
        if (status != Status::Ok) return status;

        // The chunks after the image data are checked too, but a file that simply ends there
        // has lost nothing of its picture.
        const int err = spng_decode_chunks(ctx);
        spng_exif exif{};
        if (IsEndOfData(err) && survey.endsInsideIdat)
            return Fail(image, Status::CorruptData, "PNG", "is cut short in IDAT");
        if (err && !IsEndOfData(err)) return FailSpng(image, err);
        if (!err && orientation == 0 && spng_get_exif(ctx, &exif) == 0) orientation = OrientationOf(exif);
    }

    if (opened.transparent)
        image.UpdateOpaque();
    else
        image.opaque = true;
    return ApplyOrientation(image, orientation);
}

Status DecodePNG(ByteView bytes, Image& image) { return Decode(bytes, image, true); }

Status DecodePNGWithLibspng(ByteView bytes, Image& image) { return Decode(bytes, image, false); }

// IHDR's size, turned by an eXIf chunk's Orientation as the decode turns it. Only a walk to
// IEND tells there is no (other) eXIf; a prefix that ends before IEND does not tell, and
// neither does a file with two eXIf chunks, which the decode refuses. An eXIf with a bad
// checksum is dropped by the decode, and so here.
bool ProbePNG(ByteView bytes, uint32_t& width, uint32_t& height) {
    const ByteReader r(bytes);
    uint32_t length = 0, type = 0;
    if (!SniffPNG(bytes) || !r.U32BE(8, length) || !r.U32BE(12, type) || type != kTypeIHDR || length != 13 ||
        !r.U32BE(16, width) || !r.U32BE(20, height))
        return false;
    bool end = false;
    int exifChunks = 0, orientation = 1;
    WalkChunks(bytes, [&](const Chunk& chunk) {
        end = chunk.type == kTypeIEND;
        if (chunk.type == kTypeEXIF && ++exifChunks == 1 && chunk.whole && ChecksumHolds(bytes, chunk))
            orientation = ExifOrientation(bytes.subspan(chunk.at + 8, chunk.length));
        return true;
    });
    if (!end || exifChunks > 1) return false;
    if (orientation >= 5 && orientation <= 8) std::swap(width, height);
    return true;
}

namespace {

// A progressive picture's rows, read as the whole decode's own route reads them but with the
// stream inflated a row or two at a time (zlib's inflate, which resumes where it stopped), so
// that only a few rows are held. The IDAT chunks' checksums are checked when it is opened, as
// the whole decode refuses a file with a bad one before reading any row.
class PngRows final : public RowReader {
public:
    PngRows(ByteView bytes, const RowForm& form, uint32_t height, bool opaque, ImageData data)
        : RowReader(form.width, height, form.kept, opaque), bytes_(bytes), form_(form), data_(std::move(data)) {
        std::copy(form.palette, form.palette + 256, palette_.begin());
    }
    ~PngRows() override {
        if (started_) inflateEnd(&stream_);
    }

    // The inflate's state and the rows; false when they do not fit.
    bool Start(const spng_ihdr& ihdr) {
        rowBytes_ = static_cast<size_t>(RowBytes(ihdr));
        pixelBytes_ = std::max(1u, kPngChannels[ihdr.color_type] * ihdr.bit_depth / 8u);
        if (!WithinByteLimit(uint64_t{rowBytes_} * 6)) return false;
        // Two filtered rows, the row above and two undone ones, and a BGRA row for an unaligned caller.
        buffer_.reset(new (std::nothrow) uint8_t[5 * rowBytes_ + 2]());
        if (form_.kept == PixelForm::Bgra32) wide_.reset(new (std::nothrow) uint32_t[form_.width]);
        if (!buffer_ || (form_.kept == PixelForm::Bgra32 && !wide_)) return false;
        prior_ = buffer_.get() + 2 * (rowBytes_ + 1), row_ = prior_ + rowBytes_, next_ = row_ + rowBytes_;
        started_ = inflateInit(&stream_) == Z_OK;
        return started_;
    }

    uint64_t Consumed() const override {
        if (done_) return data_.after;
        const uint8_t* at = stream_.next_in ? stream_.next_in : data_.parts[0].data();
        return static_cast<uint64_t>(at - bytes_.data());
    }

protected:
    Status ReadRows(uint32_t count, uint8_t* out, size_t stride) override {
        if (failed_) return Status::CorruptData;
        const size_t filteredRow = rowBytes_ + 1;
        const UnfilterKernels& unfilter = Unfilter();
        for (uint32_t r = 0; r < count;) {
            // Average and Paeth rows undo faster in pairs, as the whole decode undoes them.
            const uint32_t rows = count - r >= 2 ? 2 : 1;
            uint8_t* const in = buffer_.get();
            const uint8_t* inNext = in + filteredRow;
            if (!Inflate(in, rows * filteredRow) || in[0] > 4 || (rows == 2 && inNext[0] > 4)) return Fail();
            if (rows == 2 && (in[0] == 3 || in[0] == 4) && inNext[0] == in[0]) {
                unfilter.pair(in[0], in + 1, inNext + 1, prior_, row_, next_, rowBytes_, pixelBytes_);
                if (!Keep(row_, out + stride * r) || !Keep(next_, out + stride * (r + 1))) return Fail();
                std::swap(prior_, next_);
            } else {
                for (uint32_t k = 0; k < rows; ++k) {
                    const uint8_t* filtered = in + filteredRow * k;
                    unfilter.row(filtered[0], filtered + 1, prior_, row_, rowBytes_, pixelBytes_);
                    if (!Keep(row_, out + stride * (r + k))) return Fail();
                    std::swap(prior_, row_);
                }
            }
            r += rows;
        }
        if (RowsRead() + count == Height() && !Finish()) return Fail();
        return Status::Ok;
    }

private:
    Status Fail() {
        failed_ = true;
        return Status::CorruptData;
    }

    bool Keep(const uint8_t* row, uint8_t* out) {
        if (form_.kept != PixelForm::Bgra32 || reinterpret_cast<uintptr_t>(out) % alignof(uint32_t) == 0)
            return KeepRow(form_, row, out);
        if (!ConvertRow(form_, row, wide_.get())) return false;
        const uint8_t* wide = reinterpret_cast<const uint8_t*>(wide_.get());
        std::copy(wide, wide + size_t{form_.width} * 4, out);
        return true;
    }

    // Hands the inflate the next slice of image data; false when it has all been handed over.
    bool Feed() {
        constexpr size_t kSlice = size_t{256} << 10;
        for (; part_ < data_.parts.size(); ++part_, fed_ = 0) {
            const ByteView part = data_.parts[part_];
            if (fed_ == part.size()) continue;
            const size_t n = std::min(kSlice, part.size() - fed_);
            stream_.next_in = const_cast<Bytef*>(part.data() + fed_);
            stream_.avail_in = static_cast<uInt>(n);
            fed_ += n;
            return true;
        }
        return false;
    }

    // Fills `size` bytes from the stream; false when it is damaged or ends first.
    bool Inflate(uint8_t* to, size_t size) {
        stream_.next_out = to;
        stream_.avail_out = static_cast<uInt>(size);
        while (stream_.avail_out > 0) {
            if (ended_) return false;
            if (stream_.avail_in == 0 && !Feed()) return false;
            const int result = inflate(&stream_, Z_NO_FLUSH);
            if (result == Z_STREAM_END)
                ended_ = true;
            else if (result != Z_OK)
                return false;
        }
        return true;
    }

    // After the last row: the stream ends there, with a sound checksum, and nothing follows it
    // in the image data, as the whole decode's own route requires.
    bool Finish() {
        uint8_t more = 0;
        while (!ended_) {
            stream_.next_out = &more;
            stream_.avail_out = 1;
            if (stream_.avail_in == 0 && !Feed()) return false;
            const int result = inflate(&stream_, Z_NO_FLUSH);
            if (stream_.avail_out == 0) return false;
            if (result == Z_STREAM_END)
                ended_ = true;
            else if (result != Z_OK)
                return false;
        }
        if (stream_.avail_in > 0) return false;
        for (size_t p = part_; p < data_.parts.size(); ++p)
            if (data_.parts[p].size() > (p == part_ ? fed_ : 0)) return false;
        done_ = true;
        return true;
    }

    ByteView bytes_;
    RowForm form_;
    ImageData data_;
    z_stream stream_{};
    bool started_ = false, ended_ = false, done_ = false, failed_ = false;
    size_t part_ = 0, fed_ = 0;  // the chunk being handed over, and its bytes handed so far
    size_t rowBytes_ = 0;
    unsigned pixelBytes_ = 1;
    std::unique_ptr<uint8_t[]> buffer_;
    uint8_t *prior_ = nullptr, *row_ = nullptr, *next_ = nullptr;  // the row above: zeros for the first
    std::unique_ptr<uint32_t[]> wide_;
};

}  // namespace

// A reader only where the whole decode reads the image data with its own route and turns
// nothing: progressive, no Orientation to apply, one run of whole IDAT chunks and IEND (or
// the end of the file) after it, the palette present.
std::unique_ptr<RowReader> OpenPNGRows(ByteView bytes) {
    Image ignored;
    Opened opened;
    if (OpenPicture(bytes, ignored, opened) != Status::Ok) return nullptr;
    const spng_ihdr& ihdr = opened.ihdr;
    if (ihdr.interlace_method != 0 || (opened.orientation >= 2 && opened.orientation <= 8)) return nullptr;
    ImageData data;
    RowForm form;
    if (!GatherImageData(bytes, data) || !data.plainEnd || !MakeRowForm(opened.ctx.get(), ihdr, form)) return nullptr;
    auto reader = std::make_unique<PngRows>(bytes, form, ihdr.height, !opened.transparent, std::move(data));
    if (!reader->Start(ihdr)) return nullptr;
    return reader;
}

}  // namespace imaging
