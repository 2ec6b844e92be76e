#include "streamed_draw.h"

#include <algorithm>
#include <memory>
#include <new>

#include "imaging/graphics.h"
#include "imaging/streamed.h"
#include "pixels.h"
#include "resample/coefficients.h"
#include "resample/resample.h"

namespace imaging {

namespace {

// About this many fresh source rows go into each band, so a band's draw has enough rows to
// share among the draw's threads while the rows held stay a small part of the picture.
constexpr int64_t kSourceRowsPerBand = 256;

}  // namespace

// The vertical axis decides which source rows a band of destination rows reads; its taps do
// not depend on the clip, so each band draws the pixels the whole draw would. The source is
// a buffer of the whole picture's size whose pages are written only as rows come in and
// given back once no later band reads them, so only the window of rows in use is held.
Status DrawRowsInBands(RowReader& reader, const RasterDC& target, int32_t w, int32_t h, uint32_t bandRows,
                       const std::function<void(int64_t rowsDone)>& afterBand) {
    const int32_t sh = static_cast<int32_t>(reader.Height());
    if (w <= 0 || h <= 0 || reader.Width() == 0 || sh <= 0) return Status::InvalidParameter;
    const Overlap visible = OverlapOf(0, 0, w, h, target.clip);
    if (visible.Empty()) return Status::Ok;

    Image source;
    source.format = ImageFormat::MemoryBitmap;
    source.opaque = reader.Opaque();
    Status status = source.pixels.Allocate(reader.Width(), reader.Height(), true, reader.Form());
    if (status != Status::Ok) return status;
    if (source.pixels.Palette()) std::copy_n(reader.Palette(), 256, source.pixels.Palette());

    Axis vy;
    vy.v0 = visible.y0, vy.v1 = visible.y1;
    try {
        BuildAxis(sh, 0, h, vy);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    // Destination row i reads source rows [firstRow(i), endRow(i)).
    auto firstRow = [&](int64_t i) { return int64_t{vy.first[static_cast<size_t>(i - vy.v0)]} * vy.box; };
    auto endRow = [&](int64_t i) {
        const size_t at = static_cast<size_t>(i - vy.v0);
        return std::min<int64_t>(int64_t{vy.first[at] + vy.count[at]} * vy.box, sh);
    };
    const int64_t band = bandRows ? bandRows : std::max<int64_t>(1, kSourceRowsPerBand * h / sh);

    int64_t discarded = 0;
    for (int64_t r0 = vy.v0; r0 < vy.v1;) {
        const int64_t r1 = std::min(vy.v1, r0 + band);
        int64_t need = 0;
        for (int64_t i = r0; i < r1; ++i) need = std::max(need, endRow(i));
        if (need > reader.RowsRead()) {
            const auto count = static_cast<uint32_t>(need - reader.RowsRead());
            status = reader.Read(count, source.pixels.Bytes(reader.RowsRead()), source.pixels.Stride());
            if (status != Status::Ok) return status;
        }
        RasterDC cut = target;
        cut.clip = {static_cast<int32_t>(visible.x0), static_cast<int32_t>(r0),
                    static_cast<int32_t>(visible.x1 - visible.x0), static_cast<int32_t>(r1 - r0)};
        status = DrawScaled(source, cut, 0, 0, w, h);
        if (status != Status::Ok) return status;
        if (r1 < vy.v1 && firstRow(r1) > discarded) {
            source.pixels.DiscardRows(static_cast<uint32_t>(discarded), static_cast<uint32_t>(firstRow(r1)));
            discarded = firstRow(r1);
        }
        if (afterBand) afterBand(r1);
        r0 = r1;
    }
    return Status::Ok;
}

StreamedPicture::StreamedPicture(const uint8_t* data, size_t size) : reader_(OpenRowReader(ByteView(data, size))) {}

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

}  // namespace imaging
