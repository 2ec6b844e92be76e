/*
 * Finds the decoder for a picture by its leading bytes and runs the whole decode, the header-only
 * size probe or the row reader through one constant table. The three entry points share FindCodec,
 * then call through the matching entry's function pointers. No state is kept between calls;
 * results go into the caller's objects.
 */
#include "codecs/codecs.h"

#include "imaging/probe.h"

#include <iterator>
#include <new>

namespace imaging {

// Every sniff looks at distinct magic bytes, so the order matters only for speed.
static const Codec kCodecs[] = {
    {ImageFormat::Jpeg, SniffJPEG, DecodeJPEG, ProbeJPEG, OpenJPEGRows},
    {ImageFormat::Png, SniffPNG, DecodePNG, ProbePNG, OpenPNGRows},
    {ImageFormat::Bmp, SniffBMP, DecodeBMP, ProbeBMP, OpenBMPRows},
    {ImageFormat::Gif, SniffGIF, DecodeGIF, ProbeGIF, OpenGIFRows},
    {ImageFormat::Tiff, SniffTIFF, DecodeTIFF, ProbeTIFF, OpenTIFFRows},
    {ImageFormat::Icon, SniffICO, DecodeICO, ProbeICO, nullptr},
    {ImageFormat::Emf, SniffEMF, DecodeEMF, ProbeEMF, nullptr},
    {ImageFormat::Wmf, SniffWMF, DecodeWMF, ProbeWMF, nullptr},
};

const Codec* FindCodec(ByteView bytes) {
    for (const Codec& codec : kCodecs)
        if (codec.sniff(bytes)) return &codec;
    return nullptr;
}

std::unique_ptr<RowReader> OpenRowReader(ByteView bytes) {
    const Codec* codec = bytes.empty() ? nullptr : FindCodec(bytes);
    // Icon, Emf and Wmf have a null openRows, so their pictures end here too.
    if (!codec || !codec->openRows) return nullptr;
    try {
        return codec->openRows(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;  // the whole decode says it does not fit
    }
}

Status DecodeAny(ByteView bytes, Image& image) {
    if (Abandoned()) return AbandonedDecode(image);
    if (bytes.empty()) return Fail(image, Status::UnknownImageFormat, "", "the file is empty");
    const Codec* codec = FindCodec(bytes);
    if (!codec) return Fail(image, Status::UnknownImageFormat, "", "not a picture format this program reads");
    Status status = codec->decode(bytes, image);
    if (status == Status::Ok) {
        image.format = codec->format;
        image.error.clear();
        image.reason = {};
    } else {
        // Drops any pixels a failed decode left behind, while image.error keeps the decoder's
        // reason.
        image.pixels.Reset();
    }
    return status;
}

bool ProbePicture(const uint8_t* data, size_t size, PictureSize& out) {
    const ByteView bytes(data, size);
    const Codec* codec = FindCodec(bytes);
    out = {};
    // Stored before the probe runs, so the format survives a false return: a GIF with a zero-width
    // screen gives Gif with no size.
    if (codec) out.format = codec->format;
    if (!codec) return false;
    uint32_t width = 0, height = 0;
    const bool sure = codec->probe(bytes, width, height);
    if (width == 0 || height == 0) return false;
    // Filled in even when the result is false because the probe was unsure or the size is over the
    // limit.
    out.width = width, out.height = height;
    // A picture over the limit is left to the decode, which refuses it before allocating.
    return sure && WithinLimit(width, height);
}

}  // namespace imaging
