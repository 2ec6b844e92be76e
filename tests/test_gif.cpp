#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "test_support.h"

using imaging::ByteView;
using imaging::Image;
using imaging::Status;

namespace {

struct Rgb {
    uint8_t r, g, b;
};

struct Frame {
    uint16_t left = 0, top = 0, width = 0, height = 0;
    std::vector<Rgb> localColours;  // empty: use the global table
    bool interlaced = false;
    std::optional<uint8_t> transparent;
    std::vector<uint8_t> indices;  // width x height, top row first, in display order
};

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Colour tables hold 2^(n+1) entries; pads with black.
int TableBits(size_t colours) {
    int bits = 1;
    while ((size_t{1} << bits) < colours) ++bits;
    return bits;
}

void PutTable(std::vector<uint8_t>& out, std::vector<Rgb> colours) {
    colours.resize(size_t{1} << TableBits(colours.size()), Rgb{0, 0, 0});
    for (const Rgb& c : colours) out.insert(out.end(), {c.r, c.g, c.b});
}

// LZW that sends a clear code after every two indices, so no code outgrows
// min-code-size + 1 bits: simple and still valid.
std::vector<uint8_t> Lzw(const std::vector<uint8_t>& indices, int minCodeSize) {
    const uint32_t clear = 1u << minCodeSize, end = clear + 1;
    const int width = minCodeSize + 1;
    std::vector<uint8_t> bytes;
    uint32_t acc = 0;
    int bits = 0;
    auto put = [&](uint32_t code) {
        acc |= code << bits;
        bits += width;
        while (bits >= 8) {
            bytes.push_back(static_cast<uint8_t>(acc));
            acc >>= 8;
            bits -= 8;
        }
    };
    for (size_t i = 0; i < indices.size(); ++i) {
        if (i % 2 == 0) put(clear);
        put(indices[i]);
    }
    put(end);
    if (bits) bytes.push_back(static_cast<uint8_t>(acc));
    return bytes;
}

std::vector<uint8_t> BuildGif(uint16_t screenWidth, uint16_t screenHeight, const std::vector<Rgb>& global,
                              const Frame& frame) {
    std::vector<uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
    PutU16(out, screenWidth);
    PutU16(out, screenHeight);
    out.push_back(global.empty() ? 0 : static_cast<uint8_t>(0x80 | (TableBits(global.size()) - 1)));
    out.insert(out.end(), {0, 0});  // background index, aspect
    if (!global.empty()) PutTable(out, global);
    if (frame.transparent) out.insert(out.end(), {0x21, 0xF9, 4, 1, 0, 0, *frame.transparent, 0});
    out.push_back(0x2C);
    PutU16(out, frame.left);
    PutU16(out, frame.top);
    PutU16(out, frame.width);
    PutU16(out, frame.height);
    uint8_t flags = frame.interlaced ? 0x40 : 0;
    if (!frame.localColours.empty()) flags |= static_cast<uint8_t>(0x80 | (TableBits(frame.localColours.size()) - 1));
    out.push_back(flags);
    if (!frame.localColours.empty()) PutTable(out, frame.localColours);
    // Rows go out in pass order when interlaced.
    std::vector<uint8_t> stream;
    const uint32_t starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < (frame.interlaced ? 4 : 1); ++pass)
        for (uint32_t y = frame.interlaced ? starts[pass] : 0; y < frame.height;
             y += frame.interlaced ? steps[pass] : 1)
            stream.insert(stream.end(), frame.indices.begin() + static_cast<long>(y) * frame.width,
                          frame.indices.begin() + static_cast<long>(y + 1) * frame.width);
    // The smallest code size that holds the frame's largest index, and at least 2.
    const uint8_t largest = frame.indices.empty() ? 0 : *std::max_element(frame.indices.begin(), frame.indices.end());
    const int minCodeSize = std::max(2, TableBits(size_t{largest} + 1));
    out.push_back(minCodeSize);
    const std::vector<uint8_t> data = Lzw(stream, minCodeSize);
    for (size_t at = 0; at < data.size(); at += 255) {
        const size_t n = std::min<size_t>(255, data.size() - at);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
    }
    out.push_back(0);
    out.push_back(0x3B);
    return out;
}

Status DecodeGif(const std::vector<uint8_t>& bytes, Image& image) {
    return imaging::DecodeGIF(ByteView(bytes.data(), bytes.size()), image);
}

constexpr uint32_t Opaque(const Rgb& c) { return 0xFF000000u | uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | c.b; }

const std::vector<Rgb> kGlobal = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 8, 7}};

// A frame whose index at (x, y) is (x + 2y) % 4.
Frame Pattern(uint16_t width, uint16_t height) {
    Frame f;
    f.width = width;
    f.height = height;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) f.indices.push_back(static_cast<uint8_t>((x + 2 * y) % 4));
    return f;
}

}  // namespace

TEST(GifSniff, BothVersions) {
    for (const char* head : {"GIF87a", "GIF89a"})
        EXPECT_TRUE(imaging::SniffGIF(ByteView(reinterpret_cast<const uint8_t*>(head), 6))) << head;
    EXPECT_FALSE(imaging::SniffGIF(ByteView(reinterpret_cast<const uint8_t*>("GIF88a"), 6)));
    EXPECT_FALSE(imaging::SniffGIF(ByteView(reinterpret_cast<const uint8_t*>("GIF89"), 5)));
}

TEST(GifDecode, FrameCompositedOntoItsScreen) {
    struct Case {
        const char* what;
        uint16_t screenWidth, screenHeight;
        Frame frame;
        std::vector<Rgb> global;
    };
    std::vector<Case> cases;
    cases.push_back({"whole screen", 5, 3, Pattern(5, 3), kGlobal});
    Frame offset = Pattern(3, 2);
    offset.left = 1, offset.top = 1;
    cases.push_back({"offset inside the screen", 6, 4, offset, kGlobal});
    Frame overhang = Pattern(4, 4);
    overhang.left = 3, overhang.top = 2;
    cases.push_back({"overhangs right and bottom", 5, 4, overhang, kGlobal});
    Frame interlaced = Pattern(3, 11);
    interlaced.interlaced = true;
    cases.push_back({"interlaced", 3, 11, interlaced, kGlobal});
    Frame local = Pattern(4, 2);
    local.localColours = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
    cases.push_back({"local colour table", 4, 2, local, kGlobal});
    cases.push_back({"local table, no global", 4, 2, local, {}});
    Frame transparent = Pattern(4, 3);
    transparent.transparent = 1;
    cases.push_back({"transparent index", 4, 3, transparent, kGlobal});
    Frame keyedInside = Pattern(3, 2);
    keyedInside.left = 2, keyedInside.top = 1, keyedInside.transparent = 2;
    cases.push_back({"transparent index, the screen around the frame", 6, 5, keyedInside, kGlobal});
    Frame keyedInterlaced = Pattern(3, 9);
    keyedInterlaced.left = 1, keyedInterlaced.top = 2, keyedInterlaced.interlaced = true;
    keyedInterlaced.transparent = 3;
    cases.push_back({"transparent index, interlaced, overhanging", 5, 8, keyedInterlaced, kGlobal});

    testsupport::ForEachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.what);
        Image image;
        ASSERT_EQ(DecodeGif(BuildGif(c.screenWidth, c.screenHeight, c.global, c.frame), image), Status::Ok)
            << image.error;
        ASSERT_EQ(image.pixels.Width(), c.screenWidth);
        ASSERT_EQ(image.pixels.Height(), c.screenHeight);
        const Frame& f = c.frame;
        // The rows above and below the frame hold only the background (checked below), and
        // the picture says so, for draws to skip them.
        EXPECT_EQ(image.pixels.HeldFrom(), std::min<uint32_t>(f.top, c.screenHeight));
        EXPECT_EQ(image.pixels.HeldTo(), std::min<uint32_t>(f.top + f.height, c.screenHeight));
        const std::vector<Rgb>& table = f.localColours.empty() ? c.global : f.localColours;
        bool allOpaque = true;
        for (uint32_t y = 0; y < c.screenHeight; ++y)
            for (uint32_t x = 0; x < c.screenWidth; ++x) {
                uint32_t want = 0;  // not covered: transparent
                if (x >= f.left && x < f.left + f.width && y >= f.top && y < f.top + f.height) {
                    const uint8_t index = f.indices[(y - f.top) * f.width + (x - f.left)];
                    if (!f.transparent || index != *f.transparent) want = Opaque(table[index]);
                }
                allOpaque = allOpaque && (want >> 24) == 255;
                EXPECT_EQ(testsupport::PixelAt(image, x, y), want) << "pixel " << x << "," << y;
            }
        EXPECT_EQ(image.opaque, allOpaque);
    });
}

TEST(GifDecode, IndexPastTheColourTablePaintsBlack) {
    Frame f = Pattern(4, 1);  // indices 0..3
    Image image;
    ASSERT_EQ(DecodeGif(BuildGif(4, 1, {{255, 0, 0}, {0, 255, 0}}, f), image), Status::Ok) << image.error;
    EXPECT_EQ(testsupport::PixelAt(image, 0, 0), Opaque({255, 0, 0}));
    EXPECT_EQ(testsupport::PixelAt(image, 1, 0), Opaque({0, 255, 0}));
    EXPECT_EQ(testsupport::PixelAt(image, 2, 0), Opaque({0, 0, 0}));
    EXPECT_EQ(testsupport::PixelAt(image, 3, 0), Opaque({0, 0, 0}));
}

TEST(GifDecode, TheScreenKeepsIndicesWhereItsPaletteSaysAll) {
    // One byte a pixel when the frame covers the screen or names a transparent index (which
    // then stands for the background); BGRA when the uncovered background has no index.
    Frame partial = Pattern(2, 2);
    partial.left = 1;
    Frame keyed = partial;
    keyed.transparent = 3;
    const struct {
        const char* what;
        Frame frame;
        imaging::PixelForm form;
    } rows[] = {{"covering frame", Pattern(4, 3), imaging::PixelForm::Indexed8},
                {"partial frame with a transparent index", keyed, imaging::PixelForm::Indexed8},
                {"partial frame without one", partial, imaging::PixelForm::Bgra32}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Image image;
        ASSERT_EQ(DecodeGif(BuildGif(4, 3, kGlobal, row.frame), image), Status::Ok) << image.error;
        EXPECT_EQ(image.pixels.Form(), row.form);
        EXPECT_EQ(image.pixels.SizeInBytes(), row.form == imaging::PixelForm::Indexed8 ? 12u : 48u);
    }
}

TEST(GifDecode, ACoveringFrameCutShortShowsWhatAWiderScreenShows) {
    // The screen of a covering frame without a transparent index keeps indices until the
    // data ends early; then the rows not decoded must be transparent, as on a screen one
    // pixel wider (which holds BGRA from the start). The two files differ only in the
    // screen's size, so every prefix decodes the same rows of both.
    // With 256 colours every index is soon used and the screen must widen instead.
    std::vector<Rgb> all(256);
    for (int i = 0; i < 256; ++i) all[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)};
    Frame every = Pattern(40, 30);
    for (size_t i = 0; i < every.indices.size(); ++i) every.indices[i] = static_cast<uint8_t>(i * 3 % 256);
    for (const auto& [colours, table] : {std::pair{"4 colours", Pattern(40, 30)}, std::pair{"256 colours", every}})
        for (bool interlaced : {false, true}) {
            SCOPED_TRACE(testing::Message() << colours << (interlaced ? ", interlaced" : ", in order"));
            Frame f = table;
            f.interlaced = interlaced;
            const std::vector<Rgb>& global = f.indices == every.indices ? all : kGlobal;
            const std::vector<uint8_t> covering = BuildGif(40, 30, global, f), wider = BuildGif(41, 31, global, f);
            ASSERT_EQ(covering.size(), wider.size());
            Image whole;
            ASSERT_EQ(DecodeGif(covering, whole), Status::Ok) << whole.error;
            EXPECT_EQ(whole.pixels.Form(), imaging::PixelForm::Indexed8);
            for (size_t length = 0; length < covering.size(); ++length) {
                SCOPED_TRACE(testing::Message() << "cut to " << length);
                Image a, b;
                const Status sa = imaging::DecodeGIF(ByteView(covering.data(), length), a);
                ASSERT_EQ(sa, imaging::DecodeGIF(ByteView(wider.data(), length), b));
                if (sa != Status::Ok) continue;
                for (uint32_t y = 0; y < 30; ++y)
                    for (uint32_t x = 0; x < 40; ++x)
                        ASSERT_EQ(testsupport::PixelAt(a, x, y), testsupport::PixelAt(b, x, y)) << x << "," << y;
                // The whole picture is opaque; one cut short has transparent rows.
                EXPECT_EQ(a.opaque, testsupport::Pixels(a) == testsupport::Pixels(whole));
            }
        }
}

TEST(GifDecode, FrameEntirelyOffTheScreenLeavesItTransparent) {
    Frame f = Pattern(2, 2);
    f.left = 10, f.top = 10;
    Image image;
    ASSERT_EQ(DecodeGif(BuildGif(3, 3, kGlobal, f), image), Status::Ok) << image.error;
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(testsupport::PixelAt(image, x, y), 0u);
    EXPECT_FALSE(image.opaque);
}

TEST(GifDecode, MalformedFilesFail) {
    const std::vector<uint8_t> good = BuildGif(4, 3, kGlobal, Pattern(4, 3));
    std::vector<uint8_t> noImage(good.begin(), good.begin() + 13 + 12);
    noImage.push_back(0x3B);
    std::vector<uint8_t> badRecord = noImage;
    badRecord.back() = 0x99;
    std::vector<uint8_t> emptyEverything = BuildGif(0, 0, kGlobal, Pattern(4, 3));
    emptyEverything.resize(13 + 12);
    const struct {
        const char* what;
        const std::vector<uint8_t>& bytes;
        const char* error;
    } cases[] = {{"no image", noImage, "GIF has no image"},
                 {"unknown record", badRecord, "GIF has an invalid record type"},
                 {"empty screen and no frame", emptyEverything, "GIF has an empty logical screen"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image image;
        EXPECT_EQ(DecodeGif(c.bytes, image), Status::CorruptData);
        EXPECT_EQ(image.error, c.error);
        EXPECT_TRUE(image.pixels.Empty());
    }
}

// Without any colour table the screen descriptor's size field still gives the number of
// colours, and they are a grey ramp.
TEST(GifDecode, NoColourTablePaintsAGreyRamp) {
    const struct {
        uint8_t sizeField;
        std::vector<uint32_t> row;  // the pixels of indices 0, 1, 2, 3
    } cases[] = {
        {1, {0xFF000000u, 0xFF555555u, 0xFFAAAAAAu, 0xFFFFFFFFu}},
        {0, {0xFF000000u, 0xFFFFFFFFu, 0xFF000000u, 0xFF000000u}},  // past the ramp: black
        {7, {0xFF000000u, 0xFF010101u, 0xFF020202u, 0xFF030303u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.sizeField));
        std::vector<uint8_t> bytes = BuildGif(4, 1, {}, Pattern(4, 1));
        bytes[10] = c.sizeField;
        Image image;
        ASSERT_EQ(DecodeGif(bytes, image), Status::Ok) << image.error;
        EXPECT_EQ(testsupport::Pixels(image), c.row);
        EXPECT_TRUE(image.opaque);
    }
}

// Each pixel of a damaged decode is the whole file's pixel or the transparent background.
void ExpectPartOf(const Image& image, const Image& whole) {
    ASSERT_EQ(image.pixels.Width(), whole.pixels.Width());
    ASSERT_EQ(image.pixels.Height(), whole.pixels.Height());
    const auto got = testsupport::Pixels(image), want = testsupport::Pixels(whole);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == want[i] || got[i] == 0) << "pixel " << i;
}

// giflib drops a sub-block it cannot read whole; the rows that the bytes present of it hold
// are shown all the same.
TEST(GifDecode, ACutSubBlockKeepsTheRowsItHolds) {
    const std::vector<uint8_t> bytes = BuildGif(40, 30, kGlobal, Pattern(40, 30));
    const size_t first = 13 + 12 + 10 + 1;  // header, table, descriptor, code size
    const size_t second = first + 1 + 255;
    ASSERT_EQ(bytes[first], 255);
    ASSERT_EQ(bytes[second], 255);
    Image whole, aligned, inside;
    ASSERT_EQ(DecodeGif(bytes, whole), Status::Ok);
    ASSERT_EQ(DecodeGif(std::vector<uint8_t>(bytes.begin(), bytes.begin() + second), aligned), Status::Ok);
    ASSERT_EQ(DecodeGif(std::vector<uint8_t>(bytes.begin(), bytes.begin() + second + 1 + 200), inside), Status::Ok);
    ExpectPartOf(inside, whole);
    const auto painted = [](const Image& image) {
        const auto pixels = testsupport::Pixels(image);
        return std::count_if(pixels.begin(), pixels.end(), [](uint32_t p) { return p != 0; });
    };
    // 200 bytes of 3-bit codes, a clear every second code, hold over 300 more pixels.
    EXPECT_GE(painted(inside), painted(aligned) + 240);
}

TEST(GifDecode, EveryTruncatedPrefixFailsOrShowsTheRowsDecoded) {
    Frame f = Pattern(40, 30);  // several sub-blocks of image data
    f.interlaced = true;
    f.transparent = 2;
    const std::vector<uint8_t> bytes = BuildGif(41, 31, kGlobal, f);
    Image whole;
    ASSERT_EQ(DecodeGif(bytes, whole), Status::Ok) << whole.error;
    int partial = 0;
    testsupport::ExpectEveryPrefix(bytes, DecodeGif, [&](size_t, Status status, const Image& image) {
        if (status == Status::Ok) {
            ExpectPartOf(image, whole);
            partial += testsupport::Pixels(image) != testsupport::Pixels(whole);
        } else {
            EXPECT_EQ(status, Status::CorruptData);
            EXPECT_EQ(image.error.rfind("GIF ", 0), 0u) << image.error;
            EXPECT_TRUE(image.pixels.Empty());
        }
    });
    EXPECT_GT(partial, 0);  // the damage rule did show part of the picture
}

// The damage and data rules on small built files: decoded (with the picture's size) or refused.
TEST(GifDecode, DamageAndDataRules) {
    const std::vector<uint8_t> many = BuildGif(40, 30, kGlobal, Pattern(40, 30));
    std::vector<uint8_t> cut(many.begin(), many.begin() + static_cast<long>(many.size()) - 200);
    // A 4 x 2 frame whose descriptor says 4 x 4: the end code comes after two rows.
    std::vector<uint8_t> earlyEnd = BuildGif(4, 4, kGlobal, Pattern(4, 2));
    earlyEnd[13 + 12 + 7] = 4;
    // A frame of `given` pixels in one row whose descriptor says `side` x `side`.
    const auto fewCodes = [](uint16_t side, uint16_t given) {
        std::vector<uint8_t> bytes = BuildGif(side, side, kGlobal, Pattern(given, 1));
        bytes[13 + 12 + 5] = static_cast<uint8_t>(side), bytes[13 + 12 + 6] = static_cast<uint8_t>(side >> 8);
        bytes[13 + 12 + 7] = static_cast<uint8_t>(side), bytes[13 + 12 + 8] = static_cast<uint8_t>(side >> 8);
        return bytes;
    };
    Frame small = Pattern(8, 8);
    // 1024 x 257 pixels may fill a screen of 64 times as many, 8192 x 2056, which is over
    // the small allowance of 16 megapixels.
    Frame wide = Pattern(1024, 257);
    Frame offScreen = Pattern(30, 30);
    offScreen.left = 60, offScreen.top = 60;
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t width, height;  // 0: refused
        const char* error;
    } cases[] = {
        {"image data cut in its third sub-block", cut, 40, 30, ""},
        {"image data that ends early", earlyEnd, 4, 4, ""},
        {"zero-sized screen takes the first frame's size", BuildGif(0, 3, kGlobal, Pattern(4, 3)), 4, 3, ""},
        {"screen 8192 x 2056 with a 1024 x 257 frame: 1/64 filled", BuildGif(8192, 2056, kGlobal, wide), 8192, 2056,
         ""},
        {"screen 8193 x 2056 with a 1024 x 257 frame", BuildGif(8193, 2056, kGlobal, wide), 0, 0,
         "GIF is damaged: its image data is far too short for its size"},
        {"within the small allowance: screen 65 x 64 with an 8 x 8 frame", BuildGif(65, 64, kGlobal, small), 65, 64,
         ""},
        // 99 codes: 4096 pixels a code would let them fill 1/64 of 5000 x 5000, but the
        // i-th code gives at most i pixels.
        {"a 5000 x 5000 frame of a few codes", fewCodes(5000, 66), 0, 0,
         "GIF is damaged: its image data is far too short for its size"},
        {"within the small allowance: a 100 x 100 frame of one row", fewCodes(100, 100), 100, 100, ""},
        {"a frame far off a large screen paints nothing", BuildGif(5000, 5000, kGlobal, offScreen), 0, 0,
         "GIF is damaged: its image data is far too short for its size"},
        {"the 30-byte file declaring 25446 x 19540",
         testsupport::ReadFileBytes(testsupport::FixturePath("../crashers/gif_30B_screen_25446x19540.gif")), 0, 0,
         "GIF is damaged: its image data is far too short for its size"},
    };
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.what);
        Image image;
        const Status status = DecodeGif(c.bytes, image);
        if (c.width == 0) {
            EXPECT_EQ(status, Status::CorruptData);
            EXPECT_EQ(image.error, c.error);
            EXPECT_TRUE(image.pixels.Empty());
            return;
        }
        ASSERT_EQ(status, Status::Ok) << image.error;
        EXPECT_EQ(image.pixels.Width(), c.width);
        EXPECT_EQ(image.pixels.Height(), c.height);
    });
    Image whole, part;
    ASSERT_EQ(DecodeGif(many, whole), Status::Ok);
    ASSERT_EQ(DecodeGif(cut, part), Status::Ok);
    ExpectPartOf(part, whole);
    EXPECT_EQ(testsupport::PixelAt(part, 0, 0), testsupport::PixelAt(whole, 0, 0));
    EXPECT_EQ(testsupport::PixelAt(part, 39, 29), 0u);
    EXPECT_FALSE(part.opaque);
    ASSERT_EQ(DecodeGif(earlyEnd, part), Status::Ok);
    EXPECT_EQ(testsupport::PixelAt(part, 3, 1), Opaque(kGlobal[(3 + 2) % 4]));
    EXPECT_EQ(testsupport::PixelAt(part, 0, 2), 0u);
}

TEST(GifDecode, ScreenOverTheLimitIsRefused) {
    // 65535 x 65535 is over the pixel count; the frame itself stays tiny.
    std::vector<uint8_t> bytes = BuildGif(65535, 65535, kGlobal, Pattern(2, 2));
    Image image;
    EXPECT_EQ(DecodeGif(bytes, image), Status::OutOfMemory);
    EXPECT_FALSE(image.error.empty());
    EXPECT_TRUE(image.pixels.Empty());
}

// GIF's reader decodes the frame as the whole decode does and hands its rows over, in order
// or interlaced; it opens nothing the whole decode refuses.
TEST(GifRows, GiveTheWholeDecodesRows) {
    Frame interlaced = Pattern(5, 11);
    interlaced.interlaced = true;
    Frame clear = Pattern(6, 4);
    clear.transparent = 2;
    const std::vector<uint8_t> good = BuildGif(7, 5, kGlobal, Pattern(7, 5));
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        bool opens;
    } cases[] = {
        {"in order", good, true},
        {"interlaced", BuildGif(5, 11, kGlobal, interlaced), true},
        {"transparent index", BuildGif(6, 4, kGlobal, clear), true},
        {"frame smaller than the screen", BuildGif(9, 8, kGlobal, Pattern(4, 3)), true},
        {"cut in the header", std::vector<uint8_t>(good.begin(), good.begin() + 12), false},
        {"no image", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<imaging::RowReader> reader = imaging::OpenGIFRows(ByteView(c.bytes.data(), c.bytes.size()));
        ASSERT_EQ(reader != nullptr, c.opens);
        if (!reader) continue;
        Image whole;
        ASSERT_EQ(DecodeGif(c.bytes, whole), Status::Ok);
        EXPECT_EQ(reader->Opaque(), whole.opaque);
        ASSERT_EQ(reader->Form(), whole.pixels.Form());
        const size_t rowBytes = imaging::RowBytes(reader->Form(), reader->Width());
        std::vector<uint8_t> rows(rowBytes * reader->Height());
        for (uint32_t y = 0; y < reader->Height(); ++y)
            ASSERT_EQ(reader->Read(1, rows.data() + y * rowBytes, rowBytes), Status::Ok);
        for (uint32_t y = 0; y < reader->Height(); ++y)
            EXPECT_EQ(std::memcmp(rows.data() + y * rowBytes, whole.pixels.Bytes(y), rowBytes), 0) << "row " << y;
        if (imaging::BitsPerPixel(reader->Form()) <= 8) {
            for (int i = 0; i < 256; ++i) EXPECT_EQ(reader->Palette()[i], whole.pixels.Palette()[i]) << "entry " << i;
        }
    }
}

// Every prefix of a file: the reader opens exactly where the whole decode gives a picture,
// and then hands over its rows.
TEST(GifRows, EveryPrefixOpensWhereTheDecodeDoes) {
    Frame f = Pattern(9, 7);
    f.interlaced = true;
    bool opened = false;
    Status read = Status::Ok;
    std::vector<uint8_t> rows;
    size_t rowBytes = 0;
    const auto decode = [&](const testsupport::Bytes& prefix, Image& image) {
        const std::unique_ptr<imaging::RowReader> reader = imaging::OpenGIFRows(ByteView(prefix.data(), prefix.size()));
        opened = reader != nullptr;
        if (reader) {
            rowBytes = imaging::RowBytes(reader->Form(), reader->Width());
            rows.assign(rowBytes * reader->Height(), 0);
            read = reader->Read(reader->Height(), rows.data(), rowBytes);
        }
        return DecodeGif(prefix, image);
    };
    testsupport::ExpectEveryPrefix(BuildGif(9, 7, kGlobal, f), decode, [&](size_t, Status status, const Image& whole) {
        ASSERT_EQ(opened, status == Status::Ok);
        if (!opened) return;
        ASSERT_EQ(read, Status::Ok);
        for (uint32_t y = 0; y < whole.pixels.Height(); ++y)
            EXPECT_EQ(std::memcmp(rows.data() + y * rowBytes, whole.pixels.Bytes(y), rowBytes), 0) << "row " << y;
    });
}
