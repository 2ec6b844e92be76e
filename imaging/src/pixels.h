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

// The forms a decoded picture's samples are kept in: the smallest that holds them exactly.
// Indexed pixels are packed from the high bits of each byte down, as BMP, PNG and TIFF keep
// them, and name a palette entry; grey and RGB are opaque; RGB keeps the bytes B, G, R, as a
// 24-bit BMP row does; BGRA is the straight-alpha 0xAARRGGBB word every reader widens to.
enum class PixelForm : uint8_t { Indexed1, Indexed2, Indexed4, Indexed8, Grey8, Rgb24, Bgra32 };

constexpr unsigned BitsPerPixel(PixelForm form) {
    switch (form) {
        case PixelForm::Indexed1: return 1;
        case PixelForm::Indexed2: return 2;
        case PixelForm::Indexed4: return 4;
        case PixelForm::Indexed8:
        case PixelForm::Grey8: return 8;
        case PixelForm::Rgb24: return 24;
        case PixelForm::Bgra32: return 32;
    }
    return 32;
}

// The bytes one row of `width` pixels takes in `form`: rows are packed, with no padding
// beyond the last byte a row touches.
constexpr uint64_t RowBytes(PixelForm form, uint64_t width) { return (width * BitsPerPixel(form) + 7) / 8; }

// width x height pixels in one of the forms above, in one block, rows packed. Allocation
// checks the decoded-size limit first and never throws. Row() and Data() are for BGRA
// buffers; Span() reads any form as BGRA.
class PixelBuffer {
public:
    PixelBuffer() = default;
    PixelBuffer(PixelBuffer&& other) noexcept;
    PixelBuffer& operator=(PixelBuffer&& other) noexcept;
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;
    ~PixelBuffer();

    // Replaces the content with a new buffer in `form`, zero-filled (transparent black, or
    // index 0) when `zero` is set, with a palette of 256 transparent blacks for an indexed
    // form and `spare` bytes of scratch after the last row. A big buffer is mapped from the
    // system, so pages never written stay unmapped. OutOfMemory when over the limit or when
    // memory runs out.
    Status Allocate(uint64_t width, uint64_t height, bool zero = true, PixelForm form = PixelForm::Bgra32,
                    uint64_t spare = 0);
    // Gives the spare bytes back; the pixels stay.
    void DropSpare();
    // A window onto a width x height picture: room for `rows` rows only, starting at row 0,
    // for a caller that has the picture pass through it row by row. Bytes(y) and the readers
    // built on it reach rows [WindowStart(), WindowStart() + rows); Data(), Widen() and the
    // other whole-buffer calls are not for a window.
    Status AllocateWindow(uint64_t width, uint64_t height, uint32_t rows, PixelForm form);
    // Moves the window down to start at row `first` (not above the current start), keeping
    // the rows it holds from there at their places.
    void SlideWindow(uint32_t first);
    uint32_t WindowStart() const { return first_; }
    void Reset();

    // Turns the buffer into BGRA, for a caller that writes pixels. OutOfMemory leaves it as it was.
    Status Widen();

    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }
    PixelForm Form() const { return form_; }
    size_t Stride() const { return stride_; }
    uint64_t SizeInBytes() const { return uint64_t{stride_} * height_; }
    bool Empty() const { return data_ == nullptr; }
    uint32_t* Data() { return reinterpret_cast<uint32_t*>(data_); }
    const uint32_t* Data() const { return reinterpret_cast<const uint32_t*>(data_); }
    uint32_t* Row(uint32_t y) { return reinterpret_cast<uint32_t*>(Bytes(y)); }
    const uint32_t* Row(uint32_t y) const { return reinterpret_cast<const uint32_t*>(Bytes(y)); }
    uint8_t* Bytes(uint32_t y) { return data_ + static_cast<size_t>(y - first_) * stride_; }
    const uint8_t* Bytes(uint32_t y) const { return data_ + static_cast<size_t>(y - first_) * stride_; }
    // An indexed form's 256 straight-alpha entries; an index past the colours a file gives
    // reads whatever its decoder put there.
    uint32_t* Palette() { return palette_.get(); }
    const uint32_t* Palette() const { return palette_.get(); }

    // Pixels [x0, x0 + count) of row y as BGRA words: the row itself for a BGRA buffer,
    // else widened into `wide` (room for `count` words). The one way a reader sees pixels.
    const uint32_t* Span(uint32_t y, uint32_t x0, uint32_t count, uint32_t* wide) const;
    // One past the spare bytes, or past the last row when there are none.
    uint8_t* End() { return data_ + size_; }

    // Rows outside [HeldFrom(), HeldTo()) read as transparent black, so a reader may take them
    // as zeros without touching them (a big picture's empty part is often never mapped). Every
    // row counts as held until a decoder that knows narrows the band; writing pixels outside
    // it means widening it back first (HoldEveryRow).
    void SetHeldRows(uint32_t from, uint32_t to);
    void HoldEveryRow() { heldFrom_ = 0, heldTo_ = height_; }
    uint32_t HeldFrom() const { return heldFrom_; }
    uint32_t HeldTo() const { return heldTo_; }

private:
    uint8_t* data_ = nullptr;
    std::unique_ptr<uint32_t[]> palette_;
    uint32_t width_ = 0, height_ = 0;
    size_t stride_ = 0;
    PixelForm form_ = PixelForm::Bgra32;
    size_t size_ = 0;                      // the block's bytes, spare included
    uint32_t first_ = 0, windowRows_ = 0;  // a window's first row and its room; 0, 0 otherwise
    bool mapped_ = false;
    uint32_t heldFrom_ = 0, heldTo_ = 0;
};

class VectorPicture;  // records played at the size drawn (metafile/picture.h)

// A decoded picture: its pixels in the smallest form that holds them, or for a metafile
// its records instead, and what the decoder learnt.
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
