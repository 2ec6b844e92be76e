/*
 * Tests the bitmap wrapper, made from a size or from a stream, along with the library's count of
 * live objects and the pixel conversions. Hand-built BMP bytes go through a stream that returns a
 * few bytes per read, and the decoded pixels are read from the wrapper's native image. The
 * live-object test depends on shared state: it expects a count of zero when it starts, so the
 * tests run before it must have released their objects.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/graphics.h"
#include "imaging/image.h"
#include "pixels.h"
#include "test_support.h"

using namespace imaging;

namespace {

uint32_t Pixel(TGPBitmap& b, uint32_t x, uint32_t y) { return testsupport::PixelAt(*b.Native(), x, y); }

TEST(Bitmap, NewBitmapIsTransparentAndOtherSizesFail) {
    TGPBitmap b(3, 2, kPixelFormat32bppARGB);
    ASSERT_TRUE(b.HoldsImage());
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(Pixel(b, x, y), 0u);
    // Sizes of zero or less are invalid parameters, while sizes that are too large report lack of
    // memory. 40000 x 40000 is 1.6 billion pixels, or 6.4 billion bytes at four bytes each.
    const struct {
        int32_t w, h;
        Status status;
    } bad[] = {{0, 5, Status::InvalidParameter},
               {5, -1, Status::InvalidParameter},
               {int32_t(kMaxSide) + 1, 1, Status::OutOfMemory},
               {40000, 40000, Status::OutOfMemory}};
    for (const auto& c : bad) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        TGPBitmap none(c.w, c.h, kPixelFormat32bppARGB);
        EXPECT_FALSE(none.HoldsImage());
        EXPECT_EQ(none.GetWidth(), 0u);
        EXPECT_EQ(none.GetLastStatus(), Status::InvalidParameter);  // the width query on nothing
        // A second object is needed because the width query has replaced the first one's
        // construction status.
        TGPBitmap again(c.w, c.h, kPixelFormat32bppARGB);
        EXPECT_EQ(again.GetLastStatus(), c.status);
        EXPECT_EQ(again.GetLastStatus(), Status::Ok) << "the last status is forgotten once read";
    }
    TGPBitmap wrongFormat(4, 4, 0x00021808);
    EXPECT_FALSE(wrongFormat.HoldsImage());
}

// A stream that hands its bytes out in small pieces and never as one block.
class ChunkedSource : public StreamSource {
public:
    explicit ChunkedSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
    bool Seek(int64_t p) override {
        // A position equal to the size is allowed; reading there returns 0.
        if (p < 0 || static_cast<size_t>(p) > bytes_.size()) return false;
        pos_ = static_cast<size_t>(p);
        return true;
    }
    int64_t Read(void* buffer, int64_t count) override {
        // Takes the least of what is asked for, what is left and seven, so the 70-byte picture
        // needs at least ten reads. Seek keeps pos_ within the size, so the subtraction cannot
        // wrap.
        const size_t n = std::min<size_t>({static_cast<size_t>(count), bytes_.size() - pos_, size_t{7}});
        std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        return static_cast<int64_t>(n);
    }

private:
    std::vector<uint8_t> bytes_;
    size_t pos_ = 0;
};

// A 2 x 2 BMP with a top-down 24-bit pixel array, built by hand.
std::vector<uint8_t> TinyBmp() {
    // 54 header bytes and two rows of 8: two pixels take 6 bytes, padded to 8.
    std::vector<uint8_t> b(54 + 16, 0);
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, static_cast<uint32_t>(b.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, 2);
    // A negative height marks the rows as stored top first.
    put32(22, static_cast<uint32_t>(-2));
    b[26] = 1;
    b[28] = 24;
    // Bytes run blue, green, red: the top row is red and green, the bottom row blue and white. The
    // last two bytes of each row are padding, which need not be zero.
    const uint8_t rows[16] = {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 255, 0};
    std::memcpy(&b[54], rows, 16);
    return b;
}

TEST(Bitmap, DecodesFromAStreamThatReadsInPieces) {
    ChunkedSource stream(TinyBmp());
    TGPBitmap bitmap(stream, false);
    ASSERT_TRUE(bitmap.HoldsImage()) << bitmap.GetLastErrorText();
    EXPECT_EQ(bitmap.GetWidth(), 2u);
    EXPECT_EQ(bitmap.GetHeight(), 2u);
    EXPECT_EQ(bitmap.GetFormat(), ImageFormat::Bmp);
    // Red at the top left and white at the bottom right confirm both the row order and the channel
    // order.
    EXPECT_EQ(Pixel(bitmap, 0, 0), Argb(255, 255, 0, 0));
    EXPECT_EQ(Pixel(bitmap, 1, 1), Argb(255, 255, 255, 255));
}

TEST(Bitmap, UndecodableBytesLeaveAnEmptyWrapperWithAReason) {
    // No bytes at all, plain text, a BMP signature with almost nothing after it, and a long run of
    // one value.
    const std::vector<std::vector<uint8_t>> inputs = {
        {}, {'h', 'e', 'l', 'l', 'o'}, {'B', 'M', 0, 0}, std::vector<uint8_t>(1000, 0xFF)};
    for (const auto& bytes : inputs) {
        SCOPED_TRACE(bytes.size());
        MemorySource stream(bytes.data(), bytes.size());
        TGPBitmap bitmap(stream, false);
        EXPECT_FALSE(bitmap.HoldsImage());
        EXPECT_FALSE(bitmap.GetLastErrorText().empty());
        // Checked before the size queries, since a width query on an empty wrapper sets a status
        // of its own.
        EXPECT_NE(bitmap.GetLastStatus(), Status::Ok);
        EXPECT_EQ(bitmap.GetWidth(), 0u);
        EXPECT_EQ(bitmap.GetHeight(), 0u);
    }
}

TEST(Library, CountsLiveObjectsAndRefusesShutdownWhileAnyLives) {
    ASSERT_EQ(ImagingStartup(), Status::Ok);
    ASSERT_EQ(LiveObjectCount(), 0) << "every earlier test released its objects";
    {
        // Locals are destroyed in reverse order, so the graphics object goes before the bitmap it
        // was made from.
        TGPBitmap a(2, 2, kPixelFormat32bppARGB);
        TGPBitmap none(0, 2, kPixelFormat32bppARGB);  // holds nothing, so it does not count
        TGPGraphics g(&a);
        EXPECT_EQ(LiveObjectCount(), 2);
        // The bitmap and the graphics object are still alive, so shutdown is refused; the same
        // call succeeds after the scope ends.
        EXPECT_EQ(ImagingShutdown(), Status::WrongState);
    }
    EXPECT_EQ(LiveObjectCount(), 0);
    EXPECT_EQ(ImagingShutdown(), Status::Ok);
}

}  // namespace

namespace {

// Every premultiplied value survives the trip to straight alpha and back, so the
// players and decoders that convert both ways lose nothing of what they were given.
TEST(Pixels, PremultiplyPairRoundTripsPremultipliedValues) {
    for (uint32_t a = 1; a < 256; ++a) {
        // A premultiplied channel never exceeds its alpha, so c stops at a. Alpha 0 keeps no
        // colour and is checked separately below.
        for (uint32_t c = 0; c <= a; ++c) {
            const uint32_t premultiplied = imaging::Argb(a, c, c / 2, 0);
            ASSERT_EQ(imaging::Premultiply(imaging::Unpremultiply(premultiplied)), premultiplied) << a << " " << c;
        }
    }
    EXPECT_EQ(imaging::Premultiply(imaging::Argb(128, 255, 64, 0)), imaging::Argb(128, 128, 32, 0));
    EXPECT_EQ(imaging::Unpremultiply(imaging::Argb(0, 9, 9, 9)), 0u);
    // 200 * 255 / 100 is 510 and is held at 255, 100 gives exactly 255, and 50 gives 127.5,
    // rounded up to 128.
    EXPECT_EQ(imaging::Unpremultiply(imaging::Argb(100, 200, 100, 50)), imaging::Argb(100, 255, 255, 128));
    EXPECT_EQ(imaging::Premultiply(0xFF123456u), 0xFF123456u);
}

// Every 16-bit value goes to the 8-bit level nearest it on the 0-255 scale.
TEST(Pixels, SixteenBitSamplesRoundToTheNearestLevel) {
    // The 32-bit counter can pass 65535 and end the loop; a 16-bit one would wrap to 0.
    for (uint32_t v = 0; v <= 65535; ++v)
        ASSERT_EQ(imaging::Round16To8(v), static_cast<uint32_t>(std::lround(v * 255.0 / 65535.0))) << v;
    // One level spans 65535 / 255 = 257 steps, so the border between levels 0 and 1 lies at 128.5.
    EXPECT_EQ(imaging::Round16To8(128), 0u);
    EXPECT_EQ(imaging::Round16To8(129), 1u);
    EXPECT_EQ(imaging::Round16To8(65535), 255u);
}

}  // namespace
