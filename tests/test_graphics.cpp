#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/draw_settings.h"
#include "imaging/graphics.h"
#include "imaging/image.h"
#include "pixels.h"
#include "resample/draw_pool.h"
#include "test_support.h"

namespace imaging {
// How a kernel level prints in a failure.
void PrintTo(DrawKernels level, std::ostream* os);
}  // namespace imaging

using namespace imaging;
using testsupport::kEveryLevel;
using testsupport::LevelName;

namespace {

// A bitmap filled by a function of (x, y).
template <typename F>
std::unique_ptr<TGPBitmap> MakeBitmap(int32_t w, int32_t h, F pixel) {
    auto bitmap = std::make_unique<TGPBitmap>(w, h, kPixelFormat32bppARGB);
    Image* image = bitmap->Native();
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) image->pixels.Row(y)[x] = pixel(x, y);
    image->UpdateOpaque();
    return bitmap;
}

// A premultiplied raster like the panel's canvas.
struct Raster {
    int32_t width, height;
    std::vector<uint32_t> pixels;
    Raster(int32_t w, int32_t h, uint32_t fill) : width(w), height(h), pixels(size_t(w) * h, fill) {}
    RasterDC DC(TGPRect clip) { return {reinterpret_cast<uint8_t*>(pixels.data()), width, height, width * 4, clip}; }
    RasterDC DC() { return DC({0, 0, width, height}); }
    uint32_t At(int32_t x, int32_t y) const { return pixels[size_t(y) * width + x]; }
};

int Channel(uint32_t p, int shift) { return (p >> shift) & 0xFF; }

void ExpectNear(uint32_t actual, uint32_t expected, int tolerance) {
    for (int shift : {0, 8, 16, 24})
        EXPECT_LE(std::abs(Channel(actual, shift) - Channel(expected, shift)), tolerance)
            << std::hex << "actual " << actual << " expected " << expected;
}

uint32_t Pixel(TGPBitmap& b, uint32_t x, uint32_t y) { return b.Native()->pixels.Row(y)[x]; }

}  // namespace

void imaging::PrintTo(DrawKernels level, std::ostream* os) { *os << LevelName(level); }

namespace {

// Every resampler test runs at each kernel level; a level this build or processor lacks is
// skipped, saying so.
class Graphics : public testing::TestWithParam<DrawKernels> {
protected:
    void SetUp() override {
        if (SetDrawKernels(GetParam()) != GetParam()) GTEST_SKIP() << LevelName(GetParam()) << " is not available here";
    }
    void TearDown() override { SetDrawKernels(DrawKernels::Avx2); }
};

std::string LevelParamName(const testing::TestParamInfo<DrawKernels>& info) { return LevelName(info.param); }

INSTANTIATE_TEST_SUITE_P(EveryLevel, Graphics, testing::ValuesIn(kEveryLevel), LevelParamName);

TEST_P(Graphics, SurfaceOnEmptyWrapperHoldsNothingAndDrawsFail) {
    TGPBitmap none(0, 0, kPixelFormat32bppARGB);
    TGPGraphics g(&none);
    EXPECT_FALSE(g.HoldsSurface());
    auto src = MakeBitmap(2, 2, [](int, int) { return 0xFF112233u; });
    EXPECT_EQ(g.DrawImage(src.get(), 0, 0, 2, 2), Status::InvalidParameter);
    Raster r(4, 4, 0xFFFFFFFF);
    TGPGraphics dc(r.DC());
    EXPECT_EQ(dc.DrawImage(&none, 0, 0, 4, 4), Status::InvalidParameter);
}

TEST_P(Graphics, ZeroAndNegativeSizesDrawNothing) {
    auto src = MakeBitmap(4, 4, [](int, int) { return 0xFFFF0000u; });
    const TGPRect rects[] = {{0, 0, 0, 4}, {0, 0, 4, 0}, {0, 0, -4, 4}, {4, 4, -4, -4}, {0, 0, 4, -1}};
    for (const TGPRect& rect : rects) {
        Raster r(8, 8, 0xFFFFFFFF);
        TGPGraphics g(r.DC());
        EXPECT_EQ(g.DrawImage(src.get(), rect), Status::InvalidParameter);
        for (uint32_t p : r.pixels) ASSERT_EQ(p, 0xFFFFFFFFu);
    }
}

TEST_P(Graphics, SameSizeDrawCopiesExactly) {
    // Straight alpha with colour under transparent pixels: a 1:1 draw onto a new bitmap keeps every bit.
    auto src = MakeBitmap(37, 23, [](int x, int y) {
        return Argb((x * 7 + y) & 0xFF, (x * 13) & 0xFF, (y * 11) & 0xFF, (x * y) & 0xFF);
    });
    TGPBitmap dst(37, 23, kPixelFormat32bppARGB);
    TGPGraphics g(&dst);
    ASSERT_EQ(g.DrawImage(src.get(), TGPRect{0, 0, 37, 23}), Status::Ok);
    for (uint32_t y = 0; y < 23; ++y)
        for (uint32_t x = 0; x < 37; ++x) ASSERT_EQ(Pixel(dst, x, y), Pixel(*src, x, y)) << x << "," << y;
    // An opaque picture onto the panel at an offset is copied too.
    auto opaque = MakeBitmap(5, 3, [](int x, int y) { return Argb(255, x * 40, y * 80, 7); });
    Raster r(10, 10, 0xFFFFFFFF);
    TGPGraphics dc(r.DC());
    ASSERT_EQ(dc.DrawImage(opaque.get(), 2, 3, 5, 3), Status::Ok);
    EXPECT_EQ(r.At(2, 3), Pixel(*opaque, 0, 0));
    EXPECT_EQ(r.At(6, 5), Pixel(*opaque, 4, 2));
    EXPECT_EQ(r.At(1, 3), 0xFFFFFFFFu);
    EXPECT_EQ(r.At(7, 5), 0xFFFFFFFFu);
}

TEST_P(Graphics, FlatColourStaysFlatAtAnyScale) {
    const uint32_t colour = Argb(255, 200, 100, 50);
    auto src = MakeBitmap(64, 48, [&](int, int) { return colour; });
    const TGPRect rects[] = {{0, 0, 7, 5}, {0, 0, 640, 480}, {0, 0, 64, 1}, {0, 0, 1, 48}, {0, 0, 63, 49}};
    testsupport::ForEachRow(rects, [&](const TGPRect& rect) {
        SCOPED_TRACE(testing::Message() << rect.Width << "x" << rect.Height);
        TGPBitmap dst(rect.Width, rect.Height, kPixelFormat32bppARGB);
        TGPGraphics g(&dst);
        ASSERT_EQ(g.DrawImage(src.get(), rect), Status::Ok);
        for (int32_t y = 0; y < rect.Height; ++y)
            for (int32_t x = 0; x < rect.Width; ++x) ASSERT_EQ(Pixel(dst, x, y), colour) << x << "," << y;
    });
}

TEST_P(Graphics, TranslucentFlatColourStaysFlatWhenBlocksAreAveraged) {
    // Reductions of 4 to 6 average 2 x 2 blocks first; odd sizes leave a last block of one
    // column or row, which goes the general way and must agree with the rest.
    const uint32_t colour = Argb(128, 201, 77, 13);
    auto src = MakeBitmap(203, 37, [&](int, int) { return colour; });
    testsupport::ForEachRow({45, 50, 34}, [&](int32_t w) {
        SCOPED_TRACE(w);
        TGPBitmap dst(w, 8, kPixelFormat32bppARGB);
        TGPGraphics g(&dst);
        ASSERT_EQ(g.DrawImage(src.get(), 0, 0, w, 8), Status::Ok);
        ExpectNear(Pixel(dst, 0, 0), colour, 1);
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < w; ++x) ASSERT_EQ(Pixel(dst, x, y), Pixel(dst, 0, 0)) << x << "," << y;
    });
}

TEST_P(Graphics, TransparentPixelsDoNotBleedTheirColour) {
    // Opaque red beside fully transparent "dirty" green: no green may appear at any scale.
    auto src = MakeBitmap(16, 16, [](int x, int) { return x < 8 ? Argb(255, 255, 0, 0) : Argb(0, 0, 255, 0); });
    testsupport::ForEachRow({5, 16, 40}, [&](int32_t w) {
        SCOPED_TRACE(w);
        TGPBitmap dst(w, 16, kPixelFormat32bppARGB);
        TGPGraphics g(&dst);
        ASSERT_EQ(g.DrawImage(src.get(), 0, 0, w, 16), Status::Ok);
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t p = Pixel(dst, x, 8);
            if (AlphaOf(p) > 8) {
                EXPECT_LE(Channel(p, 8), 2) << "green leaked at x=" << x << std::hex << " " << p;
            }
        }
        Raster r(w, 16, 0xFF000000);  // on black: premultiplied edges must not brighten or tint
        TGPGraphics dc(r.DC());
        ASSERT_EQ(dc.DrawImage(src.get(), 0, 0, w, 16), Status::Ok);
        for (int32_t x = 0; x < w; ++x) EXPECT_LE(Channel(r.At(x, 8), 8), 2);
    });
}

TEST_P(Graphics, SourceOverBlendsWithWhatIsThere) {
    auto src = MakeBitmap(4, 4, [](int, int) { return Argb(128, 255, 0, 0); });
    Raster r(4, 4, 0xFFFFFFFF);
    TGPGraphics dc(r.DC());
    ASSERT_EQ(dc.DrawImage(src.get(), 0, 0, 4, 4), Status::Ok);
    ExpectNear(r.At(1, 1), Argb(255, 255, 127, 127), 1);
    // The same onto a bitmap that already holds opaque blue, in straight alpha.
    auto blue = MakeBitmap(4, 4, [](int, int) { return Argb(255, 0, 0, 255); });
    TGPGraphics g(blue.get());
    ASSERT_EQ(g.DrawImage(src.get(), 0, 0, 8, 8), Status::Ok);
    ExpectNear(Pixel(*blue, 1, 1), Argb(255, 128, 0, 127), 1);
}

TEST_P(Graphics, OnlyPixelsInsideTheClipChange) {
    auto src = MakeBitmap(10, 10, [](int, int) { return Argb(255, 0, 0, 0); });
    Raster r(20, 20, 0xFFFFFFFF);
    TGPGraphics dc(r.DC({5, 6, 4, 3}));
    ASSERT_EQ(dc.DrawImage(src.get(), 0, 0, 20, 20), Status::Ok);
    for (int32_t y = 0; y < 20; ++y)
        for (int32_t x = 0; x < 20; ++x) {
            const bool inside = x >= 5 && x < 9 && y >= 6 && y < 9;
            ASSERT_EQ(r.At(x, y), inside ? 0xFF000000u : 0xFFFFFFFFu) << x << "," << y;
        }
}

TEST_P(Graphics, HugeWidthDrawsOnlyTheVisiblePart) {
    // At width 2,000,000,000 a 5000-pixel row shows its first pixel across the whole panel.
    auto src = MakeBitmap(5000, 4, [](int x, int) { return Argb(255, x % 256, (x / 256) % 256, 9); });
    Raster r(324, 302, 0xFFFFFFFF);
    TGPGraphics dc(r.DC());
    ASSERT_EQ(dc.DrawImage(src.get(), 0, 0, 2000000000, 1600000), Status::Ok);
    for (int32_t y = 0; y < 302; y += 50)
        for (int32_t x = 0; x < 324; x += 30) ASSERT_EQ(r.At(x, y), Argb(255, 0, 0, 9));
    // Far off to the left only the last source pixel is in view.
    Raster r2(50, 10, 0xFFFFFFFF);
    TGPGraphics dc2(r2.DC());
    ASSERT_EQ(dc2.DrawImage(src.get(), -1999999990, 0, 2000000000, 10), Status::Ok);
    EXPECT_EQ(r2.At(0, 0), Pixel(*src, 4999, 0));
    EXPECT_EQ(r2.At(20, 0), 0xFFFFFFFFu);
}

TEST_P(Graphics, ExtremeReductionsAndThinPictures) {
    // 400000 x 1 to 5 x 1: every output is the average of its stretch of a ramp.
    auto ramp = MakeBitmap(400000, 1, [](int x, int) { return Argb(255, x * 256 / 400000, 0, 0); });
    TGPBitmap five(5, 1, kPixelFormat32bppARGB);
    TGPGraphics g(&five);
    ASSERT_EQ(g.DrawImage(ramp.get(), 0, 0, 5, 1), Status::Ok);
    for (uint32_t x = 0; x < 5; ++x) EXPECT_NEAR(Channel(Pixel(five, x, 0), 16), 25.6 + 51.2 * x, 2.0) << x;
    // 1 x N and N x 1 pictures stretch along the other axis.
    auto column = MakeBitmap(1, 3, [](int, int y) { return Argb(255, 0, y * 100, 0); });
    TGPBitmap wide(9, 3, kPixelFormat32bppARGB);
    TGPGraphics gw(&wide);
    ASSERT_EQ(gw.DrawImage(column.get(), 0, 0, 9, 3), Status::Ok);
    for (uint32_t x = 0; x < 9; ++x) EXPECT_EQ(Pixel(wide, x, 2), Argb(255, 0, 200, 0));
    auto dot = MakeBitmap(1, 1, [](int, int) { return Argb(255, 1, 2, 3); });
    TGPBitmap big(300, 200, kPixelFormat32bppARGB);
    TGPGraphics gb(&big);
    ASSERT_EQ(gb.DrawImage(dot.get(), 0, 0, 300, 200), Status::Ok);
    EXPECT_EQ(Pixel(big, 299, 199), Argb(255, 1, 2, 3));
}

TEST_P(Graphics, LargeDrawSplitAcrossThreadsMatchesSmallPieces) {
    // The same picture drawn whole and through a clip of a few rows must agree pixel for pixel.
    auto src = MakeBitmap(
        1500, 900, [](int x, int y) { return Argb(255 - (x % 3), (x * 7) % 256, (y * 5) % 256, (x ^ y) % 256); });
    Raster whole(700, 420, 0xFFFFFFFF), part(700, 420, 0xFFFFFFFF);
    TGPGraphics a(whole.DC());
    ASSERT_EQ(a.DrawImage(src.get(), 0, 0, 700, 420), Status::Ok);
    TGPGraphics b(part.DC({0, 200, 700, 3}));
    ASSERT_EQ(b.DrawImage(src.get(), 0, 0, 700, 420), Status::Ok);
    for (int32_t y = 200; y < 203; ++y)
        for (int32_t x = 0; x < 700; ++x) ASSERT_EQ(part.At(x, y), whole.At(x, y)) << x << "," << y;
}

TEST_P(Graphics, WideDrawReadInStripsMatchesNarrowPieces) {
    // A draw this wide reads its 6000 columns in strips of a few thousand; clips of 100
    // columns read far fewer, so wherever a strip ends both must agree. With alpha and
    // opaque, as the two keep their rows differently.
    testsupport::ForEachRow({false, true}, [&](bool opaque) {
        SCOPED_TRACE(opaque);
        auto src = MakeBitmap(6000, 60, [&](int x, int y) {
            return Argb(opaque ? 255 : 255 - (x % 5), (x * 7) % 256, (y * 5) % 256, (x ^ y) % 256);
        });
        Raster whole(2800, 28, 0xFFFFFFFF), pieces(2800, 28, 0xFFFFFFFF);
        TGPGraphics a(whole.DC());
        ASSERT_EQ(a.DrawImage(src.get(), 0, 0, 2800, 28), Status::Ok);
        for (int32_t x0 = 0; x0 < 2800; x0 += 100) {
            TGPGraphics c(pieces.DC({x0, 0, 100, 28}));
            ASSERT_EQ(c.DrawImage(src.get(), 0, 0, 2800, 28), Status::Ok);
        }
        for (int32_t y = 0; y < 28; ++y)
            for (int32_t x = 0; x < 2800; ++x) ASSERT_EQ(pieces.At(x, y), whole.At(x, y)) << x << "," << y;
    });
}

TEST_P(Graphics, OpaqueAndTranslucentRoutesGiveTheSameOpaquePixels) {
    // An opaque picture is filtered from its bytes, one with alpha from premultiplied fixed
    // point; at full alpha both are the same numbers. One transparent corner pixel sends the
    // second picture down the other route: away from that corner every pixel must agree.
    // Odd sizes leave rows that end inside a vector, and 3.3x filters without boxes.
    auto colour = [](int x, int y) { return Argb(255, (x * 37 + y) % 256, (x ^ (y * 3)) % 256, (x * y) % 256); };
    auto opaque = MakeBitmap(203, 157, colour);
    auto corner = MakeBitmap(203, 157, [&](int x, int y) { return x == 0 && y == 0 ? 0u : colour(x, y); });
    for (auto [w, h] : {std::pair{61, 47}, std::pair{101, 79}}) {
        SCOPED_TRACE(w);
        TGPBitmap a(w, h, kPixelFormat32bppARGB), b(w, h, kPixelFormat32bppARGB);
        TGPGraphics ga(&a), gb(&b);
        ASSERT_EQ(ga.DrawImage(opaque.get(), 0, 0, w, h), Status::Ok);
        ASSERT_EQ(gb.DrawImage(corner.get(), 0, 0, w, h), Status::Ok);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = y < 8 ? 8 : 0; x < w; ++x) ASSERT_EQ(Pixel(a, x, y), Pixel(b, x, y)) << x << "," << y;
    }
}

// The first pixel where two drawings differ, as "x,y: a vs b"; empty when they agree.
std::string FirstDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int32_t width) {
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
            std::ostringstream out;
            out << i % width << "," << i / width << ": " << std::hex << a[i] << " vs " << b[i];
            return out.str();
        }
    return a.size() == b.size() ? "" : "sizes differ";
}

TEST(GraphicsLevels, EveryLevelDrawsTheSamePixels) {
    // The levels are different code (the AVX2 draw weaves row pairs, reads wide draws in
    // strips and filters two rows at once), so each route is drawn at every level, onto
    // a premultiplied panel and onto a straight bitmap that already holds a picture, and
    // must give the scalar level's pixels bit for bit.
    struct Case {
        const char* name;
        int32_t sw, sh;      // the source
        int32_t x, y, w, h;  // the draw
        int32_t tw, th;      // the target
        TGPRect clip;        // on the panel
    };
    const Case cases[] = {
        {"enlarged 2.7x", 61, 43, 0, 0, 165, 116, 165, 116, {0, 0, 165, 116}},
        {"3.3x without boxes", 331, 197, 0, 0, 100, 60, 100, 60, {0, 0, 100, 60}},
        {"width only", 331, 197, 0, 0, 101, 197, 101, 197, {0, 0, 101, 197}},
        {"height only", 331, 197, 0, 0, 331, 59, 331, 59, {0, 0, 331, 59}},
        {"4.5x, 2 x 2 boxes with an odd last one", 331, 197, 0, 0, 73, 43, 73, 43, {0, 0, 73, 43}},
        {"9x, wider boxes", 901, 533, 0, 0, 100, 59, 100, 59, {0, 0, 100, 59}},
        {"off the top left, clipped", 331, 197, -40, -25, 260, 150, 120, 90, {7, 5, 90, 70}},
        {"one column stretched", 1, 37, 0, 0, 23, 90, 23, 90, {0, 0, 23, 90}},
        {"one row shrunk", 997, 1, 0, 0, 50, 3, 50, 3, {0, 0, 50, 3}},
        {"wide, read in strips", 6000, 40, 0, 0, 2800, 20, 2800, 20, {0, 0, 2800, 20}},
    };
    for (const Case& c : cases) {
        for (bool opaque : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (opaque ? ", opaque" : ", with alpha"));
            // Alpha from 0 (with colour left under it) to 255, so every compositing case shows.
            auto src = MakeBitmap(c.sw, c.sh, [&](int x, int y) {
                const uint32_t hash = (uint32_t(x) * 73856093u) ^ (uint32_t(y) * 19349663u);
                const uint32_t a = opaque ? 255 : (hash >> 3) % 4 == 0 ? 0 : (hash >> 5) & 0xFF;
                return Argb(a, (x * 7 + y) & 0xFF, (hash >> 11) & 0xFF, (x ^ y) & 0xFF);
            });
            auto background = [](int x, int y) { return Argb(x % 2 ? 255 : 90, 30, (x + y) & 0xFF, 200); };
            std::vector<uint32_t> panel[3], bitmap[3];
            for (DrawKernels level : kEveryLevel) {
                const int l = static_cast<int>(level);
                if (SetDrawKernels(level) != level) continue;
                Raster r(c.tw, c.th, Argb(128, 64, 32, 16));
                TGPGraphics dc(r.DC(c.clip));
                EXPECT_EQ(dc.DrawImage(src.get(), c.x, c.y, c.w, c.h), Status::Ok);
                panel[l] = r.pixels;
                auto target = MakeBitmap(c.tw, c.th, background);
                TGPGraphics g(target.get());
                EXPECT_EQ(g.DrawImage(src.get(), c.x, c.y, c.w, c.h), Status::Ok);
                const Image& drawn = *target->Native();
                for (int32_t y = 0; y < c.th; ++y)
                    bitmap[l].insert(bitmap[l].end(), drawn.pixels.Row(y), drawn.pixels.Row(y) + c.tw);
            }
            SetDrawKernels(DrawKernels::Avx2);
            for (int l = 1; l < 3; ++l) {
                if (panel[l].empty()) continue;
                EXPECT_EQ(FirstDifference(panel[0], panel[l], c.tw), "")
                    << LevelName(kEveryLevel[l]) << " on the panel";
                EXPECT_EQ(FirstDifference(bitmap[0], bitmap[l], c.tw), "")
                    << LevelName(kEveryLevel[l]) << " on a bitmap";
            }
        }
    }
}

// A picture kept in `form` with a pattern of samples (palette entries of several alphas
// when `translucent`), and its twin widened to BGRA.
std::pair<std::unique_ptr<TGPBitmap>, std::unique_ptr<TGPBitmap>> CompactAndWide(PixelForm form, bool translucent,
                                                                                 uint32_t w, uint32_t h) {
    auto compact = std::make_unique<TGPBitmap>(1, 1, kPixelFormat32bppARGB);
    auto wide = std::make_unique<TGPBitmap>(1, 1, kPixelFormat32bppARGB);
    for (TGPBitmap* b : {compact.get(), wide.get()}) {
        PixelBuffer& px = b->Native()->pixels;
        EXPECT_EQ(px.Allocate(w, h, true, form), Status::Ok);
        if (form != PixelForm::Grey8 && form != PixelForm::Rgb24 && form != PixelForm::Bgra32)
            for (uint32_t i = 0; i < 256; ++i)
                px.Palette()[i] = Argb(translucent ? (i * 97) % 256 : 255, (i * 53) % 256, (i * 11) % 256, 255 - i);
        const uint64_t bytes = px.Stride();
        for (uint32_t y = 0; y < h; ++y)
            for (uint64_t i = 0; i < bytes; ++i) px.Bytes(y)[i] = static_cast<uint8_t>((i * 29 + y * 7 + i / 3) % 256);
        if (form == PixelForm::Bgra32 && !translucent)
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) px.Row(y)[x] |= 0xFF000000u;
    }
    EXPECT_EQ(wide->Native()->pixels.Widen(), Status::Ok);
    compact->Native()->UpdateOpaque();
    wide->Native()->UpdateOpaque();
    EXPECT_EQ(compact->Native()->opaque, wide->Native()->opaque);
    return {std::move(compact), std::move(wide)};
}

TEST_P(Graphics, ACompactSourceDrawsAsItsBgraTwin) {
    // Every route reads rows through the accessor, at every level: the copy at 1:1, the 2 x 2
    // and general box pre-reductions, the filter without boxes shrinking and enlarging.
    const PixelForm forms[] = {PixelForm::Indexed1, PixelForm::Indexed2, PixelForm::Indexed4,
                               PixelForm::Indexed8, PixelForm::Grey8,    PixelForm::Rgb24};
    for (PixelForm form : forms)
        for (bool translucent : {false, true}) {
            SCOPED_TRACE(testing::Message() << "bits " << BitsPerPixel(form) << " translucent " << translucent);
            auto [compact, wide] = CompactAndWide(form, translucent, 1203, 157);
            for (auto [w, h] : {std::pair{1203, 157}, std::pair{601, 78}, std::pair{365, 47}, std::pair{97, 13},
                                std::pair{1700, 230}, std::pair{3, 1}}) {
                SCOPED_TRACE(w);
                Raster a(w, h, 0xFF808080u), b(w, h, 0xFF808080u);
                TGPGraphics ga(a.DC()), gb(b.DC());
                ASSERT_EQ(ga.DrawImage(compact.get(), 0, 0, w, h), Status::Ok);
                ASSERT_EQ(gb.DrawImage(wide.get(), 0, 0, w, h), Status::Ok);
                ASSERT_EQ(a.pixels, b.pixels);
            }
        }
}

// Rows a picture says it does not hold are transparent black and are not read: a draw of
// a picture whose only content is a band of rows gives the same pixels whether the picture
// says so or not, on every route (the copy, 2 x 2 and general boxes, the filter alone
// shrinking and enlarging, one axis only). Drawing onto the picture makes every row held
// again, so what is drawn outside the band shows.
TEST_P(Graphics, RowsOutsideTheHeldBandDrawAsTheTransparentRowsTheyAre) {
    constexpr int32_t kWidth = 301, kHeight = 2003, kFrom = 701, kTo = 905;
    const auto band = [](int32_t x, int32_t y) -> uint32_t {
        if (y < kFrom || y >= kTo) return 0;
        return static_cast<uint32_t>((x * 7 + y) % 256) << 24 | static_cast<uint32_t>(x * 13 % 256) << 16 |
            static_cast<uint32_t>(y * 5 % 256) << 8 | 0x40u;
    };
    auto narrowed = MakeBitmap(kWidth, kHeight, band), whole = MakeBitmap(kWidth, kHeight, band);
    narrowed->Native()->pixels.SetHeldRows(kFrom, kTo);
    ASSERT_FALSE(narrowed->Native()->opaque);
    const auto expectSameDraws = [&] {
        for (auto [w, h] : {std::pair{kWidth, kHeight}, std::pair{150, 1001}, std::pair{37, 246}, std::pair{602, 4006},
                            std::pair{kWidth, 500}, std::pair{7, kHeight}, std::pair{3, 2}}) {
            SCOPED_TRACE(testing::Message() << w << " x " << h);
            Raster a(w, h, 0xFF808080u), b(w, h, 0xFF808080u);
            TGPGraphics ga(a.DC()), gb(b.DC());
            ASSERT_EQ(ga.DrawImage(narrowed.get(), 0, 0, w, h), Status::Ok);
            ASSERT_EQ(gb.DrawImage(whole.get(), 0, 0, w, h), Status::Ok);
            ASSERT_EQ(a.pixels, b.pixels);
        }
    };
    expectSameDraws();
    auto red = MakeBitmap(40, 30, [](int32_t, int32_t) { return 0xFFFF0000u; });
    for (TGPBitmap* target : {narrowed.get(), whole.get()}) {
        TGPGraphics onto(target);
        ASSERT_EQ(onto.DrawImage(red.get(), 10, 100, 40, 30), Status::Ok);
    }
    EXPECT_EQ(narrowed->Native()->pixels.HeldFrom(), 0u);
    EXPECT_EQ(narrowed->Native()->pixels.HeldTo(), static_cast<uint32_t>(kHeight));
    expectSameDraws();
}

}  // namespace

namespace {

// Threads of this process, or -1 where that cannot be told.
int ThreadCount() {
#if defined(__linux__)
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
#endif
    return -1;
}

TEST_P(Graphics, FixedPointFilterFollowsARampWithinOneLevel) {
    // A ramp of whole levels: away from the edges every result is the ramp's value at the
    // destination pixel's centre, whatever the scale, so the fixed-point rounding shows.
    auto ramp = MakeBitmap(256, 8, [](int x, int) { return Argb(255, x, 255 - x, x / 2); });
    testsupport::ForEachRow({700, 200, 100, 60, 37}, [&](int32_t w) {
        SCOPED_TRACE(w);
        TGPBitmap dst(w, 8, kPixelFormat32bppARGB);
        TGPGraphics g(&dst);
        ASSERT_EQ(g.DrawImage(ramp.get(), 0, 0, w, 8), Status::Ok);
        const double scale = 256.0 / w;
        const int32_t margin = static_cast<int32_t>(std::ceil(8 / std::min(1.0, scale) / std::max(1.0, scale))) + 3;
        for (int32_t x = margin; x < w - margin; ++x) {
            const double u = (x + 0.5) * scale - 0.5;
            const uint32_t p = Pixel(dst, x, 4);
            EXPECT_NEAR(Channel(p, 16), u, 1.0) << x;
            EXPECT_NEAR(Channel(p, 8), 255 - u, 1.0) << x;
        }
    });
}

TEST_P(Graphics, ColourUnderVaryingAlphaKeepsItsLevel) {
    // Premultiplying in fixed point and dividing back out must not drift the colour. The
    // result is premultiplied to bytes before the division, so below half alpha that last
    // rounding alone may exceed a level; the ramp stays above it.
    const uint32_t colour = Argb(0, 201, 77, 13);
    auto src =
        MakeBitmap(300, 40, [&](int x, int) { return colour | (static_cast<uint32_t>(128 + x * 127 / 299) << 24); });
    testsupport::ForEachRow({700, 120, 37}, [&](int32_t w) {
        SCOPED_TRACE(w);
        TGPBitmap dst(w, 13, kPixelFormat32bppARGB);
        TGPGraphics g(&dst);
        ASSERT_EQ(g.DrawImage(src.get(), 0, 0, w, 13), Status::Ok);
        for (int32_t x = 0; x < w; ++x) ExpectNear(Pixel(dst, x, 6) | 0xFF000000u, colour | 0xFF000000u, 1);
    });
}

TEST_P(Graphics, DrawThreadsAreStartedOnceAndReused) {
    auto src = MakeBitmap(1500, 900, [](int x, int y) { return Argb(255, x % 256, y % 256, 7); });
    Raster first(700, 420, 0), again(700, 420, 0);
    TGPGraphics a(first.DC());
    ASSERT_EQ(a.DrawImage(src.get(), 0, 0, 700, 420), Status::Ok);
    const int threads = ThreadCount();
    for (int i = 0; i < 5; ++i) {
        TGPGraphics b(again.DC());
        ASSERT_EQ(b.DrawImage(src.get(), 0, 0, 700, 420), Status::Ok);
        EXPECT_EQ(ThreadCount(), threads);
    }
    EXPECT_EQ(again.pixels, first.pixels);
}

}  // namespace

namespace {

// A plain Lanczos-3 in double precision, as Pillow computes it: destination pixel i is
// centred on source (i + 0.5) * scale, the kernel widened by the scale when shrinking,
// taps cut at the picture's edges and renormalised. One channel, values 0-255.
std::vector<double> ReferenceLanczos(const std::vector<double>& in, int32_t inLen, int32_t stride, int32_t lines,
                                     int32_t outLen, bool alongRows) {
    auto lanczos = [](double x) {
        if (x == 0.0) return 1.0;
        if (std::abs(x) >= 3.0) return 0.0;
        const double px = 3.14159265358979323846 * x;
        return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
    };
    const double scale = double(inLen) / outLen, filterScale = std::max(1.0, scale), support = 3.0 * filterScale;
    std::vector<double> out(size_t(outLen) * lines);
    for (int32_t i = 0; i < outLen; ++i) {
        const double centre = (i + 0.5) * scale;
        const int32_t lo = std::max(0, int32_t(centre - support + 0.5));
        const int32_t hi = std::min(inLen, int32_t(centre + support + 0.5));
        std::vector<double> w;
        double sum = 0;
        for (int32_t k = lo; k < hi; ++k) sum += w.emplace_back(lanczos((k + 0.5 - centre) / filterScale));
        for (int32_t line = 0; line < lines; ++line) {
            double v = 0;
            for (int32_t k = lo; k < hi; ++k)
                v += w[k - lo] * in[alongRows ? size_t(line) * stride + k : size_t(k) * stride + line];
            out[alongRows ? size_t(line) * outLen + i : size_t(i) * lines + line] = v / sum;
        }
    }
    return out;
}

// PSNR in dB of our draw of a grey picture against the reference, over all pixels.
double ScalePsnr(int32_t w, int32_t h, int32_t outW, int32_t outH, const std::function<double(int, int)>& grey) {
    std::vector<double> source(size_t(w) * h);
    auto bitmap = MakeBitmap(w, h, [&](int x, int y) {
        const uint32_t v = static_cast<uint32_t>(std::lround(std::clamp(grey(x, y), 0.0, 255.0)));
        source[size_t(y) * w + x] = v;
        return Argb(255, v, v, v);
    });
    const std::vector<double> across = ReferenceLanczos(source, w, w, h, outW, true);
    const std::vector<double> reference = ReferenceLanczos(across, h, outW, outW, outH, false);
    TGPBitmap ours(outW, outH, kPixelFormat32bppARGB);
    TGPGraphics g(&ours);
    EXPECT_EQ(g.DrawImage(bitmap.get(), 0, 0, outW, outH), Status::Ok);
    double squares = 0;
    for (int32_t y = 0; y < outH; ++y)
        for (int32_t x = 0; x < outW; ++x) {
            const double expected = std::clamp(std::round(reference[size_t(y) * outW + x]), 0.0, 255.0);
            const uint32_t p = Pixel(ours, x, y);
            for (int shift : {0, 8, 16}) squares += std::pow(Channel(p, shift) - expected, 2);
        }
    const double mse = squares / (3.0 * outW * outH);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Rings whose frequency grows to the sampling limit at the nearest edge: what a
// reduction folds back shows as moire.
std::function<double(int, int)> ZonePlate(int32_t w, int32_t h) {
    return [w, h](int x, int y) {
        const double dx = x + 0.5 - w / 2.0, dy = y + 0.5 - h / 2.0;
        return 127.5 + 127.5 * std::cos(3.14159265358979323846 * (dx * dx + dy * dy) / std::min(w, h));
    };
}

// Photo-like: smooth shading, hard-edged shapes and a fine texture of a few levels.
std::function<double(int, int)> PhotoLike(int32_t w, int32_t h) {
    return [w, h](int x, int y) {
        const double u = double(x) / w, v = double(y) / h;
        double value = 90 + 60 * std::sin(5 * u + 2 * v) + 40 * std::cos(7 * v - 3 * u * u);
        const double cx = u - 0.35, cy = v - 0.55;
        if (cx * cx + cy * cy < 0.04) value += 50;
        if (u > 0.7 && v < 0.3) value -= 45;
        const uint32_t hash = (uint32_t(x) * 73856093u) ^ (uint32_t(y) * 19349663u);
        return value + double((hash >> 7) % 9) - 4.0;
    };
}

class GraphicsQuality : public Graphics {};
INSTANTIATE_TEST_SUITE_P(EveryLevel, GraphicsQuality, testing::ValuesIn(kEveryLevel), LevelParamName);

TEST_P(GraphicsQuality, ReductionsStayCloseToAPlainLanczos) {
    // Floors: 45 dB on the zone plate, 50 dB on a photo; the box pre-reduction must not
    // let fine patterns fold back.
    struct Case {
        const char* name;
        int32_t w, h, outW, outH;
        bool zone;
        double floor;
    };
    const Case cases[] = {
        {"zone plate 2048 -> 512", 2048, 2048, 512, 512, true, 45.0},
        {"zone plate 5120 -> 320", 5120, 2880, 320, 180, true, 45.0},
        {"photo-like 5120 -> 1280", 5120, 2880, 1280, 720, false, 50.0},
        {"photo-like 5120 -> 320", 5120, 2880, 320, 180, false, 50.0},
        {"photo-like 2048 -> 512", 2048, 1152, 512, 288, false, 50.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double db = ScalePsnr(c.w, c.h, c.outW, c.outH, c.zone ? ZonePlate(c.w, c.h) : PhotoLike(c.w, c.h));
        EXPECT_GE(db, c.floor);
        testing::Test::RecordProperty(c.name, std::to_string(db) + " dB");
    }
}

}  // namespace

// Under `taskset -c 5-10` a draw may use 6 processors, however many the machine has.
TEST(DrawPool, TakesItsSizeFromTheProcessorsThisThreadMayRunOn) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    for (const int count : {1, 2}) {
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int cpu = first, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
            if (CPU_ISSET(cpu, &saved)) CPU_SET(cpu, &some), ++taken;
        if (CPU_COUNT(&some) < count) continue;
        SCOPED_TRACE(testing::Message() << count << " processors");
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        EXPECT_EQ(imaging::UsableProcessors(), static_cast<unsigned>(count));
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(imaging::UsableProcessors(), static_cast<unsigned>(CPU_COUNT(&saved)));
}
