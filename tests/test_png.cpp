#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "test_support.h"

using imaging::ByteView;
using imaging::Image;
using imaging::Status;

namespace {

Status DecodePng(const std::vector<uint8_t>& bytes, Image& image) {
    return imaging::DecodePNG(ByteView(bytes.data(), bytes.size()), image);
}

uint32_t Crc32(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void PutU32BE(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void AppendChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    PutU32BE(out, static_cast<uint32_t>(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutU32BE(out, Crc32(out.data() + start, out.size() - start));
}

// A PNG with only IHDR and IEND: enough for the size checks that come before the pixels.
std::vector<uint8_t> HeaderOnlyPng(uint32_t width, uint32_t height) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    PutU32BE(ihdr, width);
    PutU32BE(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    AppendChunk(out, "IHDR", ihdr);
    AppendChunk(out, "IEND", {});
    return out;
}

struct Rgba {
    uint32_t r, g, b, a;
};

Rgba At(const Image& image, uint32_t x, uint32_t y) {
    const uint32_t p = image.pixels.Row(y)[x];
    return {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF, p >> 24};
}

// FNV-1a 64 over R, G, B, A bytes, row-major: the digest the Pillow reference table holds.
uint64_t RgbaDigest(const Image& image) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint32_t y = 0; y < image.pixels.Height(); ++y)
        for (uint32_t x = 0; x < image.pixels.Width(); ++x) {
            const Rgba c = At(image, x, y);
            for (uint32_t byte : {c.r, c.g, c.b, c.a}) {
                h ^= byte;
                h *= 0x100000001b3ull;
            }
        }
    return h;
}

std::string SizeText(const Image& image) {
    return std::to_string(image.pixels.Width()) + "x" + std::to_string(image.pixels.Height());
}

}  // namespace

TEST(PngSniff, MatchesTheSignatureOnly) {
    const std::vector<uint8_t> good = testsupport::ReadFileBytes(testsupport::FixturePath("png_palette_trns.png"));
    ASSERT_GT(good.size(), 8u);
    EXPECT_TRUE(imaging::SniffPNG(ByteView(good.data(), good.size())));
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

TEST(PngDecode, EveryTruncatedPrefixFails) {
    for (const char* name : {"png_palette_trns.png", "png_rgba16.png"}) {
        const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(testsupport::FixturePath(name));
        ASSERT_FALSE(bytes.empty()) << name;
        for (size_t length = 0; length < bytes.size(); ++length) {
            SCOPED_TRACE(testing::Message() << name << " cut to " << length << " bytes");
            Image image;
            const Status status = imaging::DecodePNG(ByteView(bytes.data(), length), image);
            EXPECT_NE(status, Status::Ok);
            EXPECT_EQ(image.error.rfind("PNG", 0), 0u) << image.error;
        }
    }
}

TEST(PngDecode, BadChecksumInAnyChunkFails) {
    const std::vector<uint8_t> good = testsupport::ReadFileBytes(testsupport::FixturePath("png_palette_trns.png"));
    ASSERT_GT(good.size(), 8u);
    int chunks = 0;
    for (size_t at = 8; at + 12 <= good.size();) {
        const uint32_t length = uint32_t{good[at]} << 24 | uint32_t{good[at + 1]} << 16 | uint32_t{good[at + 2]} << 8 |
                                good[at + 3];
        const std::string type(good.begin() + static_cast<long>(at) + 4, good.begin() + static_cast<long>(at) + 8);
        const size_t crcAt = at + 8 + length;
        ASSERT_LE(crcAt + 4, good.size());
        SCOPED_TRACE("CRC of " + type);
        std::vector<uint8_t> bad = good;
        bad[crcAt + 3] ^= 0x01;
        Image image;
        EXPECT_EQ(DecodePng(bad, image), Status::CorruptData);
        EXPECT_EQ(image.error.rfind("PNG: ", 0), 0u) << image.error;
        ++chunks;
        at = crcAt + 4;
    }
    EXPECT_GE(chunks, 5);  // IHDR, PLTE, tRNS, IDAT, IEND
}

TEST(PngDecode, SizesOverTheLimitAreRefusedBeforeAllocating) {
    const struct {
        uint32_t width, height;
    } cases[] = {{imaging::kMaxSide + 1, 1}, {1, imaging::kMaxSide + 1}, {40000, 40000}, {0x7FFFFFFF, 0x7FFFFFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        Image image;
        EXPECT_EQ(DecodePng(HeaderOnlyPng(c.width, c.height), image), Status::OutOfMemory);
        EXPECT_FALSE(image.error.empty());
        EXPECT_TRUE(image.pixels.Empty());
    }
}

TEST(PngDecode, ZeroWidthIsDamage) {
    Image image;
    EXPECT_EQ(DecodePng(HeaderOnlyPng(0, 5), image), Status::CorruptData);
    EXPECT_EQ(image.error.rfind("PNG: ", 0), 0u) << image.error;
}

TEST(PngSuite, GoodFilesDecodeAtTheirHeaderSizeAndBadOnesFail) {
    REQUIRE_CORPUS();
    const auto dir = testsupport::CorpusDir() / "pngsuite";
    int good = 0, bad = 0;
    for (const auto& entry : testsupport::ReadManifest(dir / "MANIFEST.tsv")) {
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
        cols >> file >> width >> height >> digest;
        SCOPED_TRACE(file);
        Image image;
        ASSERT_EQ(testsupport::Decode(testsupport::ReadFileBytes(dir / file), image), Status::Ok) << image.error;
        ASSERT_EQ(image.pixels.Width(), width);
        ASSERT_EQ(image.pixels.Height(), height);
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(RgbaDigest(image)));
        EXPECT_EQ(hex, digest);
        ++compared;
    }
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
        const auto sibling = dir / ("basn" + name.substr(4));
        if (!std::filesystem::exists(sibling)) continue;
        SCOPED_TRACE(name);
        Image interlaced, progressive;
        ASSERT_EQ(testsupport::Decode(testsupport::ReadFileBytes(entry.path()), interlaced), Status::Ok);
        ASSERT_EQ(testsupport::Decode(testsupport::ReadFileBytes(sibling), progressive), Status::Ok);
        ASSERT_EQ(SizeText(interlaced), SizeText(progressive));
        const size_t count = size_t{interlaced.pixels.Width()} * interlaced.pixels.Height();
        EXPECT_EQ(std::memcmp(interlaced.pixels.Data(), progressive.pixels.Data(), count * 4), 0);
        EXPECT_EQ(interlaced.opaque, progressive.opaque);
        ++pairs;
    }
    EXPECT_GE(pairs, 14);
}

TEST(PngSuite, OpaqueOnlyWithoutAlphaOrTransparency) {
    REQUIRE_CORPUS();
    const auto dir = testsupport::CorpusDir() / "pngsuite" / "good";
    const struct {
        const char* file;
        bool opaque;
    } cases[] = {{"basn2c08.png", true}, {"basn0g01.png", true}, {"basn6a08.png", false},
                 {"tbbn3p08.png", false}, {"tbrn2c08.png", false}, {"basn3p08.png", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Image image;
        ASSERT_EQ(testsupport::Decode(testsupport::ReadFileBytes(dir / c.file), image), Status::Ok) << image.error;
        EXPECT_EQ(image.opaque, c.opaque);
    }
}
