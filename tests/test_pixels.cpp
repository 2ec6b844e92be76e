// The pixel model: every compact form reads back through the row accessor as the BGRA
// words its samples stand for, over any span of a row; Widen gives the same words; the
// bytes held are the form's own; the opacity check sees each form's alpha.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pixels.h"

using namespace imaging;

namespace {

constexpr uint32_t kWidth = 37, kHeight = 3;  // odd, so packed rows end inside a byte

// A palette whose entries differ in every channel, with entry 3 half transparent.
uint32_t Entry(unsigned i) { return i == 3 ? 0x80402010u : 0xFF000000u | (i * 0x9E3779B1u & 0xFFFFFF); }

// Sample (x, y) of a pattern that gives each pixel a different value where the form allows.
unsigned Sample(uint32_t x, uint32_t y, unsigned bits) { return (x * 7 + y * 13 + x / 5) & ((1u << bits) - 1); }

// Fills a buffer of `form` with the pattern and returns the BGRA words it stands for,
// worked out from the form's description rather than by the accessor.
std::vector<uint32_t> Fill(PixelBuffer& px, PixelForm form) {
    EXPECT_EQ(px.Allocate(kWidth, kHeight, true, form), Status::Ok);
    std::vector<uint32_t> expected(kWidth * kHeight);
    const unsigned bits = BitsPerPixel(form);
    if (form != PixelForm::Bgra32 && form != PixelForm::Rgb24 && form != PixelForm::Grey8)
        for (unsigned i = 0; i < 256; ++i) px.Palette()[i] = Entry(i);
    for (uint32_t y = 0; y < kHeight; ++y) {
        uint8_t* row = px.Bytes(y);
        for (uint32_t x = 0; x < kWidth; ++x) {
            uint32_t& want = expected[y * kWidth + x];
            switch (form) {
                case PixelForm::Bgra32:
                    px.Row(y)[x] = want = 0x01000000u * (x * 31 + y) ^ (x * 0x010203u + y * 0x30201u);
                    break;
                case PixelForm::Rgb24:
                    row[3 * x] = static_cast<uint8_t>(x * 5), row[3 * x + 1] = static_cast<uint8_t>(y * 40 + x);
                    row[3 * x + 2] = static_cast<uint8_t>(255 - x);
                    want = 0xFF000000u | (255 - x) << 16 | (y * 40 + x) << 8 | (x * 5);
                    break;
                case PixelForm::Grey8:
                    row[x] = static_cast<uint8_t>(x * 7 + y);
                    want = 0xFF000000u | (x * 7 + y) * 0x010101u;
                    break;
                default: {
                    const unsigned v = Sample(x, y, bits), perByte = 8 / bits;
                    row[x / perByte] |= static_cast<uint8_t>(v << (8 - bits * (x % perByte + 1)));
                    want = Entry(v);
                }
            }
        }
    }
    return expected;
}

const PixelForm kForms[] = {PixelForm::Indexed1, PixelForm::Indexed2, PixelForm::Indexed4, PixelForm::Indexed8,
                            PixelForm::Grey8,    PixelForm::Rgb24,    PixelForm::Bgra32};

TEST(Pixels, EverySpanOfEveryFormWidensToItsBgraWords) {
    for (PixelForm form : kForms) {
        SCOPED_TRACE(BitsPerPixel(form));
        PixelBuffer px;
        const std::vector<uint32_t> expected = Fill(px, form);
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x0 = 0; x0 < kWidth; ++x0)
                for (uint32_t count = 1; x0 + count <= kWidth; ++count) {
                    std::vector<uint32_t> wide(count, 0xDEADBEEF);
                    const uint32_t* got = px.Span(y, x0, count, wide.data());
                    for (uint32_t i = 0; i < count; ++i)
                        ASSERT_EQ(got[i], expected[y * kWidth + x0 + i]) << "row " << y << " x " << x0 + i;
                }
    }
}

TEST(Pixels, WidenGivesTheSameWordsAsTheAccessor) {
    for (PixelForm form : kForms) {
        SCOPED_TRACE(BitsPerPixel(form));
        PixelBuffer px;
        const std::vector<uint32_t> expected = Fill(px, form);
        ASSERT_EQ(px.Widen(), Status::Ok);
        EXPECT_EQ(px.Form(), PixelForm::Bgra32);
        EXPECT_EQ(px.Stride(), kWidth * 4);
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) ASSERT_EQ(px.Row(y)[x], expected[y * kWidth + x]);
    }
}

TEST(Pixels, AFormHoldsItsOwnBytes) {
    const struct {
        PixelForm form;
        uint64_t rowBytes;
    } rows[] = {{PixelForm::Indexed1, 5},  {PixelForm::Indexed2, 10}, {PixelForm::Indexed4, 19},
                {PixelForm::Indexed8, 37}, {PixelForm::Grey8, 37},    {PixelForm::Rgb24, 111},
                {PixelForm::Bgra32, 148}};
    for (const auto& row : rows) {
        SCOPED_TRACE(BitsPerPixel(row.form));
        PixelBuffer px;
        ASSERT_EQ(px.Allocate(kWidth, kHeight, true, row.form), Status::Ok);
        EXPECT_EQ(px.Stride(), row.rowBytes);
        EXPECT_EQ(px.SizeInBytes(), row.rowBytes * kHeight);
    }
    PixelBuffer huge;
    EXPECT_EQ(huge.Allocate(uint64_t{1} << 15, (uint64_t{1} << 15) + 1, false, PixelForm::Indexed1),
              Status::OutOfMemory)
        << "the pixel-count limit holds for every form";
}

TEST(Pixels, TheOpacityCheckSeesEachFormsAlpha) {
    for (PixelForm form : kForms) {
        SCOPED_TRACE(BitsPerPixel(form));
        Image image;
        Fill(image.pixels, form);
        image.UpdateOpaque();
        // The pattern uses entry 3 (half transparent) at every depth of two bits or more,
        // and the BGRA pattern has alphas below 255; grey, RGB and 1-bit hold none.
        const bool opaque = form == PixelForm::Grey8 || form == PixelForm::Rgb24 || form == PixelForm::Indexed1;
        EXPECT_EQ(image.opaque, opaque);
    }
    Image unused;  // a transparent palette entry no pixel names does not make the picture transparent
    ASSERT_EQ(unused.pixels.Allocate(4, 1, true, PixelForm::Indexed8), Status::Ok);
    for (unsigned i = 0; i < 256; ++i) unused.pixels.Palette()[i] = i == 9 ? 0 : 0xFF112233u;
    unused.UpdateOpaque();
    EXPECT_TRUE(unused.opaque);
    unused.pixels.Bytes(0)[2] = 9;
    unused.UpdateOpaque();
    EXPECT_FALSE(unused.opaque);
}

}  // namespace
