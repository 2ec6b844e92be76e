/*
 * Wraps a decoded, blank or already built Image, answers for its size and format, and saves it
 * through an encoder chosen by class identifier. A bitmap constructor builds the Image aside and
 * hands it to Adopt only when it is complete, so a failed one leaves a wrapper without an image
 * and with the reason recorded. Adopt and the destructor keep the live-object count in balance,
 * and ImagingShutdown reads that count.
 */
#include "imaging/image.h"

#include <atomic>
#include <new>
#include <vector>

#include "codecs/codecs.h"
#include "encoder_table.h"
#include "metafile/picture.h"
#include "pixels.h"
#include "save_file.h"

namespace imaging {

namespace {
// Shared by images and drawing surfaces through CountObject; atomic, so wrappers may come and go
// on several threads.
std::atomic<int> liveObjects{0};
}  // namespace

const char* FormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Bmp: return "bmp";
        case ImageFormat::Png: return "png";
        case ImageFormat::Jpeg: return "jpeg";
        case ImageFormat::Gif: return "gif";
        case ImageFormat::Tiff: return "tiff";
        case ImageFormat::Icon: return "ico";
        case ImageFormat::Emf: return "emf";
        case ImageFormat::Wmf: return "wmf";
        case ImageFormat::MemoryBitmap: return "memory";
        case ImageFormat::Unknown: break;
    }
    return "unknown";
}

void CountObject(int delta) { liveObjects += delta; }
int LiveObjectCount() { return liveObjects.load(); }

// The library needs no set-up of its own; start-up and shutdown bracket the life of
// every wrapper, which shutdown checks.
Status ImagingStartup() { return Status::Ok; }

Status ImagingShutdown() { return liveObjects.load() == 0 ? Status::Ok : Status::WrongState; }

TGPImage::~TGPImage() {
    // Only a wrapper that adopted an image was counted, so an empty one must not lower the count.
    if (image_) CountObject(-1);
    delete image_;
}

// Takes ownership: the destructor deletes the image. Call it once, on an empty wrapper, since an
// image already held would not be freed.
void TGPImage::Adopt(Image* image) {
    image_ = image;
    CountObject(1);
}

uint32_t TGPImage::GetWidth() {
    // The comma records the failure, then yields 0 as the size.
    if (!image_) return Fail(Status::InvalidParameter), 0;
    return image_->vector ? image_->vector->Width() : image_->pixels.Width();
}

uint32_t TGPImage::GetHeight() {
    if (!image_) return Fail(Status::InvalidParameter), 0;
    return image_->vector ? image_->vector->Height() : image_->pixels.Height();
}

ImageFormat TGPImage::GetFormat() const { return image_ ? image_->format : ImageFormat::Unknown; }

Status TGPImage::GetLastStatus() {
    // Reading clears the status, so a second call returns Ok; errorText_ and reason_ stay.
    Status status = lastStatus_;
    lastStatus_ = Status::Ok;
    return status;
}

Status TGPImage::Fail(Status status, std::string text) {
    // A failure without words (a size asked of an empty wrapper) keeps the reason of the one before.
    if (text.empty()) return lastStatus_ = status;
    Reason reason;
    // The code is looked up before the text is moved away on the next line.
    reason.code = FindReason(text);
    return Fail(status, std::move(text), std::move(reason));
}

Status TGPImage::Fail(Status status, std::string text, Reason reason) {
    lastStatus_ = status;
    errorText_ = std::move(text);
    reason_ = std::move(reason);
    return status;
}

Status TGPImage::Save(const char16_t* fileName, const Guid& clsid, const void* encoderParams) {
    // Encoder parameters are refused rather than ignored.
    if (!image_ || !fileName || encoderParams) return Fail(Status::InvalidParameter);
    const EncodeFunction encode = FindEncoder(clsid);
    if (!encode) return Fail(Status::InvalidParameter, "no encoder with that class identifier");
    Image rendered;  // a picture of records is written at its own size
    if (image_->vector && image_->vector->Render(rendered.pixels) != Status::Ok)
        return Fail(Status::OutOfMemory, "the picture is too large to render");
    // Either way the encoder sees plain pixels; rendered stays empty unless the image holds
    // records.
    const Image& source = image_->vector ? rendered : *image_;
    SaveError reason;
    Status status = WriteFileAtomically(
        fileName, [&source, encode](FileSink& sink) { return encode(source, sink); }, reason);
    if (status != Status::Ok) return Fail(status, std::move(reason.text), std::move(reason.detail));
    return Status::Ok;
}

// Reads the whole stream into memory when it does not already hold it there.
static Status StreamBytes(StreamSource& stream, std::vector<uint8_t>& copy, ByteView& bytes) {
    // On success bytes views either the stream's own memory or copy, so both must stay alive and
    // unchanged while it is used.
    int64_t size = stream.Size();
    if (size < 0) return Status::InvalidParameter;
    if (const uint8_t* data = stream.Contiguous()) {
        bytes = ByteView(data, static_cast<size_t>(size));
        return Status::Ok;
    }
    if (!WithinByteLimit(static_cast<uint64_t>(size)) || !stream.Seek(0)) return Status::OutOfMemory;
    try {
        copy.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    // A read may return less than asked: 10 bytes may come as 4, 4 and 2. A stream that ends
    // before its stated size is an error, not a shorter picture.
    for (int64_t got = 0; got < size;) {
        const int64_t n = stream.Read(copy.data() + got, size - got);
        if (n <= 0) return Status::CorruptData;
        got += n;
    }
    bytes = ByteView(copy.data(), copy.size());
    return Status::Ok;
}

TGPBitmap::TGPBitmap(StreamSource& stream, bool /*useEmbeddedColorManagement*/) {
    // Colour management is never applied: the pixels are shown as stored.
    std::vector<uint8_t> copy;
    ByteView bytes;
    Status status = StreamBytes(stream, copy, bytes);
    if (status != Status::Ok) {
        Fail(status, "the picture's bytes could not be read");
        return;
    }
    Image* image = new (std::nothrow) Image;
    if (!image) {
        Fail(Status::OutOfMemory);
        return;
    }
    try {
        status = DecodeAny(bytes, *image);
    } catch (...) {  // a decoder must not throw; if one does, the picture is simply not decoded
        // Qualified because the plain name would find the member Fail. This one leaves its words
        // in the image, from where the failure branch below takes them.
        status = imaging::Fail(*image, Status::GenericError, "", "the decoder failed unexpectedly");
    }
    if (status != Status::Ok) {
        // The text and reason are moved out before the image that holds them is deleted.
        Fail(status, std::move(image->error), std::move(image->reason));
        delete image;
        return;
    }
    Adopt(image);
}

TGPBitmap::TGPBitmap(int32_t width, int32_t height, PixelFormat format) {
    // 32-bit ARGB is the one format accepted; any other fails here with the same words as a bad
    // size.
    if (width <= 0 || height <= 0 || format != kPixelFormat32bppARGB) {
        Fail(Status::InvalidParameter, "a bitmap needs a width and height of 1 or more");
        return;
    }
    Image* image = new (std::nothrow) Image;
    if (!image) {
        Fail(Status::OutOfMemory);
        return;
    }
    if (image->pixels.Allocate(static_cast<uint64_t>(width), static_cast<uint64_t>(height)) != Status::Ok) {
        Fail(Status::OutOfMemory, "the bitmap is too large for memory");
        delete image;
        return;
    }
    image->format = ImageFormat::MemoryBitmap;
    image->opaque = false;
    Adopt(image);
}

TGPBitmap::~TGPBitmap() = default;

// The result is never null: when memory for the image runs out, the bitmap comes back empty with
// OutOfMemory as its status, so callers check that.
std::unique_ptr<TGPBitmap> WrapDecoded(Image&& decoded) {
    std::unique_ptr<TGPBitmap> bitmap(new TGPBitmap);
    // If the allocation fails, the move constructor does not run and decoded keeps its contents.
    Image* image = new (std::nothrow) Image(std::move(decoded));
    if (!image) {
        bitmap->Fail(Status::OutOfMemory);
        return bitmap;
    }
    bitmap->Adopt(image);
    return bitmap;
}

}  // namespace imaging
