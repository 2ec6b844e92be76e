#include "codecs/codecs.h"

namespace imaging {

// Enhanced metafile: record type 1, " EMF" at offset 40.
bool SniffEMF(ByteView bytes) {
    ByteReader r(bytes);
    uint32_t type = 0, signature = 0;
    return r.U32LE(0, type) && type == 1 && r.U32LE(40, signature) && signature == 0x464D4520;
}

// Placeable (0x9AC6CDD7) or standard metafile header (type 1 or 2, header size 9 words).
bool SniffWMF(ByteView bytes) {
    ByteReader r(bytes);
    uint32_t key = 0;
    if (r.U32LE(0, key) && key == 0x9AC6CDD7) return true;
    uint16_t type = 0, headerWords = 0, version = 0;
    return r.U16LE(0, type) && (type == 1 || type == 2) && r.U16LE(2, headerWords) && headerWords == 9 &&
           r.U16LE(4, version) && (version == 0x0100 || version == 0x0300);
}

Status DecodeEMF(ByteView, Image& image) {
    image.error = "EMF pictures are not supported yet";
    return Status::UnsupportedFormat;
}

Status DecodeWMF(ByteView, Image& image) {
    image.error = "WMF pictures are not supported yet";
    return Status::UnsupportedFormat;
}

}  // namespace imaging
