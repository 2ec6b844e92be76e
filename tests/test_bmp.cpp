/*
 * Builds small BMP files in memory, decodes them and compares status, error text, pixels and the
 * opaque flag with values worked out by hand. The table from MainPaths is shared: one test checks
 * its pixels, and others read the same files row by row, cut them at each length or overwrite
 * random bytes, so a case added there is run through those tests too. Broken inputs come from
 * patching one valid 2x2 file or from hand-written RLE data. The suite tests run over a picture
 * corpus, and REQUIRE_CORPUS stands first in each of them. Expected pixels are 0xAARRGGBB, top row
 * first, although most of the built files store the bottom row first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bmp_encoder.h"
#include "codecs/codecs.h"
#include "test_support.h"

namespace {

using imaging::Argb;
using imaging::ByteView;
using imaging::Image;
using imaging::Status;
using Bytes = std::vector<uint8_t>;

using testsupport::BmpDesc;
using testsupport::MakeBmp;
using testsupport::Pixels;
using testsupport::Put16;
using testsupport::Put32;
using testsupport::Rows;
using testsupport::Words16;
using testsupport::Words32;

// Sets alpha to 255 on a colour written as 0xRRGGBB, so Opaque(0x123456) is 0xFF123456. A bare 0
// in an expected list is therefore not black but a fully transparent pixel.
constexpr uint32_t Opaque(uint32_t rgb) { return 0xFF000000u | rgb; }
constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

// Not tied to BMP: the suite test reads its reference pictures through it as well. It is also
// handed by name to ExpectEveryPrefix, which calls it on each cut file.
Status DecodeBytes(const Bytes& bytes, Image& image) { return testsupport::Decode(bytes, image); }

struct Case {
    std::string name;
    Bytes file;
    uint32_t width, height;
    std::vector<uint32_t> expected;  // top row first
    // The expected value of image.opaque. It is false where a pixel has alpha below 255, whether
    // from an alpha mask or from pixels that RLE data skipped.
    bool opaque;
};

// The base file of many tests, 74 bytes long: 14 of file header, 40 of info header, 12 of palette
// and two rows of 4 bytes. The first row given is the bottom one, so the picture reads green,
// black, blue, red: index 200 lies past the 3 palette entries and gives black. Changing it moves
// the offsets that the table of broken fields patches.
BmpDesc Pal8() {
    BmpDesc s;
    s.bpp = 8, s.width = 2, s.height = 2, s.palette = {kRed, kGreen, kBlue};
    s.pixels = Rows({{2, 0}, {1, 200}});
    return s;
}

std::vector<Case> MainPaths() {
    std::vector<Case> cases;
    // Builds the file at once, so `s` can be reset and reused for the next case. The height goes
    // through abs because a negative one only marks a top-down file; the decoded height is still
    // positive.
    auto add = [&](std::string name, const BmpDesc& s, std::vector<uint32_t> expected, bool opaque = true) {
        const uint32_t h = static_cast<uint32_t>(std::abs(s.height));
        cases.push_back({std::move(name), MakeBmp(s), static_cast<uint32_t>(s.width), h, std::move(expected), opaque});
    };
    BmpDesc s;
    // The leftmost pixel sits in the highest bit. 0xA0 is 1010 0000, so the bottom row is white,
    // black, white; 0x60 is 0110 0000, so the top row is black, white, white.
    s.bpp = 1, s.width = 3, s.height = 2, s.palette = {0, kWhite}, s.pixels = Rows({{0xA0}, {0x60}});
    add("1 bpp", s, {Opaque(0), Opaque(kWhite), Opaque(kWhite), Opaque(kWhite), Opaque(0), Opaque(kWhite)});
    s = {}, s.bpp = 2, s.width = 3, s.height = 2, s.palette = {kRed, kGreen, kBlue, kWhite};
    // Two bits a pixel, highest first: 0x18 is 00 01 10, the indices 0, 1, 2 of the bottom row,
    // and 0xF0 is 11 11 00, the indices 3, 3, 0 of the top row.
    s.pixels = Rows({{0x18}, {0xF0}});
    add("2 bpp", s, {Opaque(kWhite), Opaque(kWhite), Opaque(kRed), Opaque(kRed), Opaque(kGreen), Opaque(kBlue)});
    // The nibbles give the indices 1, 0 and 15; 15 is past the two entries and must come out
    // black, not fail.
    s = {}, s.bpp = 4, s.width = 3, s.colorsUsed = 2, s.palette = {kRed, kGreen}, s.pixels = Rows({{0x10, 0xF0}});
    add("4 bpp, index past the palette is black", s, {Opaque(kGreen), Opaque(kRed), Opaque(0)});
    s = Pal8(), s.colorsUsed = 1000;
    add("8 bpp, a colour count of 1000 over the 3 colours present", s,
        {Opaque(kGreen), Opaque(0), Opaque(kBlue), Opaque(kRed)});
    add("8 bpp", Pal8(), {Opaque(kGreen), Opaque(0), Opaque(kBlue), Opaque(kRed)});
    // Five bits a channel: a blue of 1 becomes 1 * 255 / 31, rounded to 8. 0xFC00 is the top bit
    // plus a full red, and only the red counts.
    s = {}, s.bpp = 16, s.width = 3, s.pixels = Rows({Words16({0x7FFF, 0x0001, 0xFC00})});
    add("16 bpp default 555, top bit ignored", s, {Opaque(kWhite), Opaque(8), Opaque(kRed)});
    s = {}, s.bpp = 16, s.width = 3, s.compression = 3, s.masks = {0xF800, 0x07E0, 0x001F};
    // Green has six bits here, so its smallest step, 0x0020, is 1 * 255 / 63, rounded to 4, where
    // a 5-bit channel would give 8.
    s.pixels = Rows({Words16({0xF800, 0x07E0, 0x0020})});
    add("16 bpp BITFIELDS 565", s, {Opaque(kRed), Opaque(kGreen), Opaque(0x000400)});
    // The negative height makes the first stored row the top one. Each pixel is stored blue,
    // green, red, so the bytes 0x56, 0x34, 0x12 are the colour 0x123456.
    s = {}, s.width = 3, s.height = -2;
    s.pixels = Rows({{0, 0, 255, 0, 255, 0, 255, 0, 0}, {255, 255, 255, 0, 0, 0, 0x56, 0x34, 0x12}});
    add("24 bpp top-down", s,
        {Opaque(kRed), Opaque(kGreen), Opaque(kBlue), Opaque(kWhite), Opaque(0), Opaque(0x123456)});
    s = {}, s.bpp = 32, s.pixels = Rows({{1, 2, 3, 0x7F, 4, 5, 6, 0}});
    add("32 bpp BI_RGB ignores the fourth byte", s, {Opaque(0x030201), Opaque(0x060504)});
    // Our own encoder's layout: V4 header, BITFIELDS, 8-bit masks with alpha, bottom-up.
    s = {}, s.headerSize = 108, s.bpp = 32, s.height = 2, s.compression = 3;
    // The fourth mask is alpha. The first two words are the bottom row and so come last in the
    // expected list. 0x00112233 must keep its colour although its alpha is 0.
    s.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000u};
    s.pixels = Words32({0x00112233, 0x01FFFFFF, 0x80102030, 0xFE000000u});
    add("32 bpp V4 BITFIELDS keeps alpha exactly", s, {0x80102030, 0xFE000000u, 0x00112233, 0x01FFFFFF}, false);
    // Red is in the top byte and alpha in the third, so 0x11802233 splits into red 0x11, alpha
    // 0x80, green 0x22 and blue 0x33. A decoder that copied the words unchanged would fail here.
    s = {}, s.headerSize = 124, s.bpp = 32, s.compression = 3, s.masks = {0xFF000000u, 0xFF00, 0xFF, 0xFF0000};
    s.pixels = Words32({0x11802233, 0xAAFFBBCC});
    add("32 bpp V5 alpha in an unusual order", s, {Argb(0x80, 0x11, 0x22, 0x33), Argb(0xFF, 0xAA, 0xBB, 0xCC)}, false);
    // Red is the lowest byte, so 0x7F332211 becomes 0x112233. The 0x7F lies under no mask and must
    // not be taken for alpha.
    s = {}, s.headerSize = 52, s.bpp = 32, s.compression = 3, s.masks = {0xFF, 0xFF00, 0xFF0000};
    s.pixels = Words32({0x7F332211});
    s.width = 1;
    add("32 bpp V2 header, masks inside it, no alpha", s, {Opaque(0x112233)});
    // A 4-bit channel scales by 255 / 15 = 17: alpha 8 becomes 136 and 15 becomes 255.
    s = {}, s.headerSize = 56, s.bpp = 16, s.compression = 3, s.masks = {0xF00, 0xF0, 0xF, 0xF000};
    s.pixels = Rows({Words16({0x8F00, 0xF00F})});
    add("16 bpp V3 header with a 4-bit alpha mask", s, {Argb(136, 255, 0, 0), Argb(255, 0, 0, 255)}, false);
    // Checks that scaling rounds to nearest. Alpha 1 of 3 is 85; green 512 of 1023 is 127.6 and
    // becomes 128; blue 3 of 1023 is 0.75 and becomes 1, where truncation would give 127 and 0.
    s = {}, s.bpp = 32, s.compression = 6, s.masks = {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000u};
    s.pixels = Words32({0x40000000u | 1023u << 20 | 512u << 10, 0xC0000003u});
    add("ALPHABITFIELDS 10-10-10-2 scaled to 8 bits", s, {Argb(85, 255, 128, 0), Argb(255, 0, 0, 1)}, false);
    s = Pal8(), s.headerSize = 12, s.height = 1, s.pixels = Rows({{1, 2}});
    add("OS/2 1.x header, 3-byte palette", s, {Opaque(kGreen), Opaque(kBlue)});
    s = Pal8(), s.headerSize = 16;
    add("OS/2 2.x 16-byte header", s, {Opaque(kGreen), Opaque(0), Opaque(kBlue), Opaque(kRed)});
    // With the 64-byte header compression 4 means RLE24, while the same number under the 40-byte
    // header means JPEG and is refused in the table of broken fields. So the header size has to be
    // known before the compression is judged.
    s = {}, s.headerSize = 64, s.width = 5, s.compression = 4;
    // The records are a run of 2 pixels of the bytes 1, 2, 3, then an absolute record of 3 pixels,
    // whose 9 bytes take one pad byte to reach an even length, then the end of bitmap. The bytes
    // 10, 20, 30 give 0x1E140A.
    s.pixels = {2, 1, 2, 3, 0, 3, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 1};
    add("OS/2 2.x RLE24", s,
        {Opaque(0x030201), Opaque(0x030201), Opaque(0x1E140A), Opaque(0x3C3228), Opaque(0x5A5046)});
    s = {}, s.bpp = 8, s.width = 4, s.height = 3, s.compression = 1, s.palette = {kRed, kGreen, kBlue};
    // Bottom row: a run of 4 greens. Middle row: a delta of one to the right, then the absolute
    // indices 0, 1, 2 and a pad byte, which leaves the first pixel untouched. Top row: one blue
    // pixel and then the end of bitmap, which leaves the other three untouched.
    s.pixels = {4, 1, 0, 0, 0, 2, 1, 0, 0, 3, 0, 1, 2, 0, 0, 0, 1, 2, 0, 1};
    add("RLE8 with delta, end of line and end of bitmap; skipped pixels transparent", s,
        {Opaque(kBlue), 0, 0, 0, 0, Opaque(kRed), Opaque(kGreen), Opaque(kBlue), Opaque(kGreen), Opaque(kGreen),
         Opaque(kGreen), Opaque(kGreen)},
        false);
    s = {}, s.bpp = 4, s.width = 6, s.compression = 2, s.palette = {kRed, kGreen, kBlue, kWhite};
    // An RLE4 run alternates its two nibbles: 3 pixels of 0x12 are the indices 1, 2, 1. The
    // absolute record holds the nibbles 3, 0, 1 in two bytes, already an even length, so no pad
    // byte follows.
    s.pixels = {3, 0x12, 0, 3, 0x30, 0x10, 0, 1};
    add("RLE4 run and absolute", s,
        {Opaque(kGreen), Opaque(kBlue), Opaque(kGreen), Opaque(kWhite), Opaque(kRed), Opaque(kGreen)});
    // A 14-byte array header comes first and the picture follows it, so the inner file is built
    // with the same 14 it is placed at. The expected pixels are those of the plain 8 bpp case.
    Bytes array(14, 0);
    array[0] = 'B', array[1] = 'A', Put32(array, 2, 40);
    const Bytes inner = MakeBmp(Pal8(), 14);
    array.insert(array.end(), inner.begin(), inner.end());
    cases.push_back({"OS/2 bitmap array", array, 2, 2, {Opaque(kGreen), Opaque(0), Opaque(kBlue), Opaque(kRed)}, true});
    return cases;
}

TEST(Bmp, RowsKeepTheFilesOwnDepthWhereTheModelHasIt) {
    // 5 x 2 pictures: palette depths and 24-bit keep their packed rows; the rest are BGRA.
    using imaging::PixelForm;
    const struct {
        uint16_t bpp;
        uint32_t compression;
        PixelForm form;
        // The row without padding: 5 pixels at 1 bpp are 5 bits and take 1 byte, at 2 bpp 10 bits
        // and 2 bytes, at 4 bpp 20 bits and 3 bytes.
        uint64_t rowBytes;
    } rows[] = {{1, 0, PixelForm::Indexed1, 1}, {2, 0, PixelForm::Indexed2, 2}, {4, 0, PixelForm::Indexed4, 3},
                {8, 0, PixelForm::Indexed8, 5}, {24, 0, PixelForm::Rgb24, 15},  {16, 0, PixelForm::Bgra32, 20},
                {32, 0, PixelForm::Bgra32, 20}, {8, 1, PixelForm::Indexed8, 5}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.bpp << " bpp, compression " << row.compression);
        BmpDesc s;
        s.bpp = row.bpp, s.width = 5, s.height = 2, s.compression = row.compression;
        if (row.bpp <= 8) s.palette = {kRed, kGreen, kBlue, kWhite};
        // Two full runs of 5, one for each row. As no pixel is skipped, the RLE row of the table
        // can stay in palette form and opaque.
        const Bytes rle = {5, 1, 0, 0, 5, 2, 0, 1};
        // In the file a row is padded to 4 bytes: at 24 bpp (120 + 31) / 32 * 4 is 16, for 15
        // bytes of pixels. The fill 0x21 is index 33 at 8 bpp, past the palette and so black,
        // which still counts as opaque.
        s.pixels = row.compression ? rle : Bytes((uint64_t{5} * row.bpp + 31) / 32 * 4 * 2, 0x21);
        Image image;
        ASSERT_EQ(testsupport::Decode(MakeBmp(s), image), Status::Ok) << image.error;
        EXPECT_EQ(image.pixels.Form(), row.form);
        EXPECT_EQ(image.pixels.SizeInBytes(), row.rowBytes * 2);
        EXPECT_TRUE(image.opaque);
    }
    // RLE that skips pixels leaves them transparent, which only BGRA holds.
    BmpDesc s;
    s.bpp = 8, s.width = 5, s.height = 2, s.compression = 1, s.palette = {kRed, kGreen};
    // The three greens are in the bottom row and the five reds in the top one, so the two zeros
    // end the expected list.
    s.pixels = {3, 1, 0, 0, 5, 0, 0, 1};  // the bottom row's last two pixels are skipped
    Image image;
    ASSERT_EQ(testsupport::Decode(MakeBmp(s), image), Status::Ok) << image.error;
    EXPECT_EQ(image.pixels.Form(), PixelForm::Bgra32);
    EXPECT_FALSE(image.opaque);
    EXPECT_EQ(testsupport::Pixels(image),
              (std::vector<uint32_t>{Opaque(kRed), Opaque(kRed), Opaque(kRed), Opaque(kRed), Opaque(kRed),
                                     Opaque(kGreen), Opaque(kGreen), Opaque(kGreen), 0, 0}));
}

TEST(Bmp, MainPathsDecodeToTheExpectedPixels) {
    testsupport::ForEachRow(MainPaths(), [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Image image;
        ASSERT_EQ(DecodeBytes(c.file, image), Status::Ok) << image.error;
        EXPECT_EQ(image.format, imaging::ImageFormat::Bmp);
        // The sizes are asserted before the pixels because the flat pixel list does not show the
        // shape: 3 x 2 and 2 x 3 pictures have lists of the same length.
        ASSERT_EQ(image.pixels.Width(), c.width);
        ASSERT_EQ(image.pixels.Height(), c.height);
        EXPECT_EQ(Pixels(image), c.expected);
        EXPECT_EQ(image.opaque, c.opaque);
    });
}

// Whatever our own encoder writes comes back pixel for pixel, transparent colours included.
TEST(Bmp, OurEncoderReadsBackWithItsAlphaExactly) {
    Image source;
    ASSERT_EQ(source.pixels.Allocate(5, 3), Status::Ok);
    const uint32_t alphas[] = {0, 1, 127, 128, 254, 255};
    // The alphas cover both ends and the middle of the range, and each gets a colour that differs
    // from pixel to pixel. Pixel 0 has alpha 0 and green 255, so a writer or reader that
    // multiplied colour by alpha would lose it. With i up to 14 the channel values stay within a
    // byte: 238, 129 and 196 at the end.
    for (uint32_t i = 0; i < 15; ++i) source.pixels.Data()[i] = Argb(alphas[i % 6], 17 * i, 255 - 9 * i, i * i);
    testsupport::TempDir dir;
    const std::filesystem::path path = dir.Path() / "round.bmp";
    std::FILE* file = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    imaging::FileSink sink(file);
    const Status written = imaging::EncodeBMP(source, sink);
    // Closed before the status is asserted, since a failing ASSERT returns at once and would leave
    // the file open. Closing also flushes the buffered bytes, which the read below depends on.
    std::fclose(file);
    ASSERT_EQ(written, Status::Ok);
    Image image;
    ASSERT_EQ(DecodeBytes(testsupport::ReadFileBytes(path), image), Status::Ok) << image.error;
    EXPECT_EQ(Pixels(image), Pixels(source));
    EXPECT_FALSE(image.opaque);
}

TEST(Bmp, DibTakesInfoAndBitsApart) {
    const BmpDesc s = Pal8();
    const Bytes info = testsupport::MakeDibInfo(s);
    Image image;
    // The info block and the pixel bytes are passed as two buffers, with no file header and so no
    // data offset or file size to check.
    ASSERT_EQ(imaging::DecodeDIB(ByteView(info), ByteView(s.pixels), image), Status::Ok) << image.error;
    EXPECT_EQ(Pixels(image), (std::vector<uint32_t>{Opaque(kGreen), Opaque(0), Opaque(kBlue), Opaque(kRed)}));
    BmpDesc bad = s;
    bad.planes = 2;
    const Bytes badInfo = testsupport::MakeDibInfo(bad);
    // The same `image` still holds the picture decoded above. The failure has to drop it, or a
    // caller could show old pixels next to an error. The message starts with DIB where the file
    // decoder says BMP.
    EXPECT_EQ(imaging::DecodeDIB(ByteView(badInfo), ByteView(s.pixels), image), Status::CorruptData);
    EXPECT_EQ(image.error, "DIB has invalid planes");
    EXPECT_TRUE(image.pixels.Empty());
}

// Only the last row's padding may be missing, and then the file size field must agree.
TEST(Bmp, OnlyTheLastRowsPaddingMayBeMissing) {
    const Bytes file = MakeBmp(Pal8());  // 2-byte rows padded to 4
    // Takes the 74 bytes to 72. Both pixels of the last stored row, the top one, are still there,
    // but the size field says 74.
    Bytes cut(file.begin(), file.end() - 2);
    Image image;
    EXPECT_EQ(DecodeBytes(cut, image), Status::CorruptData);
    EXPECT_EQ(image.error, "BMP has invalid file size");
    // The file size field is at offset 2. Once it says 72 as well, the same bytes decode.
    Put32(cut, 2, static_cast<uint32_t>(cut.size()));
    EXPECT_EQ(DecodeBytes(cut, image), Status::Ok) << image.error;
    EXPECT_EQ(Pixels(image), (std::vector<uint32_t>{Opaque(kGreen), Opaque(0), Opaque(kBlue), Opaque(kRed)}));
    // At 71 bytes the second pixel of that row is gone. The size field is corrected again so that
    // the missing pixel is the only thing left to report.
    cut.pop_back();
    Put32(cut, 2, static_cast<uint32_t>(cut.size()));
    EXPECT_EQ(DecodeBytes(cut, image), Status::CorruptData);
    EXPECT_EQ(image.error, "BMP has truncated pixel data");
}

// One way to spoil the valid file, with the exact status and message it must give.
struct Broken {
    const char* name;
    std::function<void(Bytes&)> patch;  // on the 8-bpp 2x2 file: info at 14, palette at 54, pixels at 66
    Status status;
    const char* error;
};

TEST(Bmp, EachBrokenFieldFailsWithItsName) {
    const Status corrupt = Status::CorruptData, unsupported = Status::UnsupportedFormat;
    // The patched offsets are 2 file size, 10 data offset, 18 width, 22 height, 26 planes, 28 bit
    // count, 30 compression and 34 image size. Unsupported is for known formats that are not
    // decoded, such as JPEG or 64 bits; values with no meaning are corrupt. For RLE the pixel
    // bytes are rewritten too: with height 1 the record 0, 0 moves above the only row, so the run
    // after it has nowhere to go, and the delta 0, 2, 0, 3 climbs three rows in a picture of two.
    const Broken cases[] = {
        {"planes", [](Bytes& b) { Put16(b, 26, 2); }, corrupt, "BMP has invalid planes"},
        {"header size", [](Bytes& b) { Put32(b, 14, 66); }, corrupt, "BMP has invalid header size"},
        {"bit count 3", [](Bytes& b) { Put16(b, 28, 3); }, corrupt, "BMP has invalid bit count"},
        {"bit count 30000", [](Bytes& b) { Put16(b, 28, 30000); }, corrupt, "BMP has invalid bit count"},
        {"bit count 64", [](Bytes& b) { Put16(b, 28, 64); }, unsupported, "BMP has unsupported bit count 64"},
        {"negative width", [](Bytes& b) { Put32(b, 18, static_cast<uint32_t>(-2)); }, corrupt, "BMP has invalid width"},
        {"zero height", [](Bytes& b) { Put32(b, 22, 0); }, corrupt, "BMP has invalid height"},
        {"data offset past the file", [](Bytes& b) { Put32(b, 10, 5000); }, corrupt, "BMP has invalid data offset"},
        {"data offset inside the header", [](Bytes& b) { Put32(b, 10, 30); }, corrupt, "BMP has invalid data offset"},
        {"file size past the file", [](Bytes& b) { Put32(b, 2, 0x7FFFFFFF); }, corrupt, "BMP has invalid file size"},
        {"image size past the file", [](Bytes& b) { Put32(b, 34, 0x7FFFFFFF); }, corrupt, "BMP has invalid image size"},
        {"compression 9", [](Bytes& b) { Put32(b, 30, 9); }, corrupt, "BMP has invalid compression"},
        {"JPEG inside", [](Bytes& b) { Put32(b, 30, 4); }, unsupported, "BMP has unsupported compression (JPEG)"},
        {"PNG inside", [](Bytes& b) { Put32(b, 30, 5); }, unsupported, "BMP has unsupported compression (PNG)"},
        {"BITFIELDS at 8 bpp", [](Bytes& b) { Put32(b, 30, 3); }, corrupt, "BMP has invalid bit count"},
        {"RLE4 at 8 bpp", [](Bytes& b) { Put32(b, 30, 2); }, corrupt, "BMP has invalid bit count"},
        {"top-down RLE", [](Bytes& b) { Put32(b, 30, 1), Put32(b, 22, static_cast<uint32_t>(-2)); }, corrupt,
         "BMP has invalid height (top-down RLE)"},
        {"over the side limit", [](Bytes& b) { Put32(b, 18, (1u << 24) + 1); }, Status::OutOfMemory,
         "BMP is 16777217 × 2 pixels, more than this program decodes (1,073,741,824 pixels, 16,777,216 along a side)"},
        {"over the pixel limit", [](Bytes& b) { Put32(b, 18, 65536), Put32(b, 22, 65536); }, Status::OutOfMemory,
         "BMP is 65536 × 65536 pixels, more than this program decodes (1,073,741,824 pixels, 16,777,216 along a side)"},
        {"pixels cut short", [](Bytes& b) { b.resize(b.size() - 6), Put32(b, 2, static_cast<uint32_t>(b.size())); },
         corrupt, "BMP has truncated pixel data"},
        {"height past the pixels", [](Bytes& b) { Put32(b, 22, 30000); }, corrupt, "BMP has truncated pixel data"},
        {"RLE run after the last row",
         [](Bytes& b) { Put32(b, 30, 1), Put32(b, 22, 1), b[66] = 0, b[67] = 0, b[68] = 1, b[69] = 0; }, corrupt,
         "BMP has invalid RLE data"},
        {"RLE delta past the top", [](Bytes& b) { Put32(b, 30, 1), b[66] = 0, b[67] = 2, b[68] = 0, b[69] = 3; },
         corrupt, "BMP has invalid RLE data"},
        {"RLE that draws nothing before it ends", [](Bytes& b) { Put32(b, 30, 1), b[66] = 0, b.resize(67); }, corrupt,
         "BMP has truncated RLE data"},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because the patch changes the bytes in place and may shorten
        // them.
        Bytes file = MakeBmp(Pal8());
        c.patch(file);
        Image image;
        EXPECT_EQ(DecodeBytes(file, image), c.status);
        EXPECT_EQ(image.error, c.error);
        EXPECT_TRUE(image.pixels.Empty());
        // The row reader has to apply the same checks when it opens; a caller would otherwise take
        // rows from a file that the whole decode rejects.
        EXPECT_EQ(imaging::OpenBMPRows(ByteView(file)), nullptr) << "a row reader opened a file the decode refuses";
    }
}

// True when `reader` hands over exactly the rows and palette of `whole`, read one row at a time.
::testing::AssertionResult SameRowsAsTheWholeDecode(imaging::RowReader& reader, const Image& whole) {
    // Checked first, since the row bytes can be compared only when both sides have the same width
    // and pixel form.
    if (reader.Width() != whole.pixels.Width() || reader.Height() != whole.pixels.Height() ||
        reader.Form() != whole.pixels.Form())
        return ::testing::AssertionFailure() << "size or form differs";
    // Checked one way only. A reader may decline to call the picture opaque even if the pixels
    // turn out to be, but it must not promise opacity that the whole decode denies.
    if (reader.Opaque() && !whole.opaque) return ::testing::AssertionFailure() << "claims an opaque picture";
    const size_t rowBytes = imaging::RowBytes(reader.Form(), reader.Width());
    // Holds exactly one row, so a reader that writes padding or a second row goes past the end,
    // where a sanitizer build can catch it.
    Bytes row(rowBytes);
    for (uint32_t y = 0; y < reader.Height(); ++y) {
        if (reader.Read(1, row.data(), rowBytes) != Status::Ok) return ::testing::AssertionFailure() << "row " << y;
        if (!std::equal(row.begin(), row.end(), whole.pixels.Bytes(y)))
            return ::testing::AssertionFailure() << "row " << y << " differs";
    }
    // Compares 256 entries whatever the depth, so the entries past the file's own palette must
    // agree as well. Wider forms skip this, as their pixels hold colours and not indices.
    if (imaging::BitsPerPixel(reader.Form()) <= 8 &&
        !std::equal(reader.Palette(), reader.Palette() + 256, whole.pixels.Palette()))
        return ::testing::AssertionFailure() << "palette differs";
    return ::testing::AssertionSuccess();
}

// Every uncompressed depth, top-down and bottom-up, gets a row reader; RLE, which draws out
// of order and may skip pixels, takes the whole decode.
TEST(Bmp, UncompressedFilesAreReadRowByRowAsTheWholeDecodeGivesThem) {
    for (const Case& c : MainPaths()) {
        SCOPED_TRACE(c.name);
        Image whole;
        ASSERT_EQ(DecodeBytes(c.file, whole), Status::Ok);
        const std::unique_ptr<imaging::RowReader> reader = imaging::OpenRowReader(ByteView(c.file));
        // The case name decides what is expected: a new RLE case in MainPaths must have RLE in its
        // name, and an uncompressed one must not.
        const bool rle = c.name.find("RLE") != std::string::npos;
        ASSERT_EQ(reader == nullptr, rle);
        if (reader) {
            EXPECT_TRUE(SameRowsAsTheWholeDecode(*reader, whole));
        }
    }
}

// A cut file opens a reader only where the whole decode shows the whole picture (the last
// row's padding lost), never reading past the cut.
TEST(Bmp, ATruncatedFileOpensARowReaderOnlyWhereTheWholeDecodeSucceeds) {
    for (const Case& c : MainPaths()) {
        SCOPED_TRACE(c.name);
        for (size_t n = 0; n < c.file.size(); ++n) {
            // A copy of its own length, so that a read past the cut leaves the buffer instead of
            // landing in the rest of the file.
            const Bytes prefix(c.file.begin(), c.file.begin() + static_cast<ptrdiff_t>(n));
            std::unique_ptr<imaging::RowReader> reader = imaging::OpenBMPRows(ByteView(prefix));
            // No reader is an accepted answer even if the prefix decodes, as RLE prefixes can.
            // Only the other direction is checked: where a reader opens, the decode must succeed
            // and give the same rows.
            if (!reader) continue;
            Image whole;
            ASSERT_EQ(DecodeBytes(prefix, whole), Status::Ok) << "prefix of " << n << " bytes";
            EXPECT_TRUE(SameRowsAsTheWholeDecode(*reader, whole)) << "prefix of " << n << " bytes";
        }
    }
}

// The damage rule (RLE keeps what it drew) and the data rule (data that could fill less
// than 1/64 of the declared picture is damage), on small built files: decoded or refused.
TEST(Bmp, DamagedRleKeepsWhatWasDrawnAndShortDataIsRefused) {
    const uint32_t red = Opaque(kRed), blue = Opaque(kBlue);
    // Index 0 is red and index 1 is blue in these files, so the record 4, 0 draws four reds and 5,
    // 1 asks for five blues.
    auto rle8 = [](int32_t width, int32_t height, Bytes data) {
        BmpDesc s;
        s.bpp = 8, s.width = width, s.height = height, s.compression = 1, s.palette = {kRed, kBlue};
        s.pixels = std::move(data);
        return MakeBmp(s);
    };
    auto cut = [](Bytes file, size_t drop) {  // the file-size field keeps the whole length
        file.resize(file.size() - drop);
        return file;
    };
    // Enough runs that the picture they may declare is over the small allowance.
    constexpr int32_t kRuns = 1040;
    // 1040 runs draw at most 1040 * 255 = 265,200 pixels. A width of 265,200 * 32 and a height of
    // 2 is exactly 64 times that and decodes; one more in the bracket adds 64 pixels and is
    // refused. Two runs draw 510, and 64 times that is 32,640, so the 32,704-pixel case passes
    // only through the small allowance.
    Bytes runs;
    for (int32_t i = 0; i < kRuns; ++i) runs.insert(runs.end(), {255, 1});
    BmpDesc rle4;
    rle4.bpp = 4, rle4.width = 4, rle4.height = 2, rle4.compression = 2, rle4.palette = {kRed, kBlue};
    // The bottom row is 0, 1, 0, 1 from the nibbles of 0x01. The second run asks for 5 pixels in a
    // row of 4, and the fifth must be dropped, not carried over to another row.
    rle4.pixels = {4, 0x01, 0, 0, 5, 0x11, 0, 1};
    // Once something is drawn, a bad or missing record ends the decode but keeps the picture;
    // before that it is an error. So 2, 1 and then a delta of 5 rows gives a blue bottom row under
    // a transparent top, while 0, 0 in a picture of one row, followed by a run, is refused. In the
    // absolute record 1, 0, 1 over a row of 2, the third index is dropped but still consumed, so
    // the records after it are read from the right place.
    struct Case {
        const char* name;
        Bytes file;
        std::vector<uint32_t> expected;  // top row first; empty: refused
        // A null error means only that the file must decode. Otherwise an empty `expected` asks
        // for a refusal with this text, and a filled one for these pixels, with the error left at
        // its default.
        const char* error = "";
    } cases[] = {
        {"RLE8 run past the row is clipped",
         rle8(4, 2, {4, 0, 0, 0, 5, 1, 0, 1}),
         {blue, blue, blue, blue, red, red, red, red}},
        {"RLE4 run past the row is clipped", MakeBmp(rle4), {blue, blue, blue, blue, red, blue, red, blue}},
        {"RLE8 absolute record past the row is clipped, the next row goes on",
         rle8(2, 2, {0, 3, 1, 0, 1, 0, 0, 0, 1, 0, 0, 1}),
         {red, 0, blue, red}},
        {"RLE8 delta past the top", rle8(2, 2, {2, 1, 0, 2, 0, 5}), {0, 0, blue, blue}},
        {"RLE8 ends early: the file is cut", cut(rle8(2, 2, {2, 1, 0, 0, 2, 0, 0, 1}), 4), {0, 0, blue, blue}},
        {"RLE8 ends without its end mark", rle8(2, 2, {1, 1}), {0, 0, blue, 0}},
        {"RLE8 that overruns at once", rle8(2, 2, {3, 1, 0, 1}), {0, 0, blue, blue}},
        {"RLE8 past the last row before drawing", rle8(2, 1, {0, 0, 2, 1, 0, 1}), {}, "BMP has invalid RLE data"},
        {"RLE8 cut before drawing", cut(rle8(2, 2, {0, 0, 2, 1, 0, 1}), 5), {}, "BMP has truncated RLE data"},
        {"uncompressed and cut", cut(MakeBmp(Pal8()), 4), {}, "BMP has invalid file size"},
        {"RLE8 at the data rule's edge: 1040 runs of 255 may declare 64 times their pixels",
         rle8(kRuns * 255 * 32, 2, runs),
         {},
         nullptr},
        {"RLE8 past the data rule's edge",
         rle8((kRuns * 255 + 1) * 32, 2, runs),
         {},
         "BMP is damaged: its RLE data is far too short for its size"},
        {"RLE8 of 2 runs within the small allowance", rle8(32704, 1, {255, 1, 255, 1}), {}, nullptr},
        {"RLE8 of a few bytes declaring 30000 x 20000",
         rle8(30000, 20000, {255, 1, 0, 1}),
         {},
         "BMP is damaged: its RLE data is far too short for its size"},
    };
    testsupport::ForEachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Image image;
        const Status status = DecodeBytes(c.file, image);
        if (!c.error) {  // decoded; the pixels are another table's business
            EXPECT_EQ(status, Status::Ok) << image.error;
        } else if (c.expected.empty()) {
            EXPECT_EQ(status, Status::CorruptData);
            EXPECT_EQ(image.error, c.error);
            EXPECT_TRUE(image.pixels.Empty());
        } else {
            ASSERT_EQ(status, Status::Ok) << image.error;
            EXPECT_EQ(Pixels(image), c.expected);
            // The palette colours are opaque, so a 0 in the expected list can only be an undrawn
            // pixel, and one of them is enough to clear the flag.
            EXPECT_EQ(image.opaque, std::count(c.expected.begin(), c.expected.end(), 0u) == 0);
        }
    });
}

TEST(Bmp, BadMasksAndOs2HuffmanAreRefused) {
    struct MaskCase {
        const char* name;
        uint16_t headerSize, bpp;
        uint32_t compression;
        std::vector<uint32_t> masks;
        Status status;
        const char* error;
    };
    // In the first case 0xF800 and 0x0FE0 share the bit 0x0800. In the second the red mask
    // 0xFF00FF has a gap; its blue mask of 0 is not the fault. In the third red lies above the 16
    // bits of a pixel. In the last the 64-byte header turns compression 3 into Huffman, where the
    // 40-byte header reads it as BITFIELDS.
    const MaskCase cases[] = {
        {"overlapping", 40, 16, 3, {0xF800, 0x0FE0, 0x1F}, Status::CorruptData, "BMP has invalid colour masks"},
        {"not one run", 40, 32, 3, {0xFF00FF, 0xFF00, 0}, Status::CorruptData, "BMP has invalid colour masks"},
        {"past 16 bits", 40, 16, 3, {0x1F0000, 0x7E0, 0x1F}, Status::CorruptData, "BMP has invalid colour masks"},
        {"alpha overlaps",
         40,
         32,
         6,
         {0xFF0000, 0xFF00, 0xFF, 0xFF},
         Status::CorruptData,
         "BMP has invalid colour masks"},
        {"OS/2 Huffman", 64, 1, 3, {}, Status::UnsupportedFormat, "BMP has unsupported compression (Huffman 1D)"},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.name);
        BmpDesc s;
        s.headerSize = c.headerSize, s.bpp = c.bpp, s.compression = c.compression, s.masks = c.masks;
        // Eight bytes are enough for two pixels at 32 bpp, so short pixel data cannot be what
        // makes the mask cases fail.
        s.pixels = Bytes(8, 0);
        Image image;
        EXPECT_EQ(DecodeBytes(MakeBmp(s), image), c.status);
        EXPECT_EQ(image.error, c.error);
    }
}

// A truncated file fails cleanly, or decodes to the whole file's pixels (a prefix that only
// loses the last row's padding or the RLE end mark), or, for RLE data, keeps what was drawn
// and leaves the rest transparent.
void ExpectPrefixesFailCleanly(const Bytes& file) {
    Image whole;
    // The complete file has to decode, as its pixels are the measure for the prefixes. Pass only
    // files for which that holds.
    ASSERT_EQ(DecodeBytes(file, whole), Status::Ok) << whole.error;
    const std::vector<uint32_t> expected = Pixels(whole);
    testsupport::ExpectEveryPrefix(file, DecodeBytes, [&](size_t n, Status status, const Image& image) {
        if (status == Status::Ok) {
            const std::vector<uint32_t> got = Pixels(image);
            // A cut file still has the size its header declares. The check also keeps the loop
            // below inside both lists.
            ASSERT_EQ(got.size(), expected.size()) << "prefix of " << n << " bytes";
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_TRUE(got[i] == expected[i] || got[i] == 0) << "prefix of " << n << " bytes, pixel " << i;
        } else {
            ASSERT_TRUE(image.pixels.Empty()) << "prefix of " << n << " bytes";
            ASSERT_FALSE(image.error.empty()) << "prefix of " << n << " bytes";
        }
    });
}

TEST(Bmp, EveryTruncatedPrefixOfTheMainPathsFailsCleanly) {
    for (const Case& c : MainPaths()) {
        SCOPED_TRACE(c.name);
        ExpectPrefixesFailCleanly(c.file);
    }
}

// Random damage anywhere must never crash (the sanitizer build checks the reads).
TEST(Bmp, RandomDamageNeverCrashes) {
    // The standard fixes the sequence of mt19937 for a given seed, so a failure can be repeated.
    // The generator is shared by the cases: adding or moving one in MainPaths changes the damage
    // done to those after it.
    std::mt19937 random(12345);
    testsupport::ForEachRow(MainPaths(), [&](const Case& c) {
        for (int round = 0; round < 400; ++round) {
            Bytes file = c.file;
            const int flips = 1 + static_cast<int>(random() % 4);
            // C++17 evaluates the right side of an assignment first, so the new value is drawn
            // before the position. Two writes may hit the same byte, or write the value already
            // there, so a round can do less damage than `flips` says.
            for (int i = 0; i < flips; ++i) file[random() % file.size()] = static_cast<uint8_t>(random());
            Image image;
            // Either result is accepted, because damage to a palette or pixel byte leaves a valid
            // file. Success must only come with pixels.
            if (DecodeBytes(file, image) == Status::Ok) {
                ASSERT_FALSE(image.pixels.Empty());
            }
        }
    });
}

// 30000 x 20000 is inside the limit: RLE8 rows of long runs make it a file of about 5 MB.
// The decode allocates 600 MB (its indices); this is the only test that allocates so much.
TEST(Bmp, A30000By20000PictureStillLoads) {
    BmpDesc s;
    s.bpp = 8, s.width = 30000, s.height = 20000, s.compression = 1, s.palette = {kRed, kBlue};
    Bytes row;
    // A run holds at most 255 pixels, so a row takes 117 full runs and one of 165. With the end of
    // line that is 238 bytes, and 4,760,000 for the 20,000 rows.
    for (int left = s.width; left > 0; left -= 255)
        row.push_back(static_cast<uint8_t>(std::min(left, 255))), row.push_back(1);
    row.push_back(0), row.push_back(0);
    s.pixels.reserve(row.size() * s.height + 2);
    for (int y = 0; y < s.height; ++y) s.pixels.insert(s.pixels.end(), row.begin(), row.end());
    // Each row ends in 0, 0; turning the very last byte into 1 makes that pair the end of bitmap.
    s.pixels.back() = 1;  // the last end of line becomes the end of bitmap
    const Bytes file = MakeBmp(s);
    ASSERT_LT(file.size(), 6u << 20);
    Image image;
    ASSERT_EQ(DecodeBytes(file, image), Status::Ok) << image.error;
    ASSERT_EQ(image.pixels.Width(), 30000u);
    ASSERT_EQ(image.pixels.Height(), 20000u);
    // Opposite corners: the top left pixel is in the last row stored, the bottom right one at the
    // end of the first.
    EXPECT_EQ(testsupport::PixelAt(image, 0, 0), Opaque(kBlue));
    EXPECT_EQ(testsupport::PixelAt(image, 29999, 19999), Opaque(kBlue));
    EXPECT_TRUE(image.opaque);
    // This also shows that the picture stayed in palette form; as BGRA it would take four times as
    // much.
    EXPECT_EQ(image.pixels.SizeInBytes(), 600000000u) << "every pixel written: one byte each";
}

// Callers run REQUIRE_CORPUS first, as the folder belongs to the corpus and not to the files built
// here.
std::filesystem::path Suite() { return testsupport::CorpusDir() / "bmpsuite"; }

// Bad files we decode on purpose, and why (BMP Suite: "bad" means reject it or at least do not crash).
const std::set<std::string> kBadButDecoded = {
    "b/baddens1.bmp",
    "b/baddens2.bmp",        // the density fields are never read
    "b/pal8badindex.bmp",    // indices past the palette are black
    "b/badpalettesize.bmp",  // a colour count past the palette present takes the entries present
    "b/rgb16-880.bmp",       // a missing channel is 0; matches the suite's reference
    // RLE records that overrun the picture: what was drawn before them stays, the rest is transparent.
    "b/badrle.bmp",
    "b/badrlebis.bmp",
    "b/badrleter.bmp",
    "b/badrle4.bmp",
    "b/badrle4bis.bmp",
    "b/badrle4ter.bmp",
};

TEST(Bmp, SuiteVerdicts) {
    REQUIRE_CORPUS();
    int seen = 0;
    for (const auto& e : testsupport::ReadManifest(Suite() / "MANIFEST.tsv")) {
        if (e.verdict == "reference") continue;
        SCOPED_TRACE(e.file);
        ++seen;
        Image image;
        const Status status = DecodeBytes(testsupport::ReadFileBytes(Suite() / e.file), image);
        // Good files and the listed exceptions must decode, and the other bad ones must fail with
        // a message. Files with another verdict may go either way, but the checks below still hold
        // for them.
        if (e.verdict == "good" || kBadButDecoded.count(e.file)) {
            EXPECT_EQ(status, Status::Ok) << image.error;
        } else if (e.verdict == "bad") {
            EXPECT_NE(status, Status::Ok);
            EXPECT_FALSE(image.error.empty());
        }
        if (status != Status::Ok) {
            EXPECT_TRUE(image.pixels.Empty());
        } else {
            const std::vector<uint32_t> pixels = Pixels(image);
            // Tested in both directions: the flag must be set when each pixel has alpha 255 and
            // clear when one does not.
            EXPECT_EQ(image.opaque,
                      std::all_of(pixels.begin(), pixels.end(), [](uint32_t p) { return p >> 24 == 255; }));
        }
    }
    // Guards against passing on nothing: an empty or badly read manifest would leave the loop
    // without a single check.
    EXPECT_GT(seen, 80);
}

// Every truncated prefix of a few suite files, one per decoding path.
TEST(Bmp, SuiteTruncatedPrefixesFailCleanly) {
    REQUIRE_CORPUS();
    // Each file named here must decode when complete, since the helper asserts that before it
    // cuts.
    for (const char* name : {"g/pal4rle.bmp", "g/pal8os2.bmp", "g/rgb16-565.bmp", "g/rgb32bf.bmp", "q/rgba32-1.bmp",
                             "q/rgb24rle24.bmp", "x/ba-bm.bmp"}) {
        SCOPED_TRACE(name);
        ExpectPrefixesFailCleanly(testsupport::ReadFileBytes(Suite() / name));
    }
}

// Alpha must match; colour only where the reference is not fully transparent.
int MaxDifference(const Image& image, const Image& ref) {
    int worst = 0;
    // The loop runs over the pixels of `image` and indexes both lists, so the two pictures must
    // have the same size. The caller checks that before calling.
    const std::vector<uint32_t> a = Pixels(image), b = Pixels(ref);
    for (size_t i = 0; i < a.size(); ++i) {
        // The shifts go 24, 16, 8, 0, alpha first. Where the reference has alpha 0 the count of 1
        // stops after alpha, since the colour under it cannot be seen.
        const int shifts = (b[i] >> 24) == 0 ? 1 : 4;
        for (int k = 0; k < shifts; ++k) {
            const int shift = 24 - 8 * k;
            // The bytes become int before the subtraction; unsigned, 3 - 5 would wrap to a huge
            // number instead of giving a difference of 2.
            worst = std::max(
                worst, std::abs(static_cast<int>((a[i] >> shift) & 255) - static_cast<int>((b[i] >> shift) & 255)));
        }
    }
    return worst;
}

// Suite files whose reference we do not match on purpose.
const std::set<std::string> kOwnRendering = {
    "q/rgb24prof2.bmp",  // its embedded colour profile is not applied
};

TEST(Bmp, SuiteFilesMatchTheirReferences) {
    REQUIRE_CORPUS();
    int compared = 0;
    for (const auto& e : testsupport::ReadManifest(Suite() / "MANIFEST.tsv")) {
        if (e.expectedSize.empty() || e.verdict == "reference" || kOwnRendering.count(e.file)) continue;
        SCOPED_TRACE(e.file);
        Image image;
        // A file that does not decode is passed over here; whether it was allowed to fail is
        // settled by SuiteVerdicts.
        if (DecodeBytes(testsupport::ReadFileBytes(Suite() / e.file), image) != Status::Ok) continue;
        // Good files match exactly; the others may round wide or 16-bit channels differently.
        const int tolerance = e.verdict == "good" ? 0 : 1;
        std::string tried;
        bool matched = false;
        size_t start = 0;  // "a.png=WxH / b.png=WxH": any of them will do
        // With "a.png=2x2 / b.png=2x2" the first separator is at 9, the name is cut at the equals
        // sign to "a.png", and the next start is 9 + 3 = 12. After the last entry `end` is the
        // length of the text, so `start` passes it and the loop stops.
        while (!matched && start < e.expectedSize.size()) {
            size_t end = e.expectedSize.find(" / ", start);
            if (end == std::string::npos) end = e.expectedSize.size();
            const std::string ref = e.expectedSize.substr(start, e.expectedSize.find('=', start) - start);
            start = end + 3;
            Image expected;
            ASSERT_EQ(DecodeBytes(testsupport::ReadFileBytes(Suite() / "reference" / ref), expected), Status::Ok)
                << ref;
            // A reference of another size is no match, and MaxDifference must not be called on it.
            // It is not added to `tried`, so a failure that lists no references means that none
            // had the right size.
            if (expected.pixels.Width() != image.pixels.Width() || expected.pixels.Height() != image.pixels.Height())
                continue;
            const int difference = MaxDifference(image, expected);
            matched = difference <= tolerance;
            tried += " " + ref + " (off by " + std::to_string(difference) + ")";
        }
        EXPECT_TRUE(matched) << "references:" << tried;
        ++compared;
    }
    // As in SuiteVerdicts, a lower bound on the work done. It also notices if many files stop
    // decoding, as those are passed over without a failure above.
    EXPECT_GT(compared, 60);
}

}  // namespace
