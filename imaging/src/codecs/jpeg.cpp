// Reference: https://www.w3.org/Graphics/JPEG/itu-t81.pdf (decoding by libjpeg-turbo's TurboJPEG API)
// EXIF: https://www.cipa.jp/std/documents/e/DC-X008-Translation-2019-E.pdf
#include <turbojpeg.h>

#include <bit>
#include <memory>
#include <string>

#include "codecs/codecs.h"

namespace imaging {

static constexpr uint8_t kSOI = 0xD8, kEOI = 0xD9, kSOS = 0xDA, kAPP1 = 0xE1, kAPP14 = 0xEE;
static constexpr uint16_t kTagOrientation = 0x0112;
static constexpr uint16_t kTypeShort = 3;

// Our word 0xAARRGGBB lies in memory as B, G, R, A on little-endian machines.
static constexpr int kNativePixelFormat = std::endian::native == std::endian::little ? TJPF_BGRA : TJPF_ARGB;

bool SniffJPEG(ByteView bytes) {
    ByteReader reader(bytes);
    uint8_t b0, b1, b2;
    return reader.U8(0, b0) && reader.U8(1, b1) && reader.U8(2, b2) && b0 == 0xFF && b1 == kSOI && b2 == 0xFF;
}

namespace {
struct TjFree {
    void operator()(void* handle) const { tjDestroy(handle); }
};
}  // namespace
using TjHandle = std::unique_ptr<void, TjFree>;

static Status Fail(Image& image, Status status, std::string text) {
    image.error = std::move(text);
    return status;
}

namespace {
// What the marker segments before the first scan tell us beyond the frame header.
struct JpegMarkers {
    int orientation = 1;
    bool adobe = false;  // an Adobe APP14 segment: CMYK samples are stored inverted
};
}  // namespace

static bool HasPrefix(ByteView segment, const char* prefix, size_t length) {
    if (segment.size() < length) return false;
    for (size_t i = 0; i < length; ++i)
        if (segment[i] != static_cast<uint8_t>(prefix[i])) return false;
    return true;
}

// Reads IFD0's Orientation from an APP1 "Exif\0\0" payload; 1 when it is absent or odd.
static int ExifOrientation(ByteView segment) {
    ByteView tiff;
    if (!HasPrefix(segment, "Exif\0\0", 6) || !ByteReader(segment).Slice(6, segment.size() - 6, tiff)) return 1;
    const ByteReader r(tiff);
    uint8_t b0 = 0, b1 = 0;
    if (!r.U8(0, b0) || !r.U8(1, b1) || b0 != b1 || (b0 != 'I' && b0 != 'M')) return 1;
    const bool little = b0 == 'I';
    auto u16 = [&](uint64_t at, uint16_t& v) { return little ? r.U16LE(at, v) : r.U16BE(at, v); };
    auto u32 = [&](uint64_t at, uint32_t& v) { return little ? r.U32LE(at, v) : r.U32BE(at, v); };
    uint16_t magic = 0, count = 0;
    uint32_t ifd = 0;
    if (!u16(2, magic) || magic != 42 || !u32(4, ifd) || !u16(ifd, count)) return 1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = uint64_t{ifd} + 2 + uint64_t{i} * 12;
        uint16_t tag = 0, type = 0, value = 0;
        uint32_t n = 0;
        if (!u16(entry, tag) || !u16(entry + 2, type) || !u32(entry + 4, n)) return 1;
        if (tag != kTagOrientation) continue;
        if (type != kTypeShort || n != 1 || !u16(entry + 8, value) || value < 1 || value > 8) return 1;
        return value;
    }
    return 1;
}

// Walks the marker segments up to the first scan. Damage here is left for libjpeg to
// report; this walk only gathers hints.
static JpegMarkers ScanMarkers(ByteView bytes) {
    JpegMarkers found;
    const ByteReader r(bytes);
    uint64_t at = 2;
    bool sawExif = false;
    for (;;) {
        uint8_t b = 0, marker = 0;
        if (!r.U8(at, b) || b != 0xFF) return found;
        while (r.U8(at + 1, marker) && marker == 0xFF) ++at;  // fill bytes
        if (!r.U8(at + 1, marker) || marker == kSOS || marker == kEOI) return found;
        at += 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length field
        uint16_t length = 0;
        ByteView segment;
        if (!r.U16BE(at, length) || length < 2 || !r.Slice(at + 2, length - 2u, segment)) return found;
        if (marker == kAPP1 && !sawExif && HasPrefix(segment, "Exif\0\0", 6)) {
            found.orientation = ExifOrientation(segment);
            sawExif = true;
        } else if (marker == kAPP14 && HasPrefix(segment, "Adobe", 5)) {
            found.adobe = true;
        }
        at += length;
    }
}

// Turns the C, M, Y, K bytes TurboJPEG wrote into our pixels, in place. Adobe files hold
// 255 - ink, the common case; others hold the ink amount itself.
static void CmykToPixels(PixelBuffer& pixels, bool inverted) {
    uint32_t* p = pixels.Data();
    const size_t count = static_cast<size_t>(pixels.Width()) * pixels.Height();
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* s = reinterpret_cast<const uint8_t*>(p + i);
        uint32_t c = s[0], m = s[1], y = s[2], k = s[3];
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        p[i] = Argb(255, (c * k + 127) / 255, (m * k + 127) / 255, (y * k + 127) / 255);
    }
}

static std::string TjError(tjhandle handle) { return std::string("JPEG: ") + tjGetErrorStr2(handle); }

Status DecodeJPEG(ByteView bytes, Image& image) {
    TjHandle handle(tjInitDecompress());
    if (!handle) return Fail(image, Status::OutOfMemory, "JPEG: no memory for the decoder");
    const unsigned char* data = bytes.data();
    const auto size = static_cast<unsigned long>(bytes.size());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colorspace) != 0)
        return Fail(image, Status::CorruptData, TjError(handle.get()));
    if (width <= 0 || height <= 0) return Fail(image, Status::CorruptData, "JPEG has an empty frame");
    if (!WithinLimit(static_cast<uint64_t>(width), static_cast<uint64_t>(height)))
        return Fail(image, Status::OutOfMemory, "JPEG is larger than this program decodes");
    Status status = image.pixels.Allocate(static_cast<uint64_t>(width), static_cast<uint64_t>(height), false);
    if (status != Status::Ok) return Fail(image, status, "JPEG: no memory for the picture");

    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    const int format = cmyk ? TJPF_CMYK : kNativePixelFormat;
    auto* out = reinterpret_cast<unsigned char*>(image.pixels.Data());
    // A file cut short or with stray bytes is only a warning to libjpeg, which fills
    // what is missing; show that much. Anything fatal means there is no picture.
    if (tjDecompress2(handle.get(), data, size, out, width, width * 4, height, format, TJFLAG_LIMITSCANS) != 0 &&
        tjGetErrorCode(handle.get()) != TJERR_WARNING)
        return Fail(image, Status::CorruptData, TjError(handle.get()));

    const JpegMarkers markers = ScanMarkers(bytes);
    if (cmyk) CmykToPixels(image.pixels, markers.adobe);
    image.opaque = true;
    return ApplyOrientation(image, markers.orientation);
}

// The frame's size, turned by the EXIF orientation. TurboJPEG's header read stops at the
// first scan, so once it succeeds every marker segment before the scan was there to see.
bool ProbeJPEG(ByteView bytes, uint32_t& width, uint32_t& height) {
    TjHandle handle(tjInitDecompress());
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    if (!handle || !SniffJPEG(bytes) ||
        tjDecompressHeader3(handle.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h,
                            &subsampling, &colorspace) != 0 ||
        w <= 0 || h <= 0)
        return false;
    const bool turned = ScanMarkers(bytes).orientation >= 5;
    width = static_cast<uint32_t>(turned ? h : w), height = static_cast<uint32_t>(turned ? w : h);
    return true;
}

}  // namespace imaging
