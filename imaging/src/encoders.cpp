/*
 * Keeps a constant table of encoders and serves it in two ways: as a self-contained block of
 * descriptions for callers, and as a direct search from class identifier to encode function. A
 * caller first asks for the count and byte size, allocates that much, then has the block filled
 * with records followed by the strings they point to. The MIME type lookup runs that same sequence
 * on a temporary block and keeps only the identifier and index.
 */
#include "imaging/encoders.h"

#include <cstring>
#include <new>
#include <string_view>

#include "bmp_encoder.h"
#include "encoder_table.h"

namespace imaging {

namespace {

struct EncoderEntry {
    Guid clsid;
    Guid formatId;
    std::u16string_view codecName, description, extensions, mimeType;
    EncodeFunction encode;
};

constexpr Guid kBmpFormatId = {0x6a0c3e52, 0x2f4b, 0x4d8e, {0x9b, 0x1e, 0x42, 0x4d, 0x50, 0x46, 0x4d, 0x54}};

const EncoderEntry kEncoders[] = {
    {kBmpEncoderClsid, kBmpFormatId, u"Built-in BMP encoder", u"BMP", u"*.BMP;*.DIB;*.RLE", u"image/bmp", EncodeBMP},
};
constexpr uint32_t kEncoderCount = sizeof kEncoders / sizeof kEncoders[0];
constexpr uint32_t kEncoderFlags = 1;  // encodes

// Counts the terminator too: "BMP" takes (3 + 1) * 2 = 8 bytes.
size_t StringBytes(std::u16string_view s) { return (s.size() + 1) * sizeof(char16_t); }

// Must count exactly the strings that GetImageEncoders places, since the size check there is the
// only guard against writing past the buffer.
uint32_t DescriptionBytes() {
    size_t total = kEncoderCount * sizeof(ImageCodecInfo);
    for (const EncoderEntry& e : kEncoders)
        total +=
            StringBytes(e.codecName) + StringBytes(e.description) + StringBytes(e.extensions) + StringBytes(e.mimeType);
    return static_cast<uint32_t>(total);
}

// Copies a string into the buffer's string area and returns where it landed.
const char16_t* Place(std::u16string_view s, char*& cursor) {
    char16_t* out = reinterpret_cast<char16_t*>(cursor);
    std::memcpy(out, s.data(), s.size() * sizeof(char16_t));
    // The copy above leaves out the terminator, which readers of the plain pointer need to find
    // the end.
    out[s.size()] = u'\0';
    cursor += StringBytes(s);
    return out;
}

}  // namespace

Status GetImageEncodersSize(uint32_t* numEncoders, uint32_t* size) {
    if (!numEncoders || !size) return Status::InvalidParameter;
    *numEncoders = kEncoderCount;
    *size = DescriptionBytes();
    return Status::Ok;
}

Status GetImageEncoders(uint32_t numEncoders, uint32_t size, ImageCodecInfo* buffer) {
    // The count must match exactly, while a larger size is accepted and its tail left untouched.
    if (!buffer || numEncoders != kEncoderCount || size < DescriptionBytes()) return Status::InvalidParameter;
    // Strings start right after the last record, and each Place call moves the cursor on.
    char* cursor = reinterpret_cast<char*>(buffer + kEncoderCount);
    for (uint32_t i = 0; i < kEncoderCount; ++i) {
        const EncoderEntry& e = kEncoders[i];
        buffer[i].Clsid = e.clsid;
        buffer[i].FormatId = e.formatId;
        buffer[i].CodecName = Place(e.codecName, cursor);
        buffer[i].FormatDescription = Place(e.description, cursor);
        buffer[i].FilenameExtension = Place(e.extensions, cursor);
        buffer[i].MimeType = Place(e.mimeType, cursor);
        buffer[i].Flags = kEncoderFlags;
    }
    return Status::Ok;
}

EncodeFunction FindEncoder(const Guid& clsid) {
    for (const EncoderEntry& e : kEncoders)
        if (e.clsid == clsid) return e.encode;
    return nullptr;
}

// Returns the index of the match, or -1 with `clsid` left unchanged. The comparison is exact,
// including case, and records with a null MimeType are skipped.
int LookupImageEncoderIn(const ImageCodecInfo* encoders, uint32_t count, std::u16string_view mimeType, Guid& clsid) {
    int result = -1;
    for (uint32_t i = 0; i < count; ++i) {
        if (encoders[i].MimeType && std::u16string_view(encoders[i].MimeType) == mimeType) {
            clsid = encoders[i].Clsid;
            result = static_cast<int>(i);  // keep scanning: with duplicates the last one wins
        }
    }
    return result;
}

int LookupImageEncoder(std::u16string_view mimeType, Guid& clsid) {
    uint32_t count = 0, size = 0;
    if (GetImageEncodersSize(&count, &size) != Status::Ok || size == 0) return -1;
    // The descriptions are records followed by their strings; keep the block aligned for the records.
    ImageCodecInfo* buffer =
        static_cast<ImageCodecInfo*>(::operator new (size, std::align_val_t{alignof(ImageCodecInfo)}, std::nothrow));
    if (!buffer) return -1;
    int result = -1;
    // `clsid` is assigned before the block is freed, so no pointer into it outlives this call.
    if (GetImageEncoders(count, size, buffer) == Status::Ok)
        result = LookupImageEncoderIn(buffer, count, mimeType, clsid);
    ::operator delete (buffer, std::align_val_t{alignof(ImageCodecInfo)});
    return result;
}

}  // namespace imaging
