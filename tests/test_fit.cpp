/*
 * Checks what DecodeToFit hands back for a given box: which size is decoded, how close a reduced
 * picture stays to the full decode, and how a decode fails or is abandoned. Pictures are built in
 * memory by the helpers here or read from fixtures, then wrapped in a MemorySource. A
 * FittedPicture carries two sizes that the tests keep apart: its own width and height are the
 * source's, while its picture has the decoded ones.
 */
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "imaging/fit.h"
#include "imaging/graphics.h"
#include "pixels.h"
#include "test_support.h"

using imaging::DecodeToFit;
using imaging::FittedPicture;
using imaging::MemorySource;
using imaging::Status;

namespace {

// A w x h baseline JPEG of a smooth gradient, made with TurboJPEG.
std::vector<uint8_t> MakeJpeg(int w, int h) {
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            // Both ramps stay below 255 because x < w and y < h: at w = 100 the last column gives
            // 99 * 255 / 100 = 252.
            p[0] = static_cast<unsigned char>(x * 255 / w), p[1] = static_cast<unsigned char>(y * 255 / h), p[2] = 90;
        }
    tjhandle handle = tjInitCompress();
    // A null buffer and a size of 0 make TurboJPEG allocate the output itself, which is why it is
    // released with tjFree and not delete.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // The pitch of 0 means rows without padding, as rgb is laid out. This is an EXPECT because
    // gtest's ASSERT macros return without a value and do not compile in a function that returns
    // one.
    EXPECT_EQ(tjCompress2(handle, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0), 0);
    std::vector<uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
    return out;
}

// No reduction is asked for, so a JPEG is scaled by default. The fit keeps the proportions: 800 x
// 600 becomes 160 x 120, and 1/4 is the smallest step that covers it. Uneven sizes round up: 1281
// / 8 = 160.1 becomes 161.
TEST(DecodeToFitTest, AJpegIsDecodedAtTheSmallestHalvingThatStillFillsTheBox) {
    const struct {
        int w, h;
        // A box side of 0 puts no limit on that side: with 960 x 0, 2560 x 1440 fits as 960 x 540,
        // 1/4 would give only 640 columns, and so 1/2 is taken.
        uint64_t boxW, boxH;
        uint32_t decodedW, decodedH;
    } cases[] = {
        {1280, 720, 160, 160, 160, 90},     // 1/8 is exactly the fit
        {800, 600, 160, 160, 200, 150},     // 1/8 gives 100 x 75, short of 160 x 120
        {1000, 1000, 160, 160, 250, 250},   // 1/8 gives 125
        {1281, 100, 160, 160, 161, 13},     // the fit's 12.5 rows round up, and 1/8 keeps 13
        {300, 200, 160, 160, 300, 200},     // 1/2 is 150 wide: only the whole picture fills the box
        {100, 80, 160, 160, 100, 80},       // never enlarged
        {2560, 1440, 960, 0, 1280, 720},    // a width alone: 1/2 keeps 1280 >= 960
        {2560, 1440, 1920, 0, 2560, 1440},  // 3/4 would fit but costs more than the full decode
        {2560, 1440, 0, 0, 2560, 1440},     // no box: the full decode
    };
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " + std::to_string(c.boxW) + "x" +
                     std::to_string(c.boxH));
        const std::vector<uint8_t> jpeg = MakeJpeg(c.w, c.h);
        MemorySource stream(jpeg.data(), jpeg.size());
        FittedPicture fit;
        ASSERT_TRUE(DecodeToFit(stream, c.boxW, c.boxH, fit));
        EXPECT_EQ(fit.width, uint32_t(c.w));
        EXPECT_EQ(fit.height, uint32_t(c.h));
        EXPECT_EQ(fit.picture->GetWidth(), c.decodedW);
        EXPECT_EQ(fit.picture->GetHeight(), c.decodedH);
        EXPECT_EQ(fit.picture->GetFormat(), imaging::ImageFormat::Jpeg);
    });
}

TEST(DecodeToFitTest, AReducedJpegLooksLikeTheWholeOneDrawnSmall) {
    const std::vector<uint8_t> jpeg = MakeJpeg(800, 600);
    MemorySource full(jpeg.data(), jpeg.size()), scaled(jpeg.data(), jpeg.size());
    imaging::TGPBitmap whole(full, false);
    FittedPicture fit;
    ASSERT_TRUE(DecodeToFit(scaled, 160, 160, fit));
    auto drawn = [](imaging::TGPBitmap& source) {
        imaging::TGPBitmap target(100, 75, imaging::kPixelFormat32bppARGB);
        imaging::TGPGraphics(&target).DrawImage(&source, 0, 0, 100, 75);
        const imaging::PixelBuffer& p = target.Native()->pixels;
        return std::vector<uint32_t>(p.Data(), p.Data() + size_t{p.Width()} * p.Height());
    };
    const std::vector<uint32_t> a = drawn(whole), b = drawn(*fit.picture);
    ASSERT_EQ(a.size(), b.size());
    // Shifts 0, 8 and 16 pick blue, green and red out of a 32-bit ARGB pixel; alpha is not
    // compared.
    for (size_t i = 0; i < a.size(); ++i)
        for (int shift : {0, 8, 16}) ASSERT_NEAR(int(a[i] >> shift & 255), int(b[i] >> shift & 255), 4) << i;
}

// A w x |h| 24-bit BMP of a gradient with a fine check on it (top-down when h < 0), or
// the same picture run-length coded at 8 bits, which has no row reader.
std::vector<uint8_t> MakeBmp(int w, int h, bool rle = false) {
    testsupport::BmpDesc s;
    s.width = w, s.height = h;
    const int rows = std::abs(h);
    if (rle) {
        // Compression 1 is BMP's RLE8. The palette is a grey ramp, entry i being i in all three
        // channels, so index 0x20 is 0x202020.
        s.bpp = 8, s.compression = 1;
        for (int i = 0; i < 256; ++i) s.palette.push_back(static_cast<uint32_t>(i * 0x010101));
        for (int y = 0; y < rows; ++y) {
            // A run is a count byte and an index byte, and a count cannot exceed 255, so 203
            // columns become runs of 200 and 3. The index is the row number, which makes each row
            // one flat grey.
            for (int x = 0; x < w; x += 200)
                s.pixels.insert(s.pixels.end(), {uint8_t(std::min(200, w - x)), uint8_t(y)});
            // The pair 0, 0 ends a row, and 0, 1 after the loop ends the bitmap.
            s.pixels.insert(s.pixels.end(), {0, 0});
        }
        s.pixels.insert(s.pixels.end(), {0, 1});
        return testsupport::MakeBmp(s);
    }
    // BMP rows are padded to a multiple of 4 bytes: 203 columns take 609 bytes and a stride of
    // 612.
    const size_t stride = (static_cast<size_t>(w) * 3 + 3) / 4 * 4;
    s.pixels.assign(stride * rows, 0);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &s.pixels[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3];
            // The check raises blue and green on alternate pixels. The ramps stop at 199, so the
            // sum reaches at most 239 and does not wrap in a byte.
            const int check = (x + y) % 2 ? 40 : 0;
            p[0] = uint8_t(x * 200 / w + check), p[1] = uint8_t(y * 200 / rows + check), p[2] = 90;
        }
    return testsupport::MakeBmp(s);
}

// The picture drawn w x h by the resampler, as the preview pane draws it.
std::vector<uint32_t> Drawn(imaging::TGPBitmap& source, int w, int h) {
    imaging::TGPBitmap target(w, h, imaging::kPixelFormat32bppARGB);
    imaging::TGPGraphics(&target).DrawImage(&source, 0, 0, w, h);
    const imaging::PixelBuffer& p = target.Native()->pixels;
    return std::vector<uint32_t>(p.Data(), p.Data() + size_t{p.Width()} * p.Height());
}

// The reduction divides both sides by one whole number and counts a partial block as a pixel. For
// 203 x 101 the fit is 16 x 8, and a factor of 13 gives 15.6 and 7.8, rounded up to 16 and 8.
TEST(DecodeToFitTest, AskedToReduceRowsAPictureIsReadIntoTheLargestWholeReductionThatFillsTheBox) {
    const struct {
        const char* what;
        int w, h;
        uint64_t boxW, boxH;
        uint32_t decodedW, decodedH;
    } cases[] = {
        {"factor 13: 16 x 8, where 14 would give 15 columns", 203, 101, 16, 16, 16, 8},
        {"top-down, the same", 203, -101, 16, 16, 16, 8},
        {"a fit of 100 x 50: only halving keeps both", 203, 101, 100, 0, 102, 51},
        {"a fit of 1 x 1: the narrow side decides the factor, 64", 64, 1000, 0, 1, 1, 16},
        {"already inside the box: whole", 40, 30, 160, 160, 40, 30},
        {"a fit short of halving: whole", 300, 200, 160, 160, 300, 200},
        {"no box: whole", 203, 101, 0, 0, 203, 101},
    };
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bmp = MakeBmp(c.w, c.h);
        MemorySource stream(bmp.data(), bmp.size());
        FittedPicture fit;
        // Unlike a JPEG, a BMP is reduced only when Rows is passed. The null stands where the
        // abandon flag goes.
        ASSERT_TRUE(DecodeToFit(stream, c.boxW, c.boxH, fit, nullptr, imaging::FitReduction::Rows));
        EXPECT_EQ(fit.width, uint32_t(c.w));
        EXPECT_EQ(fit.height, uint32_t(std::abs(c.h)));
        EXPECT_EQ(fit.picture->GetWidth(), c.decodedW);
        EXPECT_EQ(fit.picture->GetHeight(), c.decodedH);
        EXPECT_EQ(fit.picture->GetFormat(), imaging::ImageFormat::Bmp);
    });
}

// Drawn at the pane's size, the reduced picture is the whole one drawn there, within a few
// levels: the box stage averages what the whole draw's filter would have weighed.
TEST(DecodeToFitTest, AReducedPictureLooksLikeTheWholeOneDrawnSmall) {
    for (const int h : {300, -300}) {
        SCOPED_TRACE(h);
        // The fine check is what tests the averaging. For a fit of 160 x 60 the factor is 5, and a
        // 5 x 5 block holds 12 or 13 raised pixels, a mean rise of 19.2 or 20.8; picking a single
        // pixel instead would be off by about 20 levels and fail.
        const std::vector<uint8_t> bmp = MakeBmp(800, h);
        MemorySource full(bmp.data(), bmp.size()), reduced(bmp.data(), bmp.size());
        imaging::TGPBitmap whole(full, false);
        FittedPicture fit;
        ASSERT_TRUE(DecodeToFit(reduced, 160, 160, fit, nullptr, imaging::FitReduction::Rows));
        ASSERT_LT(fit.picture->GetWidth(), 800u);
        const std::vector<uint32_t> a = Drawn(whole, 160, 60), b = Drawn(*fit.picture, 160, 60);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
            for (int shift : {0, 8, 16}) ASSERT_NEAR(int(a[i] >> shift & 255), int(b[i] >> shift & 255), 4) << i;
    }
}

// The command line's decode stays whole for every format but JPEG, and a file with no row
// reader is decoded whole even when asked to reduce.
TEST(DecodeToFitTest, WithoutARowReaderOrWithoutAskingThePictureIsDecodedWhole) {
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        imaging::FitReduction reduction;
    } cases[] = {
        {"not asked", MakeBmp(203, 101), imaging::FitReduction::None},
        {"RLE", MakeBmp(203, 101, true), imaging::FitReduction::Rows},
    };
    testsupport::ForEachRow(cases, [&](const auto& c) {
        SCOPED_TRACE(c.what);
        MemorySource stream(c.bytes.data(), c.bytes.size());
        FittedPicture fit;
        // With Rows on an uncompressed BMP this box gives 16 x 8, so the full 203 x 101 shows that
        // no reduction took place.
        ASSERT_TRUE(DecodeToFit(stream, 16, 16, fit, nullptr, c.reduction));
        EXPECT_EQ(fit.picture->GetWidth(), 203u);
        EXPECT_EQ(fit.picture->GetHeight(), 101u);
    });
}

TEST(DecodeToFitTest, AMetafileIsDrawnAtTheFitAndKeepsItsOwnSize) {
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(testsupport::FixturePath("emf_shapes.emf"));
    MemorySource whole(bytes.data(), bytes.size()), fitted(bytes.data(), bytes.size());
    imaging::TGPBitmap picture(whole, false);
    ASSERT_TRUE(picture.HoldsImage());
    ASSERT_GT(std::max(picture.GetWidth(), picture.GetHeight()), 16u);
    FittedPicture fit;
    ASSERT_TRUE(DecodeToFit(fitted, 16, 16, fit));
    EXPECT_EQ(fit.width, picture.GetWidth());
    EXPECT_EQ(fit.height, picture.GetHeight());
    // A vector picture can be drawn at any size, so the longer side meets the box exactly instead
    // of stopping at a whole factor.
    EXPECT_EQ(std::max(fit.picture->GetWidth(), fit.picture->GetHeight()), 16u);
}

TEST(DecodeToFitTest, AFileThatIsNoPictureFailsWithTheDecodersReason) {
    const std::vector<uint8_t> jpeg = MakeJpeg(64, 64);
    // The first prefix holds little more than the two-byte start marker; the second ends within
    // the header segments, before any scan data.
    for (size_t cut : {size_t{3}, size_t{40}}) {
        const std::vector<uint8_t> prefix(jpeg.begin(), jpeg.begin() + cut);
        MemorySource stream(prefix.data(), prefix.size());
        FittedPicture fit;
        EXPECT_FALSE(DecodeToFit(stream, 16, 16, fit)) << cut;
        ASSERT_NE(fit.picture, nullptr);
        EXPECT_FALSE(fit.picture->HoldsImage());
        EXPECT_NE(fit.picture->GetLastStatus(), Status::Ok);
        EXPECT_FALSE(fit.picture->GetLastErrorText().empty());
    }
}

// A 1 x 1 GIF: a two-colour table, one image of LZW codes clear, 0, end.
std::vector<uint8_t> Gif1x1() {
    return {'G', 'I',  'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 255,  255,  255, 0,   0,
            0,   0x2C, 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 0x44, 0x01, 0,   0x3B};
}

// A 2 x 2 icon: one 24-bit entry whose DIB counts its AND mask in the height.
std::vector<uint8_t> Ico2x2() {
    testsupport::BmpDesc s;
    s.width = 2, s.height = 4;
    s.pixels = testsupport::Rows({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, {0}, {0}});
    const std::vector<uint8_t> dib = testsupport::MakePackedDib(s);
    std::vector<uint8_t> ico = {0, 0, 1, 0, 1, 0, 2, 2, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 22, 0, 0, 0};
    // The size field at byte 14 stays zero until the DIB's length is known. The literal is 22
    // bytes long, the same number it stores as the DIB's offset, so the DIB has to follow it
    // directly.
    testsupport::Put32(ico, 14, static_cast<uint32_t>(dib.size()));
    ico.insert(ico.end(), dib.begin(), dib.end());
    return ico;
}

TEST(DecodeToFitTest, AnAbandonedDecodeStopsWithoutAPicture) {
    const std::vector<uint8_t> jpeg = MakeJpeg(64, 48);
    const std::vector<uint8_t> png = testsupport::ReadFileBytes(testsupport::FixturePath("png_palette_trns.png"));
    const std::vector<uint8_t> deep = testsupport::ReadFileBytes(testsupport::FixturePath("png_rgba16.png"));
    struct Case {
        const char* what;
        const std::vector<uint8_t>& bytes;
        Status (*decode)(imaging::ByteView, imaging::Image&);
    };
    const std::vector<uint8_t> bmp = MakeBmp(40, 30), rle = MakeBmp(40, 30, true);
    const std::vector<uint8_t> gif = Gif1x1();
    const std::vector<uint8_t> ico = Ico2x2();
    const std::vector<uint8_t> tiff = testsupport::ReadFileBytes(testsupport::FixturePath("tiff_gray_packbits.tif"));
    // Straight to the decoders, so that each reaches its own rows before it asks.
    const Case cases[] = {{"JPEG", jpeg, imaging::DecodeJPEG},      {"8-bit PNG", png, imaging::DecodePNG},
                          {"16-bit PNG", deep, imaging::DecodePNG}, {"BMP", bmp, imaging::DecodeBMP},
                          {"RLE BMP", rle, imaging::DecodeBMP},     {"GIF", gif, imaging::DecodeGIF},
                          {"ICO", ico, imaging::DecodeICO},         {"TIFF", tiff, imaging::DecodeTIFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const imaging::ByteView bytes(c.bytes.data(), c.bytes.size());
        std::atomic<bool> abandon{false};
        // The flag is declared before the scope that points at it, and so is destroyed after it.
        const imaging::AbandonScope scope(&abandon);
        imaging::Image whole;
        // The same bytes first decode with the flag down, so the Aborted below comes from the flag
        // and not from the input.
        ASSERT_EQ(c.decode(bytes, whole), Status::Ok) << whole.error;
        abandon = true;
        imaging::Image image;
        EXPECT_EQ(c.decode(bytes, image), Status::Aborted);
        EXPECT_EQ(image.error, "the decode was abandoned");

        MemorySource stream(c.bytes.data(), c.bytes.size());
        FittedPicture fit;
        EXPECT_FALSE(DecodeToFit(stream, 16, 16, fit, &abandon));
        ASSERT_NE(fit.picture, nullptr);
        EXPECT_FALSE(fit.picture->HoldsImage());
        EXPECT_EQ(fit.picture->GetLastStatus(), Status::Aborted);
    }
    // The scope ends with the decode: a later one on this thread is not abandoned.
    MemorySource stream(jpeg.data(), jpeg.size());
    FittedPicture fit;
    EXPECT_TRUE(DecodeToFit(stream, 16, 16, fit));
}

}  // namespace
