// The streamed draw: a picture drawn in bands from its rows gives exactly the pixels of the
// whole decode drawn at once, at every kernel level, for every form, size and band; a read
// that fails midway stops it with the reader's status; and over every file the project
// keeps (and every prefix of the fixtures) StreamedPicture opens only what the whole
// decode opens and then draws what it draws.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bmp_encoder.h"
#include "codecs/codecs.h"
#include "imaging/draw_settings.h"
#include "imaging/graphics.h"
#include "imaging/height_rule.h"
#include "imaging/stream.h"
#include "imaging/streamed.h"
#include "imaging/text.h"
#include "resample/resample.h"
#include "streamed_draw.h"
#include "test_support.h"

using namespace imaging;
using testsupport::Bytes;
using testsupport::kEveryLevel;
using testsupport::LevelName;

namespace {

// Hands over the rows of a picture already in memory, failing once `failAt` rows are out.
class ImageRows : public RowReader {
public:
    ImageRows(const Image& image, uint32_t failAt = UINT32_MAX)
        : RowReader(image.pixels.Width(), image.pixels.Height(), image.pixels.Form(), image.opaque),
          image_(image),
          failAt_(failAt) {
        if (image.pixels.Palette()) std::memcpy(palette_.data(), image.pixels.Palette(), 256 * 4);
    }

private:
    Status ReadRows(uint32_t count, uint8_t* out, size_t stride) override {
        for (uint32_t i = 0; i < count; ++i) {
            if (RowsRead() + i >= failAt_) return Status::CorruptData;
            std::memcpy(out + i * stride, image_.pixels.Bytes(RowsRead() + i), RowBytes(Form(), Width()));
        }
        return Status::Ok;
    }

    const Image& image_;
    uint32_t failAt_;
};

// A picture with detail at every scale in `form`, from a fixed seed; with `alpha` the
// BGRA and palette forms vary their alpha, transparent pixels with colour left in them.
Image MakePicture(uint32_t w, uint32_t h, PixelForm form, bool alpha) {
    Image image;
    EXPECT_EQ(image.pixels.Allocate(w, h, true, form), Status::Ok);
    uint32_t seed = 2026;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
    if (image.pixels.Palette())
        for (int i = 0; i < 256; ++i)
            image.pixels.Palette()[i] = Argb(alpha ? (i % 5 == 0 ? 0 : 255 - i / 2) : 255, i, 255 - i, next() & 255);
    const unsigned bits = BitsPerPixel(form);
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = image.pixels.Bytes(y);
        if (bits < 8) {
            for (uint64_t b = 0; b < RowBytes(form, w); ++b) row[b] = static_cast<uint8_t>(next());
            continue;
        }
        for (uint32_t x = 0; x < w * bits / 8; ++x) row[x] = static_cast<uint8_t>((x * 7 + y * 3) / 2 + (next() & 31));
        if (form == PixelForm::Bgra32 && !alpha)
            for (uint32_t x = 0; x < w; ++x) row[x * 4 + 3] = 255;
    }
    image.UpdateOpaque();
    return image;
}

struct Target {
    Target(int32_t w, int32_t h)
        : pixels(size_t(w) * h, 0),
          dc{reinterpret_cast<uint8_t*>(pixels.data()), w, h, ptrdiff_t{w} * 4, {0, 0, w, h}, false} {}
    std::vector<uint32_t> pixels;
    RasterDC dc;
};

class Streamed : public testing::TestWithParam<DrawKernels> {
protected:
    void SetUp() override {
        if (SetDrawKernels(GetParam()) != GetParam()) GTEST_SKIP() << LevelName(GetParam()) << " is not available here";
    }
    void TearDown() override { SetDrawKernels(DrawKernels::Avx2); }
};

INSTANTIATE_TEST_SUITE_P(EveryLevel, Streamed, testing::ValuesIn(kEveryLevel),
                         [](const testing::TestParamInfo<DrawKernels>& info) { return LevelName(info.param); });

struct Source {
    const char* name;
    PixelForm form;
    bool alpha;
};
constexpr Source kSources[] = {
    {"rgb", PixelForm::Rgb24, false},
    {"grey", PixelForm::Grey8, false},
    {"bgra opaque", PixelForm::Bgra32, false},
    {"bgra alpha", PixelForm::Bgra32, true},
    {"palette alpha", PixelForm::Indexed8, true},
    {"1-bit", PixelForm::Indexed1, false},
};

struct Size {
    int32_t w, h;
};
// Against a 97 x 83 source: both axes shrinking (by under 4x, and by more, where boxes
// average first), one axis kept, single rows and columns, the same size, and larger.
constexpr Size kSizes[] = {{40, 30}, {97, 20}, {20, 83}, {11, 7}, {1, 1}, {97, 1}, {1, 83}, {97, 83}, {150, 100}};
constexpr uint32_t kBands[] = {1, 2, 5, 64, 0};

TEST_P(Streamed, BandsDrawThePixelsOfTheWholeDraw) {
    for (const Source& source : kSources) {
        const Image picture = MakePicture(97, 83, source.form, source.alpha);
        for (const Size& size : kSizes) {
            Target whole(size.w, size.h);
            ASSERT_EQ(DrawScaled(picture, whole.dc, 0, 0, size.w, size.h), Status::Ok);
            for (uint32_t band : kBands) {
                SCOPED_TRACE(std::string(source.name) + " to " + std::to_string(size.w) + " x " +
                             std::to_string(size.h) + " in bands of " + std::to_string(band));
                ImageRows rows(picture);
                Target banded(size.w, size.h);
                int64_t done = 0;
                ASSERT_EQ(DrawRowsInBands(rows, banded.dc, size.w, size.h, band,
                                          [&](int64_t rowsDone) {
                                              EXPECT_GT(rowsDone, done);
                                              done = rowsDone;
                                          }),
                          Status::Ok);
                EXPECT_EQ(done, size.h);
                EXPECT_TRUE(banded.pixels == whole.pixels);
            }
        }
    }
}

// A clip cut to part of the target draws only there, as the whole draw does.
TEST_P(Streamed, BandsKeepToTheClip) {
    const Image picture = MakePicture(97, 83, PixelForm::Bgra32, true);
    for (const TGPRect clip : {TGPRect{3, 5, 20, 9}, TGPRect{0, 29, 40, 1}, TGPRect{39, 0, 1, 30}}) {
        SCOPED_TRACE(std::to_string(clip.X) + "," + std::to_string(clip.Y));
        Target whole(40, 30), banded(40, 30);
        whole.dc.clip = banded.dc.clip = clip;
        ASSERT_EQ(DrawScaled(picture, whole.dc, 0, 0, 40, 30), Status::Ok);
        ImageRows rows(picture);
        ASSERT_EQ(DrawRowsInBands(rows, banded.dc, 40, 30, 3), Status::Ok);
        EXPECT_TRUE(banded.pixels == whole.pixels);
    }
}

// The opaque flag only picks a faster route: a picture that is opaque but not known to be
// draws the same pixels, so a reader that cannot tell before its rows are read loses nothing.
TEST_P(Streamed, TheOpaqueFlagChangesNoPixel) {
    for (PixelForm form : {PixelForm::Bgra32, PixelForm::Rgb24, PixelForm::Indexed8}) {
        Image picture = MakePicture(97, 83, form, false);
        ASSERT_TRUE(picture.opaque);
        for (const Size& size : kSizes) {
            SCOPED_TRACE(std::to_string(size.w) + " x " + std::to_string(size.h));
            Target known(size.w, size.h), unknown(size.w, size.h);
            picture.opaque = true;
            ASSERT_EQ(DrawScaled(picture, known.dc, 0, 0, size.w, size.h), Status::Ok);
            picture.opaque = false;
            ASSERT_EQ(DrawScaled(picture, unknown.dc, 0, 0, size.w, size.h), Status::Ok);
            EXPECT_TRUE(known.pixels == unknown.pixels);
        }
    }
}

TEST_P(Streamed, AReadThatFailsStopsTheDrawWithItsStatus) {
    const Image picture = MakePicture(97, 83, PixelForm::Rgb24, false);
    for (uint32_t failAt : {0u, 1u, 40u, 82u}) {
        SCOPED_TRACE(failAt);
        ImageRows rows(picture, failAt);
        Target banded(40, 30);
        int64_t done = 0;
        EXPECT_EQ(DrawRowsInBands(rows, banded.dc, 40, 30, 2, [&](int64_t rowsDone) { done = rowsDone; }),
                  Status::CorruptData);
        EXPECT_LT(done, 30);
    }
}

// The pixels of the route the window's save takes: the whole decode drawn at w x h.
bool DrawDecoded(TGPBitmap& source, int32_t w, std::vector<uint32_t>& out, int32_t& h) {
    if (!source.HoldsImage()) return false;
    h = ScaledHeight(source.GetWidth(), source.GetHeight(), w);
    if (h <= 0) return false;
    TGPBitmap target(w, h, kPixelFormat32bppARGB);
    TGPGraphics surface(&target);
    EXPECT_EQ(surface.DrawImage(&source, TGPRect{0, 0, w, h}), Status::Ok);
    const PixelBuffer& p = target.Native()->pixels;
    out.assign(p.Data(), p.Data() + size_t(w) * h);
    return true;
}

bool DrawWhole(const Bytes& bytes, int32_t w, std::vector<uint32_t>& out, int32_t& h) {
    MemorySource stream(bytes.data(), bytes.size());
    TGPBitmap source(stream, false);
    return DrawDecoded(source, w, out, h);
}

// What the streamed route gives for `bytes` at width w: false when it does not open or its
// rows fail (the caller then takes the whole route).
bool DrawStreamed(const Bytes& bytes, int32_t w, std::vector<uint32_t>& out) {
    StreamedPicture picture(bytes.data(), bytes.size());
    if (!picture.HoldsPicture()) return false;
    const int32_t h = ScaledHeight(picture.GetWidth(), picture.GetHeight(), w);
    if (h <= 0) return false;
    TGPBitmap target(w, h, kPixelFormat32bppARGB);
    uint64_t consumed = 0;
    const Status status = picture.DrawInto(target, [&](uint32_t, uint64_t now) {
        EXPECT_GE(now, consumed);
        EXPECT_LE(now, bytes.size());
        consumed = now;
    });
    if (status != Status::Ok) return false;
    const PixelBuffer& p = target.Native()->pixels;
    out.assign(p.Data(), p.Data() + size_t(w) * h);
    return true;
}

TEST(StreamedPicture, DrawsWhatTheWholeDecodeDrawsForEveryKeptFile) {
    size_t streamed = 0;
    for (const auto& path : testsupport::EveryKeptFile()) {
        const Bytes bytes = testsupport::ReadFileBytes(path);
        StreamedPicture picture(bytes.data(), bytes.size());
        if (!picture.HoldsPicture()) continue;
        SCOPED_TRACE(path.string());
        MemorySource stream(bytes.data(), bytes.size());
        TGPBitmap decoded(stream, false);
        const int32_t sw = static_cast<int32_t>(picture.GetWidth());
        for (int32_t w : {7, sw / 3 + 1, sw - 1}) {
            if (w <= 0 || ScaledHeight(picture.GetWidth(), picture.GetHeight(), w) <= 0) continue;
            SCOPED_TRACE(w);
            std::vector<uint32_t> whole, banded;
            int32_t h = 0;
            const bool decodes = DrawDecoded(decoded, w, whole, h);
            const bool streams = DrawStreamed(bytes, w, banded);
            // A reader may open a file the decode refuses (damage only its data shows), but
            // its rows must then fail on the way, which sends the caller to the whole route.
            if (!decodes) {
                EXPECT_FALSE(streams) << "the streamed route drew a file the decode refuses";
                continue;
            }
            if (!streams) continue;
            ++streamed;
            EXPECT_TRUE(banded == whole);
        }
    }
    EXPECT_GT(streamed, 0u);
}

// Every prefix of the fixtures that have a reader: the streamed route either gives way to
// the whole route or draws exactly what the whole route draws, and never draws a prefix
// the whole decode refuses.
TEST(StreamedPicture, EveryPrefixGivesTheOutcomeOfTheWholeRoute) {
    for (const char* name : {"jpeg_blocks.jpg", "jpeg_gray.jpg", "jpeg_cmyk.jpg", "jpeg_restart.jpg"}) {
        const Bytes file = testsupport::ReadFileBytes(testsupport::FixturePath(name));
        ASSERT_FALSE(file.empty()) << name;
        ASSERT_NE(OpenRowReader(ByteView(file.data(), file.size())), nullptr) << name;
        size_t streamed = 0;  // a file cut in its scan data still streams: libjpeg fills the rest
        for (size_t length = 1; length < file.size(); ++length) {
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(length));
            const Bytes prefix(file.begin(), file.begin() + static_cast<ptrdiff_t>(length));
            std::vector<uint32_t> whole, banded;
            int32_t h = 0;
            const bool decodes = DrawWhole(prefix, 5, whole, h);
            const bool streams = DrawStreamed(prefix, 5, banded);
            if (!decodes) {
                EXPECT_FALSE(streams);
            } else if (streams) {
                ++streamed;
                EXPECT_TRUE(banded == whole);
            }
        }
        EXPECT_GT(streamed, 0u) << name;
    }
}

}  // namespace

namespace {

std::string TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "streamed-XXXXXX").string();
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

// The bytes the window's save writes for `bytes` drawn at w x h.
Bytes WholeSave(const Bytes& bytes, int32_t w, int32_t h, const std::string& path) {
    MemorySource stream(bytes.data(), bytes.size());
    TGPBitmap source(stream, false);
    TGPBitmap target(w, h, kPixelFormat32bppARGB);
    TGPGraphics surface(&target);
    EXPECT_EQ(surface.DrawImage(&source, TGPRect{0, 0, w, h}), Status::Ok);
    EXPECT_EQ(target.Save(Utf8ToUtf16(path).c_str(), kBmpEncoderClsid), Status::Ok);
    return testsupport::ReadFileBytes(path);
}

}  // namespace

// Saved band by band into a regular file, or drawn whole for a FIFO, the BMP is the one the
// whole route saves; a save that cannot start words its failure as TGPImage::Save does.
TEST(StreamedPicture, SavesTheBytesOfTheWholeRoute) {
    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    for (const char* name : {"jpeg_blocks.jpg", "jpeg_cmyk.jpg", "jpeg_gray.jpg"}) {
        const Bytes file = testsupport::ReadFileBytes(testsupport::FixturePath(name));
        for (const Size size : {Size{23, 15}, Size{5, 3}, Size{24, 1}}) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(size.w) + " x " + std::to_string(size.h));
            const Bytes whole = WholeSave(file, size.w, size.h, dir + "/whole.bmp");
            ASSERT_FALSE(whole.empty());
            StreamedPicture toFile(file.data(), file.size());
            std::string reason;
            ASSERT_EQ(toFile.SaveAsBmp(size.w, size.h, Utf8ToUtf16(dir + "/streamed.bmp").c_str(), reason), Status::Ok)
                << reason;
            EXPECT_TRUE(testsupport::ReadFileBytes(dir + "/streamed.bmp") == whole);

            const std::string fifo = dir + "/fifo";
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            Bytes piped;
            std::thread reader([&] { piped = testsupport::ReadFileBytes(fifo); });
            StreamedPicture toPipe(file.data(), file.size());
            EXPECT_EQ(toPipe.SaveAsBmp(size.w, size.h, Utf8ToUtf16(fifo).c_str(), reason), Status::Ok) << reason;
            reader.join();
            ::unlink(fifo.c_str());
            EXPECT_TRUE(piped == whole);
        }
    }
    const Bytes file = testsupport::ReadFileBytes(testsupport::FixturePath("jpeg_blocks.jpg"));
    const std::string nowhere = dir + "/no/such/folder/out.bmp";
    MemorySource stream(file.data(), file.size());
    TGPBitmap source(stream, false);
    ASSERT_NE(source.Save(Utf8ToUtf16(nowhere).c_str(), kBmpEncoderClsid), Status::Ok);
    StreamedPicture picture(file.data(), file.size());
    std::string reason;
    EXPECT_NE(picture.SaveAsBmp(5, 3, Utf8ToUtf16(nowhere).c_str(), reason), Status::Ok);
    EXPECT_FALSE(picture.RowsFailed());
    EXPECT_EQ(reason, source.GetLastErrorText());
    std::filesystem::remove_all(dir);
}

// Rows that fail partway through a save leave nothing behind and say so through
// RowsFailed, so that the caller saves the whole decode instead; an earlier file stays.
TEST(StreamedPicture, RowsThatFailLeaveTheSaveToTheWholeRoute) {
    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    const Image picture = MakePicture(97, 83, PixelForm::Rgb24, false);
    const std::string path = dir + "/out.bmp";
    for (uint32_t failAt : {0u, 30u, 82u}) {
        SCOPED_TRACE(failAt);
        for (bool earlier : {false, true}) {
            std::filesystem::remove(path);
            if (earlier) {
                std::FILE* file = std::fopen(path.c_str(), "wb");
                ASSERT_NE(file, nullptr);
                std::fputs("earlier", file);
                std::fclose(file);
            }
            StreamedPicture streamed(std::make_unique<ImageRows>(picture, failAt));
            std::string reason;
            EXPECT_NE(streamed.SaveAsBmp(40, 30, Utf8ToUtf16(path).c_str(), reason), Status::Ok);
            EXPECT_TRUE(streamed.RowsFailed());
            if (earlier) {
                const Bytes kept = testsupport::ReadFileBytes(path);
                EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier");
            } else {
                EXPECT_FALSE(std::filesystem::exists(path));
            }
        }
    }
    StreamedPicture whole(std::make_unique<ImageRows>(picture));
    std::string reason;
    EXPECT_EQ(whole.SaveAsBmp(40, 30, Utf8ToUtf16(path).c_str(), reason), Status::Ok) << reason;
    EXPECT_FALSE(whole.RowsFailed());
    std::filesystem::remove_all(dir);
}
