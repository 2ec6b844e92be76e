#include "streamed_draw.h"

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bmp_encoder.h"
#include "imaging/graphics.h"
#include "imaging/streamed.h"
#include "pixels.h"
#include "resample/coefficients.h"
#include "resample/resample.h"
#include "save_file.h"

namespace imaging {

namespace {

// Each band reads about this many fresh source rows, fewer when rows are long: enough that
// the draw's threads share a band with little overlap between their filter windows, while
// the window of rows held stays a small part of a big picture.
constexpr int64_t kSourceRowsPerBand = 1024;
constexpr uint64_t kBandBytes = uint64_t{64} << 20;

// One band: destination rows [r0, r1), which read source rows [lo, hi).
struct Band {
    int64_t r0, r1, lo, hi;
};

// The bands of the visible rows, and the source rows each one reads. A row's filter window
// is widened to whole pairs of block rows and one block past its end: the vector route
// reads block rows in pairs and one past the last, each with a zero weight, so those rows
// must lie inside the window too (their content does not matter).
std::vector<Band> BandsOf(const Axis& vy, int32_t sh, int64_t rowsPerBand) {
    std::vector<Band> bands;
    for (int64_t r0 = vy.v0; r0 < vy.v1; r0 += rowsPerBand) {
        Band band{r0, std::min(vy.v1, r0 + rowsPerBand), sh, 0};
        for (int64_t i = band.r0; i < band.r1; ++i) {
            const auto at = static_cast<size_t>(i - vy.v0);
            const int64_t first = vy.first[at] & ~int32_t{1}, end = int64_t{vy.first[at]} + vy.count[at] + 1;
            band.lo = std::min(band.lo, first * vy.box);
            band.hi = std::max(band.hi, std::min<int64_t>(end * vy.box, sh));
        }
        bands.push_back(band);
    }
    return bands;
}

// Reads source rows up to `end` into the window, which must have room for them.
Status ReadUpTo(RowReader& reader, PixelBuffer& window, int64_t end) {
    if (end <= reader.RowsRead()) return Status::Ok;
    const auto count = static_cast<uint32_t>(end - reader.RowsRead());
    return reader.Read(count, window.Bytes(reader.RowsRead()), window.Stride());
}

}  // namespace

// The vertical axis decides which source rows a band of destination rows reads; its taps do
// not depend on the clip, so each band draws the pixels the whole draw would. The source is
// a window of rows that slides down the picture: while one band is drawn, the rows of the
// next are decoded beside it on a thread of their own, so the decoder, which cannot share
// its work, is seldom idle.
Status DrawBands(RowReader& reader, const TGPRect& clip, int32_t w, int32_t h, uint32_t bandRows,
                 const BandRaster& raster, const BandDone& done) {
    const int32_t sh = static_cast<int32_t>(reader.Height());
    if (w <= 0 || h <= 0 || reader.Width() == 0 || sh <= 0 || reader.RowsRead() != 0) return Status::InvalidParameter;
    const Overlap visible = OverlapOf(0, 0, w, h, clip);
    if (visible.Empty()) return Status::Ok;

    Axis vy;
    vy.v0 = visible.y0, vy.v1 = visible.y1;
    std::vector<Band> bands;
    const uint64_t rowBytes = std::max<uint64_t>(RowBytes(reader.Form(), reader.Width()), 1);
    const int64_t fresh = std::clamp<int64_t>(static_cast<int64_t>(kBandBytes / rowBytes), 16, kSourceRowsPerBand);
    try {
        BuildAxis(sh, 0, h, vy);
        bands = BandsOf(vy, sh, bandRows ? bandRows : std::max<int64_t>(1, fresh * h / sh));
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    // Room for one band's rows and the next one's, read while it is drawn.
    int64_t room = bands[0].hi - bands[0].lo;
    for (size_t k = 0; k + 1 < bands.size(); ++k) room = std::max(room, bands[k + 1].hi - bands[k].lo);

    Image source;
    source.format = ImageFormat::MemoryBitmap;
    source.opaque = reader.Opaque();
    PixelBuffer& window = source.pixels;
    Status status = window.AllocateWindow(reader.Width(), reader.Height(), static_cast<uint32_t>(room), reader.Form());
    if (status != Status::Ok) return status;
    if (window.Palette()) std::copy_n(reader.Palette(), 256, window.Palette());

    // Rows above the first band are read through the window's room and dropped.
    window.SlideWindow(static_cast<uint32_t>(bands[0].lo));
    while (status == Status::Ok && reader.RowsRead() < bands[0].lo) {
        const auto count = static_cast<uint32_t>(std::min<int64_t>(room, bands[0].lo - reader.RowsRead()));
        status = reader.Read(count, window.Bytes(static_cast<uint32_t>(bands[0].lo)), window.Stride());
    }
    if (status == Status::Ok) status = ReadUpTo(reader, window, bands[0].hi);
    if (status != Status::Ok) return status;

    for (size_t k = 0; k < bands.size(); ++k) {
        const Band& band = bands[k];
        // The band's raster starts at its first row: the picture is drawn that much higher.
        RasterDC cut = raster(band.r0, band.r1);
        Status next = Status::Ok;
        const auto readNext = [&] {
            try {
                next = ReadUpTo(reader, window, bands[k + 1].hi);
            } catch (const std::bad_alloc&) {
                next = Status::OutOfMemory;
            }
        };
        std::thread reading;
        if (k + 1 < bands.size()) {
            try {
                reading = std::thread(readNext);
            } catch (const std::system_error&) {
                readNext();  // no thread to spare: in turn
            }
        }
        cut.clip = {static_cast<int32_t>(visible.x0), 0, static_cast<int32_t>(visible.x1 - visible.x0),
                    static_cast<int32_t>(band.r1 - band.r0)};
        status = DrawScaled(source, cut, 0, static_cast<int32_t>(-band.r0), w, h);
        if (reading.joinable()) reading.join();
        if (status == Status::Ok) status = next;
        if (status == Status::Ok) status = done(band.r0, band.r1);
        if (status != Status::Ok) return status;
        if (k + 1 < bands.size()) window.SlideWindow(static_cast<uint32_t>(bands[k + 1].lo));
    }
    return Status::Ok;
}

Status DrawRowsInBands(RowReader& reader, const RasterDC& target, int32_t w, int32_t h, uint32_t bandRows,
                       const std::function<void(int64_t rowsDone)>& afterBand) {
    const auto raster = [&](int64_t r0, int64_t r1) {
        RasterDC band = target;
        band.pixels = target.pixels + r0 * target.stride;
        band.height = static_cast<int32_t>(r1 - r0);
        return band;
    };
    const auto done = [&](int64_t, int64_t r1) {
        if (afterBand) afterBand(r1);
        return Status::Ok;
    };
    return DrawBands(reader, target.clip, w, h, bandRows, raster, done);
}

StreamedPicture::StreamedPicture(const uint8_t* data, size_t size) : reader_(OpenRowReader(ByteView(data, size))) {}

StreamedPicture::StreamedPicture(std::unique_ptr<RowReader> reader) : reader_(std::move(reader)) {}

StreamedPicture::~StreamedPicture() = default;

uint32_t StreamedPicture::GetWidth() const { return reader_ ? reader_->Width() : 0; }
uint32_t StreamedPicture::GetHeight() const { return reader_ ? reader_->Height() : 0; }

Status StreamedPicture::DrawInto(TGPBitmap& target,
                                 const std::function<void(uint32_t rowsDone, uint64_t consumed)>& afterBand) {
    Image* native = target.Native();
    if (!reader_ || reader_->RowsRead() != 0 || !native || native->pixels.Empty() ||
        native->pixels.Form() != PixelForm::Bgra32)
        return Status::InvalidParameter;
    const auto w = static_cast<int32_t>(native->pixels.Width()), h = static_cast<int32_t>(native->pixels.Height());
    const RasterDC dc{reinterpret_cast<uint8_t*>(native->pixels.Data()), w, h, ptrdiff_t{w} * 4, {0, 0, w, h}, false};
    native->opaque = false;
    try {
        return DrawRowsInBands(*reader_, dc, w, h, 0, [&](int64_t rowsDone) {
            if (afterBand) afterBand(static_cast<uint32_t>(rowsDone), reader_->Consumed());
        });
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
}

Status StreamedPicture::SaveAsBmp(int32_t width, int32_t height, const char16_t* fileName, std::string& reason,
                                  const std::function<void(uint64_t consumed)>& progress) {
    rowsFailed_ = false;
    if (!reader_ || reader_->RowsRead() != 0 || width <= 0 || height <= 0 || !fileName) return Status::InvalidParameter;
    const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    const uint64_t rowBytes = uint64_t{w} * 4;
    const auto told = [&] {
        if (progress) progress(reader_->Consumed());
    };
    bool drawFailed = false;  // the rows or the memory for them, not the file
    const auto produce = [&](FileSink& sink) -> Status {
        if (!sink.Seekable()) {
            // A pipe takes the rows in the file's order, the bottom one first.
            Image picture;
            Status status = picture.pixels.Allocate(w, h);
            if (status == Status::Ok) {
                const RasterDC dc{reinterpret_cast<uint8_t*>(picture.pixels.Data()),
                                  width,
                                  height,
                                  static_cast<ptrdiff_t>(rowBytes),
                                  {0, 0, width, height},
                                  false};
                status = DrawRowsInBands(*reader_, dc, width, height, 0, [&](int64_t) { told(); });
            }
            if (status != Status::Ok) return drawFailed = true, status;
            return EncodeBMP(picture, sink);
        }
        if (!WriteBmpHeader(w, h, sink)) return Status::WriteFailed;
        std::vector<uint32_t> band;
        const auto raster = [&](int64_t r0, int64_t r1) {
            band.assign(static_cast<size_t>(r1 - r0) * w, 0);  // drawn onto transparent black, as a new bitmap
            return RasterDC{reinterpret_cast<uint8_t*>(band.data()), width, static_cast<int32_t>(r1 - r0),
                            static_cast<ptrdiff_t>(rowBytes),        {},    false};
        };
        // The band's rows lie together in the file, the lowest first.
        const auto done = [&](int64_t r0, int64_t r1) {
            bool ok = sink.Seek(kBmpHeaderBytes + static_cast<uint64_t>(h - r1) * rowBytes);
            for (int64_t r = r1; ok && r-- > r0;) ok = sink.Write(&band[static_cast<size_t>(r - r0) * w], rowBytes);
            if (!ok) return Status::WriteFailed;
            told();
            return Status::Ok;
        };
        const Status status = DrawBands(*reader_, {0, 0, width, height}, width, height, 0, raster, done);
        if (status != Status::Ok) {
            drawFailed = sink.Ok();
            return status;
        }
        // The file ends after the top row, which went first.
        return sink.Seek(kBmpHeaderBytes + rowBytes * h) ? Status::Ok : Status::WriteFailed;
    };
    Status status;
    try {
        status = WriteFileAtomically(fileName, produce, reason);
    } catch (const std::bad_alloc&) {
        status = Status::OutOfMemory;
        drawFailed = true;
    }
    rowsFailed_ = status != Status::Ok && drawFailed;
    return status;
}

}  // namespace imaging
