// Reference: https://www.itu.int/itudoc/itu-t/com16/tiff-fx/docs/tiff6.pdf (decoding by libtiff)
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "codecs/codecs.h"

namespace imaging {

bool SniffTIFF(ByteView bytes) {
    ByteReader reader(bytes);
    uint32_t magic = 0;
    if (!reader.U32BE(0, magic)) return false;
    // Classic TIFF (42) and BigTIFF (43), in either byte order.
    return magic == 0x49492A00 || magic == 0x4D4D002A || magic == 0x49492B00 || magic == 0x4D4D002B;
}

namespace {
// The file bytes libtiff reads through our callbacks, and the first error it reported.
struct TiffSource {
    ByteView bytes;
    uint64_t position = 0;
    std::string error;
};

struct TiffClose {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFree {
    void operator()(TIFFOpenOptions* opts) const { TIFFOpenOptionsFree(opts); }
};
}  // namespace

static tmsize_t ReadProc(thandle_t handle, void* out, tmsize_t wanted) {
    auto* source = static_cast<TiffSource*>(handle);
    if (wanted <= 0 || source->position >= source->bytes.size()) return 0;
    const uint64_t n = std::min<uint64_t>(source->bytes.size() - source->position, static_cast<uint64_t>(wanted));
    std::memcpy(out, source->bytes.data() + source->position, static_cast<size_t>(n));
    source->position += n;
    return static_cast<tmsize_t>(n);
}

static tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

static toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
    auto* source = static_cast<TiffSource*>(handle);
    uint64_t base = 0;
    if (whence == SEEK_CUR) base = source->position;
    else if (whence == SEEK_END) base = source->bytes.size();
    else if (whence != SEEK_SET) return static_cast<toff_t>(-1);
    if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
    // Past the end is allowed, as for a file; reads there return nothing.
    source->position = base + offset;
    return source->position;
}

static int CloseProc(thandle_t) { return 0; }
static toff_t SizeProc(thandle_t handle) { return static_cast<TiffSource*>(handle)->bytes.size(); }
static int MapProc(thandle_t, void**, toff_t*) { return 0; }
static void UnmapProc(thandle_t, void*, toff_t) {}

static int KeepError(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* source = static_cast<TiffSource*>(user);
    if (source->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        source->error = std::string("TIFF: ") + (module ? std::string(module) + ": " : std::string()) + text;
    }
    return 1;  // handled: libtiff must not print it
}

static int IgnoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

static Status Fail(Image& image, Status status, std::string text) {
    image.error = std::move(text);
    return status;
}

// libtiff hands back R in the low byte and alpha premultiplied whenever the file has
// alpha (it premultiplies unassociated alpha itself); our pixels are straight.
static void AbgrToPixels(Image& image) {
    uint32_t* p = image.pixels.Data();
    const size_t count = static_cast<size_t>(image.pixels.Width()) * image.pixels.Height();
    bool opaque = true;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t v = p[i];
        opaque = opaque && TIFFGetA(v) == 255;
        p[i] = Unpremultiply(Argb(TIFFGetA(v), TIFFGetR(v), TIFFGetG(v), TIFFGetB(v)));
    }
    image.opaque = opaque;
}

Status DecodeTIFF(ByteView bytes, Image& image) {
    TiffSource source{bytes, 0, {}};
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) return Fail(image, Status::OutOfMemory, "TIFF: no memory for the decoder");
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), KeepError, &source);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), IgnoreWarning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxBytes));
    // "m": never map; the bytes are already in memory and libtiff must not write to them.
    std::unique_ptr<TIFF, TiffClose> tif(TIFFClientOpenExt("memory", "rm", &source, ReadProc, WriteProc, SeekProc,
                                                           CloseProc, SizeProc, MapProc, UnmapProc, options.get()));
    if (!tif) return Fail(image, Status::CorruptData, source.error.empty() ? "TIFF has no readable header" : source.error);

    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height))
        return Fail(image, Status::CorruptData, "TIFF has no image size");
    if (width == 0 || height == 0) return Fail(image, Status::CorruptData, "TIFF has an empty image size");
    if (!WithinLimit(width, height)) return Fail(image, Status::OutOfMemory, "TIFF is larger than this program decodes");
    char why[1024] = {};
    if (!TIFFRGBAImageOK(tif.get(), why)) return Fail(image, Status::UnsupportedFormat, std::string("TIFF: ") + why);

    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT) orientation = ORIENTATION_TOPLEFT;

    Status status = image.pixels.Allocate(width, height);
    if (status != Status::Ok) return Fail(image, status, "TIFF: no memory for the picture");
    // Asking for the file's own orientation makes libtiff copy rows and columns as stored
    // (it would only half-honour the tag: flips yes, axis swaps no), so turning the
    // picture upright happens in one place, below.
    if (!TIFFReadRGBAImageOriented(tif.get(), width, height, image.pixels.Data(), orientation, 1))
        return Fail(image, Status::CorruptData, source.error.empty() ? "TIFF has unreadable image data" : source.error);
    AbgrToPixels(image);
    return ApplyOrientation(image, orientation);
}

// The first directory's size, turned by its orientation; libtiff reads the header and that
// directory only.
bool ProbeTIFF(ByteView bytes, uint32_t& width, uint32_t& height) {
    TiffSource source{bytes, 0, {}};
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options || !SniffTIFF(bytes)) return false;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), KeepError, &source);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), IgnoreWarning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxBytes));
    std::unique_ptr<TIFF, TiffClose> tif(TIFFClientOpenExt("memory", "rm", &source, ReadProc, WriteProc, SeekProc,
                                                           CloseProc, SizeProc, MapProc, UnmapProc, options.get()));
    uint32_t w = 0, h = 0;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    if (!tif || !TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
        return false;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    const bool turned = orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT;
    width = turned ? h : w, height = turned ? w : h;
    return true;
}

}  // namespace imaging
