// The cost-only target: decodes one input with every decoder the library has and, when it
// decodes, draws it 300 wide as the window does (the height following the picture's aspect
// ratio, clipped to a panel of the window's size). Built without any sanitizer and with the
// library at -O2, so a run's time and memory are what the Release program spends on that
// file, and libFuzzer's -timeout and -rss_limit_mb turn a file that costs more than its data
// holds into a finding. Unlike fuzz_decode it decodes pictures of any stated size: that cost
// is what it looks for. Inputs over 64 KiB are passed over.
//
// The environment variable IMAGERESIZE_FUZZ_FORMAT keeps it to one decoder, as for fuzz_decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codecs/codecs.h"
#include "imaging/graphics.h"
#include "imaging/height_rule.h"
#include "pixels.h"

namespace {

class DecodedImage final : public imaging::TGPImage {
public:
    explicit DecodedImage(imaging::Image* image) { Adopt(image); }
};

constexpr size_t kMostInputBytes = 64 * 1024;
// The draw width, and the panel of the window at its opening size (334 x 342, less the
// panel's margins) that the draw is clipped to.
constexpr int32_t kDrawWidth = 300, kPanelWidth = 324, kPanelHeight = 302;

const char* gOnlyFormat = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    imaging::SetDrawThreads(1);
    const char* only = std::getenv("IMAGERESIZE_FUZZ_FORMAT");
    if (only && *only) gOnlyFormat = only;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMostInputBytes) return 0;
    if (gOnlyFormat) {
        const imaging::Codec* codec = imaging::FindCodec(imaging::ByteView(data, size));
        if (!codec || std::strcmp(imaging::FormatName(codec->format), gOnlyFormat) != 0) return 0;
    }
    auto* image = new imaging::Image;
    if (imaging::DecodeAny(imaging::ByteView(data, size), *image) != imaging::Status::Ok) {
        delete image;
        return 0;
    }
    const uint32_t width = image->pixels.Width(), height = image->pixels.Height();
    DecodedImage source(image);
    imaging::TGPBitmap panel(kPanelWidth, kPanelHeight, imaging::kPixelFormat32bppARGB);
    imaging::TGPGraphics graphics(&panel);
    graphics.DrawImage(&source, 0, 0, kDrawWidth, imaging::ScaledHeight(width, height, kDrawWidth));
    return 0;
}
