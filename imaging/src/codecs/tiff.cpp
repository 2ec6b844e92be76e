#include "codecs/codecs.h"

namespace imaging {

bool SniffTIFF(ByteView) { return false; }

Status DecodeTIFF(ByteView, Image& image) {
    image.error = "TIFF decoding is not built yet";
    return Status::NotImplemented;
}

}  // namespace imaging
