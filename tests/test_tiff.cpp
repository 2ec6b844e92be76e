#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "test_support.h"

using imaging::ByteView;
using imaging::Image;
using imaging::Status;

namespace {

// An uncompressed, single-strip, chunky TIFF built field by field.
struct TiffLayout {
    bool little = true;
    uint32_t width = 0, height = 0;
    uint16_t samples = 3, bits = 8, photometric = 2;
    int orientation = 0;   // 0: no tag
    int extraSample = -1;  // -1: no ExtraSamples tag
    int sampleFormat = 0;  // 0: no tag
    std::vector<uint8_t> pixels;
};

class Writer {
public:
    explicit Writer(bool little) : little_(little) {}
    void U16(uint16_t v) {
        Byte(little_ ? v & 0xFF : v >> 8);
        Byte(little_ ? v >> 8 : v & 0xFF);
    }
    void U32(uint32_t v) {
        U16(static_cast<uint16_t>(little_ ? v & 0xFFFF : v >> 16));
        U16(static_cast<uint16_t>(little_ ? v >> 16 : v & 0xFFFF));
    }
    void Byte(uint32_t v) { out.push_back(static_cast<uint8_t>(v)); }
    std::vector<uint8_t> out;

private:
    bool little_;
};

std::vector<uint8_t> BuildTiff(const TiffLayout& s) {
    constexpr uint16_t kShort = 3, kLong = 4;
    struct Entry {
        uint16_t tag, type;
        std::vector<uint32_t> values;
    };
    std::vector<Entry> entries = {{256, kLong, {s.width}},
                                  {257, kLong, {s.height}},
                                  {258, kShort, std::vector<uint32_t>(s.samples, s.bits)},
                                  {259, kShort, {1}},
                                  {262, kShort, {s.photometric}},
                                  {273, kLong, {0}},  // strip offset, patched below
                                  {277, kShort, {s.samples}},
                                  {278, kLong, {s.height}},
                                  {279, kLong, {static_cast<uint32_t>(s.pixels.size())}},
                                  {284, kShort, {1}}};
    if (s.orientation) entries.push_back({274, kShort, {static_cast<uint32_t>(s.orientation)}});
    if (s.extraSample >= 0) entries.push_back({338, kShort, {static_cast<uint32_t>(s.extraSample)}});
    if (s.sampleFormat) entries.push_back({339, kShort, std::vector<uint32_t>(s.samples, s.sampleFormat)});
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });

    // Header, IFD, then the out-of-line values, then the strip.
    const uint32_t ifdSize = 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    uint32_t extraAt = 8 + ifdSize, extraSize = 0;
    for (const Entry& e : entries)
        if (e.values.size() * (e.type == kShort ? 2 : 4) > 4)
            extraSize += static_cast<uint32_t>(e.values.size()) * (e.type == kShort ? 2 : 4);
    const uint32_t stripAt = extraAt + extraSize;
    for (Entry& e : entries)
        if (e.tag == 273) e.values = {stripAt};

    Writer w(s.little);
    w.Byte(s.little ? 'I' : 'M');
    w.Byte(s.little ? 'I' : 'M');
    w.U16(42);
    w.U32(8);
    w.U16(static_cast<uint16_t>(entries.size()));
    Writer extra(s.little);
    for (const Entry& e : entries) {
        w.U16(e.tag);
        w.U16(e.type);
        w.U32(static_cast<uint32_t>(e.values.size()));
        Writer& into = e.values.size() * (e.type == kShort ? 2 : 4) > 4 ? extra : w;
        if (&into == &extra) w.U32(extraAt + static_cast<uint32_t>(extra.out.size()));
        const size_t before = into.out.size();
        for (uint32_t v : e.values) e.type == kShort ? into.U16(static_cast<uint16_t>(v)) : into.U32(v);
        while (&into == &w && into.out.size() - before < 4) into.Byte(0);
    }
    w.U32(0);
    w.out.insert(w.out.end(), extra.out.begin(), extra.out.end());
    w.out.insert(w.out.end(), s.pixels.begin(), s.pixels.end());
    return w.out;
}

Status DecodeTiff(const std::vector<uint8_t>& bytes, Image& image) {
    return imaging::DecodeTIFF(ByteView(bytes.data(), bytes.size()), image);
}

struct Rgba {
    int r, g, b, a;
};

Rgba At(const Image& image, uint32_t x, uint32_t y) {
    const uint32_t p = image.pixels.Row(y)[x];
    return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF),
            static_cast<int>(p >> 24)};
}

void ExpectNear(const Rgba& got, const Rgba& want, int tolerance) {
    EXPECT_LE(std::abs(got.r - want.r), tolerance) << got.r << " vs " << want.r;
    EXPECT_LE(std::abs(got.g - want.g), tolerance) << got.g << " vs " << want.g;
    EXPECT_LE(std::abs(got.b - want.b), tolerance) << got.b << " vs " << want.b;
    EXPECT_EQ(got.a, want.a);
}

// Stored pixel (x, y) of a 3x2 RGB picture: every one different.
Rgba Stored(uint32_t x, uint32_t y) { return {static_cast<int>(x * 80), static_cast<int>(y * 100), 7, 255}; }

TiffLayout ThreeByTwo() {
    TiffLayout s;
    s.width = 3, s.height = 2;
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 3; ++x) {
            const Rgba c = Stored(x, y);
            s.pixels.insert(s.pixels.end(), {static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g), 7});
        }
    return s;
}


constexpr Rgba kBlocks[6] = {{255, 0, 0, 255},     {0, 255, 0, 255}, {0, 0, 255, 255},
                             {255, 255, 255, 255}, {0, 0, 0, 255},   {255, 255, 0, 255}};

}  // namespace

TEST(TiffSniff, BothByteOrders) {
    const uint8_t ii[] = {'I', 'I', 42, 0}, mm[] = {'M', 'M', 0, 42}, bad[] = {'I', 'M', 42, 0};
    EXPECT_TRUE(imaging::SniffTIFF(ByteView(ii, 4)));
    EXPECT_TRUE(imaging::SniffTIFF(ByteView(mm, 4)));
    EXPECT_FALSE(imaging::SniffTIFF(ByteView(bad, 4)));
    EXPECT_FALSE(imaging::SniffTIFF(ByteView(ii, 3)));
}

class TiffOrientation : public testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(TiffOrientation, StandsThePictureUprightOnce) {
    const auto [orientation, little] = GetParam();
    TiffLayout layout = ThreeByTwo();
    layout.orientation = orientation;
    layout.little = little;
    Image image;
    ASSERT_EQ(DecodeTiff(BuildTiff(layout), image), Status::Ok) << image.error;
    const bool swapped = orientation >= 5;
    ASSERT_EQ(image.pixels.Width(), swapped ? 2u : 3u);
    ASSERT_EQ(image.pixels.Height(), swapped ? 3u : 2u);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 3; ++x) {
            SCOPED_TRACE(testing::Message() << "stored pixel " << x << "," << y);
            uint32_t ux, uy;
            testsupport::Upright(orientation, x, y, 3, 2, ux, uy);
            ExpectNear(At(image, ux, uy), Stored(x, y), 0);
        }
    EXPECT_TRUE(image.opaque);
}

INSTANTIATE_TEST_SUITE_P(AllValues, TiffOrientation, testing::Combine(testing::Range(1, 9), testing::Bool()));

TEST(TiffDecode, AlphaComesBackStraight) {
    const struct {
        const char* what;
        int extraSample;
        uint8_t stored[4];
        Rgba want;
        int tolerance;
    } cases[] = {
        {"unassociated", 2, {200, 100, 50, 128}, {200, 100, 50, 128}, 2},
        {"associated", 1, {100, 50, 25, 128}, {199, 100, 50, 128}, 2},
        {"associated, opaque", 1, {10, 20, 30, 255}, {10, 20, 30, 255}, 0},
        {"fully transparent", 2, {90, 90, 90, 0}, {0, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TiffLayout layout;
        layout.width = 2, layout.height = 1, layout.samples = 4, layout.extraSample = c.extraSample;
        layout.pixels = {c.stored[0], c.stored[1], c.stored[2], c.stored[3], 1, 2, 3, 255};
        Image image;
        ASSERT_EQ(DecodeTiff(BuildTiff(layout), image), Status::Ok) << image.error;
        ExpectNear(At(image, 0, 0), c.want, c.tolerance);
        ExpectNear(At(image, 1, 0), {1, 2, 3, 255}, 0);
        EXPECT_EQ(image.opaque, c.stored[3] == 255);
    }
}

TEST(TiffDecode, GreyscaleBothWays) {
    for (uint16_t photometric : {0, 1}) {
        SCOPED_TRACE(photometric ? "min-is-black" : "min-is-white");
        TiffLayout layout;
        layout.width = 3, layout.height = 1, layout.samples = 1, layout.photometric = photometric;
        layout.pixels = {0, 100, 255};
        Image image;
        ASSERT_EQ(DecodeTiff(BuildTiff(layout), image), Status::Ok) << image.error;
        for (uint32_t x = 0; x < 3; ++x) {
            const int v = photometric ? layout.pixels[x] : 255 - layout.pixels[x];
            ExpectNear(At(image, x, 0), {v, v, v, 255}, 0);
        }
    }
}

TEST(TiffDecode, FilesFromAnotherWriter) {
    const struct {
        const char* file;
        int tolerance;
    } cases[] = {{"tiff_tiled_lzw.tif", 0}, {"tiff_palette.tif", 0}, {"tiff_cmyk.tif", 2},
                 {"tiff_jpeg.tif", 6},      {"tiff_two_pages.tif", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Image image;
        ASSERT_EQ(testsupport::Decode(testsupport::ReadFileBytes(testsupport::FixturePath(c.file)), image), Status::Ok)
            << image.error;
        EXPECT_EQ(image.format, imaging::ImageFormat::Tiff);
        ASSERT_EQ(image.pixels.Width(), 24u);
        ASSERT_EQ(image.pixels.Height(), 16u);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 24; ++x) ExpectNear(At(image, x, y), kBlocks[(y / 8) * 3 + x / 8], c.tolerance);
        EXPECT_TRUE(image.opaque);
    }
}

TEST(TiffDecode, GreyAndBilevelFiles) {
    for (const char* file : {"tiff_gray_packbits.tif", "tiff_bilevel_g4.tif"}) {
        SCOPED_TRACE(file);
        Image image;
        ASSERT_EQ(testsupport::Decode(testsupport::ReadFileBytes(testsupport::FixturePath(file)), image), Status::Ok)
            << image.error;
        ASSERT_EQ(image.pixels.Width(), 24u);
        ASSERT_EQ(image.pixels.Height(), 16u);
        // White block stays white and black block black, whatever the grey formula.
        ExpectNear(At(image, 4, 12), {255, 255, 255, 255}, 0);
        ExpectNear(At(image, 12, 12), {0, 0, 0, 255}, 0);
        const Rgba red = At(image, 4, 4);
        EXPECT_EQ(red.r, red.g);
        EXPECT_EQ(red.g, red.b);
    }
}

TEST(TiffDecode, EveryTruncatedPrefixFailsCleanly) {
    for (const char* file : {"tiff_tiled_lzw.tif", "tiff_jpeg.tif"}) {
        const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(testsupport::FixturePath(file));
        Image whole;
        ASSERT_EQ(DecodeTiff(bytes, whole), Status::Ok) << whole.error;
        int failed = 0;
        for (size_t length = 0; length < bytes.size(); ++length) {
            SCOPED_TRACE(testing::Message() << file << " cut to " << length);
            Image image;
            const Status status = imaging::DecodeTIFF(ByteView(bytes.data(), length), image);
            if (status == Status::Ok) {
                // Only padding was cut: the picture must be the same.
                ASSERT_EQ(image.pixels.Width(), whole.pixels.Width());
                EXPECT_EQ(std::memcmp(image.pixels.Data(), whole.pixels.Data(), 24 * 16 * 4), 0);
            } else {
                EXPECT_EQ(image.error.rfind("TIFF", 0), 0u) << image.error;
                ++failed;
            }
        }
        // The writer puts tags it alone reads near the end, so the last few cuts still decode.
        EXPECT_GT(failed, static_cast<int>(bytes.size()) * 3 / 4) << file;
    }
}

TEST(TiffDecode, RefusalsNameTheirReason) {
    TiffLayout huge = ThreeByTwo();
    huge.width = 40000, huge.height = 40000;
    TiffLayout complex;
    complex.width = 1, complex.height = 1, complex.samples = 1, complex.bits = 32, complex.photometric = 1;
    complex.sampleFormat = 5;
    complex.pixels = {0, 0, 128, 63};
    std::vector<uint8_t> badIfd = BuildTiff(ThreeByTwo());
    badIfd[4] = 0xF0, badIfd[5] = 0xFF;  // IFD offset past the end
    TiffLayout shortStrip = ThreeByTwo();
    shortStrip.pixels.resize(4);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        Status status;
    } cases[] = {{"over the size limit", BuildTiff(huge), Status::OutOfMemory},
                 {"complex integer samples", BuildTiff(complex), Status::UnsupportedFormat},
                 {"IFD past the end", badIfd, Status::CorruptData},
                 {"strip shorter than the picture", BuildTiff(shortStrip), Status::CorruptData}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image image;
        EXPECT_EQ(DecodeTiff(c.bytes, image), c.status);
        EXPECT_EQ(image.error.rfind("TIFF", 0), 0u) << image.error;
    }
}
