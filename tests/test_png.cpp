/*
 * Checks the PNG decoder, its size probe and its row-by-row reader. Small helpers build files in
 * memory: rows go into a zlib stream, the stream into chunks with their checksums, so that a test
 * can damage one byte or chunk and know which verdict and error text must follow. Other tests read
 * fixtures and the PngSuite corpus and compare with known pixels, a table of digests, or the
 * decode made through libspng. The libspng comparison switches the drawing kernel level, which is
 * state outside the images it decodes. Row reader tests hold its rows against those of the whole
 * decode.
 */
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "imaging/draw_settings.h"
#include "imaging/probe.h"
#include "test_support.h"

using imaging::ByteView;
using imaging::Image;
using imaging::Status;

namespace {

// Goes straight to the PNG decoder and takes its bytes and image in the shape that
// ExpectEveryPrefix wants from a decode function. The status is the result; the words for a
// failure are left in image.error.
Status DecodePng(const std::vector<uint8_t>& bytes, Image& image) {
    return imaging::DecodePNG(ByteView(bytes.data(), bytes.size()), image);
}

// Works out the CRC-32 that PNG puts after each chunk, one bit at a time and without a table, so
// the tests do not lean on the code they check. The register starts as all ones and is inverted at
// the end, which makes the checksum of no bytes 0.
uint32_t Crc32(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is mixed in just when the bit shifted out was 1. The bits run lowest first,
        // hence the right shift and the reflected polynomial.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// PNG numbers and the Adler-32 at the end of a zlib stream stand highest byte first: 0x01020304 is
// written as 01 02 03 04.
void PutU32BE(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Writes length, type, data and checksum, so a chunk takes 12 bytes more than its data and an
// empty IEND is exactly 12 bytes. The type must have four readable bytes; they are copied by
// count, so a zero byte among them is kept.
void AppendChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    PutU32BE(out, static_cast<uint32_t>(data.size()));
    // Taken after the length is written, because the checksum covers the type and the data but not
    // the length.
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutU32BE(out, Crc32(out.data() + start, out.size() - start));
}

// A PNG with only IHDR and IEND: enough for the size checks that come before the pixels.
std::vector<uint8_t> HeaderOnlyPng(uint32_t width, uint32_t height) {
    // The eight signature bytes; chunk offsets in these tests count from the start of the file, so
    // the first chunk is at 8.
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    PutU32BE(ihdr, width);
    PutU32BE(ihdr, height);
    // Depth 8 and colour type 6 (RGBA), then compression, filter and interlace methods of 0. These
    // are valid, so a refusal of such a file comes from its size or from its lack of image data.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    AppendChunk(out, "IHDR", ihdr);
    AppendChunk(out, "IEND", {});
    return out;
}

// One pixel split into channels of 0 to 255. The fields are 32 bits wide, so they compare with
// sums such as 10 + x without any conversion.
struct Rgba {
    uint32_t r, g, b, a;
};

// Takes apart a word that holds alpha in its top byte and blue in its lowest: 0x80402010 gives r
// 0x40, g 0x20, b 0x10 and a 0x80.
Rgba At(const Image& image, uint32_t x, uint32_t y) {
    const uint32_t p = testsupport::PixelAt(image, x, y);
    return {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF, p >> 24};
}

// FNV-1a 64 over R, G, B, A bytes, row-major: the digest the Pillow reference table holds.
uint64_t RgbaDigest(const Image& image) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint32_t y = 0; y < image.pixels.Height(); ++y)
        for (uint32_t x = 0; x < image.pixels.Width(); ++x) {
            const Rgba c = At(image, x, y);
            // The hash depends on the order of the bytes, so the channels must go in as R, G, B, A
            // and not in the order of the word. Each value is below 256, so the XOR touches the
            // low byte alone, as the byte-wise hash requires.
            for (uint32_t byte : {c.r, c.g, c.b, c.a}) {
                h ^= byte;
                h *= 0x100000001b3ull;
            }
        }
    return h;
}

// Gives the size as text such as "3x2", so that one comparison covers both sides and a failure
// shows them together. The corpus manifest's header sizes are compared in the same form.
std::string SizeText(const Image& image) {
    return std::to_string(image.pixels.Width()) + "x" + std::to_string(image.pixels.Height());
}

}  // namespace

TEST(PngSniff, MatchesTheSignatureOnly) {
    const std::vector<uint8_t> good = testsupport::ReadFileBytes(testsupport::FixturePath("png_palette_trns.png"));
    // Stops here if the fixture is missing or tiny: the 7-byte view and the write to wrong[1]
    // below need those bytes to exist.
    ASSERT_GT(good.size(), 8u);
    EXPECT_TRUE(imaging::SniffPNG(ByteView(good.data(), good.size())));
    // One byte short of the eight-byte signature, so a correct beginning is not enough.
    EXPECT_FALSE(imaging::SniffPNG(ByteView(good.data(), 7)));
    std::vector<uint8_t> wrong = good;
    wrong[1] = 'p';
    EXPECT_FALSE(imaging::SniffPNG(ByteView(wrong.data(), wrong.size())));
    EXPECT_FALSE(imaging::SniffPNG(ByteView()));
}

TEST(PngDecode, PaletteWithTransparencyTable) {
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(testsupport::FixturePath("png_palette_trns.png"));
    Image image;
    ASSERT_EQ(testsupport::Decode(bytes, image), Status::Ok) << image.error;
    EXPECT_EQ(image.format, imaging::ImageFormat::Png);
    ASSERT_EQ(SizeText(image), "5x3");
    // The fixture's palette and tRNS: index = (x + y) % 4.
    const Rgba palette[4] = {{10, 20, 30, 255}, {200, 100, 50, 128}, {0, 255, 0, 0}, {7, 7, 7, 255}};
    // The index x + y runs from 0 to 6, so all four palette entries are met. Entry 2 has alpha 0
    // and still must read back its green of 255: the colour of a clear pixel is neither blacked
    // out nor multiplied by its alpha. Pixel (1, 0) has index 1 and must be 200, 100, 50, 128.
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 5; ++x) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            const Rgba want = palette[(x + y) % 4], got = At(image, x, y);
            EXPECT_EQ(got.r, want.r);
            EXPECT_EQ(got.g, want.g);
            EXPECT_EQ(got.b, want.b);
            EXPECT_EQ(got.a, want.a);
        }
    EXPECT_FALSE(image.opaque);
}

TEST(PngDecode, SixteenBitSamplesRoundToNearest) {
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(testsupport::FixturePath("png_rgba16.png"));
    Image image;
    ASSERT_EQ(DecodePng(bytes, image), Status::Ok) << image.error;
    ASSERT_EQ(SizeText(image), "3x2");
    // The samples written into the fixture, R, G, B, A per pixel.
    const uint16_t samples[2][3][4] = {
        {{0x01FF, 0x02FF, 0x0180, 0xFFFF}, {0xFE80, 0x80FF, 0x0000, 0x7F80}, {0xFFFF, 0x0000, 0x8080, 0x0101}},
        {{0x1234, 0xABCD, 0x00FF, 0xFFFF}, {0x0080, 0x017F, 0xFF7F, 0x8000}, {0x4321, 0x5678, 0x9ABC, 0xDEF0}}};
    // The scale is v / 257, rounded: 0x0180 is 384 / 257 = 1.49 and gives 1, while 0x01FF is 511 /
    // 257 = 1.99 and gives 2. As 257 is odd, no 16-bit value lies exactly halfway, so the way ties
    // are rounded cannot change the expected value.
    auto rounded = [](uint16_t v) { return static_cast<uint32_t>(std::lround(v * 255.0 / 65535.0)); };
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 3; ++x) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            const uint16_t* s = samples[y][x];
            const Rgba got = At(image, x, y);
            EXPECT_EQ(got.r, rounded(s[0]));
            EXPECT_EQ(got.g, rounded(s[1]));
            EXPECT_EQ(got.b, rounded(s[2]));
            EXPECT_EQ(got.a, rounded(s[3]));
        }
    // 0x01FF is 1.99 in 8 bits: cutting the low byte would give 1.
    EXPECT_EQ(At(image, 0, 0).r, 2u);
    EXPECT_FALSE(image.opaque);
}

namespace {

// Where each chunk of a PNG starts, with its type; the walk stops at the first chunk that
// does not fit.
struct ChunkAt {
    // Here `at` is the offset of the chunk's length field, not of its type, and `length` counts
    // the data alone. The type is therefore at at + 4, the data at at + 8, the checksum at at + 8
    // + length, and the next chunk at at + 12 + length. The tests that damage files rely on these
    // sums.
    size_t at, length;
    std::string type;
};
// Neither the signature nor the checksums are looked at, so the walk also works on damaged files.
// Input with fewer than 20 bytes, the signature and one empty chunk, gives an empty list.
std::vector<ChunkAt> Chunks(const std::vector<uint8_t>& png) {
    std::vector<ChunkAt> chunks;
    for (size_t at = 8; at + 12 <= png.size();) {
        const size_t length =
            size_t{png[at]} << 24 | size_t{png[at + 1]} << 16 | size_t{png[at + 2]} << 8 | png[at + 3];
        // The loop condition has shown that at + 12 is within the file, so the subtraction cannot
        // wrap below zero. Comparing with the bytes left also avoids adding a length read from the
        // file to an offset.
        if (length > png.size() - at - 12) break;
        chunks.push_back(
            {at, length,
             std::string(png.begin() + static_cast<long>(at) + 4, png.begin() + static_cast<long>(at) + 8)});
        at += 12 + length;
    }
    return chunks;
}

// The storage form counts too: two images with equal BGRA words but different forms are not the
// same here.
bool SamePixels(const Image& a, const Image& b) {
    return SizeText(a) == SizeText(b) && a.pixels.Form() == b.pixels.Form() &&
        testsupport::Pixels(a) == testsupport::Pixels(b);
}

}  // namespace

// Decodes prefixes of two fixtures and sets the border between failure and success at the end of
// the last IDAT, its checksum included.
TEST(PngDecode, CutsFailUntilTheImageDataIsWholeThenDecode) {
    for (const char* name : {"png_palette_trns.png", "png_rgba16.png"}) {
        const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(testsupport::FixturePath(name));
        ASSERT_FALSE(bytes.empty()) << name;
        Image whole;
        ASSERT_EQ(DecodePng(bytes, whole), Status::Ok) << whole.error;
        // Later IDAT chunks overwrite the value, so it ends as the offset just past the checksum
        // of the last one. If it stays 0 there was no IDAT, and the assertion below stops the
        // test.
        size_t idatEnd = 0;
        for (const ChunkAt& c : Chunks(bytes))
            if (c.type == "IDAT") idatEnd = c.at + 12 + c.length;
        ASSERT_GT(idatEnd, 0u) << name;
        SCOPED_TRACE(name);
        testsupport::ExpectEveryPrefix(bytes, DecodePng, [&](size_t length, Status status, const Image& image) {
            if (length < idatEnd) {
                EXPECT_NE(status, Status::Ok);
                // A search from the end that may start no later than position 0 finds the text
                // there or nowhere, so this asks whether the error begins with "PNG ".
                EXPECT_EQ(image.error.rfind("PNG ", 0), 0u) << image.error;
            } else {
                // Only IEND is missing: the picture is all there.
                ASSERT_EQ(status, Status::Ok) << image.error;
                EXPECT_TRUE(SamePixels(image, whole));
            }
        });
    }
}

TEST(PngDecode, ABadChecksumRefusesACriticalChunkAndDropsAnAncillaryOne) {
    const std::vector<uint8_t> good = testsupport::ReadFileBytes(testsupport::FixturePath("png_palette_trns.png"));
    const std::vector<ChunkAt> chunks = Chunks(good);
    ASSERT_EQ(chunks.size(), 5u);  // IHDR, PLTE, tRNS, IDAT, IEND
    testsupport::ForEachRow(chunks, [&](const ChunkAt& c) {
        SCOPED_TRACE("CRC of " + c.type);
        std::vector<uint8_t> bad = good;
        // Flips the last byte of the chunk's stored checksum and leaves the data as it was. The
        // offsets come from the sound file and hold for the copy, as nothing changes length. IEND
        // is among the chunks tried: a wrong checksum on it refuses the file, although a file
        // without IEND decodes.
        bad[c.at + 8 + c.length + 3] ^= 0x01;
        Image image;
        const Status status = DecodePng(bad, image);
        if (c.type == "tRNS") {
            // Without its transparency table the palette is opaque.
            ASSERT_EQ(status, Status::Ok) << image.error;
            EXPECT_TRUE(image.opaque);
            // Pixel (1, 0) has palette index 1, whose red is 200. It shows that the palette itself
            // is kept while its alpha of 128 is gone.
            EXPECT_EQ(At(image, 1, 0).r, 200u);
        } else {
            EXPECT_EQ(status, Status::CorruptData);
            EXPECT_EQ(image.error, "PNG has a bad checksum on a critical chunk");
        }
    });
}

namespace {

// zlib data in stored deflate blocks, so that the tests need no compressor.
std::vector<uint8_t> StoredZlib(const std::vector<uint8_t>& raw) {
    // The two-byte zlib header: deflate, with check bits that make 0x7801 = 30721 a multiple of
    // 31, as zlib demands.
    std::vector<uint8_t> out = {0x78, 0x01};
    size_t at = 0;
    // The body runs at least once, so empty input still gives one final block of length 0; a
    // stream with no block at all would not be valid.
    do {
        // A stored block gives its length in 16 bits, so longer data is split into blocks of at
        // most 65535 bytes.
        const size_t n = std::min<size_t>(raw.size() - at, 65535);
        // The lowest bit marks the last block and the next two bits, both 0, mean stored. The
        // length follows lowest byte first, then its complement: the 20 bytes of the small picture
        // give 01 14 00 EB FF.
        out.push_back(at + n == raw.size() ? 1 : 0);
        out.insert(out.end(),
                   {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(~n),
                    static_cast<uint8_t>(~n >> 8)});
        out.insert(out.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + n));
        at += n;
    } while (at < raw.size());
    // Adler-32 over the raw bytes, not over the blocks: `a` starts at 1 and sums the bytes, `b`
    // sums the values of `a`, both modulo 65521. Unlike the block lengths it is stored highest
    // byte first, with `b` in the upper half.
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) a = (a + v) % 65521, b = (b + a) % 65521;
    PutU32BE(out, b << 16 | a);
    return out;
}

// A 3x2 RGB picture whose every pixel differs, filter byte 0 on each row.
constexpr uint32_t kSmallW = 3, kSmallH = 2;
// Each row is a filter byte and nine sample bytes, 20 bytes in all. Red is 10 + x and green is 20
// + y, so a decoded pixel tells where it was stored: (2, 1) is 12, 21, 99. The orientation tests
// depend on this.
std::vector<uint8_t> SmallRows() {
    std::vector<uint8_t> raw;
    for (uint32_t y = 0; y < kSmallH; ++y) {
        raw.push_back(0);
        for (uint32_t x = 0; x < kSmallW; ++x) raw.insert(raw.end(), {uint8_t(10 + x), uint8_t(20 + y), 99});
    }
    return raw;
}

// Depth and colour type are written as given, unchecked, so that a test can ask for a combination
// PNG forbids. The three zeros after them are the compression, filter and interlace methods; 0 for
// the last means the rows are not interlaced.
std::vector<uint8_t> Ihdr(uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType) {
    std::vector<uint8_t> ihdr;
    PutU32BE(ihdr, width);
    PutU32BE(ihdr, height);
    ihdr.insert(ihdr.end(), {depth, colorType, 0, 0, 0});
    return ihdr;
}

// Builds a PNG from its chunks; a chunk whose type starts with '!' gets a wrong checksum.
std::vector<uint8_t> BuildPng(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& chunks) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const auto& [type, data] : chunks) {
        // The mark is not part of the name: the pointer moves past it and AppendChunk reads the
        // four bytes that follow. The checksum is worked out correctly first and then changed in
        // its last byte, so the chunk's length and place stay sound and its checksum is the one
        // fault.
        const bool badCrc = type[0] == '!';
        AppendChunk(out, type.c_str() + (badCrc ? 1 : 0), data);
        if (badCrc) out.back() ^= 0x55;
    }
    return out;
}

std::vector<uint8_t> ExifWithOrientation(uint16_t orientation) {
    // A big-endian TIFF header with its directory at offset 8, holding one entry: tag 0x0112
    // (orientation), type 3 (16-bit), count 1. The value stands at the left of its four-byte
    // field, so the two bytes after it are padding; orientation 6 gives 00 06 00 00.
    std::vector<uint8_t> tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1};
    tiff.insert(tiff.end(), {static_cast<uint8_t>(orientation >> 8), static_cast<uint8_t>(orientation), 0, 0});
    PutU32BE(tiff, 0);  // no next IFD
    return tiff;
}

}  // namespace

// Each case has one fault. Those that leave the picture's rows in doubt must refuse with an exact
// error text; those beside the rows must still give all six pixels.
TEST(PngDamage, FaultsOutsideThePictureDecodeAndFaultsInItRefuse) {
    const std::vector<uint8_t> rows = SmallRows(), zlib = StoredZlib(rows);
    const std::vector<uint8_t> ihdr = Ihdr(kSmallW, kSmallH, 8, 2);
    // The rows followed by 40 surplus bytes inside the stream; zlibAndBytes below has its surplus
    // after the end of the stream instead, so the two reach different parts of the decoder.
    std::vector<uint8_t> rowsAndMore = rows;
    rowsAndMore.insert(rowsAndMore.end(), 40, 7);
    std::vector<uint8_t> zlibAndBytes = zlib;
    zlibAndBytes.insert(zlibAndBytes.end(), {1, 2, 3, 4, 5});
    std::vector<uint8_t> badAdler = zlib;
    badAdler.back() ^= 1;
    // Two bytes short of the 20 the picture needs. StoredZlib then wraps these 18 bytes in a
    // stream that is itself sound, so the lack shows only when the size is compared with the
    // picture's.
    const std::vector<uint8_t> shortRows(rows.begin(), rows.end() - 2);
    const std::vector<uint8_t> good = BuildPng({{"IHDR", ihdr}, {"IDAT", zlib}, {"IEND", {}}});
    std::vector<uint8_t> trailing = good;
    trailing.insert(trailing.end(), {'j', 'u', 'n', 'k', 0, 0, 0, 0, 0xFF});
    // IEND takes the last 12 bytes. Dropping all of it or just three bytes of its checksum leaves
    // an incomplete chunk after whole image data, which still decodes.
    const std::vector<uint8_t> noIend(good.begin(), good.end() - 12), iendCut(good.begin(), good.end() - 3);
    // Takes away the 12 bytes of IEND and two of the four checksum bytes of IDAT. All the image
    // data is there, but it can no longer be verified, so the file is refused.
    const std::vector<uint8_t> idatCrcCut(good.begin(), good.end() - 14);
    const struct {
        const char* rule;
        std::vector<uint8_t> png;
        const char* error;  // nullptr: decodes to the small picture
    } cases[] = {
        {"bad CRC on an ancillary chunk",
         BuildPng({{"IHDR", ihdr}, {"!tEXt", {'a', 0, 'b'}}, {"IDAT", zlib}, {"IEND", {}}}), nullptr},
        {"unknown ancillary chunks",
         BuildPng({{"IHDR", ihdr}, {"vpAg", {1, 2}}, {"IDAT", zlib}, {"zzZz", {}}, {"IEND", {}}}), nullptr},
        {"IEND missing", noIend, nullptr},
        {"IEND cut", iendCut, nullptr},
        {"bytes after IEND", trailing, nullptr},
        {"more rows in the stream than the picture has",
         BuildPng({{"IHDR", ihdr}, {"IDAT", StoredZlib(rowsAndMore)}, {"IEND", {}}}), nullptr},
        {"bytes after the stream in its IDAT", BuildPng({{"IHDR", ihdr}, {"IDAT", zlibAndBytes}, {"IEND", {}}}),
         nullptr},
        {"an IDAT after the stream ended",
         BuildPng({{"IHDR", ihdr}, {"IDAT", zlib}, {"IDAT", {9, 9, 9}}, {"IEND", {}}}), nullptr},
        {"bad CRC on IHDR", BuildPng({{"!IHDR", ihdr}, {"IDAT", zlib}, {"IEND", {}}}),
         "PNG has a bad checksum on a critical chunk"},
        {"bad CRC on IDAT", BuildPng({{"IHDR", ihdr}, {"!IDAT", zlib}, {"IEND", {}}}),
         "PNG has a bad checksum on a critical chunk"},
        {"IDAT's checksum cut", idatCrcCut, "PNG is cut short in IDAT"},
        {"bad bit depth in IHDR", BuildPng({{"IHDR", Ihdr(kSmallW, kSmallH, 3, 2)}, {"IDAT", zlib}, {"IEND", {}}}),
         "PNG has invalid bit depth"},
        {"palette picture without PLTE",
         BuildPng({{"IHDR", Ihdr(kSmallW, kSmallH, 8, 3)}, {"IDAT", zlib}, {"IEND", {}}}),
         "PNG has missing PLTE for indexed image"},
        {"unknown critical chunk", BuildPng({{"IHDR", ihdr}, {"ZZZZ", {1}}, {"IDAT", zlib}, {"IEND", {}}}),
         "PNG has unknown critical chunk"},
        {"stream too short", BuildPng({{"IHDR", ihdr}, {"IDAT", StoredZlib(shortRows)}, {"IEND", {}}}),
         "PNG has too little image data (IDAT)"},
        {"stream checksum wrong", BuildPng({{"IHDR", ihdr}, {"IDAT", badAdler}, {"IEND", {}}}),
         "PNG has a damaged image data stream (IDAT)"},
    };
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.rule);
        Image image;
        const Status status = DecodePng(c.png, image);
        // The return leaves the lambda for this case alone; the cases after it still run.
        if (c.error) {
            EXPECT_EQ(status, Status::CorruptData);
            EXPECT_EQ(image.error, c.error);
            return;
        }
        ASSERT_EQ(status, Status::Ok) << image.error;
        ASSERT_EQ(SizeText(image), "3x2");
        for (uint32_t y = 0; y < kSmallH; ++y)
            for (uint32_t x = 0; x < kSmallW; ++x) {
                const Rgba p = At(image, x, y);
                EXPECT_EQ(p.r, 10 + x);
                EXPECT_EQ(p.g, 20 + y);
                EXPECT_EQ(p.b, 99u);
                EXPECT_EQ(p.a, 255u);
            }
    });
}

namespace {
// Carries the orientation value as the test parameter; it needs no state of its own.
class PngExifOrientation : public testing::TestWithParam<int> {};
}  // namespace

// eXIf may stand before or after the image data, and a file without IEND keeps the one before.
TEST_P(PngExifOrientation, StandsThePictureUpright) {
    const int orientation = GetParam();
    const std::vector<uint8_t> ihdr = Ihdr(kSmallW, kSmallH, 8, 2), zlib = StoredZlib(SmallRows());
    const std::vector<uint8_t> exif = ExifWithOrientation(static_cast<uint16_t>(orientation));
    const std::vector<uint8_t> before = BuildPng({{"IHDR", ihdr}, {"eXIf", exif}, {"IDAT", zlib}});
    const struct {
        const char* where;
        std::vector<uint8_t> png;
    } files[] = {{"before IDAT, no IEND", before},
                 {"after IDAT", BuildPng({{"IHDR", ihdr}, {"IDAT", zlib}, {"eXIf", exif}, {"IEND", {}}})}};
    testsupport::ForEachRow(files, [&](const auto& f) {
        SCOPED_TRACE(f.where);
        Image image;
        ASSERT_EQ(DecodePng(f.png, image), Status::Ok) << image.error;
        // Orientations 5 to 8 swap rows and columns, so the 3x2 picture stands upright as 2x3; 1
        // to 4 keep its sides.
        const bool swapped = orientation >= 5;
        ASSERT_EQ(SizeText(image), swapped ? "2x3" : "3x2");
        for (uint32_t y = 0; y < kSmallH; ++y)
            for (uint32_t x = 0; x < kSmallW; ++x) {
                uint32_t ux, uy;
                // Turns the stored position into the one the pixel has once upright. With
                // orientation 6, a quarter turn clockwise, stored (0, 0) lands at (1, 0) of the
                // 2x3 picture. The colours still name the stored position, so the checks below
                // compare them with x and y, not with ux and uy.
                testsupport::Upright(orientation, x, y, kSmallW, kSmallH, ux, uy);
                const Rgba p = At(image, ux, uy);
                EXPECT_EQ(p.r, 10 + x) << "stored " << x << "," << y;
                EXPECT_EQ(p.g, 20 + y) << "stored " << x << "," << y;
            }
        EXPECT_TRUE(image.opaque);
        // The probe reads the eXIf chunk and tells the upright size; without IEND it cannot
        // know that no other eXIf follows.
        imaging::PictureSize probed;
        const bool told = imaging::ProbePicture(f.png.data(), f.png.size(), probed);
        // Compares the whole byte vectors, so this is true just for the second file, the one that
        // has an IEND.
        EXPECT_EQ(told, f.png != before);
        if (told) {
            EXPECT_EQ(std::to_string(probed.width) + "x" + std::to_string(probed.height), SizeText(image));
        }
    });
}

// The end of the range is not included: this runs the values 1 to 8, all the orientations EXIF
// defines.
INSTANTIATE_TEST_SUITE_P(AllValues, PngExifOrientation, testing::Range(1, 9));

// The probe answers with the size the decode gives, or declines.
TEST(PngProbe, TurnsBySoundExifAndDeclinesWhereTheDecodeDecidesOtherwise) {
    const std::vector<uint8_t> ihdr = Ihdr(kSmallW, kSmallH, 8, 2), zlib = StoredZlib(SmallRows());
    // Orientation 6 turns 3x2 into 2x3 and so shows in the size, whereas 1 changes nothing. In the
    // case with two eXIf chunks they disagree, and the probe must decline and not pick one.
    const std::vector<uint8_t> turn = ExifWithOrientation(6), keep = ExifWithOrientation(1);
    const struct {
        const char* name;
        std::vector<uint8_t> png;
        const char* told;  // nullptr: the probe declines
    } cases[] = {
        {"no eXIf", BuildPng({{"IHDR", ihdr}, {"IDAT", zlib}, {"IEND", {}}}), "3x2"},
        {"eXIf turning it", BuildPng({{"IHDR", ihdr}, {"eXIf", turn}, {"IDAT", zlib}, {"IEND", {}}}), "2x3"},
        {"eXIf with a bad checksum, dropped", BuildPng({{"IHDR", ihdr}, {"!eXIf", turn}, {"IDAT", zlib}, {"IEND", {}}}),
         "3x2"},
        {"two eXIf chunks", BuildPng({{"IHDR", ihdr}, {"eXIf", keep}, {"IDAT", zlib}, {"eXIf", turn}, {"IEND", {}}}),
         nullptr},
        {"no IEND", BuildPng({{"IHDR", ihdr}, {"IDAT", zlib}}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        imaging::PictureSize probed;
        const bool told = imaging::ProbePicture(c.png.data(), c.png.size(), probed);
        // Must be an assertion and not a mere expectation: past this line c.told is used as text,
        // and it is null in the cases where the probe declines.
        ASSERT_EQ(told, c.told != nullptr);
        if (!told) continue;
        EXPECT_EQ(std::to_string(probed.width) + "x" + std::to_string(probed.height), c.told);
        Image image;
        // The told size is also held against a real decode, so the table cannot agree with the
        // probe and both be wrong about the decoder.
        ASSERT_EQ(DecodePng(c.png, image), Status::Ok) << image.error;
        EXPECT_EQ(SizeText(image), c.told);
    }
}

// The data rule: deflate gives at most 1032 bytes a byte, and a picture whose IDAT bytes could
// not fill 1/64 of its filtered size is refused before it is allocated.
TEST(PngCost, ImageDataThatCannotFillASixtyFourthOfThePictureIsRefused) {
    // 8-bit grey, 4095 x 8192 (over the small allowance of 16 megapixels): 8192 rows of 4096
    // filtered bytes, 1/64 of it is 524288 bytes, which 508.03 IDAT bytes could give.
    const uint32_t width = 4095, height = 8192;
    // Both divisions matter: 8192 * 4096 / 64 = 524288, and adding 1031 rounds the second one up.
    // 508 bytes could give 508 * 1032 = 524256, too few; 509 could give 525288, enough.
    const uint64_t needed = (uint64_t{height} * (width + 1) / 64 + 1031) / 1032;  // 509
    for (const uint64_t idatBytes : {needed - 1, needed}) {
        SCOPED_TRACE(testing::Message() << idatBytes << " IDAT bytes");
        const std::vector<uint8_t> idat(idatBytes, 0);
        Image image;
        const std::vector<uint8_t> png = BuildPng({{"IHDR", Ihdr(width, height, 8, 0)}, {"IDAT", idat}, {"IEND", {}}});
        const Status status = DecodePng(png, image);
        // Both sizes end in the same status, so the error text is what shows on which side of the
        // rule the file fell.
        EXPECT_EQ(status, Status::CorruptData);
        if (idatBytes < needed) {
            EXPECT_EQ(image.error, "PNG is damaged: its image data (IDAT) cannot fill its size");
            EXPECT_TRUE(image.pixels.Empty());
        } else {
            // Past the rule the stream itself is read, and these zero bytes are no zlib stream.
            EXPECT_EQ(image.error, "PNG has a damaged image data stream (IDAT)");
        }
    }
}

TEST(PngDecode, SizesOverTheLimitAreRefusedBeforeAllocating) {
    const struct {
        // The first two cases put one side just past the limit while the other is 1, so the side
        // and not the area is at fault. 40000 x 40000 is 1,600,000,000 pixels, and 0x7FFFFFFF is
        // the largest side a PNG header may hold, whose square must not overflow the check.
        uint32_t width, height;
    } cases[] = {{imaging::kMaxSide + 1, 1}, {1, imaging::kMaxSide + 1}, {40000, 40000}, {0x7FFFFFFF, 0x7FFFFFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        Image image;
        // These files have no image data at all. OutOfMemory instead of CorruptData therefore
        // shows that the size is judged before the lack of an IDAT is noticed.
        EXPECT_EQ(DecodePng(HeaderOnlyPng(c.width, c.height), image), Status::OutOfMemory);
        EXPECT_FALSE(image.error.empty());
        EXPECT_TRUE(image.pixels.Empty());
    }
}

TEST(PngDecode, ZeroWidthIsDamage) {
    Image image;
    // A zero side is a fault of the header, so it must give CorruptData and not the status for
    // pictures that are too large.
    EXPECT_EQ(DecodePng(HeaderOnlyPng(0, 5), image), Status::CorruptData);
    EXPECT_EQ(image.error, "PNG has invalid image width");
}

TEST(PngSuite, GoodFilesDecodeAtTheirHeaderSizeAndBadOnesFail) {
    REQUIRE_CORPUS();
    const auto dir = testsupport::CorpusDir() / "pngsuite";
    int good = 0, bad = 0;
    for (const auto& entry : testsupport::ReadManifest(dir / "MANIFEST.tsv")) {
        // Rows with any other verdict promise neither success nor failure, so they are passed over
        // and not counted.
        if (entry.verdict != "good" && entry.verdict != "bad") continue;
        SCOPED_TRACE(entry.file);
        Image image;
        const Status status = testsupport::Decode(testsupport::ReadFileBytes(dir / entry.file), image);
        if (entry.verdict == "good") {
            ASSERT_EQ(status, Status::Ok) << image.error;
            EXPECT_EQ(SizeText(image), entry.headerSize);
            ++good;
        } else {
            EXPECT_NE(status, Status::Ok);
            EXPECT_FALSE(image.error.empty());
            ++bad;
        }
    }
    // The counts guard against a test that passes because the manifest was empty or its verdicts
    // were not recognised.
    EXPECT_GT(good, 150);
    EXPECT_EQ(bad, 14);
}

TEST(PngSuite, PixelsMatchPillow) {
    REQUIRE_CORPUS();
    const auto dir = testsupport::CorpusDir() / "pngsuite";
    std::ifstream table(testsupport::FixturePath("png_pngsuite_pillow_rgba.tsv"));
    std::string line;
    int compared = 0;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream cols(line);
        std::string file, digest;
        uint32_t width = 0, height = 0;
        // The columns are split at white space. A row cut short leaves the digest empty, which
        // cannot equal the sixteen digits worked out below, so it fails and is not skipped.
        cols >> file >> width >> height >> digest;
        SCOPED_TRACE(file);
        Image image;
        ASSERT_EQ(testsupport::Decode(testsupport::ReadFileBytes(dir / file), image), Status::Ok) << image.error;
        ASSERT_EQ(image.pixels.Width(), width);
        ASSERT_EQ(image.pixels.Height(), height);
        // Sixteen hex digits and the closing zero. The digest is compared as text, so leading
        // zeros must be printed and the letters must be lower case.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(RgbaDigest(image)));
        EXPECT_EQ(hex, digest);
        ++compared;
    }
    // If the table cannot be opened the loop above does not run at all; this line turns that into
    // a failure.
    EXPECT_GT(compared, 100);
}

// PngSuite draws each interlaced file (basi*) with the same pixels as its progressive
// sibling (basn*), 16-bit ones included.
TEST(PngSuite, InterlacedFilesMatchTheirProgressiveSiblings) {
    REQUIRE_CORPUS();
    const auto dir = testsupport::CorpusDir() / "pngsuite" / "good";
    int pairs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("basi", 0) != 0) continue;
        // Replaces the first four letters and keeps the rest: basi0g01.png is compared with
        // basn0g01.png. Files without such a sibling are left out, and the count at the end makes
        // sure that enough pairs remain.
        const auto sibling = dir / ("basn" + name.substr(4));
        if (!std::filesystem::exists(sibling)) continue;
        SCOPED_TRACE(name);
        Image interlaced, progressive;
        ASSERT_EQ(testsupport::Decode(testsupport::ReadFileBytes(entry.path()), interlaced), Status::Ok);
        ASSERT_EQ(testsupport::Decode(testsupport::ReadFileBytes(sibling), progressive), Status::Ok);
        ASSERT_EQ(SizeText(interlaced), SizeText(progressive));
        EXPECT_EQ(interlaced.pixels.Form(), progressive.pixels.Form());
        EXPECT_EQ(testsupport::Pixels(interlaced), testsupport::Pixels(progressive));
        EXPECT_EQ(interlaced.opaque, progressive.opaque);
        ++pairs;
    }
    EXPECT_GE(pairs, 14);
}

TEST(PngSuite, OpaqueOnlyWithoutAlphaOrTransparency) {
    REQUIRE_CORPUS();
    const auto dir = testsupport::CorpusDir() / "pngsuite" / "good";
    // Covers the ways a PNG can have transparency: an alpha channel (basn6a08), a palette with a
    // transparency table (tbbn3p08) and a single transparent colour (tbrn2c08). The other three
    // are RGB, grey and palette pictures without any of them.
    const struct {
        const char* file;
        bool opaque;
    } cases[] = {{"basn2c08.png", true},  {"basn0g01.png", true},  {"basn6a08.png", false},
                 {"tbbn3p08.png", false}, {"tbrn2c08.png", false}, {"basn3p08.png", true}};
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.file);
        Image image;
        ASSERT_EQ(testsupport::Decode(testsupport::ReadFileBytes(dir / c.file), image), Status::Ok) << image.error;
        EXPECT_EQ(image.opaque, c.opaque);
    });
}

namespace {

std::vector<uint8_t> Deflated(const std::vector<uint8_t>& raw) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    // The bound is the largest size the result can have, so the compression below cannot run out
    // of room, which libdeflate would report as a size of 0. The buffer is then cut to the bytes
    // really written.
    std::vector<uint8_t> out(libdeflate_zlib_compress_bound(compressor, raw.size()));
    out.resize(libdeflate_zlib_compress(compressor, raw.data(), raw.size(), out.data(), out.size()));
    libdeflate_free_compressor(compressor);
    return out;
}

// Picks whichever of left (a), above (b) and upper left (c) is nearest to a + b - c. For a = 10, b
// = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and b is chosen. Ties go to a,
// then b, then c; a decoder uses the same order, so changing it would spoil the rows.
int PaethPredictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Filters each row with its own type (the row number mod 5, as an encoder may choose them), or
// every row with one type (`only`, 0-4), as photographs mostly are with Paeth or Average.
std::vector<uint8_t> FilteredRows(const std::vector<uint8_t>& raw, size_t rowBytes, unsigned pixelBytes, int only) {
    // The length of `raw` must be a whole number of rows and rowBytes must not be 0. The result is
    // longer than `raw` by one filter byte a row.
    std::vector<uint8_t> out;
    const std::vector<uint8_t> zeros(rowBytes, 0);
    for (size_t y = 0; y * rowBytes < raw.size(); ++y) {
        const uint8_t* row = raw.data() + y * rowBytes;
        // The first row has no row above it; PNG treats that row as zeros.
        const uint8_t* up = y ? row - rowBytes : zeros.data();
        const int filter = only >= 0 ? only : static_cast<int>(y % 5);
        out.push_back(static_cast<uint8_t>(filter));
        for (size_t i = 0; i < rowBytes; ++i) {
            // The left neighbour is one whole pixel back, not one byte, and counts as 0 for the
            // first pixel. All three neighbours come from the unfiltered picture, since that is
            // what a decoder has rebuilt by the time it needs them.
            const int a = i >= pixelBytes ? row[i - pixelBytes] : 0, b = up[i];
            const int c = i >= pixelBytes ? up[i - pixelBytes] : 0;
            // Indexed by filter type: none, left, above, average, Paeth. The average is taken from
            // the full sum before anything is cut to eight bits: 200 and 100 give 150.
            const int predictor[5] = {0, a, b, (a + b) / 2, PaethPredictor(a, b, c)};
            // The difference wraps modulo 256, and adding it back wraps the same way: a byte of 5
            // with predictor 10 is stored as 251, and 251 + 10 gives 5 again.
            out.push_back(static_cast<uint8_t>(row[i] - predictor[filter]));
        }
    }
    return out;
}

// A picture of smooth ramps with some noise, so that every filter meets carries and edges.
std::vector<uint8_t> SampleRows(uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType, uint32_t seed) {
    // Rounded up to whole bytes: five grey pixels of two bits are 10 bits and take two bytes. The
    // unused bits at the end of such a row are filled like the rest, so the decoders also meet
    // rows with stray bits there.
    const size_t rowBytes = (size_t{width} * imaging::kPngChannels[colorType] * depth + 7) / 8;
    std::vector<uint8_t> raw(rowBytes * height);
    for (size_t i = 0; i < raw.size(); ++i) {
        // A fixed generator, so the same seed gives the same picture in every run. The unsigned
        // arithmetic wraps by definition, and bits 16 to 19 supply noise of 0 to 15 on ramps that
        // rise by 7 a byte and 3 a row.
        seed = seed * 1103515245u + 12345u;
        raw[i] = static_cast<uint8_t>((i % rowBytes) * 7 + (i / rowBytes) * 3 + ((seed >> 16) & 15));
    }
    return raw;
}

// Decodes with both routes, the own one at every kernel level this processor has, and requires
// the same verdict, words, size, pixels and opacity.
void ExpectSameAsLibspng(const std::vector<uint8_t>& png) {
    // The reference is decoded once, and the result at each kernel level is held against it.
    Image reference;
    const Status referenceStatus = imaging::DecodePNGWithLibspng(ByteView(png.data(), png.size()), reference);
    for (const imaging::DrawKernels level :
         {imaging::DrawKernels::Scalar, imaging::DrawKernels::Sse2, imaging::DrawKernels::Avx2}) {
        // The call returns the level now in force. If that is not the one asked for, the level is
        // skipped, as decoding would only repeat another one under the wrong name.
        if (imaging::SetDrawKernels(level) != level) continue;
        SCOPED_TRACE(testing::Message() << "kernel level " << static_cast<int>(level));
        Image own;
        const Status ownStatus = imaging::DecodePNG(ByteView(png.data(), png.size()), own);
        EXPECT_EQ(ownStatus, referenceStatus) << own.error << " / " << reference.error;
        EXPECT_EQ(own.error, reference.error);
        // A refused file has no picture to compare; its status and error text have been compared
        // above. Going on with the loop lets the other levels be checked too.
        if (ownStatus != Status::Ok || referenceStatus != Status::Ok) continue;
        ASSERT_EQ(SizeText(own), SizeText(reference));
        EXPECT_EQ(own.pixels.Form(), reference.pixels.Form());
        EXPECT_EQ(testsupport::Pixels(own), testsupport::Pixels(reference));
        EXPECT_EQ(own.opaque, reference.opaque);
    }
    imaging::SetDrawKernels(imaging::DrawKernels::Avx2);
}

// The file and some damaged copies of it: cut inside and after its image data, one byte of
// each IDAT changed under a mended checksum, bytes after IEND.
std::vector<std::vector<uint8_t>> WithDamage(const std::vector<uint8_t>& png) {
    // The first variant is the file as it is, so callers get the sound case along with the damaged
    // ones.
    std::vector<std::vector<uint8_t>> variants = {png};
    for (const ChunkAt& c : Chunks(png)) {
        if (c.type != "IDAT" || c.length == 0) continue;
        // Ends in the middle of this chunk's data. The next variant ends right after its checksum:
        // for the last IDAT that leaves all the image data, for an earlier one it loses the chunks
        // that follow.
        variants.emplace_back(png.begin(), png.begin() + static_cast<long>(c.at + 8 + c.length / 2));
        variants.emplace_back(png.begin(), png.begin() + static_cast<long>(c.at + 12 + c.length));
        std::vector<uint8_t> changed = png;
        changed[c.at + 8 + c.length / 2] ^= 0x5A;
        // The checksum covers the four type bytes and the data, so it starts at at + 4 and runs
        // for length + 4 bytes. With it mended, the changed byte is not caught at the chunk level
        // and reaches the code that inflates and unfilters.
        const uint32_t crc = Crc32(changed.data() + c.at + 4, c.length + 4);
        for (int i = 0; i < 4; ++i) changed[c.at + 8 + c.length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        variants.push_back(changed);
    }
    variants.push_back(png);
    variants.back().insert(variants.back().end(), {'j', 'u', 'n', 'k'});
    // Chunks after the image data, sound and not.
    size_t afterImageData = 0;
    for (const ChunkAt& c : Chunks(png))
        if (c.type == "IDAT") afterImageData = c.at + 12 + c.length;
    // Without an IDAT there is no place to insert the chunks below; the copies made so far are
    // enough.
    if (afterImageData == 0) return variants;
    // Each entry is a list of chunks put in just behind the image data: sound and damaged text, a
    // chunk given twice, an orientation, an unknown critical chunk, a damaged IEND, a palette that
    // comes too late, and an IDAT separated from the others. Whether each is accepted is not
    // stated here; the two routes must simply agree.
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> after[] = {
        {{"tEXt", {'k', 0, 'v'}}},
        {{"!tEXt", {'k', 0, 'v'}}},
        {{"tIME", {7, 234, 12, 25, 10, 0, 0}}, {"tIME", {7, 234, 12, 25, 10, 0, 0}}},
        {{"eXIf", ExifWithOrientation(6)}},
        {{"ZZZZ", {1}}},
        {{"!IEND", {}}},
        {{"PLTE", {1, 2, 3}}},
        {{"tEXt", {'k', 0, 'v'}}, {"IDAT", {1, 2, 3}}},
    };
    for (const auto& chunks : after) {
        std::vector<uint8_t> built = BuildPng(chunks);
        std::vector<uint8_t> changed(png.begin(), png.begin() + static_cast<long>(afterImageData));
        // BuildPng begins with the eight signature bytes, which must not appear in the middle of a
        // file, so just its chunks are copied. The file's own remaining chunks follow them, its
        // IEND among them.
        changed.insert(changed.end(), built.begin() + 8, built.end());
        changed.insert(changed.end(), png.begin() + static_cast<long>(afterImageData), png.end());
        variants.push_back(changed);
    }
    return variants;
}

}  // namespace

TEST(PngRoutes, EveryFixtureAndCorpusFileDecodesAsLibspngDoesItDamagedCopiesToo) {
    std::vector<std::filesystem::path> files;
    for (const char* name : {"png_palette_trns.png", "png_rgba16.png"}) files.push_back(testsupport::FixturePath(name));
    // The two fixtures are tested even where there is no corpus; the corpus folders join in when
    // there is one, bad files included, since both routes must refuse those in the same words.
    if (!testsupport::CorpusDir().empty())
        for (const char* folder : {"good", "bad"})
            for (const auto& entry :
                 std::filesystem::directory_iterator(testsupport::CorpusDir() / "pngsuite" / folder))
                if (entry.path().extension() == ".png") files.push_back(entry.path());
    for (const auto& file : files) {
        const std::vector<std::vector<uint8_t>> variants = WithDamage(testsupport::ReadFileBytes(file));
        for (size_t i = 0; i < variants.size(); ++i) {
            SCOPED_TRACE(testing::Message() << file.filename().string() << ", variant " << i);
            ExpectSameAsLibspng(variants[i]);
        }
    }
    // Makes sure that files were found: both fixtures without the corpus, more than 170 files with
    // it.
    EXPECT_GT(files.size(), testsupport::CorpusDir().empty() ? 1u : 170u);
}

TEST(PngRoutes, EveryColourTypeDepthAndFilterDecodesAsLibspngDoes) {
    // The depths PNG allows for each colour type, 15 pairs. With five widths, tRNS or not, and
    // three filter choices that makes 450 pictures. Width 1 gives rows without a left neighbour,
    // and 33 and 301 end inside a byte at depths 1, 2 and 4.
    const struct {
        uint8_t colorType;
        std::vector<uint8_t> depths;
    } forms[] = {{0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
    for (const auto& form : forms)
        for (const uint8_t depth : form.depths)
            for (const uint32_t width : {1u, 2u, 5u, 33u, 301u})
                for (const bool withTrns : {false, true})
                    for (const int only : {-1, 3, 4}) {
                        SCOPED_TRACE(testing::Message()
                                     << "colour type " << int{form.colorType} << ", depth " << int{depth} << ", width "
                                     << width << (withTrns ? ", tRNS" : "") << ", filter "
                                     << (only < 0 ? "by row" : std::to_string(only)));
                        // Eleven rows let each of the five filters occur at least twice when they
                        // change by row, on the first row and below it for filter 0.
                        const uint32_t height = 11;
                        const unsigned bits = imaging::kPngChannels[form.colorType] * depth;
                        const std::vector<uint8_t> raw =
                            SampleRows(width, height, depth, form.colorType, width + depth);
                        // The filter distance is the bytes of a pixel but at least 1: for packed
                        // samples PNG filters against the byte before, even though that byte holds
                        // several pixels.
                        const std::vector<uint8_t> idat =
                            Deflated(FilteredRows(raw, raw.size() / height, std::max(1u, bits / 8), only));
                        std::vector<std::pair<std::string, std::vector<uint8_t>>> chunks = {
                            {"IHDR", Ihdr(width, height, depth, form.colorType)}};
                        if (form.colorType == 3) {
                            // A palette one entry short of the depth's range, so that a high index lies beyond it.
                            std::vector<uint8_t> plte;
                            // Gives 2^depth - 1 entries, so depth 1 has one and depth 8 has 255.
                            // The highest index then names no entry, and both routes must treat it
                            // alike.
                            for (uint32_t i = 0; i + 1 < (1u << depth); ++i)
                                plte.insert(plte.end(), {uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 7)});
                            chunks.push_back({"PLTE", plte});
                            // Four alpha values: fewer than the palette has at depths 4 and 8,
                            // where the rest has no alpha given, and more than it has at depths 1
                            // and 2.
                            if (withTrns) chunks.push_back({"tRNS", {0, 128, 255, 7}});
                        } else if (withTrns && (form.colorType == 0 || form.colorType == 2)) {
                            // The key is the first pixel's value, so that some pixels match it.
                            std::vector<uint8_t> key;
                            const unsigned samples = form.colorType == 0 ? 1 : 3;
                            for (unsigned s = 0; s < samples; ++s) {
                                // Reads the first pixel's samples out of the unfiltered row: two
                                // bytes at depth 16, one at depth 8. Packed grey has its first
                                // pixel in the highest bits, so at depth 2 a first byte of 0xB4
                                // gives 2.
                                const uint32_t v = depth == 16 ? uint32_t{raw[2 * s]} << 8 | raw[2 * s + 1]
                                    : depth == 8               ? raw[s]
                                                               : raw[0] >> (8 - depth);
                                // A transparent colour is stored as 16 bits a sample whatever the
                                // depth, highest byte first.
                                key.insert(key.end(), {uint8_t(v >> 8), uint8_t(v)});
                            }
                            chunks.push_back({"tRNS", key});
                        }
                        chunks.push_back({"IDAT", idat});
                        chunks.push_back({"IEND", {}});
                        ExpectSameAsLibspng(BuildPng(chunks));
                    }
}

// A name with other bytes than letters (digits, punctuation, control or high bytes) makes no
// chunk libspng or this program knows; when its first byte marks it ancillary it is skipped.
TEST(PngDamage, AncillaryChunksWithInvalidNamesAreSkipped) {
    const std::vector<uint8_t> rows = SmallRows(), zlib = StoredZlib(rows);
    const std::vector<uint8_t> ihdr = Ihdr(kSmallW, kSmallH, 8, 2);
    const std::vector<uint8_t> data = {'h', 'i', 0, 1};
    // Bit 0x20 of the first byte marks a chunk as ancillary; 'a' and 0xE9 both have it. The zero
    // byte needs the length given, or the string would end there, and the literals are split after
    // the hex escapes because the letters that follow would be read as more hex digits.
    for (const std::string& name :
         {std::string("ab1c"), std::string("a#cd"), std::string("a cd"), std::string("a\0cd", 4),
          std::string("ab\xff"
                      "d"),
          std::string("\xe9"
                      "bcd")})
        for (const bool afterImageData : {false, true}) {
            SCOPED_TRACE(testing::Message() << "chunk " << testing::PrintToString(name)
                                            << (afterImageData ? " after IDAT" : " before IDAT"));
            const std::vector<uint8_t> png = afterImageData
                ? BuildPng({{"IHDR", ihdr}, {"IDAT", zlib}, {name, data}, {"IEND", {}}})
                : BuildPng({{"IHDR", ihdr}, {name, data}, {"IDAT", zlib}, {"IEND", {}}});
            Image image;
            ASSERT_EQ(DecodePng(png, image), Status::Ok) << image.error;
            EXPECT_EQ(SizeText(image), "3x2");
            // The last pixel, 10 + 2 and 20 + 1: the picture is whole, and the skipped chunk's
            // bytes did not get into it.
            EXPECT_EQ(At(image, 2, 1).r, 12u);
            EXPECT_EQ(At(image, 2, 1).g, 21u);
        }
}

// A sound stream that holds a sixteenth of an 8192 x 8192 picture's rows passes the data rule
// and is refused once inflated, before any row is unfiltered, in libspng's words.
TEST(PngDamage, ASoundStreamThatEndsEarlyIsRefusedAsTooLittleImageData) {
    const uint32_t side = 8192;
    // 8193 * 8192 / 16 = 4194816 bytes, which is 512 full rows. Deflate cannot pack them into
    // fewer than 4065 bytes, and 4065 * 1032 is well over the 1048704 bytes that the rule asks
    // for, so the file passes it however well the zeros compress.
    const std::vector<uint8_t> rows(size_t{side + 1} * side / 16, 0);
    const std::vector<uint8_t> png =
        BuildPng({{"IHDR", Ihdr(side, side, 8, 0)}, {"IDAT", Deflated(rows)}, {"IEND", {}}});
    Image image;
    EXPECT_EQ(DecodePng(png, image), Status::CorruptData);
    EXPECT_EQ(image.error, "PNG has too little image data (IDAT)");
    EXPECT_TRUE(image.pixels.Empty());
    ExpectSameAsLibspng(png);
}

// A picture is kept in the smallest form that holds its pixels exactly, on both routes, and
// costs the bytes of that form: low-depth grey as indexed levels (with the transparent level
// in its palette), 16-bit grey and RGB rounded to 8 bits unless a 16-bit key must be told.
TEST(PngSuite, KeepsEachPictureInTheSmallestFormThatHoldsIt) {
    REQUIRE_CORPUS();
    using imaging::PixelForm;
    const auto dir = testsupport::CorpusDir() / "pngsuite" / "good";
    // The form follows from what must be held. Grey with alpha has no compact form and becomes
    // Bgra32, as does RGB with a transparent colour (tbrn2c08), because Rgb24 has no alpha. Grey
    // of four bits with a transparent level (tbbn0g04) stays Indexed4, since a palette entry can
    // be clear.
    const struct {
        const char* file;
        PixelForm form;
    } cases[] = {
        {"basn0g01.png", PixelForm::Indexed1}, {"basn0g02.png", PixelForm::Indexed2},
        {"basn0g04.png", PixelForm::Indexed4}, {"basn0g08.png", PixelForm::Grey8},
        {"basn0g16.png", PixelForm::Grey8},    {"basn2c08.png", PixelForm::Rgb24},
        {"basn2c16.png", PixelForm::Rgb24},    {"basn3p01.png", PixelForm::Indexed1},
        {"basn3p02.png", PixelForm::Indexed2}, {"basn3p04.png", PixelForm::Indexed4},
        {"basn3p08.png", PixelForm::Indexed8}, {"basn4a08.png", PixelForm::Bgra32},
        {"basn4a16.png", PixelForm::Bgra32},   {"basn6a08.png", PixelForm::Bgra32},
        {"basn6a16.png", PixelForm::Bgra32},   {"basi0g01.png", PixelForm::Indexed1},
        {"basi0g16.png", PixelForm::Grey8},    {"basi2c08.png", PixelForm::Rgb24},
        {"basi3p02.png", PixelForm::Indexed2}, {"basi6a16.png", PixelForm::Bgra32},
        {"tbbn0g04.png", PixelForm::Indexed4}, {"tp0n0g08.png", PixelForm::Grey8},
        {"tbwn0g16.png", PixelForm::Bgra32},   {"tbrn2c08.png", PixelForm::Bgra32},
        {"tbbn2c16.png", PixelForm::Bgra32},   {"tbbn3p08.png", PixelForm::Indexed8},
        {"tm3n3p02.png", PixelForm::Indexed2}, {"s33i3p04.png", PixelForm::Indexed4},
    };
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(dir / c.file);
        Image own, reference;
        ASSERT_EQ(DecodePng(bytes, own), Status::Ok) << own.error;
        ASSERT_EQ(imaging::DecodePNGWithLibspng(ByteView(bytes.data(), bytes.size()), reference), Status::Ok);
        EXPECT_EQ(own.pixels.Form(), c.form);
        EXPECT_EQ(reference.pixels.Form(), c.form);
        // The pixels must take exactly the rows of their form, with no padding between rows. The
        // product is made in 64 bits.
        EXPECT_EQ(own.pixels.SizeInBytes(),
                  imaging::RowBytes(c.form, own.pixels.Width()) * uint64_t{own.pixels.Height()});
        EXPECT_EQ(testsupport::Pixels(own), testsupport::Pixels(reference));
    });
}

// Grey with a transparent level keeps its levels as a palette in which only that level is
// clear; a packed row keeps no stray bits past its last pixel, whatever the file holds there.
TEST(PngDecode, LowDepthGreyIsKeptAsIndexedLevels) {
    // 8-bit grey 3 x 1, levels 0, 77, 255, level 77 transparent.
    const std::vector<uint8_t> keyed =
        BuildPng({{"IHDR", Ihdr(3, 1, 8, 0)}, {"tRNS", {0, 77}}, {"IDAT", StoredZlib({0, 0, 77, 255})}, {"IEND", {}}});
    // 1-bit grey 5 x 1, pixels 1 0 1 1 0 and the three bits after them set.
    const std::vector<uint8_t> packed =
        BuildPng({{"IHDR", Ihdr(5, 1, 1, 0)}, {"IDAT", StoredZlib({0, 0xB7})}, {"IEND", {}}});
    // Both decoders must build the same form and palette, so the same checks run on each.
    for (const bool libspng : {false, true}) {
        SCOPED_TRACE(libspng ? "libspng route" : "own route");
        const auto decode = [&](const std::vector<uint8_t>& png, Image& image) {
            return libspng ? imaging::DecodePNGWithLibspng(ByteView(png.data(), png.size()), image)
                           : DecodePng(png, image);
        };
        Image grey, bits;
        ASSERT_EQ(decode(keyed, grey), Status::Ok) << grey.error;
        ASSERT_EQ(grey.pixels.Form(), imaging::PixelForm::Indexed8);
        // Level 77 is 0x4D. Its pixel keeps that grey in the colour channels and loses just its
        // alpha.
        EXPECT_EQ(testsupport::Pixels(grey), (std::vector<uint32_t>{0xFF000000u, 0x004D4D4Du, 0xFFFFFFFFu}));
        // No pixel has level 76, yet its entry must be there and opaque: the palette holds the
        // levels themselves, not a list of those in use.
        EXPECT_EQ(grey.pixels.Palette()[76], 0xFF4C4C4Cu);
        EXPECT_FALSE(grey.opaque);
        ASSERT_EQ(decode(packed, bits), Status::Ok) << bits.error;
        ASSERT_EQ(bits.pixels.Form(), imaging::PixelForm::Indexed1);
        // 0xB7 is 1011 0111. The first five bits, 10110, are the pixels; the last three must be
        // cleared, which leaves 1011 0000, or 0xB0.
        EXPECT_EQ(bits.pixels.Bytes(0)[0], 0xB0);
        EXPECT_EQ(testsupport::Pixels(bits),
                  (std::vector<uint32_t>{0xFFFFFFFFu, 0xFF000000u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFF000000u}));
        EXPECT_TRUE(bits.opaque);
    }
}

namespace {

// Every row a reader gives, two at a time, packed; the status of the first Read that failed.
Status ReadRows(imaging::RowReader& reader, std::vector<uint8_t>& rows) {
    // Rows are laid one after the other without gaps, so that the buffer can be compared with a
    // picture's bytes in one go.
    const size_t rowBytes = imaging::RowBytes(reader.Form(), reader.Width());
    rows.assign(rowBytes * reader.Height(), 0);
    while (reader.RowsRead() < reader.Height()) {
        // An odd height ends with a Read of one row, so that no more rows are asked for than
        // remain. The loop relies on Read moving RowsRead on; the place to write to is worked out
        // from it before each call.
        const uint32_t count = std::min(2u, reader.Height() - reader.RowsRead());
        const Status status = reader.Read(count, rows.data() + rowBytes * reader.RowsRead(), rowBytes);
        if (status != Status::Ok) return status;
    }
    return Status::Ok;
}

// Null means that the reader declines the file. Callers that go on to read rows keep the file's
// bytes in a variable that lives as long as the reader.
std::unique_ptr<imaging::RowReader> OpenRows(const std::vector<uint8_t>& png) {
    return imaging::OpenPNGRows(ByteView(png.data(), png.size()));
}

}  // namespace

// Progressive files of every colour type and depth get a reader; interlaced ones do not.
TEST(PngRows, OpenForProgressiveSuiteFilesAndNotForInterlacedOnes) {
    REQUIRE_CORPUS();
    const auto dir = testsupport::CorpusDir() / "pngsuite" / "good";
    int interlaced = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("basi", 0) != 0) continue;
        SCOPED_TRACE(name);
        EXPECT_EQ(OpenRows(testsupport::ReadFileBytes(entry.path())), nullptr);
        ++interlaced;
    }
    EXPECT_GE(interlaced, 15);
    for (const char* name : {"basn0g01.png", "basn0g16.png", "basn2c08.png", "basn2c16.png", "basn3p04.png",
                             "basn4a08.png", "basn6a16.png", "tbbn0g04.png", "tbrn2c08.png", "f04n2c08.png"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(dir / name);
        const std::unique_ptr<imaging::RowReader> reader = OpenRows(bytes);
        ASSERT_NE(reader, nullptr);
        Image whole;
        ASSERT_EQ(DecodePng(bytes, whole), Status::Ok) << whole.error;
        // The reader must announce the form the whole decode arrives at, because the size of its
        // rows follows from it. The rows are then compared in that compact form, bits past the
        // last pixel included, and not as BGRA words.
        EXPECT_EQ(reader->Form(), whole.pixels.Form());
        std::vector<uint8_t> rows;
        ASSERT_EQ(ReadRows(*reader, rows), Status::Ok);
        for (uint32_t y = 0; y < reader->Height(); ++y)
            EXPECT_EQ(std::memcmp(rows.data() + y * rows.size() / reader->Height(), whole.pixels.Bytes(y),
                                  rows.size() / reader->Height()),
                      0)
                << "row " << y;
    }
}

// The reader opens only where the whole decode reads the image data itself and turns nothing;
// a fault it meets on the way fails the Read (its caller then decodes whole, which refuses).
TEST(PngRows, OpenOnlyWhereTheWholeDecodeKeepsTheRowsAndFailWhereTheStreamIsDamaged) {
    const std::vector<uint8_t> ihdr = Ihdr(kSmallW, kSmallH, 8, 2), rows = SmallRows(), zlib = StoredZlib(rows);
    // Four streams that go wrong at different points: a false checksum at the end, bytes behind
    // the stream, surplus rows inside it, and a row whose filter does not exist. None of them
    // shows in the chunk structure, so the reader opens and a later Read must fail.
    std::vector<uint8_t> badAdler = zlib, zlibAndBytes = zlib, rowsAndMore = rows;
    badAdler.back() ^= 1;
    zlibAndBytes.insert(zlibAndBytes.end(), {1, 2, 3});
    rowsAndMore.insert(rowsAndMore.end(), 10, 0);
    std::vector<uint8_t> badFilter = rows;
    // Index 10, the filter byte of the second row: the first row takes one filter byte and nine
    // samples. The filter types end at 4.
    badFilter[1 + 3 * kSmallW] = 5;
    const std::vector<uint8_t> good = BuildPng({{"IHDR", ihdr}, {"IDAT", zlib}, {"IEND", {}}});
    // The cut after five bytes falls inside the header of the stored block: its length is in the
    // first chunk and the complement of that length in the third. The reader must carry the stream
    // over the border and over the empty chunk between.
    const std::vector<uint8_t> split = BuildPng({{"IHDR", ihdr},
                                                 {"IDAT", {zlib.begin(), zlib.begin() + 5}},
                                                 {"IDAT", {}},
                                                 {"IDAT", {zlib.begin() + 5, zlib.end()}},
                                                 {"IEND", {}}});
    // NoReader is a refusal on opening, from what the chunks show; ReadFails is a fault that is
    // met only when the stream itself is read.
    enum Verdict { Reads, NoReader, ReadFails };
    const struct {
        const char* name;
        std::vector<uint8_t> png;
        Verdict verdict;
    } cases[] = {
        {"plain", good, Reads},
        {"image data over three chunks, one empty", split, Reads},
        {"no IEND", std::vector<uint8_t>(good.begin(), good.end() - 12), Reads},
        {"eXIf keeping it as it is", BuildPng({{"IHDR", ihdr}, {"eXIf", ExifWithOrientation(1)}, {"IDAT", zlib}}),
         Reads},
        {"eXIf turning it", BuildPng({{"IHDR", ihdr}, {"eXIf", ExifWithOrientation(6)}, {"IDAT", zlib}}), NoReader},
        {"a chunk after the image data", BuildPng({{"IHDR", ihdr}, {"IDAT", zlib}, {"tEXt", {'k', 0}}, {"IEND", {}}}),
         NoReader},
        {"bad checksum on IDAT", BuildPng({{"IHDR", ihdr}, {"!IDAT", zlib}, {"IEND", {}}}), NoReader},
        {"IDAT cut", std::vector<uint8_t>(good.begin(), good.end() - 14), NoReader},
        {"unknown critical chunk", BuildPng({{"IHDR", ihdr}, {"ZZZZ", {}}, {"IDAT", zlib}, {"IEND", {}}}), NoReader},
        {"stream checksum wrong", BuildPng({{"IHDR", ihdr}, {"IDAT", badAdler}, {"IEND", {}}}), ReadFails},
        {"bytes after the stream", BuildPng({{"IHDR", ihdr}, {"IDAT", zlibAndBytes}, {"IEND", {}}}), ReadFails},
        {"more rows in the stream", BuildPng({{"IHDR", ihdr}, {"IDAT", StoredZlib(rowsAndMore)}, {"IEND", {}}}),
         ReadFails},
        {"stream too short",
         BuildPng({{"IHDR", ihdr}, {"IDAT", StoredZlib({rows.begin(), rows.end() - 2})}, {"IEND", {}}}), ReadFails},
        {"unknown filter type", BuildPng({{"IHDR", ihdr}, {"IDAT", StoredZlib(badFilter)}, {"IEND", {}}}), ReadFails},
    };
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<imaging::RowReader> reader = OpenRows(c.png);
        if (c.verdict == NoReader) {
            EXPECT_EQ(reader, nullptr);
            return;
        }
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->Form(), imaging::PixelForm::Rgb24);
        EXPECT_TRUE(reader->Opaque());
        std::vector<uint8_t> got;
        const Status status = ReadRows(*reader, got);
        // A failed Read does not mean the file is bad: bytes after the stream and surplus rows
        // also fail here, although the whole decode accepts both. The caller must fall back to
        // that decode to learn the verdict.
        if (c.verdict == ReadFails) {
            EXPECT_NE(status, Status::Ok);
            return;
        }
        ASSERT_EQ(status, Status::Ok);
        Image whole;
        ASSERT_EQ(DecodePng(c.png, whole), Status::Ok) << whole.error;
        // One range from the first row covers the whole picture because its rows, like those read,
        // stand without gaps.
        EXPECT_EQ(got, std::vector<uint8_t>(whole.pixels.Bytes(0), whole.pixels.Bytes(0) + got.size()));
        // All the image data was read: what follows it is all the reader leaves.
        size_t after = 0;
        // The last IDAT wins, so this is the offset just past its checksum, where IEND or the end
        // of the file follows.
        for (const ChunkAt& chunk : Chunks(c.png))
            if (chunk.type == "IDAT") after = chunk.at + 12 + chunk.length;
        EXPECT_EQ(reader->Consumed(), after);
    });
}

// A picture of many chunks is read in order: the reader's place in the file moves on with
// the rows and never back, and before the last row it has not reached the end of the data.
TEST(PngRows, ConsumedFollowsTheRows) {
    const uint32_t width = 64, height = 256;
    const std::vector<uint8_t> raw = SampleRows(width, height, 8, 0, 5);
    // One byte a pixel, so a row is `width` bytes, and the filters change from row to row. The
    // stream is then cut into chunks of 100 bytes, the last one shorter where it does not come out
    // even.
    const std::vector<uint8_t> zlib = Deflated(FilteredRows(raw, width, 1, -1));
    std::vector<std::pair<std::string, std::vector<uint8_t>>> chunks = {{"IHDR", Ihdr(width, height, 8, 0)}};
    for (size_t at = 0; at < zlib.size(); at += 100)
        chunks.push_back({"IDAT", {zlib.begin() + at, zlib.begin() + std::min(zlib.size(), at + 100)}});
    chunks.push_back({"IEND", {}});
    const std::vector<uint8_t> png = BuildPng(chunks);
    const std::unique_ptr<imaging::RowReader> reader = OpenRows(png);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->Form(), imaging::PixelForm::Grey8);
    std::vector<uint8_t> row(width);
    // Chunk 0 is IHDR, so chunk 1 is the first IDAT.
    uint64_t last = 0, firstIdat = Chunks(png)[1].at;
    for (uint32_t y = 0; y < height; ++y) {
        ASSERT_EQ(reader->Read(1, row.data(), width), Status::Ok) << "row " << y;
        EXPECT_EQ(std::memcmp(row.data(), raw.data() + size_t{y} * width, width), 0) << "row " << y;
        // It may stay the same from one row to the next, since one chunk can hold the data of
        // several rows, but it must not go back.
        EXPECT_GE(reader->Consumed(), last);
        last = reader->Consumed();
        // Halfway through the rows the reader must have entered the image data and still be more
        // than 100 bytes before its end. A reader that inflated everything at the first call would
        // fail here.
        if (y == height / 2) {
            EXPECT_GT(last, firstIdat);
            EXPECT_LT(last, png.size() - 12 - 100);
        }
    }
    // IEND takes the last 12 bytes; after the last row all that comes before it has been used, the
    // last checksum included.
    EXPECT_EQ(last, png.size() - 12);
}

// Whatever a file lost or had changed, a reader never hands over a whole picture that the whole
// decode does not give: it declines at once, fails a Read, or gives the decode's rows.
TEST(PngRows, NoPrefixOrDamagedCopyGivesRowsTheDecodeDoesNot) {
    const uint32_t width = 24, height = 40;
    const std::vector<uint8_t> raw = SampleRows(width, height, 8, 2, 9);
    const std::vector<uint8_t> zlib = Deflated(FilteredRows(raw, width * 3, 3, -1));
    std::vector<std::pair<std::string, std::vector<uint8_t>>> chunks = {{"IHDR", Ihdr(width, height, 8, 2)}};
    for (size_t at = 0; at < zlib.size(); at += 300)
        chunks.push_back({"IDAT", {zlib.begin() + at, zlib.begin() + std::min(zlib.size(), at + 300)}});
    chunks.push_back({"IEND", {}});
    std::vector<std::vector<uint8_t>> files = {BuildPng(chunks)};
    for (const char* name : {"png_palette_trns.png", "png_rgba16.png"})
        files.push_back(testsupport::ReadFileBytes(testsupport::FixturePath(name)));
    int opened = 0, whole = 0;
    for (const std::vector<uint8_t>& file : files) {
        std::vector<std::vector<uint8_t>> variants = WithDamage(file);
        // Adds each shorter prefix, from no bytes at all to all but the last, to the damaged
        // copies.
        for (size_t length = 0; length < file.size(); ++length)
            variants.emplace_back(file.begin(), file.begin() + length);
        for (size_t i = 0; i < variants.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "file of " << file.size() << " bytes, variant " << i);
            const std::unique_ptr<imaging::RowReader> reader = OpenRows(variants[i]);
            // Declining is a correct answer for any variant, and so is a failed Read below. The
            // test binds one direction only: rows handed over in full must be those of a decode
            // that succeeds.
            if (!reader) continue;
            ++opened;
            std::vector<uint8_t> rows;
            if (ReadRows(*reader, rows) != Status::Ok) continue;
            ++whole;
            Image image;
            ASSERT_EQ(DecodePng(variants[i], image), Status::Ok) << image.error;
            ASSERT_EQ(reader->Form(), image.pixels.Form());
            EXPECT_EQ(rows, std::vector<uint8_t>(image.pixels.Bytes(0), image.pixels.Bytes(0) + rows.size()));
        }
    }
    EXPECT_GT(opened, whole);  // some damage is met only on the way
    // The files started from are three, and the list made from each includes the undamaged file.
    // Without this floor a reader that declined everything would pass.
    EXPECT_GE(whole, 3);
}

// The chunks after sound image data are judged before the picture is allocated, so a file
// whose stream is also at fault (found only by decoding it) is refused for the chunk, by
// both routes; with sound chunks after it, the stream's fault is named as before.
TEST(PngDamage, AFaultAfterTheImageDataIsFoundBeforeThePictureIsDecoded) {
    const std::vector<uint8_t> rows = SmallRows(), ihdr = Ihdr(kSmallW, kSmallH, 8, 2);
    // The stream holds 18 of the 20 bytes and its own checksum is right, so its fault is found
    // only by inflating it and comparing sizes; badAdler has all the rows and a false checksum.
    const std::vector<uint8_t> shortStream = StoredZlib(std::vector<uint8_t>(rows.begin(), rows.end() - 2));
    std::vector<uint8_t> badAdler = StoredZlib(rows);
    badAdler.back() ^= 1;
    // Each of the two faulty streams appears twice, with a different chunk behind it. The stream
    // being equal, the error text shows which fault was found first.
    const struct {
        const char* what;
        std::vector<uint8_t> stream;
        std::pair<std::string, std::vector<uint8_t>> after;
        const char* error;
    } cases[] = {
        {"too short, then an unknown critical chunk", shortStream, {"ZZZZ", {1}}, "PNG has unknown critical chunk"},
        {"a bad checksum, then an unknown critical chunk", badAdler, {"ZZZZ", {1}}, "PNG has unknown critical chunk"},
        {"too short, then a sound text chunk",
         shortStream,
         {"tEXt", {'k', 0, 'v'}},
         "PNG has too little image data (IDAT)"},
        {"a bad checksum, then a sound text chunk",
         badAdler,
         {"tEXt", {'k', 0, 'v'}},
         "PNG has a damaged image data stream (IDAT)"},
    };
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> png = BuildPng({{"IHDR", ihdr}, {"IDAT", c.stream}, c.after, {"IEND", {}}});
        Image image;
        EXPECT_EQ(DecodePng(png, image), Status::CorruptData);
        EXPECT_EQ(image.error, c.error);
        ExpectSameAsLibspng(png);
    });
}
