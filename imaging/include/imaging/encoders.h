#pragma once

#include <cstdint>
#include <string_view>

#include "imaging/guid.h"
#include "imaging/status.h"

namespace imaging {

// One installed encoder. The strings live in the same buffer as the records.
struct ImageCodecInfo {
    Guid Clsid;
    Guid FormatId;
    const char16_t* CodecName;
    const char16_t* FormatDescription;
    const char16_t* FilenameExtension;
    const char16_t* MimeType;
    uint32_t Flags;
};

// The number of installed encoders and the bytes their descriptions take.
Status GetImageEncodersSize(uint32_t* numEncoders, uint32_t* size);
// Fills `buffer` (of `size` bytes, as GetImageEncodersSize gave) with `numEncoders`
// records followed by their strings.
Status GetImageEncoders(uint32_t numEncoders, uint32_t size, ImageCodecInfo* buffer);

// The index of the encoder whose MIME type equals `mimeType` exactly, with its class
// identifier in `clsid`; every encoder is visited and the last match wins; -1 when none.
int LookupImageEncoder(std::u16string_view mimeType, Guid& clsid);
// The same scan over a given list (the installed one is passed by LookupImageEncoder).
int LookupImageEncoderIn(const ImageCodecInfo* encoders, uint32_t count, std::u16string_view mimeType, Guid& clsid);

}  // namespace imaging
