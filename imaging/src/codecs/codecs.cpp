#include "codecs/codecs.h"

#include <iterator>

namespace imaging {

// Every sniff looks at distinct magic bytes, so the order matters only for speed.
static const Codec kCodecs[] = {
    {ImageFormat::Jpeg, SniffJPEG, DecodeJPEG}, {ImageFormat::Png, SniffPNG, DecodePNG},
    {ImageFormat::Bmp, SniffBMP, DecodeBMP},    {ImageFormat::Gif, SniffGIF, DecodeGIF},
    {ImageFormat::Tiff, SniffTIFF, DecodeTIFF}, {ImageFormat::Icon, SniffICO, DecodeICO},
    {ImageFormat::Emf, SniffEMF, DecodeEMF},    {ImageFormat::Wmf, SniffWMF, DecodeWMF},
};

const Codec* FindCodec(ByteView bytes) {
    for (const Codec& codec : kCodecs)
        if (codec.sniff(bytes)) return &codec;
    return nullptr;
}

Status DecodeAny(ByteView bytes, Image& image) {
    const Codec* codec = FindCodec(bytes);
    if (!codec) {
        image.error = "not a picture format this program reads";
        return Status::UnknownImageFormat;
    }
    Status status = codec->decode(bytes, image);
    if (status == Status::Ok) {
        image.format = codec->format;
        image.error.clear();
    } else {
        image.pixels.Reset();
    }
    return status;
}

}  // namespace imaging
