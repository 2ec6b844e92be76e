#include "codecs/codecs.h"

namespace imaging {

bool SniffJPEG(ByteView) { return false; }

Status DecodeJPEG(ByteView, Image& image) {
    image.error = "JPEG decoding is not built yet";
    return Status::NotImplemented;
}

}  // namespace imaging
