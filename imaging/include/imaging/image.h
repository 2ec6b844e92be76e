#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/encoders.h"
#include "imaging/format.h"
#include "imaging/reason.h"
#include "imaging/status.h"
#include "imaging/stream.h"

namespace imaging {

struct Image;  // the native picture a wrapper owns (imaging/src/pixels.h)

// 32 bits a pixel, 8 each of alpha, red, green and blue, alpha not premultiplied.
using PixelFormat = int32_t;
inline constexpr PixelFormat kPixelFormat32bppARGB = 0x0026200A;

// Owns one native picture, or nothing when its construction failed. Every operation
// returns a status and remembers the last failure; none throws.
class TGPImage {
public:
    virtual ~TGPImage();
    TGPImage(const TGPImage&) = delete;
    TGPImage& operator=(const TGPImage&) = delete;

    // The picture's size in pixels; 0 when the wrapper holds nothing.
    uint32_t GetWidth();
    uint32_t GetHeight();
    ImageFormat GetFormat() const;

    // Returns the last failure and forgets it (Ok when there was none).
    Status GetLastStatus();
    // Why the last failure happened, in words ("BMP has invalid data offset"); empty when unknown.
    const std::string& GetLastErrorText() const { return errorText_; }
    // The same failure as a code with its arguments, for wording in the user's language.
    const Reason& GetLastReason() const { return reason_; }

    // Encodes the picture with the encoder named by clsid and writes it to fileName
    // (null-terminated UTF-16). The bytes go to a temporary file in the target's
    // folder that is renamed into place only when complete, so a failed save leaves
    // no partial file and an existing file untouched; otherwise the save acts as a
    // plain write (links followed, FIFOs written directly, in place where the folder
    // allows no new file). Encoder parameters are not supported; pass nullptr.
    Status Save(const char16_t* fileName, const Guid& clsid, const void* encoderParams = nullptr);

    bool HoldsImage() const { return image_ != nullptr; }
    // The native picture, for the drawing code; nullptr when the wrapper holds nothing.
    Image* Native() { return image_; }

protected:
    TGPImage() = default;
    // `text` is one of ReasonTexts() or empty; a failure without words keeps the last reason.
    Status Fail(Status status, std::string text = {});
    Status Fail(Status status, std::string text, Reason reason);
    void Adopt(Image* image);

private:
    Image* image_ = nullptr;
    Status lastStatus_ = Status::Ok;
    std::string errorText_;
    Reason reason_;
};

class TGPBitmap : public TGPImage {
public:
    // Decodes the whole stream now; the stream is not used afterwards. Embedded colour
    // management (ICC profiles, gamma) is never applied: the flag is accepted for the
    // caller's sake only. On failure the wrapper holds nothing and GetLastStatus tells why.
    explicit TGPBitmap(StreamSource& stream, bool useEmbeddedColorManagement = false);
    // A new width x height bitmap, fully transparent. Holds nothing when a side is 0 or
    // less, the size is over the limit, or the format is not kPixelFormat32bppARGB.
    TGPBitmap(int32_t width, int32_t height, PixelFormat format);
    ~TGPBitmap() override;

private:
    friend std::unique_ptr<TGPBitmap> WrapDecoded(Image&& decoded);
    TGPBitmap() = default;
};

// A bitmap that takes over a picture the library's own code decoded (pixels or records,
// with its format), as the stream constructor does with its own; it holds nothing when
// memory ran out. For the library's own use, as Native is.
std::unique_ptr<TGPBitmap> WrapDecoded(Image&& decoded);

// Starts and stops the library. Every wrapper must be destroyed before Shutdown;
// Shutdown reports WrongState when some are still alive.
Status ImagingStartup();
Status ImagingShutdown();
// How many wrappers (images and graphics) are alive now.
int LiveObjectCount();

}  // namespace imaging
