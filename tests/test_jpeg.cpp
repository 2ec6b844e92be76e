#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "codecs/codecs.h"
#include "test_support.h"

using imaging::ByteView;
using imaging::Image;
using imaging::Status;

namespace {

struct Rgb {
    int r, g, b;
};

// Every blocks fixture is 24x16: 3x2 flat 8x8 blocks, aligned to the DCT blocks so that
// only the DC terms carry them.
constexpr uint32_t kBlocksWidth = 24, kBlocksHeight = 16;
constexpr Rgb kBlocks[6] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}, {255, 255, 0}};

std::vector<uint8_t> Fixture(const char* name) { return testsupport::ReadFileBytes(testsupport::FixturePath(name)); }

Status DecodeJpeg(const std::vector<uint8_t>& bytes, Image& image) {
    return imaging::DecodeJPEG(ByteView(bytes.data(), bytes.size()), image);
}

Rgb At(const Image& image, uint32_t x, uint32_t y) {
    const uint32_t p = testsupport::PixelAt(image, x, y);
    return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
}

void ExpectNear(const Rgb& got, const Rgb& want, int tolerance) {
    EXPECT_LE(std::abs(got.r - want.r), tolerance) << got.r << " vs " << want.r;
    EXPECT_LE(std::abs(got.g - want.g), tolerance) << got.g << " vs " << want.g;
    EXPECT_LE(std::abs(got.b - want.b), tolerance) << got.b << " vs " << want.b;
}

// Offset of the first marker `code` in the header part, or 0.
size_t FindMarker(const std::vector<uint8_t>& bytes, uint8_t code) {
    for (size_t i = 2; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == code) return i;
    return 0;
}

void PutU16(std::vector<uint8_t>& out, uint16_t v, bool little) {
    out.push_back(static_cast<uint8_t>(little ? v : v >> 8));
    out.push_back(static_cast<uint8_t>(little ? v >> 8 : v));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v, bool little) {
    PutU16(out, static_cast<uint16_t>(little ? v : v >> 16), little);
    PutU16(out, static_cast<uint16_t>(little ? v >> 16 : v), little);
}

// An APP1 Exif segment whose IFD0 holds one entry, spliced in after SOI.
struct ExifEntry {
    uint16_t tag = 0x0112, type = 3;
    uint32_t count = 1;
    uint16_t value = 1;
    uint32_t ifdOffset = 8;
    uint16_t entries = 1;
};

std::vector<uint8_t> WithExif(const std::vector<uint8_t>& jpeg, const ExifEntry& e, bool little) {
    std::vector<uint8_t> tiff = {static_cast<uint8_t>(little ? 'I' : 'M'), static_cast<uint8_t>(little ? 'I' : 'M')};
    PutU16(tiff, 42, little);
    PutU32(tiff, e.ifdOffset, little);
    PutU16(tiff, e.entries, little);
    PutU16(tiff, e.tag, little);
    PutU16(tiff, e.type, little);
    PutU32(tiff, e.count, little);
    PutU16(tiff, e.value, little);
    PutU16(tiff, 0, little);
    PutU32(tiff, 0, little);  // no next IFD
    std::vector<uint8_t> segment = {0xFF, 0xE1};
    const size_t length = 2 + 6 + tiff.size();
    PutU16(segment, static_cast<uint16_t>(length), false);
    for (uint8_t c : {'E', 'x', 'i', 'f', '\0', '\0'}) segment.push_back(c);
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    std::vector<uint8_t> out = jpeg;
    out.insert(out.begin() + 2, segment.begin(), segment.end());
    return out;
}

void ExpectBlocks(const Image& image, const Rgb (&blocks)[6], int orientation, int tolerance) {
    const bool swapped = orientation >= 5 && orientation <= 8;
    ASSERT_EQ(image.pixels.Width(), swapped ? kBlocksHeight : kBlocksWidth);
    ASSERT_EQ(image.pixels.Height(), swapped ? kBlocksWidth : kBlocksHeight);
    for (uint32_t y = 0; y < kBlocksHeight; ++y)
        for (uint32_t x = 0; x < kBlocksWidth; ++x) {
            uint32_t ux, uy;
            testsupport::Upright(orientation, x, y, kBlocksWidth, kBlocksHeight, ux, uy);
            SCOPED_TRACE(testing::Message() << "stored pixel " << x << "," << y);
            ExpectNear(At(image, ux, uy), blocks[(y / 8) * 3 + x / 8], tolerance);
            if (testing::Test::HasFailure()) return;
        }
}

}  // namespace

TEST(JpegSniff, NeedsSoiAndAMarker) {
    const std::vector<uint8_t> good = Fixture("jpeg_blocks.jpg");
    ASSERT_GT(good.size(), 3u);
    EXPECT_TRUE(imaging::SniffJPEG(ByteView(good.data(), good.size())));
    EXPECT_FALSE(imaging::SniffJPEG(ByteView(good.data(), 2)));
    const uint8_t notJpeg[] = {0xFF, 0xD8, 0x00, 0x00};
    EXPECT_FALSE(imaging::SniffJPEG(ByteView(notJpeg, sizeof notJpeg)));
}

TEST(JpegDecode, EveryKindOfFileGivesItsColours) {
    const Rgb grey[6] = {{76, 76, 76}, {150, 150, 150}, {29, 29, 29}, {255, 255, 255}, {0, 0, 0}, {226, 226, 226}};
    // The YCCK fixture (made with TurboJPEG from Adobe-style inverted CMYK) paints its
    // last two blocks with K alone.
    const Rgb ycck[6] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}, {128, 128, 128}};
    // A grey file keeps one byte a pixel, a colour one three; CMYK and YCCK become BGRA.
    using imaging::PixelForm;
    const struct {
        const char* file;
        const Rgb (&blocks)[6];
        PixelForm form;
    } cases[] = {{"jpeg_blocks.jpg", kBlocks, PixelForm::Rgb24},  {"jpeg_progressive.jpg", kBlocks, PixelForm::Rgb24},
                 {"jpeg_restart.jpg", kBlocks, PixelForm::Rgb24}, {"jpeg_gray.jpg", grey, PixelForm::Grey8},
                 {"jpeg_cmyk.jpg", kBlocks, PixelForm::Bgra32},   {"jpeg_ycck.jpg", ycck, PixelForm::Bgra32}};
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.file);
        Image image;
        ASSERT_EQ(testsupport::Decode(Fixture(c.file), image), Status::Ok) << image.error;
        EXPECT_EQ(image.format, imaging::ImageFormat::Jpeg);
        EXPECT_EQ(image.pixels.Form(), c.form);
        EXPECT_EQ(image.pixels.SizeInBytes(), imaging::RowBytes(c.form, image.pixels.Width()) * image.pixels.Height());
        EXPECT_TRUE(image.opaque);
        EXPECT_EQ(testsupport::PixelAt(image, 7, 5) >> 24, 255u);
        ExpectBlocks(image, c.blocks, 1, 4);
    });
}

namespace {
class JpegExifOrientation : public testing::TestWithParam<std::tuple<int, bool>> {};
}  // namespace

TEST_P(JpegExifOrientation, StandsThePictureUpright) {
    const auto [orientation, little] = GetParam();
    ExifEntry entry;
    entry.value = static_cast<uint16_t>(orientation);
    Image image;
    ASSERT_EQ(DecodeJpeg(WithExif(Fixture("jpeg_blocks.jpg"), entry, little), image), Status::Ok) << image.error;
    ExpectBlocks(image, kBlocks, orientation, 4);
}

INSTANTIATE_TEST_SUITE_P(AllValues, JpegExifOrientation, testing::Combine(testing::Range(1, 9), testing::Bool()));

TEST(JpegExif, DamagedOrOddEntriesAreIgnored) {
    const struct {
        const char* what;
        ExifEntry entry;
    } cases[] = {
        {"value 0", {0x0112, 3, 1, 0, 8, 1}},
        {"value 9", {0x0112, 3, 1, 9, 8, 1}},
        {"type LONG", {0x0112, 4, 1, 6, 8, 1}},
        {"count 2", {0x0112, 3, 2, 6, 8, 1}},
        {"another tag", {0x0110, 3, 1, 6, 8, 1}},
        {"IFD past the end", {0x0112, 3, 1, 6, 0xFFFFFFF0u, 1}},
        {"more entries than bytes", {0x0112, 3, 1, 6, 8, 0xFFFF}},
    };
    testsupport::ForEachRow(cases, [&](const auto& c) {
        testsupport::ForEachRow({true, false}, [&](bool little) {
            SCOPED_TRACE(testing::Message() << c.what << (little ? " II" : " MM"));
            Image image;
            ASSERT_EQ(DecodeJpeg(WithExif(Fixture("jpeg_blocks.jpg"), c.entry, little), image), Status::Ok)
                << image.error;
            // "more entries than bytes" still holds the real entry first, so it applies.
            const bool applies = std::string(c.what) == "more entries than bytes";
            ExpectBlocks(image, kBlocks, applies ? 6 : 1, 4);
        });
    });
}

TEST(JpegDecode, TruncatedFilesFailOrShowWhatWasThere) {
    for (const char* name : {"jpeg_blocks.jpg", "jpeg_progressive.jpg", "jpeg_cmyk.jpg"}) {
        const std::vector<uint8_t> bytes = Fixture(name);
        const size_t sos = FindMarker(bytes, 0xDA);
        ASSERT_GT(sos, 0u) << name;
        int partial = 0;
        SCOPED_TRACE(name);
        testsupport::ExpectEveryPrefix(bytes, DecodeJpeg, [&](size_t length, Status status, const Image& image) {
            if (status == Status::Ok) {
                // libjpeg calls a cut in the scan data a warning and fills the rest.
                EXPECT_GT(length, sos);
                EXPECT_EQ(image.pixels.Width(), kBlocksWidth);
                EXPECT_EQ(image.pixels.Height(), kBlocksHeight);
                ++partial;
            } else {
                EXPECT_EQ(status, Status::CorruptData);
                EXPECT_EQ(image.error.rfind("JPEG", 0), 0u) << image.error;
            }
        });
        EXPECT_GT(partial, 0) << name;
    }
}

namespace {

std::vector<uint8_t> Inserted(const std::vector<uint8_t>& bytes, size_t at, const std::vector<uint8_t>& extra) {
    std::vector<uint8_t> out = bytes;
    out.insert(out.begin() + static_cast<long>(at), extra.begin(), extra.end());
    return out;
}

// The frame header's height and width (big-endian, after the precision byte) set to w x h.
std::vector<uint8_t> WithFrameSize(std::vector<uint8_t> bytes, uint8_t sofCode, uint16_t w, uint16_t h) {
    const size_t sof = FindMarker(bytes, sofCode);
    EXPECT_GT(sof, 0u);
    bytes[sof + 5] = static_cast<uint8_t>(h >> 8), bytes[sof + 6] = static_cast<uint8_t>(h);
    bytes[sof + 7] = static_cast<uint8_t>(w >> 8), bytes[sof + 8] = static_cast<uint8_t>(w);
    return bytes;
}

}  // namespace

// libjpeg's warnings leave a picture to show; its errors leave none.
TEST(JpegDamage, WarningsDecodeAndErrorsRefuse) {
    const std::vector<uint8_t> good = Fixture("jpeg_blocks.jpg");
    const size_t dht = FindMarker(good, 0xC4), sof = FindMarker(good, 0xC0), sos = FindMarker(good, 0xDA);
    ASSERT_GT(dht, 0u);
    ASSERT_GT(sof, 0u);
    ASSERT_GT(sos, 0u);
    const size_t scanData = sos + 2 + (size_t{good[sos + 2]} << 8 | good[sos + 3]);
    const size_t scanBytes = good.size() - 2 - scanData;
    ASSERT_GT(scanBytes, 8u);
    std::vector<uint8_t> corrupt = good;
    for (size_t i = scanData + 2; i < scanData + scanBytes / 2; ++i)
        if (good[i - 1] != 0xFF && good[i] != 0xFF && (good[i] ^ 0x5A) != 0xFF) corrupt[i] ^= 0x5A;
    std::vector<uint8_t> bogusHuffman = good;
    for (size_t i = 0; i < 16; ++i) bogusHuffman[dht + 5 + i] = 0xFF;  // more codes than a table holds
    std::vector<uint8_t> lossless = good;
    lossless[sof + 1] = 0xC3;
    std::vector<uint8_t> trailing = good;
    trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
    // A DHT segment whose code counts are more than a table holds.
    std::vector<uint8_t> bogusTable = {0xFF, 0xC4, 0x00, 0x13, 0x00};
    bogusTable.insert(bogusTable.end(), 16, 0xFF);
    const std::vector<uint8_t> tableAfterScan = Inserted(good, good.size() - 2, bogusTable);
    const std::vector<uint8_t> tableInScan = Inserted(good, scanData + scanBytes / 2, bogusTable);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* error;  // nullptr: decodes at the frame's size
    } cases[] = {
        {"stray bytes before a marker", Inserted(good, dht, {0x12, 0x34, 0x56}), nullptr},
        {"corrupt scan data", corrupt, nullptr},
        {"scan data ends early", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(scanData + 4)),
         nullptr},
        {"bytes after EOI", trailing, nullptr},
        {"an error after the last row: a bogus Huffman table after the scan", tableAfterScan, nullptr},
        {"an error after the first rows: a bogus Huffman table in the scan", tableInScan, nullptr},
        {"bogus Huffman table", bogusHuffman, "JPEG is damaged: Bogus Huffman table definition"},
        {"zero width", WithFrameSize(good, 0xC0, 0, kBlocksHeight),
         "JPEG is damaged: Empty JPEG image (DNL not supported)"},
        {"no frame header", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(sof)),
         "JPEG is damaged: JPEG datastream contains no image"},
        {"lossless process", lossless, "JPEG is damaged: Unsupported JPEG process: SOF type 0xc3"},
    };
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.what);
        Image image;
        const Status status = DecodeJpeg(c.bytes, image);
        if (c.error) {
            EXPECT_EQ(status, Status::CorruptData);
            EXPECT_EQ(image.error, c.error);
            EXPECT_TRUE(image.pixels.Empty());
        } else {
            ASSERT_EQ(status, Status::Ok) << image.error;
            EXPECT_EQ(image.pixels.Width(), kBlocksWidth);
            EXPECT_EQ(image.pixels.Height(), kBlocksHeight);
        }
    });
    // Stray bytes between segments lose nothing, and neither does an error past the last row.
    Image image;
    ASSERT_EQ(DecodeJpeg(Inserted(good, dht, {0x12, 0x34, 0x56}), image), Status::Ok);
    ExpectBlocks(image, kBlocks, 1, 4);
    ASSERT_EQ(DecodeJpeg(tableAfterScan, image), Status::Ok);
    ExpectBlocks(image, kBlocks, 1, 4);
    EXPECT_TRUE(image.opaque);
    // libjpeg stops reading the scan at the marker and fills what follows as it fills a cut
    // scan: the first block is as decoded.
    ASSERT_EQ(DecodeJpeg(tableInScan, image), Status::Ok);
    ExpectNear(At(image, 3, 3), kBlocks[0], 4);
}

// The cost rules: scan data must be able to fill 1/64 of the frame (at most 64 pixels a bit
// with Huffman coding and these unsubsampled components), libjpeg's coefficient buffer and
// the picture share the decoded-size limit, and a file holds at most 500 scans.
TEST(JpegCost, DataMemoryAndScansAreBounded) {
    const std::vector<uint8_t> small = Fixture("jpeg_progressive.jpg");
    // 16000 x 60000 is under the pixel limit; its coefficients alone would take 5.8 GB.
    const std::vector<uint8_t> huge = WithFrameSize(small, 0xC2, 16000, 60000);
    const size_t sos = FindMarker(huge, 0xDA);
    const size_t scanData = sos + 2 + (size_t{huge[sos + 2]} << 8 | huge[sos + 3]);
    const uint64_t neededBytes = (uint64_t{16000} * 60000 / 64 + 8 * 64 - 1) / (8 * 64);
    const size_t haveBytes = huge.size() - scanData;
    ASSERT_LT(haveBytes, neededBytes);
    std::vector<uint8_t> padded = huge;
    padded.insert(padded.end(), neededBytes - haveBytes, 0);
    std::vector<uint8_t> shortOfIt = huge;
    shortOfIt.insert(shortOfIt.end(), neededBytes - haveBytes - 1, 0);

    // The last scan again and again, as many times as it takes.
    const size_t lastScan = [&] {
        size_t at = 0;
        for (size_t i = 2; i + 1 < small.size(); ++i)
            if (small[i] == 0xFF && small[i + 1] == 0xDA) at = i;
        return at;
    }();
    const std::vector<uint8_t> scan(small.begin() + static_cast<long>(lastScan), small.end() - 2);
    int scans = 0;
    for (size_t i = 2; i + 1 < small.size(); ++i) scans += small[i] == 0xFF && small[i + 1] == 0xDA;
    auto withScans = [&](int total) {
        std::vector<uint8_t> out(small.begin(), small.end() - 2);
        for (int i = scans; i < total; ++i) out.insert(out.end(), scan.begin(), scan.end());
        out.insert(out.end(), {0xFF, 0xD9});
        return out;
    };

    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        Status status;
        const char* error;
    } cases[] = {
        {"a byte short of the data rule", shortOfIt, Status::CorruptData,
         "JPEG is damaged: its scan data cannot fill its frame"},
        {"enough data, too much coefficient memory", padded, Status::OutOfMemory,
         "JPEG needs more decoder memory than this program allows"},
        {"500 scans", withScans(500), Status::Ok, ""},
        {"501 scans", withScans(501), Status::CorruptData, "JPEG has more scans than 500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image image;
        EXPECT_EQ(DecodeJpeg(c.bytes, image), c.status);
        EXPECT_EQ(image.error, c.error);
        EXPECT_EQ(image.pixels.Empty(), c.status != Status::Ok);
    }
}

namespace {

// A flat grey picture written by libjpeg: Huffman or arithmetic coded, sequential or with
// the given scans, with restart markers every `restartInterval` MCUs when it is not 0.
std::vector<uint8_t> FlatGrey(uint32_t width, uint32_t height, bool arithmetic,
                              const std::vector<jpeg_scan_info>& scans = {}, unsigned restartInterval = 0) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = width, info.image_height = height;
    info.input_components = 1, info.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    info.arith_code = arithmetic;
    info.restart_interval = restartInterval;
    if (!scans.empty()) info.scan_info = scans.data(), info.num_scans = static_cast<int>(scans.size());
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(width, 128);
    JSAMPROW rows[1] = {row.data()};
    while (info.next_scanline < height) jpeg_write_scanlines(&info, rows, 1);
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<uint8_t> bytes(out, out + size);
    std::free(out);
    return bytes;
}

// A grey progressive script: the DC bits in the first scan and `refinements` more, then
// each AC coefficient alone, its bits from 5 down in six scans (`acPasses` > 1) or whole.
std::vector<jpeg_scan_info> GreyScans(int dcRefinements, int acPasses) {
    std::vector<jpeg_scan_info> scans;
    const auto add = [&](int ss, int se, int ah, int al) {
        jpeg_scan_info scan{};
        scan.comps_in_scan = 1, scan.component_index[0] = 0;
        scan.Ss = ss, scan.Se = se, scan.Ah = ah, scan.Al = al;
        scans.push_back(scan);
    };
    add(0, 0, 0, dcRefinements);
    for (int al = dcRefinements; al > 0; --al) add(0, 0, al, al - 1);
    for (int k = 1; k < 64; ++k) {
        if (acPasses == 1) {
            add(k, k, 0, 0);
            continue;
        }
        add(k, k, 0, acPasses - 1);
        for (int al = acPasses - 1; al > 0; --al) add(k, k, al, al - 1);
    }
    return scans;
}

}  // namespace

// The gaps the data rule once had: arithmetic-coded data credited 32768 blocks a bit, and the
// scans of a progressive file each visiting the whole frame with a few bytes of data.
TEST(JpegCost, ScanWorkFollowsTheData) {
    // libjpeg writes 3 bytes of arithmetic-coded scan for this picture.
    const std::vector<uint8_t> arithmetic = FlatGrey(4096, 4096, true);
    const std::vector<uint8_t> progressive = FlatGrey(1024, 2048, false, GreyScans(0, 1));
    const std::vector<uint8_t> manyScans = FlatGrey(1024, 2048, false, GreyScans(10, 6));
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* error;  // nullptr: decodes to flat grey
    } cases[] = {
        {"arithmetic, 4096 x 4096: within the small allowance", arithmetic, nullptr},
        {"the same scan for 30000 x 30000", WithFrameSize(arithmetic, 0xC9, 30000, 30000),
         "JPEG is damaged: its scan data cannot fill its frame"},
        {"64 scans of 1024 x 2048", progressive, nullptr},
        {"389 scans of 1024 x 2048, each visiting every block", manyScans,
         "JPEG is damaged: its scans hold too little data for their number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image image;
        const Status status = DecodeJpeg(c.bytes, image);
        if (c.error) {
            EXPECT_EQ(status, Status::CorruptData);
            EXPECT_EQ(image.error, c.error);
            EXPECT_TRUE(image.pixels.Empty());
            continue;
        }
        ASSERT_EQ(status, Status::Ok) << image.error;
        ExpectNear(At(image, image.pixels.Width() - 1, image.pixels.Height() - 1), {128, 128, 128}, 1);
    }
}

// A multi-scan file is read whole before its first row, so a fault in a later scan's markers
// is looked for first, in the markers alone: it refuses the file in libjpeg's own words, and
// what libjpeg only warns about (stray bytes, a scan cut short) still decodes.
TEST(JpegDamage, AFaultInALaterScanRefusesInLibjpegsWords) {
    const std::vector<uint8_t> good = FlatGrey(256, 256, false, GreyScans(0, 1));
    std::vector<size_t> scans;  // where each SOS is: entropy-coded data never holds FF DA
    for (size_t i = 2; i + 1 < good.size(); ++i)
        if (good[i] == 0xFF && good[i + 1] == 0xDA) scans.push_back(i);
    ASSERT_GE(scans.size(), 3u);
    std::vector<uint8_t> unknownComponent = good, backwards = good;
    unknownComponent[scans[1] + 5] = 9;
    backwards[scans[2] + 7] = 5, backwards[scans[2] + 8] = 2;  // Ss = 5, Se = 2
    std::vector<uint8_t> bogusTable = {0xFF, 0xC4, 0x00, 0x13, 0x00};
    bogusTable.insert(bogusTable.end(), 16, 0xFF);
    // With restart markers, libjpeg passes over a stray marker it meets at a restart point.
    const std::vector<uint8_t> restarts = FlatGrey(256, 256, false, GreyScans(0, 1), 4);
    size_t restart = 0;
    for (size_t i = restarts.size() / 2; i + 1 < restarts.size() && restart == 0; ++i)
        if (restarts[i] == 0xFF && restarts[i + 1] >= 0xD0 && restarts[i + 1] <= 0xD7) restart = i;
    ASSERT_GT(restart, 0u);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* error;  // nullptr: decodes to flat grey
    } cases[] = {
        {"sound", good, nullptr},
        {"a stray marker at a restart point of a later scan", Inserted(restarts, restart, {0xFF, 0x85}), nullptr},
        {"stray bytes before a later scan", Inserted(good, scans[2], {0x12, 0x34}), nullptr},
        {"a later scan cut short", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(scans[3] + 12)),
         nullptr},
        {"a later scan names a component the frame lacks", unknownComponent,
         "JPEG is damaged: Invalid component ID 9 in SOS"},
        {"a later scan's coefficients run backwards", backwards,
         "JPEG is damaged: Invalid progressive parameters Ss=5 Se=2 Ah=0 Al=0"},
        {"a bogus Huffman table before a later scan", Inserted(good, scans[1], bogusTable),
         "JPEG is damaged: Bogus Huffman table definition"},
    };
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.what);
        Image image;
        const Status status = DecodeJpeg(c.bytes, image);
        if (c.error) {
            EXPECT_EQ(status, Status::CorruptData);
            EXPECT_EQ(image.error, c.error);
            EXPECT_TRUE(image.pixels.Empty());
            return;
        }
        ASSERT_EQ(status, Status::Ok) << image.error;
        ExpectNear(At(image, 17, 200), {128, 128, 128}, 1);
    });
}

// libjpeg reports no error while it hands out the rows of a file (it warns about damage
// there), so the one thing that stops a decode once rows are out is its caller giving it
// up: that gives no picture, never the rows so far as if the file were damaged. The flag
// is raised from another thread at ever later moments, so runs are given up before the
// first row, midway, or not at all.
TEST(JpegDecode, AnAbandonedDecodeGivesNoPictureEvenOnceRowsAreOut) {
    const std::vector<uint8_t> bytes = FlatGrey(1024, 16384, false);
    int abandoned = 0;
    for (int delay = 0; delay <= 40; delay += 2) {
        SCOPED_TRACE(delay);
        std::atomic<bool> abandon{false};
        const imaging::AbandonScope scope(&abandon);
        std::thread raiser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            abandon = true;
        });
        Image image;
        const Status status = imaging::DecodeJPEG(ByteView(bytes.data(), bytes.size()), image);
        raiser.join();
        if (status == Status::Ok) {
            EXPECT_TRUE(image.opaque);  // every row is there
            continue;
        }
        EXPECT_EQ(status, Status::Aborted);
        EXPECT_EQ(image.error, "the decode was abandoned");
        EXPECT_TRUE(image.pixels.Empty());
        ++abandoned;
    }
    EXPECT_GT(abandoned, 0);
}

TEST(JpegDecode, HugeFrameIsRefusedBeforeAllocating) {
    std::vector<uint8_t> bytes = Fixture("jpeg_blocks.jpg");
    const size_t sof = FindMarker(bytes, 0xC0);
    ASSERT_GT(sof, 0u);
    // 60000 x 60000: inside libjpeg's 65500 but far over our pixel count.
    for (size_t i : {sof + 5, sof + 7}) bytes[i] = 0xEA, bytes[i + 1] = 0x60;
    Image image;
    EXPECT_EQ(DecodeJpeg(bytes, image), Status::OutOfMemory);
    EXPECT_FALSE(image.error.empty());
    EXPECT_TRUE(image.pixels.Empty());
}

namespace {

// A 3x2 picture whose pixels are all different: the value says where it was stored.
Image Numbered(uint32_t w, uint32_t h) {
    Image image;
    EXPECT_EQ(image.pixels.Allocate(w, h), Status::Ok);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) image.pixels.Row(y)[x] = 0xFF000000u | (y << 8) | x;
    image.opaque = true;
    return image;
}

}  // namespace

namespace {
class Orientation : public testing::TestWithParam<int> {};
}  // namespace

TEST_P(Orientation, MovesEveryPixelWhereTheTagSays) {
    const int orientation = GetParam();
    for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{3, 2}, {1, 5}, {4, 1}, {1, 1}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        Image image = Numbered(w, h);
        ASSERT_EQ(imaging::ApplyOrientation(image, orientation), Status::Ok);
        const bool swapped = orientation >= 5 && orientation <= 8;
        ASSERT_EQ(image.pixels.Width(), swapped ? h : w);
        ASSERT_EQ(image.pixels.Height(), swapped ? w : h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t ux, uy;
                testsupport::Upright(orientation, x, y, w, h, ux, uy);
                EXPECT_EQ(image.pixels.Row(uy)[ux], 0xFF000000u | (y << 8) | x) << "stored " << x << "," << y;
            }
        EXPECT_TRUE(image.opaque);
    }
}

INSTANTIATE_TEST_SUITE_P(ValuesAndOutOfRange, Orientation, testing::Values(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1));

// A picture whose pixels are all in its first row says so (the draw skips the others); once
// turned, it says it holds every row its pixels moved to.
TEST(OrientationHeldRows, ATurnedPictureHoldsTheRowsItsPixelsMovedTo) {
    for (int orientation = 2; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        Image image;
        ASSERT_EQ(image.pixels.Allocate(3, 4), Status::Ok);
        for (uint32_t x = 0; x < 3; ++x) image.pixels.Row(0)[x] = 0xFF000000u | x;
        image.pixels.SetHeldRows(0, 1);
        ASSERT_EQ(imaging::ApplyOrientation(image, orientation), Status::Ok);
        for (uint32_t y = 0; y < image.pixels.Height(); ++y)
            for (uint32_t x = 0; x < image.pixels.Width(); ++x)
                if (image.pixels.Row(y)[x] != 0) {
                    EXPECT_GE(y, image.pixels.HeldFrom()) << x << "," << y;
                    EXPECT_LT(y, image.pixels.HeldTo()) << x << "," << y;
                }
    }
}

TEST(OrientationEmpty, AnEmptyPictureStaysEmpty) {
    Image image;
    EXPECT_EQ(imaging::ApplyOrientation(image, 6), Status::Ok);
    EXPECT_TRUE(image.pixels.Empty());
}

// A row reader opens for a picture of one scan that stands upright, and hands over the whole
// decode's rows; a file of several scans (progressive, or one scan a component), a turned
// one, and one the decode refuses take the whole route.
TEST(JpegRows, OpenOnlyForOneUprightScan) {
    ExifEntry turned;
    turned.value = 6;
    ExifEntry upright;
    upright.value = 1;
    const std::vector<uint8_t> blocks = Fixture("jpeg_blocks.jpg");
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        bool opens;
    } cases[] = {
        {"baseline", blocks, true},
        {"grey", Fixture("jpeg_gray.jpg"), true},
        {"CMYK", Fixture("jpeg_cmyk.jpg"), true},
        {"YCCK", Fixture("jpeg_ycck.jpg"), true},
        {"restart markers", Fixture("jpeg_restart.jpg"), true},
        {"orientation 1", WithExif(blocks, upright, true), true},
        {"arithmetic", FlatGrey(64, 48, true), true},
        {"progressive", Fixture("jpeg_progressive.jpg"), false},
        {"64 progressive scans", FlatGrey(64, 48, false, GreyScans(0, 1)), false},
        {"orientation 6", WithExif(blocks, turned, false), false},
        {"header only", std::vector<uint8_t>(blocks.begin(), blocks.begin() + FindMarker(blocks, 0xDA)), false},
        {"frame too large for its data", WithFrameSize(blocks, 0xC0, 60000, 60000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<imaging::RowReader> reader = imaging::OpenJPEGRows(ByteView(c.bytes.data(), c.bytes.size()));
        ASSERT_EQ(reader != nullptr, c.opens);
        if (!reader) continue;
        Image whole;
        ASSERT_EQ(DecodeJpeg(c.bytes, whole), Status::Ok);
        ASSERT_TRUE(whole.opaque);
        EXPECT_TRUE(reader->Opaque());
        ASSERT_EQ(reader->Form(), whole.pixels.Form());
        const size_t rowBytes = imaging::RowBytes(reader->Form(), reader->Width());
        std::vector<uint8_t> rows(rowBytes * reader->Height());
        ASSERT_EQ(reader->Read(reader->Height(), rows.data(), rowBytes), Status::Ok);
        for (uint32_t y = 0; y < reader->Height(); ++y)
            ASSERT_EQ(std::memcmp(rows.data() + y * rowBytes, whole.pixels.Bytes(y), rowBytes), 0) << "row " << y;
        EXPECT_GT(reader->Consumed(), 0u);
        EXPECT_LE(reader->Consumed(), c.bytes.size());
    }
}
