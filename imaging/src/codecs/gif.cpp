#include "codecs/codecs.h"

namespace imaging {

bool SniffGIF(ByteView) { return false; }

Status DecodeGIF(ByteView, Image& image) {
    image.error = "GIF decoding is not built yet";
    return Status::NotImplemented;
}

}  // namespace imaging
