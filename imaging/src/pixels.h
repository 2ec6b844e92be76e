#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "imaging/format.h"
#include "imaging/limits.h"
#include "imaging/raster.h"
#include "imaging/reason.h"
#include "imaging/status.h"

namespace imaging {

// Packs a straight-alpha pixel: 0xAARRGGBB as a native word, blue in the lowest byte.
constexpr uint32_t Argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return (a << 24) | (r << 16) | (g << 8) | b; }
constexpr uint32_t AlphaOf(uint32_t p) { return p >> 24; }

// A 16-bit sample to the nearest 8-bit level, round(v / 257) (65535 / 255 = 257 exactly,
// and no v falls halfway): the one rule for every 16-bit sample and palette entry.
constexpr uint32_t Round16To8(uint32_t v) { return (v + 128) / 257; }

// The one conversion between straight and premultiplied 0xAARRGGBB words, rounded to
// nearest. Unpremultiply clamps colour above alpha (which premultiplied data should
// not hold) and gives transparent black for alpha 0; full alpha passes unchanged.
constexpr uint32_t Premultiply(uint32_t p) {
    const uint32_t a = AlphaOf(p);
    if (a == 255) return p;
    const auto mul = [a](uint32_t c) { return (c * a + 127) / 255; };
    return Argb(a, mul(p >> 16 & 255), mul(p >> 8 & 255), mul(p & 255));
}
constexpr uint32_t Unpremultiply(uint32_t p) {
    const uint32_t a = AlphaOf(p);
    if (a == 255) return p;
    if (a == 0) return 0;
    const auto div = [a](uint32_t c) { return c >= a ? 255u : (c * 255 + a / 2) / a; };
    return Argb(a, div(p >> 16 & 255), div(p >> 8 & 255), div(p & 255));
}

// What a draw rectangle (x, y, w, h) has inside `clip`, as half-open ranges [x0, x1) and
// [y0, y1) in 64 bits, where a far edge cannot overflow; empty when the two do not meet.
struct Overlap {
    int64_t x0, y0, x1, y1;
    bool Empty() const { return x0 >= x1 || y0 >= y1; }
};
inline Overlap OverlapOf(int64_t x, int64_t y, int64_t w, int64_t h, const TGPRect& clip) {
    return {std::max<int64_t>(x, clip.X), std::max<int64_t>(y, clip.Y),
            std::min<int64_t>(x + w, int64_t{clip.X} + clip.Width),
            std::min<int64_t>(y + h, int64_t{clip.Y} + clip.Height)};
}

// width x height 32-bit pixels in one block, rows packed (stride = width). Allocation
// checks the decoded-size limit first and never throws.
class PixelBuffer {
public:
    PixelBuffer() = default;
    PixelBuffer(PixelBuffer&& other) noexcept;
    PixelBuffer& operator=(PixelBuffer&& other) noexcept;
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;
    ~PixelBuffer();

    // Replaces the content with a new buffer, zero-filled (transparent black) when
    // `zero` is set. OutOfMemory when over the limit or when memory runs out.
    Status Allocate(uint64_t width, uint64_t height, bool zero = true);
    void Reset();

    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }
    bool Empty() const { return data_ == nullptr; }
    uint32_t* Data() { return data_; }
    const uint32_t* Data() const { return data_; }
    uint32_t* Row(uint32_t y) { return data_ + static_cast<size_t>(y) * width_; }
    const uint32_t* Row(uint32_t y) const { return data_ + static_cast<size_t>(y) * width_; }

private:
    uint32_t* data_ = nullptr;
    uint32_t width_ = 0, height_ = 0;
};

class VectorPicture;  // records played at the size drawn (metafile/picture.h)

// A decoded picture: straight-alpha 32-bit pixels, or for a metafile its records
// instead, and what the decoder learnt.
struct Image {
    PixelBuffer pixels;
    std::shared_ptr<const VectorPicture> vector;
    ImageFormat format = ImageFormat::Unknown;
    bool opaque = false;  // every alpha is 255: drawing may skip the alpha work
    std::string error;    // on failure, the reason in words ("BMP has invalid data offset")
    Reason reason;        // the same as a code with its arguments, for the program's own wording

    // Sets `opaque` by looking at every alpha value.
    void UpdateOpaque();
};

// Records why a decode failed in the library's one form: the format, then what is wrong
// with which field ("BMP" + "has invalid data offset" gives "BMP has invalid data offset").
// `what` is one of ReasonTexts() (reason.cpp), which carries it as a code; its %2, %3 ...
// are filled from `args`. An empty format gives `what` alone. Returns `status`.
Status Fail(Image& image, Status status, std::string_view format, std::string_view what,
            std::initializer_list<std::string> args = {});
// A picture over the pixel limits: says its size (when known, else 0 x 0) and the limits.
Status FailOverLimit(Image& image, std::string_view format, uint64_t width = 0, uint64_t height = 0);

// True when the caller of the decode running on this thread has abandoned it (AbandonScope);
// a decoder asks between rows and then stops with AbandonedDecode.
bool Abandoned();
Status AbandonedDecode(Image& image);
// Makes `flag` the one Abandoned() reads on this thread while the scope lives.
class AbandonScope {
public:
    explicit AbandonScope(const std::atomic<bool>* flag);
    ~AbandonScope();
    AbandonScope(const AbandonScope&) = delete;
    AbandonScope& operator=(const AbandonScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

// Keeps the count of live wrappers that LiveObjectCount reports.
void CountObject(int delta);

}  // namespace imaging
