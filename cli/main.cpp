// imageresize-cli: the window program's pipeline for batch use. Decodes a picture,
// renders it at a width (the height follows the aspect ratio by the same rule as the
// window) into a new 32-bit ARGB bitmap and writes it as BMP.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/fit.h"
#include "imaging/graphics.h"
#include "imaging/height_rule.h"
#include "imaging/image.h"
#include "imaging/text.h"

using namespace imaging;

namespace {

const char kUsage[] =
    "usage: imageresize-cli --info INPUT\n"
    "       imageresize-cli [--width N [--fast]] INPUT OUTPUT\n";

int Fail(const std::string& message) {
    std::fprintf(stderr, "imageresize-cli: %s\n", message.c_str());
    return 1;
}

bool ReadWholeFile(const char* path, std::vector<uint8_t>& bytes, std::string& reason) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) {
        reason = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fseek(file, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(file) : -1;
    ok = ok && size >= 0 && std::fseek(file, 0, SEEK_SET) == 0;
    if (ok) {
        try {
            bytes.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            ok = false;
            errno = ENOMEM;
        }
    }
    ok = ok && std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (!ok) reason = std::string(path) + ": " + (errno ? std::strerror(errno) : "could not be read to its end");
    std::fclose(file);
    return ok;
}

bool ParseWidth(const char* text, int32_t& width) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno || end == text || *end || v < INT32_MIN || v > INT32_MAX) return false;
    width = static_cast<int32_t>(v);
    return true;
}

std::string DecodeFailure(const char* path, TGPBitmap& bitmap) {
    const std::string detail = bitmap.GetLastErrorText();
    const Status status = bitmap.GetLastStatus();
    return std::string(path) + ": " + StatusText(status) + (detail.empty() ? "" : " (" + detail + ")");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool info = false, haveWidth = false, fast = false;
    int32_t width = 0;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--info") {
            info = true;
        } else if (args[i] == "--width" && i + 1 < args.size()) {
            if (!ParseWidth(args[++i].c_str(), width)) return Fail("--width needs a whole number, not " + args[i]);
            haveWidth = true;
        } else if (args[i] == "--fast") {
            fast = true;
        } else if (args[i] == "--help" || args[i] == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (args[i].size() > 1 && args[i][0] == '-' && args[i] != "-") {
            std::fputs(kUsage, stderr);
            return 2;
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.size() != (info ? 1u : 2u) || (info && haveWidth)) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    ImagingStartup();
    int result = 0;
    {
        std::vector<uint8_t> bytes;
        std::string reason;
        if (!ReadWholeFile(files[0].c_str(), bytes, reason)) {
            result = Fail(reason);
        } else {
            MemorySource stream(bytes.data(), bytes.size());
            // --fast: a JPEG is decoded at a reduced scale that keeps three times the output's size.
            FittedPicture fit;
            DecodeToFit(stream, fast && haveWidth && width > 0 ? 3 * uint64_t(width) : 0, 0, fit);
            TGPBitmap& source = *fit.picture;
            if (!source.HoldsImage()) {
                result = Fail(DecodeFailure(files[0].c_str(), source));
            } else if (info) {
                std::printf("%u %u %s\n", source.GetWidth(), source.GetHeight(), FormatName(source.GetFormat()));
            } else {
                const int32_t w = haveWidth ? width : static_cast<int32_t>(fit.width);
                const int32_t h = haveWidth ? ScaledHeight(fit.width, fit.height, w) : static_cast<int32_t>(fit.height);
                Guid bmp{};
                if (w <= 0 || h <= 0) {
                    result = Fail("the size " + std::to_string(w) + " x " + std::to_string(h) +
                                  " has no pixels; nothing written");
                } else if (LookupImageEncoder(u"image/bmp", bmp) < 0) {
                    result = Fail("no BMP encoder is installed; nothing written");
                } else {
                    TGPBitmap target(w, h, kPixelFormat32bppARGB);
                    TGPGraphics surface(&target);
                    Status drawn = surface.DrawImage(&source, TGPRect{0, 0, w, h});
                    if (!target.HoldsImage() || drawn != Status::Ok) {
                        result = Fail("a " + std::to_string(w) + " x " + std::to_string(h) +
                                      " bitmap is too large for memory; nothing written");
                    } else {
                        const std::u16string out = imaging::Utf8ToUtf16(files[1]);
                        if (target.Save(out.c_str(), bmp) != Status::Ok) result = Fail(target.GetLastErrorText());
                    }
                }
            }
        }
    }
    ImagingShutdown();
    return result;
}
