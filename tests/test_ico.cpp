/*
 * Builds icon and cursor files in memory, byte by byte, and checks what the decoder makes of them.
 * IconDib or TinyPng supplies the body of an entry, MakeIco puts a directory in front of the
 * bodies, and testsupport::Decode turns the result into an Image whose pixels, opaque flag or
 * error text are compared with the expected values. The table returned by Cases serves three
 * tests: exact pixels, truncation at each length, and random damage. Other tests patch finished
 * files at fixed offsets, so those offsets depend on the layout MakeIco writes: 6 bytes of header,
 * then 16 per entry, then the bodies.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "test_support.h"

namespace {

using imaging::Argb;
using imaging::ByteView;
using imaging::Image;
using imaging::Status;
using Bytes = std::vector<uint8_t>;

using testsupport::Pixels;
using testsupport::Put16;
using testsupport::Put32;
using testsupport::Rows;
// PNG lengths and checksums are stored most significant byte first, so TinyPng and AppendChunk use
// this instead of Put32.
void Append32BE(Bytes& v, uint32_t x) {
    for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<uint8_t>(x >> shift));
}

// Takes 0xRRGGBB and sets the alpha byte to 255, the form in which decoded pixels are compared.
constexpr uint32_t Opaque(uint32_t rgb) { return 0xFF000000u | rgb; }
constexpr uint32_t kRed = 0xFF0000, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

// An entry's DIB: a 40-byte header whose height counts the AND mask, the palette, the colour rows, the mask rows.
Bytes IconDib(int32_t width, int32_t height, uint16_t bpp, const std::vector<uint32_t>& palette, const Bytes& colour,
              const Bytes& mask, uint32_t compression = 0) {
    testsupport::BmpDesc s;
    // A 2 x 1 picture gets a header height of 2, because the colour and mask rows are counted
    // together.
    s.width = width, s.height = 2 * height, s.bpp = bpp, s.compression = compression;
    s.colorsUsed = static_cast<uint32_t>(palette.size()), s.palette = palette;
    s.pixels = colour;
    // The mask goes in exactly as given, with no padding added. Cases can therefore pass rows that
    // are packed, too short or absent.
    s.pixels.insert(s.pixels.end(), mask.begin(), mask.end());
    return testsupport::MakePackedDib(s);
}

// One directory record and its body. The sizes and depth here are only what the directory claims;
// they may disagree with the header inside data, and several tests rely on that. Width and height
// are single bytes, so 256 has to be written as 0.
struct Entry {
    uint8_t width, height;
    uint16_t planes, bpp;  // a cursor's hotspot
    Bytes data;
};

Bytes MakeIco(uint16_t type, const std::vector<Entry>& entries) {
    // The directory is allocated in full and zeroed before any body is appended, so the first body
    // starts at 22 with one entry and at 38 with two. Bytes that are not set below stay zero,
    // among them the leading word that SniffICO requires to be zero.
    Bytes v(6 + 16 * entries.size(), 0);
    Put16(v, 2, type), Put16(v, 4, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const size_t at = 6 + 16 * i;
        v[at] = e.width, v[at + 1] = e.height, Put16(v, at + 4, e.planes), Put16(v, at + 6, e.bpp);
        // The offset is the current end of the file, so it must be written before the insert that
        // places the body there.
        Put32(v, at + 8, static_cast<uint32_t>(e.data.size())), Put32(v, at + 12, static_cast<uint32_t>(v.size()));
        v.insert(v.end(), e.data.begin(), e.data.end());
    }
    return v;
}

// A square icon of one colour at 24 bpp with no mask bits set.
Bytes Flat24(int side, uint32_t rgb) {
    Bytes colour, mask;
    // Both strides round up to 4 bytes: a side of 3 gives 12 colour bytes and 4 mask bytes a row,
    // and a side of 48 gives 144 and 8.
    const size_t stride = (3 * side + 3) / 4 * 4, maskStride = (side + 31) / 32 * 4;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x)
            colour.push_back(rgb & 0xFF), colour.push_back((rgb >> 8) & 0xFF), colour.push_back(rgb >> 16);
        // Growing to the end of row y adds the zero padding, so the next row starts on its stride.
        colour.resize((y + 1) * stride);
    }
    mask.resize(maskStride * side);
    return IconDib(side, side, 24, {}, colour, mask);
}

// A file that must decode, with the exact pixels and opaque flag it must give. The truncation test
// also uses expected, for the shortened files that still decode.
struct Case {
    const char* name;
    Bytes file;
    std::vector<uint32_t> expected;  // top row first
    bool opaque;
};

std::vector<Case> Cases() {
    // Bitmap rows are given bottom row first, while expected starts at the top. In the first case
    // the colour rows 0x80, 0x40 are white-black below and black-white above; the mask's second
    // row, 0x80, then clears the top-left pixel to 0.
    return {
        {"1 bpp, the mask clears the top-left pixel",
         MakeIco(1, {{2, 2, 1, 1, IconDib(2, 2, 1, {0, kWhite}, Rows({{0x80}, {0x40}}), Rows({{0x00}, {0x80}}))}}),
         {0, Opaque(kWhite), Opaque(kWhite), Opaque(0)},
         false},
        {"4 bpp, no mask bits",
         MakeIco(1, {{3, 1, 1, 4, IconDib(3, 1, 4, {kRed, kBlue}, Rows({{0x01, 0x00}}), Rows({{0}}))}}),
         {Opaque(kRed), Opaque(kBlue), Opaque(kRed)},
         true},
        {"24 bpp, the mask clears the right pixel",
         MakeIco(1, {{2, 1, 1, 24, IconDib(2, 1, 24, {}, Rows({{0, 0, 255, 255, 0, 0}}), Rows({{0x40}}))}}),
         {Opaque(kRed), 0},
         false},
        {"32 bpp alpha wins over the mask",
         MakeIco(1, {{2, 1, 1, 32, IconDib(2, 1, 32, {}, Rows({{1, 2, 3, 0x80, 4, 5, 6, 0}}), Rows({{0xC0}}))}}),
         {Argb(0x80, 3, 2, 1), Argb(0, 6, 5, 4)},
         false},
        {"32 bpp with no alpha uses the mask",
         MakeIco(1, {{2, 1, 1, 32, IconDib(2, 1, 32, {}, Rows({{1, 2, 3, 0, 4, 5, 6, 0}}), Rows({{0x80}}))}}),
         {0, Opaque(0x060504)},
         false},
        {"cursor: the hotspot fields are not a depth",
         MakeIco(2,
                 {{1, 1, 7, 99, IconDib(1, 1, 1, {0, kWhite}, Rows({{0x80}}), Rows({{0}}))},
                  {1, 1, 0, 0, IconDib(1, 1, 24, {}, Rows({{0, 0, 255}}), Rows({{0}}))}}),
         {Opaque(kRed)},
         true},
        {"the largest entry wins",
         MakeIco(1,
                 {{2, 2, 1, 32, IconDib(2, 2, 32, {}, Bytes(16, 0xFF), Rows({{0}, {0}}))},
                  {3, 3, 1, 24, Flat24(3, kBlue)}}),
         std::vector<uint32_t>(9, Opaque(kBlue)), true},
        {"then the deepest",
         MakeIco(1,
                 {{1, 1, 1, 1, IconDib(1, 1, 1, {0, kWhite}, Rows({{0x80}}), Rows({{0}}))},
                  {1, 1, 1, 24, Flat24(1, kRed)},
                  {1, 1, 1, 4, IconDib(1, 1, 4, {kBlue}, Rows({{0}}), Rows({{0}}))}}),
         {Opaque(kRed)},
         true},
        {"an entry size past the file: the bitmap's own header says what it holds",
         [] {
             Bytes file = MakeIco(1, {{1, 1, 1, 24, Flat24(1, kRed)}});
             // Offset 14 is the size field of the first entry: 6 for the header plus 8 into the
             // record.
             Put32(file, 14, 100000);
             return file;
         }(),
         {Opaque(kRed)},
         true},
        {"an entry size that leaves the AND mask out: the mask is still read",
         [] {
             Bytes file =
                 MakeIco(1, {{2, 1, 1, 24, IconDib(2, 1, 24, {}, Rows({{0, 0, 255, 255, 0, 0}}), Rows({{0x40}}))}});
             // Taking off the 22 bytes of header and directory and the 4-byte mask row leaves a
             // size that ends right after the colour rows. The mask bytes themselves are still in
             // the file.
             Put32(file, 14, static_cast<uint32_t>(file.size() - 22 - 4));
             return file;
         }(),
         {Opaque(kRed), 0},
         false},
        {"an AND mask packed to whole bytes, where the entry's size ends it",
         MakeIco(1,
                 {{2, 2, 1, 24,
                   IconDib(2, 2, 24, {}, Rows({{0, 0, 255, 255, 0, 0}, {255, 255, 255, 0, 0, 255}}), {0x40, 0x80})}}),
         {0, Opaque(kRed), Opaque(kRed), 0},
         false},
        {"a 1-bit cursor with its AND mask packed, as Pillow writes it",
         MakeIco(2, {{16, 1, 3, 0, IconDib(16, 1, 1, {0, kWhite}, Rows({{0xF0, 0x0F}}), {0x00, 0x00})}}),
         [] {
             std::vector<uint32_t> row(16, Opaque(0));
             // The bits of 0xF0, 0x0F select palette entry 1, white, for the first four and last
             // four pixels; the eight between stay black.
             for (int x : {0, 1, 2, 3, 12, 13, 14, 15}) row[x] = Opaque(kWhite);
             return row;
         }(),
         true},
        {"a bit count of 0 in the directory asks the entry",
         MakeIco(
             1,
             {{1, 1, 1, 0, IconDib(1, 1, 1, {0, kWhite}, Rows({{0x80}}), Rows({{0}}))}, {1, 1, 1, 0, Flat24(1, kRed)}}),
         {Opaque(kRed)},
         true},
    };
}

TEST(Ico, EntriesDecodeToTheExpectedPixels) {
    testsupport::ForEachRow(Cases(), [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Image image;
        ASSERT_EQ(testsupport::Decode(c.file, image), Status::Ok) << image.error;
        EXPECT_EQ(image.format, imaging::ImageFormat::Icon);
        EXPECT_EQ(Pixels(image), c.expected);
        EXPECT_EQ(image.opaque, c.opaque);
    });
}

// 0 in the directory means 256, so it beats 48 even at a lower depth.
TEST(Ico, ZeroWidthMeans256) {
    // A row of 256 one-bit pixels is 32 bytes, already a multiple of 4. The set bits all pick
    // white and the zero mask clears nothing.
    const Bytes big = IconDib(256, 256, 1, {0, kWhite}, Bytes(256 * 32, 0xFF), Bytes(256 * 32, 0));
    const Bytes file = MakeIco(1, {{48, 48, 1, 24, Flat24(48, kRed)}, {0, 0, 1, 1, big}});
    Image image;
    ASSERT_EQ(testsupport::Decode(file, image), Status::Ok) << image.error;
    EXPECT_EQ(image.pixels.Width(), 256u);
    EXPECT_EQ(image.pixels.Height(), 256u);
    // The last pixel of the last row shows that the bitmap was read to its full extent.
    EXPECT_EQ(testsupport::PixelAt(image, 255, 255), Opaque(kWhite));
}

// The CRC that PNG chunks carry, computed bit by bit without a table: it starts from all ones,
// takes the low bit first and is inverted at the end.
uint32_t Crc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

void AppendChunk(Bytes& png, const char* type, const Bytes& body) {
    Append32BE(png, static_cast<uint32_t>(body.size()));
    // Marked after the length is written, because the checksum covers the type and the body but
    // not the length.
    const size_t start = png.size();
    // Copies exactly four characters, so type must have at least that many; the terminator is left
    // out.
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), body.begin(), body.end());
    Append32BE(png, Crc32(png.data() + start, png.size() - start));
}

// A 2x1 RGBA PNG: one stored deflate block, so no compressor is needed.
Bytes TinyPng() {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    Append32BE(ihdr, 2), Append32BE(ihdr, 1);
    // 8 bits a channel, colour type 6 (RGBA), then the standard compression and filter methods and
    // no interlacing.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    AppendChunk(png, "IHDR", ihdr);
    // Filter byte 0, then a half-transparent red pixel and an opaque blue one.
    const Bytes raw = {0, 255, 0, 0, 128, 0, 0, 255, 255};
    // The two-byte zlib header, a 1 for a final stored block, then the length and its complement,
    // low byte first: 9, 0 and 0xF6, 0xFF. The fixed high bytes hold only while raw is shorter
    // than 256 bytes.
    Bytes z = {0x78, 0x01, 1, static_cast<uint8_t>(raw.size()), 0, static_cast<uint8_t>(~raw.size()), 0xFF};
    z.insert(z.end(), raw.begin(), raw.end());
    uint32_t a = 1, b = 0;
    // Adler-32 of the uncompressed bytes, which ends the zlib stream. The sum a must be updated
    // before b, since b adds up the new values of a.
    for (uint8_t byte : raw) a = (a + byte) % 65521, b = (b + a) % 65521;
    Append32BE(z, b << 16 | a);
    AppendChunk(png, "IDAT", z);
    AppendChunk(png, "IEND", {});
    return png;
}

TEST(Ico, PngEntriesGoToThePngDecoder) {
    // The 2 x 1 PNG is larger than the 1 x 1 bitmap beside it, so the choice falls on the PNG.
    const Bytes file = MakeIco(1, {{1, 1, 1, 32, Flat24(1, kRed)}, {2, 1, 1, 32, TinyPng()}});
    Image image;
    ASSERT_EQ(testsupport::Decode(file, image), Status::Ok) << image.error;
    EXPECT_EQ(Pixels(image), (std::vector<uint32_t>{Argb(128, 255, 0, 0), Opaque(kBlue)}));
    EXPECT_FALSE(image.opaque);
}

// The choice is made from the sizes the entries' own headers give, and the chosen entry
// decodes at its real size, whatever the directory says.
TEST(Ico, TheRealSizesChooseTheEntry) {
    const Bytes red2 = Flat24(2, kRed), blue3 = Flat24(3, kBlue);
    const Bytes bit1 = IconDib(1, 1, 1, {0, kWhite}, Rows({{0x80}}), Rows({{0}}));
    const struct {
        const char* name;
        Bytes file;
        uint32_t width, height, topLeft;
    } cases[] = {
        {"the directory understates the larger entry", MakeIco(1, {{2, 2, 1, 24, red2}, {1, 1, 1, 24, blue3}}), 3, 3,
         Opaque(kBlue)},
        {"the directory overstates the smaller entry", MakeIco(1, {{9, 9, 1, 24, red2}, {3, 3, 1, 24, blue3}}), 3, 3,
         Opaque(kBlue)},
        {"larger than its entry says but not chosen", MakeIco(1, {{1, 1, 1, 24, red2}, {4, 4, 1, 24, blue3}}), 3, 3,
         Opaque(kBlue)},
        {"equal real sizes: the deeper wins", MakeIco(1, {{8, 8, 1, 1, bit1}, {1, 1, 1, 24, Flat24(1, kRed)}}), 1, 1,
         Opaque(kRed)},
        {"a PNG whose directory entry says 1 x 1",
         MakeIco(1, {{1, 1, 1, 32, Flat24(1, kRed)}, {1, 1, 1, 32, TinyPng()}}), 2, 1, Argb(128, 255, 0, 0)},
    };
    // The row type has no name, so the lambda has to take it as auto.
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.name);
        Image image;
        ASSERT_EQ(testsupport::Decode(c.file, image), Status::Ok) << image.error;
        EXPECT_EQ(image.pixels.Width(), c.width);
        EXPECT_EQ(image.pixels.Height(), c.height);
        EXPECT_EQ(testsupport::PixelAt(image, 0, 0), c.topLeft);
    });
}

TEST(Ico, SniffNeedsTheMagicAndAnEntry) {
    const Bytes good = MakeIco(1, {{1, 1, 1, 24, Flat24(1, kRed)}});
    EXPECT_TRUE(imaging::SniffICO(ByteView(good)));
    EXPECT_TRUE(imaging::SniffICO(ByteView(MakeIco(2, {{1, 1, 0, 0, Flat24(1, kRed)}}))));
    // The patches break the leading word, the type and the entry count in turn. The unary plus
    // turns each lambda into a plain function pointer, giving the list a single element type.
    for (auto patch : {+[](Bytes& b) { b[0] = 1; }, +[](Bytes& b) { b[2] = 3; }, +[](Bytes& b) { b[4] = 0; }}) {
        Bytes file = good;
        patch(file);
        EXPECT_FALSE(imaging::SniffICO(ByteView(file)));
    }
    // Five bytes are one short of the fixed header.
    EXPECT_FALSE(imaging::SniffICO(ByteView(good.data(), 5)));
}

TEST(Ico, EachBrokenFieldFailsWithItsName) {
    struct Broken {
        const char* name;
        Bytes file;
        const char* error;
    };
    const Bytes one = MakeIco(1, {{1, 1, 1, 24, Flat24(1, kRed)}});
    Bytes shortDir = one, farOffset = one, atTheEnd = one, planes = one;
    // A hundred entries would need a directory of 1606 bytes, far more than the file holds.
    Put16(shortDir, 4, 100);
    // Offset 18 is the first entry's data offset field: 6 plus 12 into the record.
    Put32(farOffset, 18, 100000);
    Put32(atTheEnd, 18, static_cast<uint32_t>(one.size()));
    // The body starts at 22, and its planes field follows 12 bytes of header size, width and
    // height.
    Put16(planes, 22 + 12, 2);
    // In the last row the two mask bytes match neither a padded row of four nor a packed row of
    // one, so the mask counts as truncated.
    const Broken cases[] = {
        {"count past the directory", shortDir, "ICO has a truncated directory"},
        {"entry offset past the file", farOffset, "ICO has invalid entry offset or size"},
        {"entry offset at the end of the file", atTheEnd, "ICO has invalid entry offset or size"},
        {"bad planes inside the DIB", planes, "ICO has invalid planes"},
        {"RLE inside an icon", MakeIco(1, {{1, 1, 1, 8, IconDib(1, 1, 8, {kRed}, {1, 0, 0, 1}, Rows({{0}}), 1)}}),
         "ICO has invalid compression"},
        {"needed mask cut short", MakeIco(1, {{1, 1, 1, 24, IconDib(1, 1, 24, {}, Rows({{0, 0, 255}}), {0, 0})}}),
         "ICO has a truncated AND mask"},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        EXPECT_EQ(testsupport::Decode(c.file, image), Status::CorruptData);
        EXPECT_EQ(image.error, c.error);
        EXPECT_TRUE(image.pixels.Empty());
    }
}

TEST(Ico, AMaskIsNotNeededWhenAlphaIsThere) {
    // The header still announces a doubled height although no mask bytes follow. The alpha byte 4
    // is not zero, so the pixel's own alpha is used.
    const Bytes file = MakeIco(1, {{1, 1, 1, 32, IconDib(1, 1, 32, {}, {1, 2, 3, 4}, {})}});
    Image image;
    ASSERT_EQ(testsupport::Decode(file, image), Status::Ok) << image.error;
    EXPECT_EQ(Pixels(image), (std::vector<uint32_t>{0x04030201}));
}

// A truncated file fails cleanly, unless the cut leaves out only what the chosen bitmap
// does not need (an AND mask next to alpha of its own): then it shows the whole picture.
TEST(Ico, EveryTruncatedPrefixFailsCleanly) {
    testsupport::ForEachRow(Cases(), [&](const Case& c) {
        SCOPED_TRACE(c.name);
        testsupport::ExpectEveryPrefix(c.file, testsupport::Decode, [&](size_t n, Status status, const Image& image) {
            // Success is allowed only with the full expected picture, so a cut that loses colour
            // or a needed mask cannot pass as a partial image.
            if (status == Status::Ok) {
                ASSERT_EQ(Pixels(image), c.expected) << "prefix of " << n << " bytes";
                return;
            }
            ASSERT_TRUE(image.pixels.Empty()) << "prefix of " << n << " bytes";
            ASSERT_FALSE(image.error.empty()) << "prefix of " << n << " bytes";
        });
    });
}

TEST(Ico, RandomDamageNeverCrashes) {
    // The fixed seed makes the damage repeatable. The generator runs on from case to case, so
    // adding or reordering rows in Cases changes the damage later rows get.
    std::mt19937 random(4321);
    testsupport::ForEachRow(Cases(), [&](const Case& c) {
        for (int round = 0; round < 400; ++round) {
            // Each round starts from a fresh copy, so damage does not pile up; one to four writes
            // follow, which may hit the same byte.
            Bytes file = c.file;
            for (int i = 0, flips = 1 + static_cast<int>(random() % 4); i < flips; ++i)
                file[random() % file.size()] = static_cast<uint8_t>(random());
            Image image;
            // Damaged files may decode or fail; the one result ruled out is success with no
            // pixels.
            if (testsupport::Decode(file, image) == Status::Ok) {
                ASSERT_FALSE(image.pixels.Empty());
            }
        }
    });
}

}  // namespace
