#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "bytes.h"
#include "pixels.h"

namespace imaging {

// A decoder that hands its picture over row by row, top to bottom, so that a caller that
// only needs it smaller (the CLI shrinking a photo, the open dialog's preview) never holds
// it whole. The rows are exactly the rows the whole decode gives, in the same form.
// Damage that only decoding finds (a strip of bad data) may end the reading midway: then
// the whole decode shows it in its own way (rows left transparent, so perhaps in another
// form, or a refusal), and the rows given before are its rows.
//
// A reader exists only for a file the whole decode would open without a fault the reader
// could not reproduce: the header, the data rule and the codec's own memory needs are all
// checked when it is opened, and a picture that must be turned upright, is interlaced, or
// is otherwise unusual gets no reader. The caller then decodes the whole picture, which
// also words any reason.
class RowReader {
public:
    virtual ~RowReader() = default;
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;

    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }
    PixelForm Form() const { return form_; }
    // An indexed form's 256 straight-alpha entries, as PixelBuffer::Palette holds them.
    const uint32_t* Palette() const { return palette_.data(); }
    // True when every pixel is known to be opaque before any row is read: then the
    // whole decode's Image::opaque is true as well, for a file read to the end.
    bool Opaque() const { return opaque_; }
    // The rows handed over so far.
    uint32_t RowsRead() const { return rowsRead_; }

    // Decodes the next `count` rows (at most the rows left) into `out`, row r at
    // out + r * stride, RowBytes(Form(), Width()) bytes each. Anything but Ok means the rest
    // cannot be read this way: the caller decodes the whole picture instead, which shows
    // what a damaged file holds and says why. Abandoned() is not asked here; a caller that
    // may be abandoned asks it between calls.
    Status Read(uint32_t count, uint8_t* out, size_t stride) {
        if (count > height_ - rowsRead_) return Status::InvalidParameter;
        const Status status = ReadRows(count, out, stride);
        if (status == Status::Ok) rowsRead_ += count;
        return status;
    }

    // How far into the file the rows read so far took the decoder: bytes before this
    // offset are not read again, so a caller holding the file in pieces may let them go.
    virtual uint64_t Consumed() const { return 0; }

protected:
    RowReader(uint32_t width, uint32_t height, PixelForm form, bool opaque)
        : width_(width), height_(height), form_(form), opaque_(opaque) {}
    // Reads rows [RowsRead(), RowsRead() + count).
    virtual Status ReadRows(uint32_t count, uint8_t* out, size_t stride) = 0;

    std::array<uint32_t, 256> palette_{};

private:
    uint32_t width_, height_;
    PixelForm form_;
    bool opaque_;
    uint32_t rowsRead_ = 0;
};

// A reader for `bytes` when its format and this file allow reading in rows; nullptr
// otherwise (and for anything the whole decode would refuse). The bytes must outlive it.
std::unique_ptr<RowReader> OpenRowReader(ByteView bytes);

// Each format's own, called by OpenRowReader once the sniff has chosen it; nullptr where
// the format or the file takes the whole route.
std::unique_ptr<RowReader> OpenJPEGRows(ByteView bytes);
std::unique_ptr<RowReader> OpenPNGRows(ByteView bytes);
std::unique_ptr<RowReader> OpenBMPRows(ByteView bytes);
std::unique_ptr<RowReader> OpenGIFRows(ByteView bytes);
std::unique_ptr<RowReader> OpenTIFFRows(ByteView bytes);

}  // namespace imaging
