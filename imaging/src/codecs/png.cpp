#include "codecs/codecs.h"

namespace imaging {

bool SniffPNG(ByteView) { return false; }

Status DecodePNG(ByteView, Image& image) {
    image.error = "PNG decoding is not built yet";
    return Status::NotImplemented;
}

}  // namespace imaging
