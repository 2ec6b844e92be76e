#include "codecs/codecs.h"

namespace imaging {

bool SniffBMP(ByteView) { return false; }

Status DecodeBMP(ByteView, Image& image) {
    image.error = "BMP decoding is not built yet";
    return Status::NotImplemented;
}

}  // namespace imaging

namespace imaging {
Status DecodeDIB(ByteView, ByteView, Image& image) {
    image.error = "DIB decoding is not built yet";
    return Status::NotImplemented;
}
}  // namespace imaging
