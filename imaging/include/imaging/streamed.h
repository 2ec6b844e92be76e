#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "imaging/image.h"
#include "imaging/status.h"

namespace imaging {

class RowReader;

// A picture drawn smaller straight from its file's rows, so that the whole decoded source is
// never held: the same pixels as decoding it whole and drawing it with TGPGraphics.
class StreamedPicture {
public:
    // Opens the picture in `data` (which must outlive this object) for a streamed draw. It holds
    // nothing where its format or this file takes the whole route: no row reader for it, or
    // one the whole decode would refuse; then decode it whole, which also says why.
    StreamedPicture(const uint8_t* data, size_t size);
    // The same over a reader already open (the library's own callers).
    explicit StreamedPicture(std::unique_ptr<RowReader> reader);
    ~StreamedPicture();
    StreamedPicture(const StreamedPicture&) = delete;
    StreamedPicture& operator=(const StreamedPicture&) = delete;

    bool HoldsPicture() const { return reader_ != nullptr; }
    uint32_t GetWidth() const;
    uint32_t GetHeight() const;

    // Draws the picture stretched over the whole of `target` (a bitmap of the asked size), as
    // TGPGraphics(&target).DrawImage(picture, 0, 0, width, height) would; once only. After each
    // band of rows, `afterBand(rowsDone, consumed)`: the target's rows above rowsDone are final,
    // and the file's bytes before `consumed` are not read again. Anything but Ok means the rows
    // could not all be read this way: decode the picture whole instead, which shows what a
    // damaged file holds and says why.
    Status DrawInto(TGPBitmap& target, const std::function<void(uint32_t rowsDone, uint64_t consumed)>& afterBand = {});

    // Draws the picture at width x height and writes it as BMP to `fileName` (null-terminated
    // UTF-16) through the same save as TGPImage::Save: a temporary file renamed into place,
    // the same failures, worded in `reason`; once only. A regular file gets each band's rows
    // at their place as they are drawn, so the drawn picture is not held whole either; a pipe
    // or a device gets it drawn whole first. After each band, `progress(consumed)` as for
    // DrawInto. When the rows could not all be read, the save fails with RowsFailed() true:
    // decode the picture whole then and save that.
    Status SaveAsBmp(int32_t width, int32_t height, const char16_t* fileName, std::string& reason,
                     const std::function<void(uint64_t consumed)>& progress = {});
    bool RowsFailed() const { return rowsFailed_; }

private:
    std::unique_ptr<RowReader> reader_;
    bool rowsFailed_ = false;
};

}  // namespace imaging
