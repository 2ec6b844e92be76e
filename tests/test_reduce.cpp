// The whole-factor box reduction of a picture read row by row: exact block means of the
// premultiplied pixels in every form a reader hands over, whatever steps the rows come
// in, and a read that stops midway (a failing reader, an abandoned preview) gives nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/row_reader.h"
#include "reduce.h"
#include "test_support.h"

using namespace imaging;

namespace {

// A reader over a picture built in the test: rows are copied out of it, and it can fail at
// one row or raise an abandon flag once it has handed over some rows.
class PictureRows final : public RowReader {
public:
    PictureRows(const Image& picture, bool opaque)
        : RowReader(picture.pixels.Width(), picture.pixels.Height(), picture.pixels.Form(), opaque), picture_(picture) {
        if (picture.pixels.Palette()) std::copy_n(picture.pixels.Palette(), 256, palette_.begin());
    }
    uint32_t failAt = UINT32_MAX;                  // the row whose read fails
    std::atomic<bool>* raiseAfterFirst = nullptr;  // raised once the first rows are read
    uint32_t largestStep = 0;                      // the most rows asked for at once

private:
    Status ReadRows(uint32_t count, uint8_t* out, size_t stride) override {
        largestStep = std::max(largestStep, count);
        if (failAt >= RowsRead() && failAt < RowsRead() + count) return Status::CorruptData;
        const size_t rowBytes = RowBytes(Form(), Width());
        for (uint32_t i = 0; i < count; ++i)
            std::memcpy(out + i * stride, picture_.pixels.Bytes(RowsRead() + i), rowBytes);
        if (raiseAfterFirst) *raiseAfterFirst = true;
        return Status::Ok;
    }
    const Image& picture_;
};

// A w x h picture of random samples in `form`; its palette and BGRA pixels carry alpha
// unless `opaque`.
Image RandomPicture(uint32_t w, uint32_t h, PixelForm form, bool opaque, unsigned seed) {
    Image image;
    EXPECT_EQ(image.pixels.Allocate(w, h, false, form), Status::Ok);
    std::mt19937 random(seed);
    const size_t rowBytes = RowBytes(form, w);
    for (uint32_t y = 0; y < h; ++y)
        for (size_t i = 0; i < rowBytes; ++i) {
            const uint8_t v = static_cast<uint8_t>(random());
            // Every fourth byte of a BGRA row is alpha.
            image.pixels.Bytes(y)[i] = form == PixelForm::Bgra32 && opaque && i % 4 == 3 ? 255 : v;
        }
    if (uint32_t* palette = image.pixels.Palette())
        for (int i = 0; i < 256; ++i) palette[i] = (random() & 0xFFFFFF) | (opaque ? 0xFF000000u : random() << 24);
    image.UpdateOpaque();
    return image;
}

// The block means computed independently, in double precision: premultiplied channels
// (alpha, then colour times alpha / 255) of the picture's BGRA pixels.
std::vector<double> ExpectedMeans(const Image& picture, uint32_t factor, uint32_t& outW, uint32_t& outH) {
    const uint32_t w = picture.pixels.Width(), h = picture.pixels.Height();
    outW = (w + factor - 1) / factor, outH = (h + factor - 1) / factor;
    std::vector<double> sums(size_t{outW} * outH * 4, 0.0), counts(size_t{outW} * outH, 0.0);
    std::vector<uint32_t> wide(w);
    for (uint32_t y = 0; y < h; ++y) {
        const uint32_t* row = picture.pixels.Span(y, 0, w, wide.data());
        for (uint32_t x = 0; x < w; ++x) {
            const size_t block = size_t{y / factor} * outW + x / factor;
            const double a = row[x] >> 24;
            for (int c = 0; c < 3; ++c) sums[block * 4 + c] += (row[x] >> (8 * c) & 255) * a / 255;
            sums[block * 4 + 3] += a;
            counts[block] += 1;
        }
    }
    for (size_t i = 0; i < sums.size(); ++i) sums[i] /= counts[i / 4];
    return sums;
}

const char* FormName(PixelForm form) {
    switch (form) {
        case PixelForm::Indexed1: return "indexed 1";
        case PixelForm::Indexed2: return "indexed 2";
        case PixelForm::Indexed4: return "indexed 4";
        case PixelForm::Indexed8: return "indexed 8";
        case PixelForm::Grey8: return "grey";
        case PixelForm::Rgb24: return "RGB";
        case PixelForm::Bgra32: return "BGRA";
    }
    return "?";
}

}  // namespace

TEST(BoxReduction, EachPixelIsTheMeanOfItsBlockInEveryForm) {
    const PixelForm forms[] = {PixelForm::Indexed1, PixelForm::Indexed2, PixelForm::Indexed4, PixelForm::Indexed8,
                               PixelForm::Grey8,    PixelForm::Rgb24,    PixelForm::Bgra32};
    unsigned seed = 1;
    for (const PixelForm form : forms)
        for (const bool opaque : {true, false}) {
            if (!opaque && (form == PixelForm::Grey8 || form == PixelForm::Rgb24)) continue;  // always opaque
            // Factors that divide neither side, one over the rows the reduction holds at
            // once, and one larger than the picture.
            for (const uint32_t factor : {2u, 3u, 5u, 11u, 40u}) {
                SCOPED_TRACE(std::string(FormName(form)) + (opaque ? " opaque" : " with alpha") + ", factor " +
                             std::to_string(factor));
                const Image picture = RandomPicture(37, 23, form, opaque, seed++);
                PictureRows reader(picture, picture.opaque);
                Image reduced;
                ASSERT_EQ(ReduceRows(reader, factor, reduced), Status::Ok);
                uint32_t w = 0, h = 0;
                const std::vector<double> expected = ExpectedMeans(picture, factor, w, h);
                ASSERT_EQ(reduced.pixels.Width(), w);
                ASSERT_EQ(reduced.pixels.Height(), h);
                ASSERT_EQ(reduced.pixels.Form(), PixelForm::Bgra32);
                EXPECT_LE(reader.largestStep, factor);
                for (uint32_t y = 0; y < h; ++y)
                    for (uint32_t x = 0; x < w; ++x) {
                        // Premultiplied again, alpha is within one level of the exact mean, and
                        // each colour within the half level its straight rounding adds on top.
                        const uint32_t p = Premultiply(reduced.pixels.Row(y)[x]);
                        const double* e = &expected[(size_t{y} * w + x) * 4];
                        const int got[4] = {int(p & 255), int(p >> 8 & 255), int(p >> 16 & 255), int(p >> 24)};
                        for (int c = 0; c < 4; ++c)
                            ASSERT_LE(std::abs(got[c] - e[c]), c == 3 ? 1.0 : 1.5)
                                << "pixel " << x << "," << y << " channel " << c;
                    }
                EXPECT_EQ(reduced.opaque, opaque || picture.opaque);
            }
        }
}

TEST(BoxReduction, AFlatPictureStaysFlat) {
    Image picture;
    ASSERT_EQ(picture.pixels.Allocate(50, 31, false), Status::Ok);
    for (uint32_t y = 0; y < 31; ++y) std::fill_n(picture.pixels.Row(y), 50, Argb(128, 200, 100, 7));
    PictureRows reader(picture, false);
    Image reduced;
    ASSERT_EQ(ReduceRows(reader, 7, reduced), Status::Ok);
    for (uint32_t y = 0; y < reduced.pixels.Height(); ++y)
        for (uint32_t x = 0; x < reduced.pixels.Width(); ++x)
            ASSERT_EQ(reduced.pixels.Row(y)[x], Argb(128, 200, 100, 7)) << x << "," << y;
}

TEST(BoxReduction, AReadThatStopsMidwayGivesNothing) {
    const Image picture = RandomPicture(20, 40, PixelForm::Rgb24, true, 99);
    {
        SCOPED_TRACE("the reader fails");
        PictureRows reader(picture, true);
        reader.failAt = 17;
        Image reduced;
        EXPECT_EQ(ReduceRows(reader, 4, reduced), Status::CorruptData);
        EXPECT_TRUE(reduced.pixels.Empty());
    }
    {
        SCOPED_TRACE("abandoned between steps");
        std::atomic<bool> abandon{false};
        const AbandonScope scope(&abandon);
        PictureRows reader(picture, true);
        reader.raiseAfterFirst = &abandon;
        Image reduced;
        EXPECT_EQ(ReduceRows(reader, 4, reduced), Status::Aborted);
        EXPECT_EQ(reduced.error, "the decode was abandoned");
        EXPECT_TRUE(reduced.pixels.Empty());
        EXPECT_LT(reader.RowsRead(), picture.pixels.Height());
        EXPECT_GT(reader.RowsRead(), 0u);
    }
}
