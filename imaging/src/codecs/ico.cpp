#include "codecs/codecs.h"

namespace imaging {

bool SniffICO(ByteView) { return false; }

Status DecodeICO(ByteView, Image& image) {
    image.error = "ICO decoding is not built yet";
    return Status::NotImplemented;
}

}  // namespace imaging
