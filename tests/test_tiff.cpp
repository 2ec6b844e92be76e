/*
 * Checks the TIFF decoder by making pictures whose pixels are known and comparing what comes back.
 * Input comes from three places: byte-level builders that can lay out files a normal writer would
 * not, libtiff itself for compressed and unusual sample types, and fixture files. Tests then
 * decode the bytes whole, cut them short, overwrite strips or patch tags, and check status, error
 * text, pixels, opacity and storage form. The last group reads the same files row by row and holds
 * the result to the whole decode. Shared tables such as kWritten drive several tests, so a changed
 * row affects all of them.
 */
#include <gtest/gtest.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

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
    // One bit depth and one sample format stand for every sample: BuildTiff repeats them `samples`
    // times in their tags. The defaults describe 8-bit RGB, so a greyscale test has to change both
    // the sample count and the photometric value.
    uint16_t samples = 3, bits = 8, photometric = 2;
    int orientation = 0;   // 0: no tag
    int extraSample = -1;  // -1: no ExtraSamples tag
    int sampleFormat = 0;  // 0: no tag
    // The strip exactly as it goes into the file, so samples wider than a byte must already be in
    // the file's byte order. Its length becomes StripByteCounts without being compared with width,
    // height or depth, which lets tests describe strips that are too short for their picture.
    std::vector<uint8_t> pixels;
};

// Appends numbers to a growing byte vector in the byte order chosen at construction. `out` is
// public because callers measure it to work out offsets and splice whole buffers together.
class Writer {
public:
    explicit Writer(bool little) : little_(little) {}
    void U16(uint16_t v) {
        // For 0x1234 the little-endian order gives 34 12 and the big-endian order 12 34.
        Byte(little_ ? v & 0xFF : v >> 8);
        Byte(little_ ? v >> 8 : v & 0xFF);
    }
    void U32(uint32_t v) {
        // Choosing which half goes first is enough here, since U16 then orders the bytes inside
        // each half: 0x11223344 becomes 44 33 22 11 in little-endian and 11 22 33 44 in
        // big-endian.
        U16(static_cast<uint16_t>(little_ ? v & 0xFFFF : v >> 16));
        U16(static_cast<uint16_t>(little_ ? v >> 16 : v & 0xFFFF));
    }
    void Byte(uint32_t v) { out.push_back(static_cast<uint8_t>(v)); }
    std::vector<uint8_t> out;

private:
    bool little_;
};

// Lays the file out in two passes. The first adds up the space taken by values that do not fit in
// their directory entry, which fixes where the strip will start; the second writes the entries
// with that offset already in place. Nothing is checked for consistency, so contradictory layouts
// come out as asked.
std::vector<uint8_t> BuildTiff(const TiffLayout& s) {
    constexpr uint16_t kShort = 3, kLong = 4;
    struct Entry {
        uint16_t tag, type;
        std::vector<uint32_t> values;
    };
    // Values are held as 32-bit numbers whatever their type and narrowed when written. The entry
    // type therefore decides both the width on disk and whether the values fit inside the entry.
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
    // TIFF wants directory entries in ascending tag order, and the optional tags above were
    // appended at the end.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });

    // Header, IFD, then the out-of-line values, then the strip.
    const uint32_t ifdSize = 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    // For ThreeByTwo there are 10 entries, so the directory takes 2 + 120 + 4 = 126 bytes and the
    // extra values start at 134. Only the three BitsPerSample shorts (6 bytes) exceed the 4 bytes
    // an entry can hold, so the strip starts at 140.
    uint32_t extraAt = 8 + ifdSize, extraSize = 0;
    for (const Entry& e : entries)
        if (e.values.size() * (e.type == kShort ? 2 : 4) > 4)
            extraSize += static_cast<uint32_t>(e.values.size()) * (e.type == kShort ? 2 : 4);
    const uint32_t stripAt = extraAt + extraSize;
    // Replacing the placeholder keeps it a single LONG, so the sizes computed above still hold.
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
        // The test for "does not fit in four bytes" has to match the one in the size pass above.
        // If they disagreed, the strip offset would point at the wrong place.
        Writer& into = e.values.size() * (e.type == kShort ? 2 : 4) > 4 ? extra : w;
        // Such an entry stores an offset instead of its values. It is taken before the values are
        // appended, so it points at their first byte.
        if (&into == &extra) w.U32(extraAt + static_cast<uint32_t>(extra.out.size()));
        // Marks where the value field begins, so that the padding below can fill it to four bytes.
        // A lone SHORT takes the first two bytes in either byte order, and two zero bytes follow
        // it.
        const size_t before = into.out.size();
        for (uint32_t v : e.values) e.type == kShort ? into.U16(static_cast<uint16_t>(v)) : into.U32(v);
        while (&into == &w && into.out.size() - before < 4) into.Byte(0);
    }
    // A next-directory offset of zero ends the chain, so the file has one page. The buffers
    // appended after it must keep this order, because the offsets already written assume extra
    // values first and strip last.
    w.U32(0);
    w.out.insert(w.out.end(), extra.out.begin(), extra.out.end());
    w.out.insert(w.out.end(), s.pixels.begin(), s.pixels.end());
    return w.out;
}

// Calls the TIFF decoder directly, so no format detection comes into play. The parameter order
// also lets the prefix test pass this function as its decoder.
Status DecodeTiff(const std::vector<uint8_t>& bytes, Image& image) {
    return imaging::DecodeTIFF(ByteView(bytes.data(), bytes.size()), image);
}

// Channels are ints rather than bytes so that ExpectNear can subtract them without wrapping.
struct Rgba {
    int r, g, b, a;
};

// Unpacks a pixel held as 0xAARRGGBB. Tests compare colours through this whatever form the picture
// is stored in.
Rgba At(const Image& image, uint32_t x, uint32_t y) {
    const uint32_t p = testsupport::PixelAt(image, x, y);
    return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF),
            static_cast<int>(p >> 24)};
}

// The tolerance covers colour only. Alpha has to match exactly, because a wrong alpha means a
// wrong idea of what is transparent rather than a rounding difference.
void ExpectNear(const Rgba& got, const Rgba& want, int tolerance) {
    EXPECT_LE(std::abs(got.r - want.r), tolerance) << got.r << " vs " << want.r;
    EXPECT_LE(std::abs(got.g - want.g), tolerance) << got.g << " vs " << want.g;
    EXPECT_LE(std::abs(got.b - want.b), tolerance) << got.b << " vs " << want.b;
    EXPECT_EQ(got.a, want.a);
}

// Stored pixel (x, y) of a 3x2 RGB picture: every one different.
Rgba Stored(uint32_t x, uint32_t y) { return {static_cast<int>(x * 80), static_cast<int>(y * 100), 7, 255}; }

// The strip is 18 bytes in row order: red steps 0, 80, 160 across and green 0, 100 down. Since no
// two pixels agree, any wrong flip or rotation shows up in a comparison.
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

// The colours of the 24 x 16 fixtures in row order: three blocks across and two down, 8 x 8 pixels
// apiece.
constexpr Rgba kBlocks[6] = {{255, 0, 0, 255},     {0, 255, 0, 255}, {0, 0, 255, 255},
                             {255, 255, 255, 255}, {0, 0, 0, 255},   {255, 255, 0, 255}};

}  // namespace

// The number 42 has to be stored in the order its two letters announce, so the little-endian mark
// goes with 42, 0 and the big-endian one with 0, 42. Mixed letters are refused, and so are three
// bytes, which cut the number in half.
TEST(TiffSniff, BothByteOrders) {
    const uint8_t ii[] = {'I', 'I', 42, 0}, mm[] = {'M', 'M', 0, 42}, bad[] = {'I', 'M', 42, 0};
    EXPECT_TRUE(imaging::SniffTIFF(ByteView(ii, 4)));
    EXPECT_TRUE(imaging::SniffTIFF(ByteView(mm, 4)));
    EXPECT_FALSE(imaging::SniffTIFF(ByteView(bad, 4)));
    EXPECT_FALSE(imaging::SniffTIFF(ByteView(ii, 3)));
}

namespace {
// The parameters are the orientation value and whether the file is little-endian.
class TiffOrientation : public testing::TestWithParam<std::tuple<int, bool>> {};
}  // namespace

// Follows every stored pixel to the place where its orientation should put it. Doing the turn
// twice, or not at all, would move pixels away from that place for any orientation but 1, or give
// the wrong size.
TEST_P(TiffOrientation, StandsThePictureUprightOnce) {
    const auto [orientation, little] = GetParam();
    TiffLayout layout = ThreeByTwo();
    layout.orientation = orientation;
    layout.little = little;
    Image image;
    ASSERT_EQ(DecodeTiff(BuildTiff(layout), image), Status::Ok) << image.error;
    // Orientations 5 to 8 exchange rows and columns, so the 3 x 2 picture comes out as 2 x 3.
    const bool swapped = orientation >= 5;
    ASSERT_EQ(image.pixels.Width(), swapped ? 2u : 3u);
    ASSERT_EQ(image.pixels.Height(), swapped ? 3u : 2u);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 3; ++x) {
            SCOPED_TRACE(testing::Message() << "stored pixel " << x << "," << y);
            uint32_t ux, uy;
            // Maps stored coordinates to shown ones, given the stored size. The loops run over
            // stored pixels, so the picture size may change without altering them.
            testsupport::Upright(orientation, x, y, 3, 2, ux, uy);
            ExpectNear(At(image, ux, uy), Stored(x, y), 0);
        }
    EXPECT_TRUE(image.opaque);
}

// Range leaves out its end, so this covers orientations 1 to 8 in both byte orders, 16 cases.
INSTANTIATE_TEST_SUITE_P(AllValues, TiffOrientation, testing::Combine(testing::Range(1, 9), testing::Bool()));

// Associated alpha is stored already multiplied into the colour and has to be divided out: 100 at
// alpha 128 gives 100 * 255 / 128 = 199. Unassociated colour passes through unchanged. With alpha
// 0 the stored colour is dropped, so 90, 90, 90, 0 comes back as four zeros.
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
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.what);
        TiffLayout layout;
        layout.width = 2, layout.height = 1, layout.samples = 4, layout.extraSample = c.extraSample;
        // The second pixel is opaque in every case, so the picture's opaque flag depends on the
        // first pixel's alpha alone. It also checks that dividing by full alpha changes nothing.
        layout.pixels = {c.stored[0], c.stored[1], c.stored[2], c.stored[3], 1, 2, 3, 255};
        Image image;
        ASSERT_EQ(DecodeTiff(BuildTiff(layout), image), Status::Ok) << image.error;
        ExpectNear(At(image, 0, 0), c.want, c.tolerance);
        ExpectNear(At(image, 1, 0), {1, 2, 3, 255}, 0);
        EXPECT_EQ(image.opaque, c.stored[3] == 255);
    });
}

// 16-bit associated alpha comes out at 16-bit precision: scaled to 8 bits first, this faint
// pixel (alpha 500 of 65535) would come back as 128, 255, 128.
TEST(TiffDecode, SixteenBitAssociatedAlphaComesBackExactly) {
    TiffLayout layout;
    layout.width = 1, layout.height = 1, layout.samples = 4, layout.bits = 16, layout.extraSample = 1;
    // Low byte first, to match the little-endian default of the layout: 300 is stored as 2C 01.
    for (uint16_t v : {300, 600, 150, 500}) layout.pixels.push_back(v & 0xFF), layout.pixels.push_back(v >> 8);
    Image image;
    ASSERT_EQ(DecodeTiff(BuildTiff(layout), image), Status::Ok) << image.error;
    ExpectNear(At(image, 0, 0), {153, 255, 77, 2}, 1);  // 0.6, over 1, 0.3 of full
    EXPECT_FALSE(image.opaque);
}

// Photometric 0 means zero is white, so its samples are inverted: a stored 100 shows as 155. With
// photometric 1 it shows as 100.
TEST(TiffDecode, GreyscaleBothWays) {
    testsupport::ForEachRow({0, 1}, [&](uint16_t photometric) {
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
    });
}

// Goes through the general decode entry rather than the TIFF decoder, so recognising the format is
// tested as well. Lossless fixtures must match exactly; ink conversion and JPEG get a tolerance
// for their rounding and loss.
TEST(TiffDecode, FilesFromAnotherWriter) {
    const struct {
        const char* file;
        int tolerance;
    } cases[] = {{"tiff_tiled_lzw.tif", 0},
                 {"tiff_palette.tif", 0},
                 {"tiff_cmyk.tif", 2},
                 {"tiff_jpeg.tif", 6},
                 {"tiff_two_pages.tif", 0}};
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.file);
        Image image;
        ASSERT_EQ(testsupport::Decode(testsupport::ReadFileBytes(testsupport::FixturePath(c.file)), image), Status::Ok)
            << image.error;
        EXPECT_EQ(image.format, imaging::ImageFormat::Tiff);
        ASSERT_EQ(image.pixels.Width(), 24u);
        ASSERT_EQ(image.pixels.Height(), 16u);
        // The block index comes from whole eights: pixel (20, 10) is in column 2 of row 1, which
        // gives 1 * 3 + 2 = 5, yellow.
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 24; ++x) ExpectNear(At(image, x, y), kBlocks[(y / 8) * 3 + x / 8], c.tolerance);
        EXPECT_TRUE(image.opaque);
    });
}

// Samples the middle of blocks by their place in kBlocks: (4, 12) is white, (12, 12) black and (4,
// 4) red. For red the test asks only that the three channels agree, since its shade depends on the
// formula that made the file grey.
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

// A cut file may still decode, but it must not show wrong pixels. Success is accepted only if each
// pixel equals the whole picture's or is fully transparent; a failure has to carry a message that
// starts with TIFF.
TEST(TiffDecode, EveryTruncatedPrefixFailsCleanly) {
    for (const char* file : {"tiff_tiled_lzw.tif", "tiff_jpeg.tif"}) {
        const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(testsupport::FixturePath(file));
        Image whole;
        ASSERT_EQ(DecodeTiff(bytes, whole), Status::Ok) << whole.error;
        // Counts the refusals so that the test cannot pass by accepting nearly everything. More
        // than three quarters of the file's length in cuts must be refused.
        int failed = 0;
        SCOPED_TRACE(file);
        testsupport::ExpectEveryPrefix(bytes, DecodeTiff, [&](size_t, Status status, const Image& image) {
            if (status == Status::Ok) {
                // What was cut is padding or whole strips and tiles: each pixel is the same or transparent.
                ASSERT_EQ(image.pixels.Width(), whole.pixels.Width());
                const std::vector<uint32_t> got = testsupport::Pixels(image), want = testsupport::Pixels(whole);
                ASSERT_EQ(got.size(), 24u * 16);
                for (size_t i = 0; i < 24 * 16; ++i) ASSERT_TRUE(got[i] == want[i] || got[i] == 0) << "pixel " << i;
            } else {
                // rfind with position 0 tests for a prefix: it returns 0 only when the text starts
                // with the word.
                EXPECT_EQ(image.error.rfind("TIFF", 0), 0u) << image.error;
                ++failed;
            }
        });
        // The writer puts tags it alone reads near the end, so the last few cuts still decode.
        EXPECT_GT(failed, static_cast<int>(bytes.size()) * 3 / 4) << file;
    }
}

// Pairs each kind of bad file with the status it must give, since callers can tell "too big", "not
// supported" and "damaged" apart only by that.
TEST(TiffDecode, RefusalsNameTheirReason) {
    TiffLayout huge = ThreeByTwo();
    // Only the declared size is enlarged; the strip still holds 18 bytes. Expecting OutOfMemory
    // rather than CorruptData therefore also settles that the size limit is applied before the
    // shortage of data is noticed.
    huge.width = 40000, huge.height = 40000;
    TiffLayout complex;
    complex.width = 1, complex.height = 1, complex.samples = 1, complex.bits = 32, complex.photometric = 1;
    complex.sampleFormat = 5;
    // Four bytes make the one 32-bit sample complete, so the sample format is the only reason left
    // to refuse it.
    complex.pixels = {0, 0, 128, 63};
    std::vector<uint8_t> badIfd = BuildTiff(ThreeByTwo());
    // Bytes 4 to 7 of the header hold the directory offset. In little-endian order this makes it
    // 0xFFF0, or 65520, in a file of 158 bytes.
    badIfd[4] = 0xF0, badIfd[5] = 0xFF;  // IFD offset past the end
    TiffLayout shortStrip = ThreeByTwo();
    // A row takes 9 bytes, so 4 bytes do not hold even one.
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

namespace {

// A picture written by libtiff from sample numbers: 7 x 5, so strips of 2 rows end short
// and packed rows end mid-byte.
constexpr uint32_t kW = 7, kH = 5;

// The values other than kNoExtra are written to the ExtraSamples tag as they are. "None" has to be
// negative because libtiff's value for an unspecified extra is 0.
enum Extra {
    kNoExtra = -1,
    kUnspecified = EXTRASAMPLE_UNSPECIFIED,
    kAssociated = EXTRASAMPLE_ASSOCALPHA,
    kUnassociated = EXTRASAMPLE_UNASSALPHA
};

// Describes one picture for libtiff to write. The rows of kWritten fill it by position, so
// reordering or inserting a field silently changes what they mean.
struct Written {
    const char* what;
    // `colours` leaves out the extra sample; code that needs samples per pixel adds one when
    // `extra` is set.
    uint16_t bits, format, photometric, colours;
    Extra extra = kNoExtra;
    uint16_t planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE, predictor = PREDICTOR_NONE;
    bool tiled = false, bigEndian = false;
};

// The number stored for sample c of pixel (x, y): spread over the type's range, floats a
// little past [0, 1] at both ends, alpha never 0 so un-premultiplying has something to do.
double SampleNumber(const Written& w, uint32_t x, uint32_t y, uint32_t c) {
    // Gives one of 17 levels from 0 to 1, both ends included: pixel (0, 0) has level 0 and pixel
    // (1, 1) has 16 / 16. The factors differ for x, y and c, so swapped axes or channels change
    // the number.
    const double f = ((x * 5 + y * 11 + c * 3) % 17) / 16.0;
    // Runs from -0.25 to 1.25 in steps of 3/32, so the clamping at both ends is exercised. This
    // returns before the floor for alpha below, so a float alpha can be negative: at pixel (5, 0)
    // of an RGBA picture it is -0.25, which counts as 0.
    if (w.format == SAMPLEFORMAT_IEEEFP) return -0.25 + 1.5 * f;
    // For 64-bit samples 2^64 - 1 is not representable as a double and rounds to 2^64, a value
    // PatternOf has to catch.
    const double span = std::ldexp(1.0, w.bits) - 1;
    const double lo = w.format == SAMPLEFORMAT_INT ? -std::ldexp(1.0, w.bits - 1) : 0;
    // Integer alpha is kept within 25% to 100% of the range; for 8 bits the lowest is 63.75,
    // rounded to 64. Dividing by it in Expected therefore stays well defined.
    const bool alpha = c >= w.colours && w.photometric != PHOTOMETRIC_PALETTE;
    return std::round(lo + span * (alpha ? 0.25 + 0.75 * f : f));
}

// Converts to a 16-bit float by way of the 32-bit pattern: the sign moves to bit 15, the exponent
// bias changes from 127 to 15 and the mantissa keeps its top 10 bits. For 1.25 the exponent field
// is 15 and the mantissa 256, giving 0x3D00. Cutting the mantissa loses nothing for SampleNumber's
// values, which are multiples of 1/32. There is no case for numbers too large for the type.
uint16_t HalfOf(double v) {
    const float f = static_cast<float>(v);
    uint32_t b;
    std::memcpy(&b, &f, 4);
    const uint32_t sign = (b >> 16) & 0x8000;
    const int exponent = static_cast<int>((b >> 23) & 255) - 127 + 15;
    // Results too small for a normal half become a zero of the same sign; subnormal halves are not
    // produced.
    if (v == 0 || exponent <= 0) return static_cast<uint16_t>(sign);
    return static_cast<uint16_t>(sign | exponent << 10 | ((b >> 13) & 1023));
}

// Builds a 24-bit float of 1 sign bit, 7 exponent bits with bias 63 and 16 mantissa bits. For
// 1.25, frexp gives 0.625 and exponent 1, so the mantissa is 0.25 * 65536 = 0x4000, the exponent
// field 63, and the pattern 0x3F4000.
uint32_t Float24Of(double v) {
    if (v == 0) return 0;
    // Zero has to leave before this point, since frexp gives it a mantissa outside the range that
    // the arithmetic below relies on.
    int e;
    const double m = std::frexp(std::fabs(v), &e);  // v = m * 2^e, m in [0.5, 1)
    const uint32_t mantissa = static_cast<uint32_t>(std::lround((m * 2 - 1) * 65536)) & 0xFFFF;
    return (v < 0 ? 0x800000u : 0) | static_cast<uint32_t>(e - 1 + 63) << 16 | mantissa;
}

// The bit pattern of a sample number in the written type.
uint64_t PatternOf(const Written& w, double v) {
    if (w.format == SAMPLEFORMAT_IEEEFP) {
        if (w.bits == 16) return HalfOf(v);
        if (w.bits == 24) return Float24Of(v);
        if (w.bits == 32) return std::bit_cast<uint32_t>(static_cast<float>(v));
        return std::bit_cast<uint64_t>(v);
    }
    // Shifting a 64-bit number by 64 is undefined in C++, so the full width has its own case.
    const uint64_t mask = w.bits == 64 ? ~0ull : (1ull << w.bits) - 1;
    // Going through a signed integer keeps the two's complement bits, and the mask then cuts them
    // to width: -128 in 8 bits becomes 0x80.
    if (w.format == SAMPLEFORMAT_INT) return static_cast<uint64_t>(static_cast<int64_t>(v)) & mask;
    // The largest 64-bit sample arrives as 2^64, which does not fit the integer type, so it is
    // written as all ones.
    return v >= 0x1p64 ? mask : static_cast<uint64_t>(v);
}

// Appends n samples of the row in the machine's order (byte widths) or packed from the high bit.
void PackSamples(const Written& w, const std::vector<uint64_t>& patterns, std::vector<uint8_t>& out) {
    if (w.bits % 8 == 0) {
        // Writes whole-byte samples low byte first, the native order of a little-endian machine.
        // libtiff takes samples in the machine's order and swaps them itself for a file of the
        // other order, so the big-endian rows of the table need no different bytes here.
        for (uint64_t p : patterns)
            for (int b = 0; b < w.bits / 8; ++b) out.push_back(static_cast<uint8_t>(p >> (8 * b)));
        return;
    }
    // Collects bits with the newest at the low end and takes finished bytes from the top of those
    // still held. Two 12-bit samples 0xABC and 0xDEF give AB, then CD and EF. Bits already written
    // stay in `acc` but are cut off by the narrowing to a byte.
    uint64_t acc = 0;
    int held = 0;
    for (uint64_t p : patterns) {
        acc = acc << w.bits | p, held += w.bits;
        for (; held >= 8; held -= 8) out.push_back(static_cast<uint8_t>(acc >> (held - 8)));
    }
    // Moves the leftover bits to the top of a last byte and fills it with zeros, so each row
    // starts on a byte boundary. Seven 1-bit samples take one byte whose lowest bit is clear.
    if (held) out.push_back(static_cast<uint8_t>(acc << (8 - held)));
}

// The samples of one stored row for plane `plane` (all samples when contiguous), columns x0..x0+n.
std::vector<uint8_t> RowBytes(const Written& w, uint32_t y, int plane, uint32_t x0, uint32_t n) {
    const uint32_t spp = w.colours + (w.extra != kNoExtra);
    // A negative `plane` interleaves all samples of a pixel; otherwise only the sample with that
    // number is kept. Positions outside the 7 x 5 picture become 0, which is how a 16 x 16 tile
    // gets its padding. This is not imaging::RowBytes, which tests call by its full name for the
    // size of a decoded row.
    std::vector<uint64_t> patterns;
    for (uint32_t x = x0; x < x0 + n; ++x)
        for (uint32_t c = 0; c < spp; ++c)
            if (plane < 0 || static_cast<int>(c) == plane)
                patterns.push_back(x < kW && y < kH ? PatternOf(w, SampleNumber(w, x, y, c)) : 0);
    std::vector<uint8_t> out;
    PackSamples(w, patterns, out);
    return out;
}

// Sets the tags before any data is written. Some calls depend on earlier ones: the codec must be
// chosen before tags that belong to it, and the bit depth must be known before the colour map.
void SetFields(TIFF* tif, const Written& w) {
    const uint16_t spp = w.colours + (w.extra != kNoExtra);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, w.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, w.format);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, w.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, w.planar);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, w.compression);
    // The predictor tag is defined by the codecs that use it, so it can be set only once the
    // compression is.
    if (w.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, w.predictor);
    if (w.extra != kNoExtra) {
        const uint16_t type = static_cast<uint16_t>(w.extra);
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &type);
    }
    if (w.photometric == PHOTOMETRIC_PALETTE) {
        // libtiff reads 2^bits entries from each of the three arrays, up to 65536 here, and copies
        // them, so they may go out of scope. Expected computes the same colours again from the
        // index, so the formulas in both places must change together.
        std::vector<uint16_t> r(size_t{1} << w.bits), g(r.size()), b(r.size());
        for (size_t i = 0; i < r.size(); ++i)
            r[i] = static_cast<uint16_t>(i * 40503 % 65536), g[i] = static_cast<uint16_t>(65535 - r[i]),
            b[i] = static_cast<uint16_t>(i * 257 % 65536);
        TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    if (w.tiled) {
        // One 16 x 16 tile covers the whole picture, so there is a single tile for each plane.
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u);
    } else {
        // Gives strips of 2, 2 and 1 rows. The damage tests rely on this when they name strips by
        // number and list the rows that go blank.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u);
    }
}

// Writes the picture with libtiff and returns the file's bytes.
std::vector<uint8_t> WriteWithLibtiff(const Written& w) {
    testsupport::TempDir dir;
    const std::string path = (dir.Path() / "picture.tif").string();
    // The mode letter after "w" forces the byte order of the file: b for big-endian, l for
    // little-endian, whatever the machine's own.
    TIFF* tif = TIFFOpen(path.c_str(), w.bigEndian ? "wb" : "wl");
    if (!tif) return {};
    SetFields(tif, w);
    const uint16_t spp = w.colours + (w.extra != kNoExtra);
    // Interleaved data is written in one pass with plane -1, which RowBytes takes to mean all
    // samples. Separate planes are written one after another, and libtiff is told the sample
    // number.
    const int planes = w.planar == PLANARCONFIG_SEPARATE ? spp : 1;
    bool ok = true;
    for (int p = 0; p < planes; ++p) {
        const int plane = w.planar == PLANARCONFIG_SEPARATE ? p : -1;
        if (w.tiled) {
            std::vector<uint8_t> tile;
            for (uint32_t y = 0; y < 16; ++y) {
                const std::vector<uint8_t> row = RowBytes(w, y, plane, 0, 16);
                tile.insert(tile.end(), row.begin(), row.end());
            }
            ok = ok && TIFFWriteTile(tif, tile.data(), 0, 0, 0, static_cast<uint16_t>(p)) >= 0;
        } else {
            for (uint32_t y = 0; y < kH; ++y) {
                std::vector<uint8_t> row = RowBytes(w, y, plane, 0, kW);
                // Rows go in ascending order because libtiff's compressing codecs need the rows of
                // a strip in sequence. After a failure `ok` stays false and the remaining writes
                // are skipped.
                ok = ok && TIFFWriteScanline(tif, row.data(), y, static_cast<uint16_t>(p)) >= 0;
            }
        }
    }
    // Closing writes out the last strip and the directory, so the file can be read back only after
    // this. A failed write gives an empty vector, which callers report as a failure.
    TIFFClose(tif);
    return ok ? testsupport::ReadFileBytes(path) : std::vector<uint8_t>{};
}

// The documented rule, written out once more for the test.
int Tone(const Written& w, double v) {
    // Floats are mapped from [0, 1] and integers from the full range of their type, clamped at
    // both ends. A signed 8-bit 0 lies 128 above the minimum of -128, out of 255, so it becomes
    // 128.
    double lo = 0, hi = 1;
    if (w.format != SAMPLEFORMAT_IEEEFP) {
        lo = w.format == SAMPLEFORMAT_INT ? -std::ldexp(1.0, w.bits - 1) : 0;
        hi = lo + std::ldexp(1.0, w.bits) - 1;
    }
    return static_cast<int>(std::lround(std::clamp((v - lo) / (hi - lo), 0.0, 1.0) * 255));
}

// Works out the pixel a correct decode should give, straight from the sample numbers and without
// reading the file. Colour is settled first and alpha last, because associated colours can be
// divided only when the final alpha is known. An unspecified extra sample changes nothing here.
Rgba Expected(const Written& w, uint32_t x, uint32_t y) {
    int t[4] = {};
    for (uint32_t c = 0; c < w.colours && c < 4; ++c) t[c] = Tone(w, SampleNumber(w, x, y, c));
    Rgba want{t[0], t[1], t[2], 255};
    if (w.photometric == PHOTOMETRIC_MINISBLACK) want = {t[0], t[0], t[0], 255};
    if (w.photometric == PHOTOMETRIC_MINISWHITE) want = {255 - t[0], 255 - t[0], 255 - t[0], 255};
    if (w.photometric == PHOTOMETRIC_SEPARATED) {
        // The fourth sample is black, and what is left of the light is the product of both: no
        // cyan with half black (128) gives 255 * 127 / 255 = 127.
        const auto ink = [&](int c) { return static_cast<int>(std::lround((255 - c) * (255 - t[3]) / 255.0)); };
        want = {ink(t[0]), ink(t[1]), ink(t[2]), 255};
    }
    if (w.photometric == PHOTOMETRIC_PALETTE) {
        // For samples marked signed this turns a negative number back into its unsigned bits, so
        // -128 selects entry 128.
        const uint64_t i = PatternOf(w, SampleNumber(w, x, y, 0));  // the index is the raw bits
        // Colour map entries have 16 bits, and dividing by 257 brings them to 8 with both ends
        // exact, since 65535 / 257 = 255.
        const uint16_t r = static_cast<uint16_t>(i * 40503 % 65536), b = static_cast<uint16_t>(i * 257 % 65536);
        want = {static_cast<int>(std::lround(r / 257.0)), static_cast<int>(std::lround((65535 - r) / 257.0)),
                static_cast<int>(std::lround(b / 257.0)), 255};
    }
    if (w.extra == kAssociated || w.extra == kUnassociated) {
        want.a = Tone(w, SampleNumber(w, x, y, w.colours));
        // Divides by an alpha already rounded to 8 bits and caps the result, since a stored colour
        // may exceed its alpha. The zero check below has to come before any use of it, and it
        // reads want.a when called, not when defined.
        const auto straight = [&](int c) { return std::min(255, static_cast<int>(std::lround(c * 255.0 / want.a))); };
        if (want.a == 0)
            want = {0, 0, 0, 0};
        else if (w.extra == kAssociated)
            want = {straight(want.r), straight(want.g), straight(want.b), want.a};
    }
    return want;
}

constexpr uint16_t U = SAMPLEFORMAT_UINT, S = SAMPLEFORMAT_INT, F = SAMPLEFORMAT_IEEEFP;
constexpr uint16_t kGrey = PHOTOMETRIC_MINISBLACK, kWhite = PHOTOMETRIC_MINISWHITE, kRgb = PHOTOMETRIC_RGB;
constexpr uint16_t kPalette = PHOTOMETRIC_PALETTE, kCmyk = PHOTOMETRIC_SEPARATED, kPlanar = PLANARCONFIG_SEPARATE;

// The names double as keys: the storage form test finds its expected form by comparing them, so
// they must stay unique and a renamed row has to be renamed there too.
const Written kWritten[] = {
    {"grey 1", 1, U, kGrey, 1},
    {"grey 2", 2, U, kGrey, 1},
    {"grey 4", 4, U, kGrey, 1},
    {"grey 8", 8, U, kGrey, 1},
    {"grey 10", 10, U, kGrey, 1},
    {"grey 12 LZW", 12, U, kGrey, 1, kNoExtra, PLANARCONFIG_CONTIG, COMPRESSION_LZW},
    {"grey 14", 14, U, kGrey, 1},
    {"grey 16", 16, U, kGrey, 1},
    {"grey 16 big-endian deflate predictor", 16, U, kGrey, 1, kNoExtra, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE,
     PREDICTOR_HORIZONTAL, false, true},
    {"grey 24", 24, U, kGrey, 1},
    {"grey 24 big-endian", 24, U, kGrey, 1, kNoExtra, PLANARCONFIG_CONTIG, COMPRESSION_NONE, PREDICTOR_NONE, false,
     true},
    {"grey 32", 32, U, kGrey, 1},
    {"grey 64", 64, U, kGrey, 1},
    {"grey signed 8", 8, S, kGrey, 1},
    {"grey signed 16 LZW predictor", 16, S, kGrey, 1, kNoExtra, PLANARCONFIG_CONTIG, COMPRESSION_LZW,
     PREDICTOR_HORIZONTAL},
    {"grey signed 32", 32, S, kGrey, 1},
    {"grey half float", 16, F, kGrey, 1},
    {"grey 24-bit float", 24, F, kGrey, 1},
    {"grey float", 32, F, kGrey, 1},
    {"grey float deflate float predictor", 32, F, kGrey, 1, kNoExtra, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE,
     PREDICTOR_FLOATINGPOINT},
    {"grey double big-endian", 64, F, kGrey, 1, kNoExtra, PLANARCONFIG_CONTIG, COMPRESSION_NONE, PREDICTOR_NONE, false,
     true},
    {"min-is-white 1", 1, U, kWhite, 1},
    {"min-is-white 16", 16, U, kWhite, 1},
    {"grey 16 with unassociated alpha", 16, U, kGrey, 1, kUnassociated},
    {"rgb 8", 8, U, kRgb, 3},
    {"rgb 8 planar", 8, U, kRgb, 3, kNoExtra, kPlanar},
    {"rgb 8 tiled LZW", 8, U, kRgb, 3, kNoExtra, PLANARCONFIG_CONTIG, COMPRESSION_LZW, PREDICTOR_NONE, true},
    {"rgb 4", 4, U, kRgb, 3},
    {"rgb 12 planar", 12, U, kRgb, 3, kNoExtra, kPlanar},
    {"rgb 16 LZW predictor", 16, U, kRgb, 3, kNoExtra, PLANARCONFIG_CONTIG, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
    {"rgb 16 planar tiled deflate", 16, U, kRgb, 3, kNoExtra, kPlanar, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, true},
    {"rgb 32", 32, U, kRgb, 3},
    {"rgb signed 16", 16, S, kRgb, 3},
    {"rgb half float planar", 16, F, kRgb, 3, kNoExtra, kPlanar},
    {"rgb float predictor", 32, F, kRgb, 3, kNoExtra, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE,
     PREDICTOR_FLOATINGPOINT},
    {"rgb double", 64, F, kRgb, 3},
    {"rgba 8 unassociated", 8, U, kRgb, 3, kUnassociated},
    {"rgba 8 associated", 8, U, kRgb, 3, kAssociated},
    {"rgba 16 associated planar", 16, U, kRgb, 3, kAssociated, kPlanar},
    {"rgba 16 unassociated PackBits", 16, U, kRgb, 3, kUnassociated, PLANARCONFIG_CONTIG, COMPRESSION_PACKBITS},
    {"rgba float unassociated", 32, F, kRgb, 3, kUnassociated},
    {"rgb 8 with an unspecified extra", 8, U, kRgb, 3, kUnspecified},
    {"rgb 16 planar with an unspecified extra", 16, U, kRgb, 3, kUnspecified, kPlanar},
    {"palette 1", 1, U, kPalette, 1},
    {"palette 4", 4, U, kPalette, 1},
    {"palette 8 LZW", 8, U, kPalette, 1, kNoExtra, PLANARCONFIG_CONTIG, COMPRESSION_LZW},
    {"palette 16", 16, U, kPalette, 1},
    {"palette 8 marked signed", 8, S, kPalette, 1},
    {"cmyk 8", 8, U, kCmyk, 4},
    {"cmyk 8 planar", 8, U, kCmyk, 4, kNoExtra, kPlanar},
    {"cmyk 16", 16, U, kCmyk, 4},
    {"cmyk 16 with alpha", 16, U, kCmyk, 4, kUnassociated},
};

}  // namespace

// Writes every layout of the table, decodes it and compares each pixel with Expected. The
// tolerance of 1 allows for a different order of rounding between the two computations.
TEST(TiffLayouts, EachDecodesByTheOneRule) {
    testsupport::ForEachRow(kWritten, [&](const Written& w) {
        SCOPED_TRACE(w.what);
        const std::vector<uint8_t> bytes = WriteWithLibtiff(w);
        ASSERT_FALSE(bytes.empty()) << "libtiff could not write it";
        Image image;
        ASSERT_EQ(DecodeTiff(bytes, image), Status::Ok) << image.error;
        ASSERT_EQ(image.pixels.Width(), kW);
        ASSERT_EQ(image.pixels.Height(), kH);
        bool opaque = true;
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
                const Rgba want = Expected(w, x, y);
                ExpectNear(At(image, x, y), want, 1);
                // The expected flag is collected from the expected pixels, so an alpha channel
                // that happens to be full everywhere would count as opaque.
                opaque = opaque && want.a == 255;
            }
        EXPECT_EQ(image.opaque, opaque);
    });
}

// Uses the same table to check what a decoded picture costs in memory: palettes and grey ramps
// keep their bit depth, and opaque colour takes three bytes a pixel instead of four.
TEST(TiffLayouts, EachKeepsTheSmallestFormThatHoldsIt) {
    using imaging::PixelForm;
    // Lists just the layouts with a compact form. A row added to kWritten but not here is expected
    // to be kept as Bgra32.
    const struct {
        std::string what;
        PixelForm form;
    } compact[] = {{"grey 1", PixelForm::Indexed1},
                   {"grey 2", PixelForm::Indexed2},
                   {"grey 4", PixelForm::Indexed4},
                   {"grey 8", PixelForm::Indexed8},
                   {"grey 10", PixelForm::Grey8},
                   {"grey 12 LZW", PixelForm::Grey8},
                   {"grey 14", PixelForm::Grey8},
                   {"grey 16", PixelForm::Grey8},
                   {"grey 16 big-endian deflate predictor", PixelForm::Grey8},
                   {"grey signed 16 LZW predictor", PixelForm::Grey8},
                   {"min-is-white 16", PixelForm::Grey8},
                   {"grey signed 8", PixelForm::Indexed8},
                   {"min-is-white 1", PixelForm::Indexed1},
                   {"palette 1", PixelForm::Indexed1},
                   {"palette 4", PixelForm::Indexed4},
                   {"palette 8 LZW", PixelForm::Indexed8},
                   {"palette 8 marked signed", PixelForm::Indexed8},
                   {"rgb 8", PixelForm::Rgb24},
                   {"rgb 8 planar", PixelForm::Rgb24},
                   {"rgb 8 tiled LZW", PixelForm::Rgb24},
                   {"rgb 16 LZW predictor", PixelForm::Rgb24},
                   {"rgb 16 planar tiled deflate", PixelForm::Rgb24},
                   {"rgb signed 16", PixelForm::Rgb24},
                   {"rgb 8 with an unspecified extra", PixelForm::Rgb24},
                   {"rgb 16 planar with an unspecified extra", PixelForm::Rgb24}};
    for (const Written& w : kWritten) {
        SCOPED_TRACE(w.what);
        PixelForm want = PixelForm::Bgra32;
        for (const auto& c : compact)
            if (c.what == w.what) want = c.form;
        Image image;
        ASSERT_EQ(DecodeTiff(WriteWithLibtiff(w), image), Status::Ok) << image.error;
        EXPECT_EQ(image.pixels.Form(), want);
        // Shows that rows are stored without extra padding: for Rgb24 that is 7 * 3 * 5 = 105
        // bytes, against 140 for Bgra32.
        EXPECT_EQ(image.pixels.SizeInBytes(), imaging::RowBytes(want, kW) * kH);
    }
}

namespace {

// Writes one strip of already packed samples after `fields` has set the tags.
template <class Fields>
std::vector<uint8_t> WriteStrip(uint32_t width, uint32_t height, Fields fields, std::vector<uint8_t> strip) {
    // `strip` is taken by value because libtiff may alter the buffer it encodes from. Nothing
    // checks that its size fits the picture. An empty result means that opening or encoding
    // failed, for example when libtiff was built without the codec.
    testsupport::TempDir dir;
    const std::string path = (dir.Path() / "picture.tif").string();
    TIFF* tif = TIFFOpen(path.c_str(), "wl");
    if (!tif) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    // Makes the whole picture one strip, so strip 0 is the only one to write. `fields` runs
    // afterwards and could override it.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    fields(tif);
    const bool ok = TIFFWriteEncodedStrip(tif, 0, strip.data(), static_cast<tmsize_t>(strip.size())) >= 0;
    TIFFClose(tif);
    return ok ? testsupport::ReadFileBytes(path) : std::vector<uint8_t>{};
}

struct LabColour {
    double l, a, b;
    Rgba srgb;
};
// White, black, the grey of L* 50, and sRGB red.
constexpr LabColour kLabColours[] = {{100, 0, 0, {255, 255, 255, 255}},
                                     {0, 0, 0, {0, 0, 0, 255}},
                                     {50, 0, 0, {119, 119, 119, 255}},
                                     {53.2408, 80.0925, 67.2032, {255, 0, 0, 255}}};

// The samples of one Lab colour in each encoding, least significant byte first.
std::vector<uint8_t> LabSamples(uint16_t photometric, int bits, const LabColour& c) {
    // Each encoding scales the same colour differently. CIELab stores a and b as signed numbers,
    // ICCLab adds an offset of 128, and ITULab maps a from -85..85 and b from -75..125 onto the
    // full range. A neutral b of 0 is thus 0, 128 or 75 / 200 * 255 = 96 in 8 bits.
    double v[3];
    if (photometric == PHOTOMETRIC_CIELAB) {
        const double unit = bits == 16 ? 256 : 1;
        v[0] = c.l / 100 * (bits == 16 ? 65535 : 255), v[1] = c.a * unit, v[2] = c.b * unit;
    } else if (photometric == PHOTOMETRIC_ICCLAB) {
        const double unit = bits == 16 ? 256 : 1;
        // In 16 bits ICCLab puts L* 100 at 65280 (255 * 256), not at 65535 as CIELab does.
        v[0] = c.l / 100 * (bits == 16 ? 65280 : 255), v[1] = (c.a + 128) * unit, v[2] = (c.b + 128) * unit;
    } else {
        const double full = bits == 16 ? 65535 : 255;
        v[0] = c.l / 100 * full, v[1] = (c.a + 85) / 170 * full, v[2] = (c.b + 75) / 200 * full;
    }
    std::vector<uint8_t> out;
    for (double x : v) {
        // Passing through a signed integer first lets a negative a or b wrap to its two's
        // complement bits; converting a negative double straight to an unsigned type is undefined.
        const auto n = static_cast<uint32_t>(static_cast<int32_t>(std::lround(x)));
        out.push_back(static_cast<uint8_t>(n));
        if (bits == 16) out.push_back(static_cast<uint8_t>(n >> 8));
    }
    return out;
}

}  // namespace

// Puts the four known colours in one row and decodes them from three encodings at two depths. The
// wanted sRGB values are the same throughout, so a mistaken scale or offset in one encoding stands
// out.
TEST(TiffLayouts, LabGoesToSrgb) {
    const struct {
        const char* what;
        uint16_t photometric, bits;
    } cases[] = {{"CIELab 8", PHOTOMETRIC_CIELAB, 8}, {"CIELab 16", PHOTOMETRIC_CIELAB, 16},
                 {"ICCLab 8", PHOTOMETRIC_ICCLAB, 8}, {"ICCLab 16", PHOTOMETRIC_ICCLAB, 16},
                 {"ITULab 8", PHOTOMETRIC_ITULAB, 8}, {"ITULab 16", PHOTOMETRIC_ITULAB, 16}};
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> strip;
        for (const LabColour& colour : kLabColours) {
            const std::vector<uint8_t> samples = LabSamples(c.photometric, c.bits, colour);
            strip.insert(strip.end(), samples.begin(), samples.end());
        }
        const auto fields = [&](TIFF* tif) {
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
        };
        const std::vector<uint8_t> bytes = WriteStrip(std::size(kLabColours), 1, fields, strip);
        ASSERT_FALSE(bytes.empty());
        Image image;
        ASSERT_EQ(DecodeTiff(bytes, image), Status::Ok) << image.error;
        for (uint32_t x = 0; x < std::size(kLabColours); ++x) {
            SCOPED_TRACE(x);
            ExpectNear(At(image, x, 0), kLabColours[x].srgb, 2);
        }
    });
}

// The LogLuv samples are X, Y, Z triples and the LogL ones plain luminance, both linear. The sRGB
// curve explains the wanted greys: luminance 0.18 shows as 118 and 0.5 as 188.
TEST(TiffLayouts, LogLuvAndLogLGoToSrgb) {
    const struct {
        const char* what;
        uint16_t photometric, compression;
        std::vector<float> samples;
        std::vector<Rgba> want;
    } cases[] = {
        {"LogLuv 32",
         PHOTOMETRIC_LOGLUV,
         COMPRESSION_SGILOG,
         {0.95047f, 1, 1.08883f, 0.171085f, 0.18f, 0.195989f, 0.4124f, 0.2126f, 0.0193f},
         {{255, 255, 255, 255}, {118, 118, 118, 255}, {255, 0, 0, 255}}},
        {"LogLuv 24",
         PHOTOMETRIC_LOGLUV,
         COMPRESSION_SGILOG24,
         {0.95047f, 1, 1.08883f, 0.171085f, 0.18f, 0.195989f, 0.4124f, 0.2126f, 0.0193f},
         {{255, 255, 255, 255}, {118, 118, 118, 255}, {255, 0, 0, 255}}},
        {"LogL",
         PHOTOMETRIC_LOGL,
         COMPRESSION_SGILOG,
         {1, 0.18f, 0.5f, 0},
         {{255, 255, 255, 255}, {118, 118, 118, 255}, {188, 188, 188, 255}, {0, 0, 0, 255}}},
    };
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.what);
        const uint16_t spp = c.photometric == PHOTOMETRIC_LOGL ? 1 : 3;
        const auto fields = [&](TIFF* tif) {
            TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
            // Tells the codec that the caller supplies floats, which it packs into its own log
            // format. It belongs to the SGILOG codec, so it has to follow the compression tag.
            TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
        };
        std::vector<uint8_t> strip(c.samples.size() * 4);
        std::memcpy(strip.data(), c.samples.data(), strip.size());
        const std::vector<uint8_t> bytes = WriteStrip(static_cast<uint32_t>(c.want.size()), 1, fields, strip);
        ASSERT_FALSE(bytes.empty());
        Image image;
        ASSERT_EQ(DecodeTiff(bytes, image), Status::Ok) << image.error;
        for (uint32_t x = 0; x < c.want.size(); ++x) {
            SCOPED_TRACE(x);
            ExpectNear(At(image, x, 0), c.want[x], 4);  // LogLuv keeps chroma to about 0.1%
        }
    });
}

namespace {

// Where strip `index` of a TIFF's first picture lies in its bytes.
void StripPlace(const std::vector<uint8_t>& bytes, uint32_t index, uint64_t& offset, uint64_t& count) {
    // Lets libtiff find the strip by writing the bytes to a temporary file and opening it, so this
    // works for files from any of the builders here. If the file does not open, the assertion
    // leaves this function alone and the caller goes on with the values it set beforehand.
    testsupport::TempDir dir;
    const std::string path = (dir.Path() / "picture.tif").string();
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // These calls cover strips and tiles alike; `index` counts tiles in a tiled file.
    offset = TIFFGetStrileOffset(tif, index), count = TIFFGetStrileByteCount(tif, index);
    TIFFClose(tif);
}

// Overwrites strip or tile `index`'s data with bytes its decoder refuses (deflate: 0xFF, JPEG: 0).
void BreakStrip(std::vector<uint8_t>& bytes, uint32_t index, uint8_t fill = 0xFF) {
    uint64_t offset = 0, count = 0;
    StripPlace(bytes, index, offset, count);
    ASSERT_LE(offset + count, bytes.size());
    // Replaces the data but leaves its offset and length in the directory unchanged, so the damage
    // shows only when the strip is decoded.
    std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(offset), count, fill);
}

// A 32 x 32 JPEG-compressed YCbCr picture in 16 x 16 tiles: one colour per tile.
constexpr Rgba kTileColours[4] = {{200, 40, 40, 255}, {40, 200, 40, 255}, {40, 40, 200, 255}, {220, 220, 220, 255}};

std::vector<uint8_t> JpegTiles() {
    testsupport::TempDir dir;
    const std::string path = (dir.Path() / "tiles.tif").string();
    TIFF* tif = TIFFOpen(path.c_str(), "wl");
    if (!tif) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 32u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 32u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    // Lets the tiles below be handed over as RGB while the file stores YCbCr: libtiff converts
    // them. The setting belongs to the JPEG codec, hence after the compression tag.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u);
    for (uint32_t t = 0; t < 4; ++t) {
        std::vector<uint8_t> tile;
        for (int i = 0; i < 16 * 16; ++i)
            tile.insert(tile.end(),
                        {static_cast<uint8_t>(kTileColours[t].r), static_cast<uint8_t>(kTileColours[t].g),
                         static_cast<uint8_t>(kTileColours[t].b)});
        // Places tile t by column t % 2 and row t / 2, so tile 1 starts at (16, 0) and tile 2 at
        // (0, 16). The tests find a pixel's colour with the same numbering.
        TIFFWriteTile(tif, tile.data(), (t % 2) * 16, (t / 2) * 16, 0, 0);
    }
    TIFFClose(tif);
    return testsupport::ReadFileBytes(path);
}

// Grey samples of value `grey`, `rows` x `width`, with only the first strip (one row) written.
std::vector<uint8_t> FirstRowOnly(uint32_t width, uint32_t rows, uint8_t grey) {
    testsupport::TempDir dir;
    const std::string path = (dir.Path() / "picture.tif").string();
    TIFF* tif = TIFFOpen(path.c_str(), "wl");
    if (!tif) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows);
    // One row to a strip means `rows` strips, of which strip 0 gets data. With `rows` set to 1 the
    // file is complete.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    std::vector<uint8_t> row(width, grey);
    TIFFWriteEncodedStrip(tif, 0, row.data(), static_cast<tmsize_t>(row.size()));
    TIFFClose(tif);
    return testsupport::ReadFileBytes(path);
}

}  // namespace

// Both routes ask between strips or tiles (and between rows of a strip) whether the caller
// has given the decode up.
TEST(Tiff, AnAbandonedDecodeStopsBetweenStripsOrTiles) {
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"samples read by us, a grey strip", FirstRowOnly(8, 1, 90)},
        {"libtiff's RGBA reader, YCbCr JPEG tiles", JpegTiles()},
    };
    testsupport::ForEachRow(cases, [](const auto& c) {
        SCOPED_TRACE(c.what);
        const imaging::ByteView bytes(c.bytes.data(), c.bytes.size());
        // Decoding under the scope while the flag is still false shows that the file is good, so
        // the second result can come only from the flag. The flag is declared before the scope and
        // so outlives it.
        std::atomic<bool> abandon{false};
        const imaging::AbandonScope scope(&abandon);
        imaging::Image whole;
        ASSERT_EQ(imaging::DecodeTIFF(bytes, whole), imaging::Status::Ok) << whole.error;
        abandon = true;
        imaging::Image image;
        EXPECT_EQ(imaging::DecodeTIFF(bytes, image), imaging::Status::Aborted);
        EXPECT_EQ(image.error, "the decode was abandoned");
    });
}

// Damage to one strip must cost that strip's rows and nothing else. The decode still succeeds, the
// lost rows are transparent rather than black, and the opaque flag has to turn false.
TEST(TiffDamage, AnUnreadableStripLeavesItsRowsTransparent) {
    const Written rgb = {"rgb deflate", 8, U, kRgb, 3, kNoExtra, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE};
    const Written planar = {"rgb planar deflate", 8, U, kRgb, 3, kNoExtra, kPlanar, COMPRESSION_ADOBE_DEFLATE};
    const struct {
        const Written& written;
        std::vector<uint32_t> broken;  // strips whose data is overwritten
        // Strips hold rows 0-1, 2-3 and 4, so breaking strips 0 and 2 blanks rows 0, 1 and 4.
        // Separate planes number their strips plane after plane, three apiece, which makes 3 + 1
        // the middle strip of the second plane.
        std::vector<uint32_t> blankRows;
    } cases[] = {
        {rgb, {1}, {2, 3}},
        {rgb, {0, 2}, {0, 1, 4}},
        {planar, {3 + 1}, {2, 3}},  // the second plane's middle strip: its band has no green
    };
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(testing::Message() << c.written.what << ", " << c.broken.size() << " broken");
        std::vector<uint8_t> bytes = WriteWithLibtiff(c.written);
        for (uint32_t strip : c.broken) {
            BreakStrip(bytes, strip);
        }
        Image image;
        ASSERT_EQ(DecodeTiff(bytes, image), Status::Ok) << image.error;
        EXPECT_FALSE(image.opaque);
        for (uint32_t y = 0; y < kH; ++y) {
            const bool blank = std::count(c.blankRows.begin(), c.blankRows.end(), y) > 0;
            for (uint32_t x = 0; x < kW; ++x)
                ExpectNear(At(image, x, y), blank ? Rgba{0, 0, 0, 0} : Expected(c.written, x, y), 1);
        }
    });
}

// The tiles of this file are decoded by libtiff's RGBA reader, so blanking a lost area is tested
// on that route too. Tile 1 is the top right quarter.
TEST(TiffDamage, AnUnreadableJpegTileLeavesItsAreaTransparent) {
    std::vector<uint8_t> bytes = JpegTiles();
    ASSERT_FALSE(bytes.empty());
    BreakStrip(bytes, 1, 0);
    Image image;
    ASSERT_EQ(DecodeTiff(bytes, image), Status::Ok) << image.error;
    EXPECT_FALSE(image.opaque);
    for (uint32_t y = 0; y < 32; y += 5)
        for (uint32_t x = 0; x < 32; x += 5) {
            // Pixel (20, 5) gives 0 * 2 + 1 = 1, the broken tile.
            const uint32_t tile = (y / 16) * 2 + x / 16;
            ExpectNear(At(image, x, y), tile == 1 ? Rgba{0, 0, 0, 0} : kTileColours[tile], 4);
        }
}

// When all three strips are lost there is nothing to show, and the decode has to fail instead of
// returning an empty, fully transparent picture.
TEST(TiffDamage, NoReadableStripFails) {
    const Written rgb = {"rgb deflate", 8, U, kRgb, 3, kNoExtra, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE};
    std::vector<uint8_t> bytes = WriteWithLibtiff(rgb);
    for (uint32_t strip = 0; strip < 3; ++strip) {
        BreakStrip(bytes, strip);
    }
    Image image;
    EXPECT_EQ(DecodeTiff(bytes, image), Status::CorruptData);
    EXPECT_EQ(image.error.rfind("TIFF has no readable strip or tile", 0), 0u) << image.error;
}

// Guards against a small file that declares a huge picture. Above an allowance of 16 megapixels
// the data must be able to fill at least 1/64 of the picture; below it, whatever rows exist are
// shown.
TEST(TiffCost, DataMustFillAFractionOfThePicture) {
    // Rows of 300000 pixels: 64 of them are over the small allowance of 16 megapixels.
    const uint32_t width = 300000;
    {
        // 300000 * 64 is 19.2 million pixels, over the allowance, and one row of 64 is exactly the
        // required fraction. One row of 65 in the next block falls just under it.
        SCOPED_TRACE("one row of 64 holds data: just enough");
        Image image;
        ASSERT_EQ(DecodeTiff(FirstRowOnly(width, 64, 200), image), Status::Ok) << image.error;
        ExpectNear(At(image, width - 1, 0), {200, 200, 200, 255}, 0);
        ExpectNear(At(image, 0, 1), {0, 0, 0, 0}, 0);
    }
    {
        SCOPED_TRACE("one row of 65 holds data: too little");
        Image image;
        EXPECT_EQ(DecodeTiff(FirstRowOnly(width, 65, 200), image), Status::CorruptData);
        EXPECT_EQ(image.error, "TIFF is damaged: its strips or tiles hold too little data for its image size");
        EXPECT_TRUE(image.pixels.Empty());
    }
    {
        SCOPED_TRACE("a small picture of 4000 samples a pixel: 160 MB of samples");
        TiffLayout layout;
        // The picture has just 40000 pixels, but at 4000 samples of a byte each the decode would
        // have to go through 160 million bytes. The strip holds 4000 of them, so the rule has to
        // count samples as well as pixels.
        layout.width = 40, layout.height = 1000, layout.samples = 4000, layout.photometric = 1;
        layout.extraSample = 0;
        layout.pixels.assign(4000, 7);  // the first pixel's samples
        Image image;
        EXPECT_EQ(DecodeTiff(BuildTiff(layout), image), Status::CorruptData);
        EXPECT_EQ(image.error, "TIFF is damaged: its strips or tiles hold too little data for its image size");
    }
    {
        SCOPED_TRACE("within the small allowance: one row of 65 shows that row");
        Image image;
        // 65000 pixels are far below the allowance, so the same one row in 65 that was refused
        // above is accepted here.
        ASSERT_EQ(DecodeTiff(FirstRowOnly(1000, 65, 200), image), Status::Ok) << image.error;
        ExpectNear(At(image, 999, 0), {200, 200, 200, 255}, 0);
        ExpectNear(At(image, 500, 64), {0, 0, 0, 0}, 0);
        EXPECT_FALSE(image.opaque);
    }
}

namespace {

// How one compression's test pictures are written: bits and samples per pixel as it needs.
struct Coder {
    // The defaults suit codecs that take plain 8-bit grey. A row of kCoders overrides them where
    // its codec accepts only something else.
    uint16_t compression, bits = 8, spp = 1, photometric = PHOTOMETRIC_MINISBLACK;
};

// The fax and JBIG codecs take one bit a pixel, WebP takes RGB, and the SGI log codec takes 32-bit
// float luminance.
const Coder kCoders[] = {
    {COMPRESSION_PACKBITS},
    {COMPRESSION_LZW},
    {COMPRESSION_ADOBE_DEFLATE},
    {COMPRESSION_CCITTFAX4, 1},
    {COMPRESSION_LZMA},
    {COMPRESSION_ZSTD},
    {COMPRESSION_LERC},
    {COMPRESSION_PIXARLOG},
    {COMPRESSION_WEBP, 8, 3, PHOTOMETRIC_RGB},
    {COMPRESSION_JBIG, 1},
    {COMPRESSION_SGILOG, 32, 1, PHOTOMETRIC_LOGL},
};

// A flat side x side picture in one strip (black, or LogL's 0), at each coder's best.
std::vector<uint8_t> FlatStrip(const Coder& c, uint32_t side) {
    const auto fields = [&](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.spp);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
        // Codec settings follow the compression tag, which brings them into being. Maximum effort
        // matters here, because the tests want the smallest data a complete file can have.
        if (c.compression == COMPRESSION_ADOBE_DEFLATE) TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 9);
        if (c.compression == COMPRESSION_WEBP) TIFFSetField(tif, TIFFTAG_WEBP_LOSSLESS, 1);
        if (c.compression == COMPRESSION_SGILOG) {
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
            TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
        }
    };
    // Rounds a row up to whole bytes before multiplying by the height: at 1 bit and side 4160 that
    // is 520 bytes a row. Doing it in 64 bits keeps large sides from overflowing.
    const std::vector<uint8_t> zeros((uint64_t{side} * c.bits * c.spp + 7) / 8 * side, 0);
    return WriteStrip(side, side, fields, zeros);
}

// Sets an inline value of the first directory of a little-endian classic TIFF.
void SetTag(std::vector<uint8_t>& bytes, uint16_t tag, uint32_t value) {
    // Works on the bytes directly, so a file can be made to contradict its data. It relies on the
    // tag holding one value inside its entry; for a tag with an array it would overwrite the
    // array's offset.
    const auto u16 = [&](size_t at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); };
    const size_t ifd = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | size_t{bytes[7]} << 24;
    for (size_t i = 0, n = u16(ifd); i < n; ++i) {
        const size_t entry = ifd + 2 + i * 12;
        if (u16(entry) != tag) continue;
        // Type 3 is SHORT. Only the width of the type is written, so a value for a SHORT tag must
        // stay below 65536.
        const int width = u16(entry + 2) == 3 ? 2 : 4;
        for (int b = 0; b < width; ++b) bytes[entry + 8 + b] = static_cast<uint8_t>(value >> (8 * b));
        return;
    }
    ADD_FAILURE() << "no tag " << tag;
}

}  // namespace

// The data rule's ratios are loose enough for a complete flat picture over the small
// allowance, whatever the compression.
TEST(TiffCost, CompleteFilesThatCompressWellStillDecode) {
    for (const Coder& c : kCoders) {
        SCOPED_TRACE(c.compression);
        // 4160 * 4160 is 17305600, just above the allowance, so the data rule applies to every one
        // of these files.
        const uint32_t side = 4160;  // 17.3 megapixels
        const std::vector<uint8_t> bytes = FlatStrip(c, side);
        ASSERT_FALSE(bytes.empty());
        Image image;
        ASSERT_EQ(DecodeTiff(bytes, image), Status::Ok) << image.error << " from " << bytes.size() << " bytes";
        // Looks at the last pixel, which is reached only if the strip was decoded to its end.
        ExpectNear(At(image, side - 1, side - 1), {0, 0, 0, 255}, 0);
    }
}

// Every compression has a bound: a strip of a 64 x 64 picture declared as 30000 x 30000
// is refused before anything is allocated.
TEST(TiffCost, EveryCompressionBoundsWhatItsDataFills) {
    for (const Coder& c : kCoders) {
        SCOPED_TRACE(c.compression);
        std::vector<uint8_t> bytes = FlatStrip(c, 64);
        ASSERT_FALSE(bytes.empty());
        // All three tags change together so that the file still describes a single strip covering
        // the whole picture. The one strip's few bytes are then set against 900 million pixels.
        for (uint16_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP}) SetTag(bytes, tag, 30000);
        Image image;
        EXPECT_EQ(DecodeTiff(bytes, image), Status::CorruptData);
        EXPECT_EQ(image.error, "TIFF is damaged: its strips or tiles hold too little data for its image size");
        EXPECT_TRUE(image.pixels.Empty());
    }
}

namespace {

// A width x height grey picture of one row a strip, uncompressed: strip i < distinct holds
// its own row of grey 10 + i, and every later strip points at the first one's bytes.
std::vector<uint8_t> SharedStrips(uint32_t width, uint32_t height, uint32_t distinct) {
    // Declares a picture one row high but supplies `distinct` rows of bytes, which BuildTiff
    // passes through unchecked. The height and the strip arrays are corrected afterwards by
    // patching the directory.
    TiffLayout layout;
    layout.width = width, layout.height = 1, layout.samples = 1, layout.photometric = 1;
    for (uint32_t i = 0; i < distinct; ++i)
        layout.pixels.insert(layout.pixels.end(), width, static_cast<uint8_t>(10 + i));
    std::vector<uint8_t> bytes = BuildTiff(layout);
    // BuildTiff writes one strip; the strip arrays go after the data, and the tags point there.
    uint64_t dataAt = 0, count = 0;
    StripPlace(bytes, 0, dataAt, count);
    const auto put32 = [&](uint32_t v) {
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
    };
    const uint32_t offsetsAt = static_cast<uint32_t>(bytes.size());
    // Strip i starts at dataAt + i * width while i is below `distinct`, and at dataAt after that,
    // so the lengths add up to far more than the file holds.
    for (uint32_t i = 0; i < height; ++i) put32(static_cast<uint32_t>(dataAt) + (i < distinct ? i : 0) * width);
    const uint32_t countsAt = static_cast<uint32_t>(bytes.size());
    for (uint32_t i = 0; i < height; ++i) put32(width);
    const auto u16 = [&](size_t at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); };
    const auto set32 = [&](size_t at, uint32_t v) {
        for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<uint8_t>(v >> (8 * b));
    };
    for (size_t i = 0, n = u16(8); i < n; ++i) {
        const size_t entry = 8 + 2 + i * 12;
        const uint16_t tag = u16(entry);
        if (tag == TIFFTAG_IMAGELENGTH) set32(entry + 8, height);
        if (tag == TIFFTAG_ROWSPERSTRIP) set32(entry + 8, 1);
        // Changes the count of these two tags from 1 to `height` and turns their value into the
        // offset of the array. BuildTiff wrote both as LONG, which matches the four-byte array
        // entries.
        if (tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_STRIPBYTECOUNTS)
            set32(entry + 4, height), set32(entry + 8, tag == TIFFTAG_STRIPOFFSETS ? offsetsAt : countsAt);
    }
    return bytes;
}

}  // namespace

// Strips whose bytes overlap count those bytes once: 200 rows of 100000 pixels need 1/64 of
// 20 megapixels, 3.125 rows of data of their own.
TEST(TiffCost, SharedStripDataCountsOnce) {
    {
        SCOPED_TRACE("four rows of data, the other strips sharing the first");
        Image image;
        ASSERT_EQ(DecodeTiff(SharedStrips(100000, 200, 4), image), Status::Ok) << image.error;
        // Row 3 has its own data and shows 10 + 3. Row 150 shares the first strip's bytes and
        // shows 10.
        ExpectNear(At(image, 99999, 3), {13, 13, 13, 255}, 0);
        ExpectNear(At(image, 500, 150), {10, 10, 10, 255}, 0);
    }
    {
        SCOPED_TRACE("three rows of data");
        Image image;
        EXPECT_EQ(DecodeTiff(SharedStrips(100000, 200, 3), image), Status::CorruptData);
        EXPECT_EQ(image.error, "TIFF is damaged: its strips or tiles hold too little data for its image size");
        EXPECT_TRUE(image.pixels.Empty());
    }
}

// libjbig allocates the picture its own header declares: a strip whose header declares more
// than the strip is never handed to it.
TEST(TiffCost, JbigHeaderLargerThanItsStripIsNotDecoded) {
    std::vector<uint8_t> bytes = FlatStrip({COMPRESSION_JBIG, 1}, 64);
    ASSERT_FALSE(bytes.empty());
    uint64_t offset = 0, count = 0;
    StripPlace(bytes, 0, offset, count);
    ASSERT_GE(count, 20u);
    // A JBIG stream starts with its own header, where the width is stored at byte 4 and the height
    // at byte 8, high byte first. 00 00 EA 60 makes both 60000, while the TIFF tags still say 64.
    for (size_t at : {offset + 4, offset + 8})
        bytes[at] = 0, bytes[at + 1] = 0, bytes[at + 2] = 0xEA, bytes[at + 3] = 0x60;
    Image image;
    EXPECT_EQ(DecodeTiff(bytes, image), Status::CorruptData);
    EXPECT_EQ(image.error, "TIFF has no readable strip or tile");
}

// When a file gives its own sample range, that range replaces the type's full one. For 1000 to
// 5000, the sample 3000 is half way and shows as 128, while 6000 and 0 lie outside and are clamped
// to 255 and 0.
TEST(TiffLayouts, SampleRangesFromTheFile) {
    {
        SCOPED_TRACE("16-bit grey, MinSampleValue 1000, MaxSampleValue 5000");
        const std::vector<uint16_t> samples = {1000, 3000, 5000, 6000, 0};
        const auto fields = [](TIFF* tif) {
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            TIFFSetField(tif, TIFFTAG_MINSAMPLEVALUE, 1000);
            TIFFSetField(tif, TIFFTAG_MAXSAMPLEVALUE, 5000);
        };
        std::vector<uint8_t> strip(samples.size() * 2);
        std::memcpy(strip.data(), samples.data(), strip.size());
        Image image;
        ASSERT_EQ(DecodeTiff(WriteStrip(5, 1, fields, strip), image), Status::Ok) << image.error;
        const int want[] = {0, 128, 255, 255, 0};
        for (uint32_t x = 0; x < 5; ++x) ExpectNear(At(image, x, 0), {want[x], want[x], want[x], 255}, 0);
    }
    {
        SCOPED_TRACE("float grey, SMinSampleValue -1, SMaxSampleValue 3");
        // Over -1 to 3 the sample 1 is half way, 2 / 4 * 255 rounded to 128, and 7 is clamped to
        // 255. A NaN has no place in the range and has to come out as 0.
        const std::vector<float> samples = {-1, 1, 3, 7, NAN};
        const auto fields = [](TIFF* tif) {
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            TIFFSetField(tif, TIFFTAG_SMINSAMPLEVALUE, -1.0);
            TIFFSetField(tif, TIFFTAG_SMAXSAMPLEVALUE, 3.0);
        };
        std::vector<uint8_t> strip(samples.size() * 4);
        std::memcpy(strip.data(), samples.data(), strip.size());
        Image image;
        ASSERT_EQ(DecodeTiff(WriteStrip(5, 1, fields, strip), image), Status::Ok) << image.error;
        const int want[] = {0, 128, 255, 255, 0};
        for (uint32_t x = 0; x < 5; ++x) ExpectNear(At(image, x, 0), {want[x], want[x], want[x], 255}, 0);
    }
}

// Compares with an independent program instead of this file's own formula, so a mistake shared by
// Tone and the decoder would still be noticed. The test is skipped where that program is missing.
TEST(TiffLayouts, SixteenBitGreyShowsImageMagicksTones) {
    if (access("/usr/bin/convert", X_OK) != 0) GTEST_SKIP() << "ImageMagick (/usr/bin/convert) is not installed";
    const Written grey = {"grey 16", 16, U, kGrey, 1};
    testsupport::TempDir dir;
    const std::string path = (dir.Path() / "grey16.tif").string();
    const std::vector<uint8_t> bytes = WriteWithLibtiff(grey);
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::FILE* pipe = popen(("/usr/bin/convert " + path + " -depth 8 gray:-").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // The buffer has one byte more than the 35 expected, so output that is too long gives a count
    // of 36 instead of being cut to the right length unnoticed.
    std::vector<uint8_t> theirs(kW * kH + 1);
    const size_t got = std::fread(theirs.data(), 1, theirs.size(), pipe);
    pclose(pipe);
    ASSERT_EQ(got, size_t{kW * kH});
    Image image;
    ASSERT_EQ(DecodeTiff(bytes, image), Status::Ok) << image.error;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const int v = theirs[y * kW + x];
            ExpectNear(At(image, x, y), {v, v, v, 255}, 1);
        }
}

namespace {

// A 61 x 40 bilevel picture in strips of 16 rows, black where FaxInk says so.
constexpr uint32_t kFaxW = 61, kFaxH = 40;
// Mixes short repeating runs with long ones on rows 4, 13, 22 and 31, which are black from column
// 21 on. The width of 61 also leaves the last byte of a row partly unused.
bool FaxInk(uint32_t x, uint32_t y) { return (x * 3 + y * 5) % 11 < 4 || (y % 9 == 4 && x > 20); }

struct FaxWriting {
    const char* what;
    uint16_t compression;
    uint32_t group3Options;
    // Steers how libtiff's encoder writes end-of-line codes, end markers and byte alignment. It is
    // not stored in the file, so the decoder has to work the variant out for itself.
    int faxMode;
};

std::vector<uint8_t> WriteFax(const FaxWriting& w) {
    testsupport::TempDir dir;
    const std::string path = (dir.Path() / "fax.tif").string();
    TIFF* tif = TIFFOpen(path.c_str(), "wl");
    if (!tif) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kFaxW);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kFaxH);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, w.compression);
    // This tag exists only for the Group 3 codec, so it is set for no other.
    if (w.compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, w.group3Options);
    TIFFSetField(tif, TIFFTAG_FAXMODE, w.faxMode);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16u);
    bool ok = true;
    for (uint32_t y = 0; y < kFaxH; ++y) {
        // A row takes (61 + 7) / 8 = 8 bytes. White is 0 in this photometric, so a cleared row is
        // blank paper and ink sets bits, the first pixel at the highest bit.
        std::vector<uint8_t> row((kFaxW + 7) / 8, 0);
        for (uint32_t x = 0; x < kFaxW; ++x)
            if (FaxInk(x, y)) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        ok = ok && TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
    }
    TIFFClose(tif);
    return ok ? testsupport::ReadFileBytes(path) : std::vector<uint8_t>{};
}

// The first row that is not the written picture's; kFaxH when all are.
uint32_t FirstWrongFaxRow(const Image& image) {
    // Returning the first bad row rather than a yes or no lets the cut-strip test find where good
    // data ends.
    for (uint32_t y = 0; y < kFaxH; ++y)
        for (uint32_t x = 0; x < kFaxW; ++x)
            if (testsupport::PixelAt(image, x, y) != (FaxInk(x, y) ? 0xFF000000u : 0xFFFFFFFFu)) return y;
    return kFaxH;
}

}  // namespace

// Group 3 with and without EOL codes, one and two-dimensional, and the other fax coders.
TEST(TiffFax, EveryWayOfWritingRowsDecodes) {
    const FaxWriting cases[] = {
        {"Group 3 1D with EOL codes", COMPRESSION_CCITTFAX3, 0, FAXMODE_CLASSIC},
        {"Group 3 1D with EOL codes on byte boundaries", COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS, FAXMODE_CLASSIC},
        {"Group 3 1D without EOL codes", COMPRESSION_CCITTFAX3, 0, FAXMODE_NOEOL},
        {"Group 3 1D without EOL codes or RTC", COMPRESSION_CCITTFAX3, 0, FAXMODE_NOEOL | FAXMODE_NORTC},
        {"Group 3 2D with EOL codes", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, FAXMODE_CLASSIC},
        {"Group 4", COMPRESSION_CCITTFAX4, 0, FAXMODE_CLASSIC},
        {"CCITT RLE", COMPRESSION_CCITTRLE, 0, FAXMODE_NORTC | FAXMODE_NOEOL | FAXMODE_BYTEALIGN},
    };
    testsupport::ForEachRow(cases, [&](const FaxWriting& c) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = WriteFax(c);
        ASSERT_FALSE(bytes.empty());
        Image image;
        ASSERT_EQ(DecodeTiff(bytes, image), Status::Ok) << image.error;
        EXPECT_EQ(image.pixels.Form(), imaging::PixelForm::Indexed1);
        EXPECT_TRUE(image.opaque);
        EXPECT_EQ(FirstWrongFaxRow(image), kFaxH);
        // The last byte of a row holds pixels 56 to 60 in its upper five bits, so the mask 0xFF >>
        // 5 = 0x07 selects the three unused ones.
        for (uint32_t y = 0; y < kFaxH; ++y)  // the bits past the last pixel are clear
            EXPECT_EQ(image.pixels.Bytes(y)[kFaxW / 8] & (0xFF >> (kFaxW % 8)), 0) << "row " << y;
    });
}

namespace {

// Sets entry `index` of the first directory's StripByteCounts (little-endian classic TIFF).
void SetStripByteCount(std::vector<uint8_t>& bytes, uint32_t index, uint32_t value) {
    const auto u16 = [&](size_t at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); };
    // Needed besides u16 because the byte counts may sit outside the entry, behind a 32-bit
    // offset.
    const auto u32 = [&](size_t at) { return u16(at) | uint32_t{u16(at + 2)} << 16; };
    const size_t ifd = u32(4);
    for (size_t i = 0, n = u16(ifd); i < n; ++i) {
        const size_t entry = ifd + 2 + i * 12;
        if (u16(entry) != TIFFTAG_STRIPBYTECOUNTS) continue;
        const size_t width = u16(entry + 2) == 3 ? 2 : 4;
        // Finds the array first: three SHORTs take 6 bytes and lie at the stored offset, while
        // values of up to 4 bytes in total sit in the entry itself. `index` is not checked against
        // the number of strips.
        const size_t at = (u32(entry + 4) * width > 4 ? u32(entry + 8) : entry + 8) + index * width;
        for (size_t b = 0; b < width; ++b) bytes[at + b] = static_cast<uint8_t>(value >> (8 * b));
        return;
    }
    ADD_FAILURE() << "no StripByteCounts";
}

}  // namespace

// A fax strip whose data stops short keeps the rows decoded before the end of its data and
// the row it ends in, as libtiff pads it; the rest of that strip is transparent and the
// other strips are whole.
TEST(TiffFax, AStripCutShortKeepsItsFirstRows) {
    const FaxWriting cases[] = {
        {"Group 3 1D with EOL codes", COMPRESSION_CCITTFAX3, 0, FAXMODE_CLASSIC},
        {"Group 3 2D with EOL codes", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, FAXMODE_CLASSIC},
        {"Group 3 1D without EOL codes", COMPRESSION_CCITTFAX3, 0, FAXMODE_NOEOL | FAXMODE_NORTC},
    };
    testsupport::ForEachRow(cases, [&](const FaxWriting& c) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = WriteFax(c);
        ASSERT_FALSE(bytes.empty());
        uint64_t offset = 0, count = 0;
        // Strip 1 holds rows 16 to 31. Halving its byte count leaves its data in the file but
        // makes the decoder stop half way through it.
        StripPlace(bytes, 1, offset, count);
        SetStripByteCount(bytes, 1, static_cast<uint32_t>(count / 2));
        Image image;
        ASSERT_EQ(DecodeTiff(bytes, image), Status::Ok) << image.error;
        EXPECT_FALSE(image.opaque);
        // The first wrong row has to fall strictly inside the strip: above 16 shows that some of
        // its rows were kept, and below 31 that some were lost.
        const uint32_t kept = FirstWrongFaxRow(image);
        EXPECT_GT(kept, 16u);
        EXPECT_LT(kept, 31u);
        // Starts one row later because row `kept` is the one the data ended in: its first part is
        // decoded and the rest is padding, so it is neither right nor transparent.
        for (uint32_t y = kept + 1; y < 32; ++y)
            for (uint32_t x = 0; x < kFaxW; ++x) ASSERT_EQ(testsupport::PixelAt(image, x, y), 0u) << x << ", " << y;
        for (uint32_t y = 32; y < kFaxH; ++y)
            for (uint32_t x = 0; x < kFaxW; ++x)
                ASSERT_EQ(testsupport::PixelAt(image, x, y), FaxInk(x, y) ? 0xFF000000u : 0xFFFFFFFFu)
                    << x << ", " << y;
    });
}

// The rows a damaged strip did give are held to the data rule as well: 20000 x 1000 white
// fax rows (a picture over the small allowance) whose one strip is cut may show 1/64 of the
// picture (16 rows) or more, and is refused below that, before the unread rows cost anything.
TEST(TiffFax, RowsGivenByACutStripAreHeldToTheDataRule) {
    const uint32_t width = 20000, height = 1000;
    const auto fields = [](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    };
    // Zero bits are white here, and 20000 / 8 * 1000 bytes fill the strip. Equal rows compress to
    // about equal sizes, which the row estimate below depends on.
    const std::vector<uint8_t> whole = WriteStrip(width, height, fields, std::vector<uint8_t>(width / 8 * height, 0));
    ASSERT_FALSE(whole.empty());
    uint64_t offset = 0, count = 0;
    StripPlace(whole, 0, offset, count);
    const uint64_t rowBytes = count / height;  // every row takes about as many bytes
    const struct {
        uint64_t rows;
        // 1000 / 64 is 15.6 rows, so 8 rows lie clearly below the limit and 40 clearly above.
        Status want;
    } cases[] = {{8, Status::CorruptData}, {40, Status::Ok}};
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.rows);
        std::vector<uint8_t> bytes = whole;
        SetStripByteCount(bytes, 0, static_cast<uint32_t>(rowBytes * c.rows));
        Image image;
        ASSERT_EQ(DecodeTiff(bytes, image), c.want) << image.error;
        if (c.want != Status::Ok) {
            EXPECT_EQ(image.error, "TIFF is damaged: its strips or tiles hold too little data for its image size");
            return;
        }
        EXPECT_FALSE(image.opaque);
        // Both samples keep away from the cut, since the byte count gives the number of rows only
        // roughly: row 20 is well before it and row 50 well after.
        EXPECT_EQ(testsupport::PixelAt(image, width - 1, c.rows / 2), 0xFFFFFFFFu);
        EXPECT_EQ(testsupport::PixelAt(image, 0, c.rows + 10), 0u);
    });
}

namespace {

// A little-endian classic TIFF of one directory of SHORT and LONG entries, after `data`
// (which starts at offset 8).
struct IfdEntry {
    // Type 3 is SHORT and takes 2 bytes; any other type is written as a 4-byte LONG.
    uint16_t tag, type;
    std::vector<uint32_t> values;
};

// Unlike BuildTiff, this puts the data before the directory. Callers then know where their strips
// lie, from byte 8 on, before the number of tags or the size of their arrays is settled.
std::vector<uint8_t> TiffOf(std::vector<IfdEntry> entries, const std::vector<uint8_t>& data) {
    std::sort(entries.begin(), entries.end(), [](const IfdEntry& a, const IfdEntry& b) { return a.tag < b.tag; });
    const auto width = [](const IfdEntry& e) { return e.type == 3 ? 2u : 4u; };
    const uint32_t ifdAt = 8 + static_cast<uint32_t>(data.size());
    uint32_t extraAt = ifdAt + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    Writer w(true), extra(true);
    w.Byte('I'), w.Byte('I'), w.U16(42), w.U32(ifdAt);
    w.out.insert(w.out.end(), data.begin(), data.end());
    w.U16(static_cast<uint16_t>(entries.size()));
    for (const IfdEntry& e : entries) {
        w.U16(e.tag), w.U16(e.type), w.U32(static_cast<uint32_t>(e.values.size()));
        const bool inline_ = e.values.size() * width(e) <= 4;
        Writer& into = inline_ ? w : extra;
        // The offset is correct because the extra values are appended directly after the
        // directory, where extraAt points, and in the order in which the entries are visited.
        if (!inline_) w.U32(extraAt + static_cast<uint32_t>(extra.out.size()));
        const size_t before = into.out.size();
        for (uint32_t v : e.values) e.type == 3 ? into.U16(static_cast<uint16_t>(v)) : into.U32(v);
        while (inline_ && into.out.size() - before < 4) into.Byte(0);
    }
    w.U32(0);
    w.out.insert(w.out.end(), extra.out.begin(), extra.out.end());
    return w.out;
}

constexpr Rgba kBandLeft = {200, 60, 40, 255}, kBandRight = {40, 90, 200, 255};

// A 4:2:0 JPEG of `width` x 16, its left half kBandLeft and right half kBandRight, whose
// frame header then declares `height` rows: data for its first 16 rows only.
std::vector<uint8_t> JpegBand(uint32_t width, uint32_t height) {
    std::vector<uint8_t> rgb;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const Rgba& c = x < width / 2 ? kBandLeft : kBandRight;
            // Adds 0 to 4 equally to the three channels, a shift that the tolerance of 8 in the
            // tests has to cover along with the JPEG loss.
            const int grain = static_cast<int>((x * 7 + y * 13) % 5);  // a little texture: some kilobytes of data
            rgb.insert(rgb.end(),
                       {static_cast<uint8_t>(c.r + grain), static_cast<uint8_t>(c.g + grain),
                        static_cast<uint8_t>(c.b + grain)});
        }
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int status =
        tjCompress2(handle, rgb.data(), static_cast<int>(width), 0, 16, TJPF_RGB, &jpeg, &size, TJSAMP_420, 95, 0);
    std::vector<uint8_t> out;
    // On failure `out` stays empty, the header loop below does not run, and OldStyleJpeg passes
    // the empty result on.
    if (status == 0) out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
    // Starts after the two-byte start marker and steps from segment to segment. A segment's length
    // counts its own two bytes but not the marker, hence the step of 2 + length.
    for (size_t i = 2; i + 9 < out.size();) {  // the frame header's height
        const uint8_t marker = out[i + 1];
        const size_t length = size_t{out[i + 2]} << 8 | out[i + 3];
        if (marker == 0xC0) {
            // In a baseline frame header the height follows the marker, the length and one byte of
            // precision, so it sits at offset 5, high byte first: 4160 is stored as 10 40.
            out[i + 5] = static_cast<uint8_t>(height >> 8), out[i + 6] = static_cast<uint8_t>(height);
            break;
        }
        i += 2 + length;
    }
    return out;
}

// An old-style JPEG TIFF of width x height in strips of `rows`, whose JPEG stream
// (JPEGInterchangeFormat) is also the first strip's data; the other strips have none.
std::vector<uint8_t> OldStyleJpeg(uint32_t width, uint32_t height, uint32_t rows) {
    const std::vector<uint8_t> jpeg = JpegBand(width, height);
    if (jpeg.empty()) return {};
    // Rounds up so that a short last strip is counted: 4160 rows in strips of 16 make 260 strips.
    const uint32_t strips = (height + rows - 1) / rows, size = static_cast<uint32_t>(jpeg.size());
    std::vector<uint32_t> offsets(strips, 0), counts(strips, 0);
    // 8 is where TiffOf puts the data. The other strips keep an offset and a count of zero,
    // meaning that nothing is stored for them.
    offsets[0] = 8, counts[0] = size;
    return TiffOf({{TIFFTAG_IMAGEWIDTH, 4, {width}},
                   {TIFFTAG_IMAGELENGTH, 4, {height}},
                   {TIFFTAG_BITSPERSAMPLE, 3, {8, 8, 8}},
                   {TIFFTAG_COMPRESSION, 3, {COMPRESSION_OJPEG}},
                   {TIFFTAG_PHOTOMETRIC, 3, {PHOTOMETRIC_YCBCR}},
                   {TIFFTAG_STRIPOFFSETS, 4, offsets},
                   {TIFFTAG_SAMPLESPERPIXEL, 3, {3}},
                   {TIFFTAG_ROWSPERSTRIP, 4, {rows}},
                   {TIFFTAG_STRIPBYTECOUNTS, 4, counts},
                   {TIFFTAG_JPEGPROC, 3, {JPEGPROC_BASELINE}},
                   {TIFFTAG_JPEGIFOFFSET, 4, {8}},
                   {TIFFTAG_JPEGIFBYTECOUNT, 4, {size}},
                   {TIFFTAG_YCBCRSUBSAMPLING, 3, {2, 2}}},
                  jpeg);
}

}  // namespace

// Old-style JPEG that declares a picture over the small allowance and holds data for its
// first 16 rows. Its strips go straight into the picture, with no scratch of their own:
// strips without data cost nothing and stay transparent; a strip whose data stops short is
// decoded as libjpeg pads it, flat after the data.
TEST(TiffCost, OldStyleJpegWithLittleDataCostsItsStrips) {
    const uint32_t side = 4160;  // 17.3 megapixels
    const struct {
        const char* what;
        uint32_t rows;
    } cases[] = {{"strips of 16 rows, the first given", 16}, {"one strip of the whole picture", side}};
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = OldStyleJpeg(side, side, c.rows);
        ASSERT_FALSE(bytes.empty());
        Image image;
        ASSERT_EQ(DecodeTiff(bytes, image), Status::Ok) << image.error;
        EXPECT_EQ(image.pixels.Width(), side);
        // These rows lie inside the 16 that have data, and the columns are in the middle of the
        // two halves, away from the edge where JPEG blurs one colour into the other.
        for (uint32_t y : {2u, 8u, 13u}) {
            ExpectNear(At(image, side / 4, y), kBandLeft, 8);
            ExpectNear(At(image, side * 3 / 4, y), kBandRight, 8);
        }
        if (c.rows == 16) {
            EXPECT_FALSE(image.opaque);
            for (uint32_t y : {16u, 2000u, side - 1})
                for (uint32_t x : {0u, side / 2, side - 1}) ExpectNear(At(image, x, y), {0, 0, 0, 0}, 0);
        } else {
            // Takes the bottom left pixel as the reference for the padding. The value itself is
            // not prescribed, only that it is opaque and the same across the rows checked after
            // the data.
            const uint32_t flat = testsupport::PixelAt(image, 0, side - 1);
            EXPECT_EQ(flat >> 24, 255u);
            for (uint32_t y : {1000u, side - 1})
                for (uint32_t x = 0; x < side; x += 97) ASSERT_EQ(testsupport::PixelAt(image, x, y), flat) << x;
        }
    });
}

// The picture and the strip a decode holds beside it share the memory limit, checked before
// either is allocated: 30000 x 30000 RGB (2.7 GB kept as three bytes a pixel) in one
// deflated strip of as much again does not fit; in strips of 64 rows it does, and these
// strips' bytes, which are not deflate data, are then found unreadable.
TEST(TiffCost, ThePictureAndItsStripShareTheMemoryLimit) {
    const uint32_t side = 30000;
    const struct {
        uint32_t rows;
        Status want;
        const char* error;
    } cases[] = {
        {side, Status::OutOfMemory, "TIFF has strips or tiles larger than this program decodes"},
        {64, Status::CorruptData, "TIFF has no readable strip or tile"},
    };
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.rows);
        // Enough bytes that deflate's ratio could fill 1/64 of the picture.
        const uint32_t strips = (side + c.rows - 1) / c.rows, each = 50000 / strips + 1;
        // With 64 rows to a strip there are 469 strips of 107 bytes, 50183 in all; as a single
        // strip there are 50001 bytes. Both cases thus carry about the same data, and only the
        // size of a decoded strip differs.
        std::vector<uint32_t> offsets, counts(strips, each);
        for (uint32_t i = 0; i < strips; ++i) offsets.push_back(8 + i * each);
        const std::vector<uint8_t> data(size_t{each} * strips, 0x5A);
        const std::vector<uint8_t> bytes = TiffOf({{TIFFTAG_IMAGEWIDTH, 4, {side}},
                                                   {TIFFTAG_IMAGELENGTH, 4, {side}},
                                                   {TIFFTAG_BITSPERSAMPLE, 3, {8, 8, 8}},
                                                   {TIFFTAG_COMPRESSION, 3, {COMPRESSION_ADOBE_DEFLATE}},
                                                   {TIFFTAG_PHOTOMETRIC, 3, {PHOTOMETRIC_RGB}},
                                                   {TIFFTAG_STRIPOFFSETS, 4, offsets},
                                                   {TIFFTAG_SAMPLESPERPIXEL, 3, {3}},
                                                   {TIFFTAG_ROWSPERSTRIP, 4, {c.rows}},
                                                   {TIFFTAG_STRIPBYTECOUNTS, 4, counts}},
                                                  data);
        Image image;
        EXPECT_EQ(DecodeTiff(bytes, image), c.want);
        EXPECT_EQ(image.error.rfind(c.error, 0), 0u) << image.error;
        if (c.want == Status::OutOfMemory) {
            EXPECT_TRUE(image.pixels.Empty()) << "refused after allocating";
        }
    });
}

// libtiff's RGBA reader is asked whether it takes the layout before the picture is
// allocated: YCbCr of 12-bit samples is refused with nothing allocated.
TEST(TiffDecode, ALayoutTheRgbaReaderRefusesIsRefusedBeforeAllocating) {
    TiffLayout layout;
    layout.width = 4, layout.height = 2, layout.bits = 12, layout.photometric = PHOTOMETRIC_YCBCR;
    // 36 bytes fill the 4 x 2 picture at three 12-bit samples a pixel, so a shortage of data
    // cannot be the reason for the refusal.
    layout.pixels.assign(4 * 2 * 3 * 12 / 8, 0x80);
    Image image;
    EXPECT_EQ(DecodeTiff(BuildTiff(layout), image), Status::UnsupportedFormat);
    // The text after the colon is libtiff's own wording, passed on by the decoder.
    EXPECT_EQ(image.error, "TIFF has an unsupported layout: Sorry, can not handle images with 12-bit samples");
    EXPECT_TRUE(image.pixels.Empty()) << "refused after allocating";
}

namespace {

// Every row of `reader`, read in one go, or empty when a read fails.
std::vector<uint8_t> AllRows(imaging::RowReader& reader, Status& status) {
    // The stride equals the row size, so the rows lie back to back and row y starts at rowBytes *
    // y.
    const size_t rowBytes = imaging::RowBytes(reader.Form(), reader.Width());
    std::vector<uint8_t> rows(rowBytes * reader.Height());
    status = reader.Read(reader.Height(), rows.data(), rowBytes);
    return status == Status::Ok ? rows : std::vector<uint8_t>{};
}

// Compares raw row bytes rather than colours, so the form and, for indexed pictures, all 256
// palette entries must agree as well. The fatal assertions end only this function, not the test
// that calls it.
void ExpectTheWholeDecodesRows(imaging::RowReader& reader, const Image& whole) {
    ASSERT_EQ(reader.Form(), whole.pixels.Form());
    ASSERT_EQ(reader.Width(), whole.pixels.Width());
    ASSERT_EQ(reader.Height(), whole.pixels.Height());
    EXPECT_TRUE(whole.opaque);
    Status status = Status::Ok;
    const std::vector<uint8_t> rows = AllRows(reader, status);
    ASSERT_EQ(status, Status::Ok);
    const size_t rowBytes = imaging::RowBytes(reader.Form(), reader.Width());
    for (uint32_t y = 0; y < reader.Height(); ++y)
        ASSERT_EQ(std::memcmp(rows.data() + rowBytes * y, whole.pixels.Bytes(y), rowBytes), 0) << "row " << y;
    if (whole.pixels.Palette()) {
        for (int i = 0; i < 256; ++i) EXPECT_EQ(reader.Palette()[i], whole.pixels.Palette()[i]) << "entry " << i;
    }
}

}  // namespace

// A row reader opens for every layout the whole decode keeps in a compact form from one
// plane, and gives its rows; alpha, CMYK, Lab, floats and the like (kept as BGRA) and
// planar samples take the whole route.
TEST(TiffRows, OpenForEveryCompactLayoutOfOnePlane) {
    size_t opened = 0;
    testsupport::ForEachRow(kWritten, [&](const Written& w) {
        SCOPED_TRACE(w.what);
        const std::vector<uint8_t> bytes = WriteWithLibtiff(w);
        ASSERT_FALSE(bytes.empty());
        Image whole;
        ASSERT_EQ(DecodeTiff(bytes, whole), Status::Ok) << whole.error;
        // Separate planes matter only with more than one sample to a pixel; a single sample is one
        // plane however the file is marked.
        const bool planar = w.planar == PLANARCONFIG_SEPARATE && w.colours + (w.extra != kNoExtra) > 1;
        const auto reader = imaging::OpenTIFFRows(ByteView(bytes.data(), bytes.size()));
        // Demands both directions: the reader opens where it should and declines everywhere else.
        ASSERT_EQ(reader != nullptr, whole.pixels.Form() != imaging::PixelForm::Bgra32 && !planar);
        if (!reader) return;
        ++opened;
        ExpectTheWholeDecodesRows(*reader, whole);
    });
    // Keeps the test from passing with nothing opened. By the table of compact forms, 22 of the
    // layouts qualify.
    EXPECT_GE(opened, 15u);
}

// Fax pictures (with and without EOL codes) open too; what must be turned upright, what
// goes through libtiff's RGBA reader, and a strip with no place in the file do not.
TEST(TiffRows, OpenWhereTheRowsAreAsStored) {
    const std::vector<uint8_t> g3 = WriteFax({"", COMPRESSION_CCITTFAX3, 0, FAXMODE_CLASSIC});
    const std::vector<uint8_t> noEol = WriteFax({"", COMPRESSION_CCITTFAX3, 0, FAXMODE_NOEOL});
    const std::vector<uint8_t> g4 = WriteFax({"", COMPRESSION_CCITTFAX4, 0, FAXMODE_CLASSIC});
    TiffLayout upsideDown = ThreeByTwo();
    upsideDown.orientation = 3;
    TiffLayout upright = ThreeByTwo();
    upright.orientation = 1;
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        bool opens;
    } cases[] = {
        {"Group 3", g3, true},
        {"Group 3 without EOL codes", noEol, true},
        {"Group 4", g4, true},
        {"orientation 1", BuildTiff(upright), true},
        {"orientation 3", BuildTiff(upsideDown), false},
        {"JPEG-compressed YCbCr tiles", JpegTiles(), false},
        {"old-style JPEG", OldStyleJpeg(64, 64, 64), false},
        {"a strip never written", FirstRowOnly(100, 3, 9), false},
    };
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.bytes.empty());
        Image whole;
        // The whole decode has to succeed for every row of the table, including those the reader
        // declines, so a null reader means "not by this route" and not a broken file.
        ASSERT_EQ(DecodeTiff(c.bytes, whole), Status::Ok) << whole.error;
        const auto reader = imaging::OpenTIFFRows(ByteView(c.bytes.data(), c.bytes.size()));
        ASSERT_EQ(reader != nullptr, c.opens);
        if (reader) ExpectTheWholeDecodesRows(*reader, whole);
    });
}

// Damage the reader cannot see at opening ends its reading at the strip it is in, after
// the rows before it; the whole decode then shows what the file holds.
TEST(TiffRows, ADamagedStripEndsTheReading) {
    // Opening succeeds because the shortened strip looks like any other until it is decoded. Rows
    // 0 to 15 come from the intact first strip, and the first row of strip 1 already fails,
    // although its early rows could be decoded.
    std::vector<uint8_t> bytes = WriteFax({"", COMPRESSION_CCITTFAX3, 0, FAXMODE_CLASSIC});
    uint64_t offset = 0, count = 0;
    StripPlace(bytes, 1, offset, count);
    SetStripByteCount(bytes, 1, static_cast<uint32_t>(count / 2));
    const auto reader = imaging::OpenTIFFRows(ByteView(bytes.data(), bytes.size()));
    ASSERT_NE(reader, nullptr);
    const size_t rowBytes = imaging::RowBytes(reader->Form(), reader->Width());
    std::vector<uint8_t> rows(rowBytes * kFaxH);
    ASSERT_EQ(reader->Read(16, rows.data(), rowBytes), Status::Ok);
    EXPECT_EQ(reader->Read(1, rows.data(), rowBytes), Status::CorruptData);
    // A failed read must not move the position, so the count still tells how many rows were
    // delivered.
    EXPECT_EQ(reader->RowsRead(), 16u);
}

// With the strips in the file in their order, the bytes before the next strip to read are
// not needed again; at the end, none are.
TEST(TiffRows, ConsumedFollowsTheStrips) {
    const std::vector<uint8_t> bytes = WriteWithLibtiff({"grey 8", 8, U, kGrey, 1});
    const auto reader = imaging::OpenTIFFRows(ByteView(bytes.data(), bytes.size()));
    ASSERT_NE(reader, nullptr);
    uint64_t strip1 = 0, count = 0;
    StripPlace(bytes, 1, strip1, count);
    std::vector<uint8_t> rows(kW * kH);
    EXPECT_EQ(reader->Consumed(), 0u);
    // Two rows finish strip 0, so the bytes before strip 1 are done with.
    ASSERT_EQ(reader->Read(2, rows.data(), kW), Status::Ok);  // strips of two rows
    EXPECT_EQ(reader->Consumed(), strip1);
    ASSERT_EQ(reader->Read(kH - 2, rows.data() + 2 * kW, kW), Status::Ok);
    // After the last row the answer is the file's full size, which also takes in the directory and
    // whatever else lies outside the strips.
    EXPECT_EQ(reader->Consumed(), bytes.size());
}

// A JBIG strip whose picture is smaller than the strip: libtiff hands the strip back whole,
// and the rows its data did not hold are sample 0 (black here), not whatever memory held.
TEST(TiffDamage, RowsAJbigStripDidNotHoldAreZero) {
    const auto fields = [](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JBIG);
    };
    std::vector<uint8_t> bytes = WriteStrip(64, 64, fields, std::vector<uint8_t>(8 * 64, 0xFF));
    ASSERT_FALSE(bytes.empty());
    // The tags now promise 128 rows, while the JBIG stream inside still describes 64.
    for (uint16_t tag : {TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP}) SetTag(bytes, tag, 128);
    // First a white strip of the same size, so that memory freed by its decode holds ones.
    const auto plain = [](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    };
    Image white;
    // Both strips unpack to 1024 bytes, so if the second decode left its buffer uncleared, it
    // could well get this one's memory back and show white in its missing rows.
    ASSERT_EQ(DecodeTiff(WriteStrip(64, 128, plain, std::vector<uint8_t>(8 * 128, 0xFF)), white), Status::Ok);
    Image image;
    ASSERT_EQ(DecodeTiff(bytes, image), Status::Ok) << image.error;
    for (uint32_t y : {0u, 63u}) EXPECT_EQ(testsupport::PixelAt(image, 5, y), 0xFFFFFFFFu);
    // The missing rows are opaque black, sample 0 in this photometric, and not transparent as in a
    // strip that could not be read.
    for (uint32_t y = 64; y < 128; ++y)
        for (uint32_t x = 0; x < 64; x += 7) ASSERT_EQ(testsupport::PixelAt(image, x, y), 0xFF000000u) << y;
}
