// Decodes one input with every decoder the library has and, when it decodes, draws the
// picture into a small bitmap, so that both the decoders and the resampler see it.
//
// The environment variable IMAGERESIZE_FUZZ_FORMAT (a format name: bmp, ico, png, jpeg,
// gif, tiff, emf, wmf) keeps the target to one decoder: inputs that another decoder would
// take are passed over, so a run's effort stays on that decoder.
//
// The libFuzzer entry passes over a picture whose header states more than kMostFuzzedPixels:
// the decoders admit such a picture when its data could fill it (imaging/limits.h), and
// then it costs what its pixels cost, which under the sanitizers and coverage tracing is
// seconds and gigabytes for a few kilobytes of input. Over that size the fuzzer would
// only find honest costs, not faults; the replay program decodes every input whatever
// its size, so the saved inputs of tests/crashers still run whole.
//
// Built with -fsanitize=fuzzer this is a libFuzzer target. Built with
// IMAGERESIZE_FUZZ_REPLAY defined it is a plain program instead: it runs each file
// named on its command line (each file inside a named folder) through the same code,
// so a saved input can be replayed with the normal compiler and no fuzzing runtime.
// The replay draws each picture at every kernel level the machine has, and the levels
// must agree pixel for pixel. Both read a picture a second time through its row reader,
// where the format has one for it, and its rows must be those of the whole decode; and draw
// it through the streamed route too, which must give the whole draw's pixels.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "imaging/draw_settings.h"
#include "imaging/graphics.h"
#include "imaging/limits.h"
#include "imaging/probe.h"
#include "imaging/streamed.h"
#include "pixels.h"

namespace {

// The small target every decoded picture is drawn into; its size differs from every
// side a seed has, so each draw really resamples.
constexpr int32_t kTargetWidth = 37, kTargetHeight = 23;

// 2048 x 2048. The slowest decoders of the fuzz build (GIF and TIFF, where every pixel's
// loop runs traced) take about 120-190 ns a pixel, so a picture of this size decodes and
// draws in well under the 2 s a run allows (4096 x 4096 took up to 3 s).
constexpr uint64_t kMostFuzzedPixels = uint64_t{1} << 22;

// The one format a run is kept to, or null for all of them.
const char* gOnlyFormat = nullptr;

// The enlarged draw: the picture at three times its size, placed so that the target shows
// a part of its middle, so that every source pixel in view is spread over several target
// pixels. Three times the longest side the decoders allow still fits a draw rectangle.
void DrawEnlarged(imaging::TGPGraphics& graphics, imaging::TGPImage& source, uint32_t width, uint32_t height) {
    static_assert(int64_t{imaging::kMaxSide} * 3 <= INT32_MAX);
    const auto w = static_cast<int32_t>(width * 3), h = static_cast<int32_t>(height * 3);
    graphics.DrawImage(&source, -w / 3, -h / 3, w, h);
}

// The picture drawn into a new target: once filling it, once hanging off its top left
// corner, so that both a whole draw and a clipped one run, and once enlarged. Returns the
// target's pixels.
std::vector<uint32_t> DrawAll(imaging::TGPImage& source, uint32_t width, uint32_t height) {
    imaging::TGPBitmap target(kTargetWidth, kTargetHeight, imaging::kPixelFormat32bppARGB);
    imaging::TGPGraphics graphics(&target);
    graphics.DrawImage(&source, 0, 0, kTargetWidth, kTargetHeight);
    graphics.DrawImage(&source, -7, -5, 2 * kTargetWidth, kTargetHeight / 2);
    DrawEnlarged(graphics, source, width, height);
    std::vector<uint32_t> pixels;
    const imaging::Image* drawn = target.Native();
    if (!drawn) return pixels;
    for (uint32_t y = 0; y < drawn->pixels.Height(); ++y)
        pixels.insert(pixels.end(), drawn->pixels.Row(y), drawn->pixels.Row(y) + drawn->pixels.Width());
    return pixels;
}

// What became of one input, as the replay program prints it.
struct Outcome {
    imaging::Status status = imaging::Status::Ok;
    std::string message;             // the decoder's reason for a refusal
    uint32_t width = 0, height = 0;  // the decoded size; 0 when it did not decode
    bool levelsAgree = true;         // every kernel level drew the same pixels
    bool rowsAgree = true;           // the row reader gave the whole decode's rows, or had none
    bool streamedAgrees = true;      // the streamed draw gave the whole draw's pixels, or did not run
};

// Reads the input again through its row reader, a row at a time, and compares each row
// with the whole decode's (which `status` and `image` are). A reader that reads to the end
// must have the whole decode's size, form and rows, and may not call it opaque when it is
// not. One that gives up midway met damage it could not see when it opened, which the whole
// decode shows in its own way (it may leave rows transparent, so in BGRA, or refuse the
// file): the rows it gave agree as far as it read, compared as BGRA when the forms differ.
bool RowsAgree(const uint8_t* data, size_t size, imaging::Status status, const imaging::Image& image) {
    const std::unique_ptr<imaging::RowReader> reader = imaging::OpenRowReader(imaging::ByteView(data, size));
    if (!reader) return true;
    const imaging::PixelBuffer& whole = image.pixels;
    const uint32_t width = reader->Width();
    const bool decoded = status == imaging::Status::Ok && width == whole.Width() && reader->Height() == whole.Height();
    imaging::PixelBuffer given;  // one row in the reader's form
    if (given.Allocate(width, 1, false, reader->Form()) != imaging::Status::Ok) return true;
    if (given.Palette()) std::memcpy(given.Palette(), reader->Palette(), 256 * sizeof(uint32_t));
    const size_t rowBytes = imaging::RowBytes(reader->Form(), width);
    std::vector<uint32_t> ours(width), theirs(width);
    for (uint32_t y = 0; y < reader->Height(); ++y) {
        if (reader->Read(1, given.Bytes(0), rowBytes) != imaging::Status::Ok) return true;
        if (!decoded) continue;  // a disagreement only once the reader reads to the end
        const bool same = whole.Form() == reader->Form()
            ? std::memcmp(given.Bytes(0), whole.Bytes(y), rowBytes) == 0
            : std::memcmp(given.Span(0, 0, width, ours.data()), whole.Span(y, 0, width, theirs.data()),
                          width * sizeof(uint32_t)) == 0;
        if (!same) return false;
    }
    return decoded && reader->Form() == whole.Form() && !(reader->Opaque() && !image.opaque);
}

// Draws a decoded input again through the streamed route, band by band from its row reader,
// and compares the pixels with the whole route's. A reader that gives up midway agrees: the
// caller then takes the whole route.
bool StreamedAgrees(const uint8_t* data, size_t size, imaging::TGPImage& whole) {
    imaging::StreamedPicture streamed(data, size);
    if (!streamed.HoldsPicture()) return true;
    imaging::TGPBitmap banded(kTargetWidth, kTargetHeight, imaging::kPixelFormat32bppARGB);
    if (streamed.DrawInto(banded) != imaging::Status::Ok) return true;
    imaging::TGPBitmap target(kTargetWidth, kTargetHeight, imaging::kPixelFormat32bppARGB);
    imaging::TGPGraphics graphics(&target);
    graphics.DrawImage(&whole, 0, 0, kTargetWidth, kTargetHeight);
    const imaging::PixelBuffer& a = banded.Native()->pixels;
    const imaging::PixelBuffer& b = target.Native()->pixels;
    return std::memcmp(a.Data(), b.Data(), size_t{kTargetWidth} * kTargetHeight * 4) == 0;
}

// Decodes and draws one input. With `everyLevel` the picture is drawn at each kernel
// level the machine has, and the outcome tells whether they all drew the same pixels.
Outcome RunOne(const uint8_t* data, size_t size, bool everyLevel) {
    Outcome outcome;
    if (gOnlyFormat) {
        const imaging::Codec* codec = imaging::FindCodec(imaging::ByteView(data, size));
        if (!codec || std::strcmp(imaging::FormatName(codec->format), gOnlyFormat) != 0) {
            outcome.status = imaging::Status::UnknownImageFormat;
            return outcome;
        }
    }
    imaging::Image image;
    outcome.status = imaging::DecodeAny(imaging::ByteView(data, size), image);
    outcome.rowsAgree = RowsAgree(data, size, outcome.status, image);
    if (outcome.status != imaging::Status::Ok) {
        outcome.message = image.error;
        return outcome;
    }
    const std::unique_ptr<imaging::TGPBitmap> wrapped = imaging::WrapDecoded(std::move(image));
    imaging::TGPBitmap& source = *wrapped;
    outcome.streamedAgrees = StreamedAgrees(data, size, source);
    // The wrapper's size, which a metafile has too (its pixels are made only as it is drawn).
    outcome.width = source.GetWidth(), outcome.height = source.GetHeight();
    if (!everyLevel) {
        DrawAll(source, outcome.width, outcome.height);
        return outcome;
    }
    std::vector<uint32_t> first;
    bool drawn = false;
    for (auto level : {imaging::DrawKernels::Scalar, imaging::DrawKernels::Sse2, imaging::DrawKernels::Avx2}) {
        if (imaging::SetDrawKernels(level) != level) continue;
        std::vector<uint32_t> pixels = DrawAll(source, outcome.width, outcome.height);
        if (drawn && pixels != first) outcome.levelsAgree = false;
        if (!drawn) first = std::move(pixels), drawn = true;
    }
    imaging::SetDrawKernels(imaging::DrawKernels::Avx2);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One draw thread keeps each run deterministic, which libFuzzer needs to replay.
    imaging::SetDrawThreads(1);
    const char* only = std::getenv("IMAGERESIZE_FUZZ_FORMAT");
    if (only && *only) gOnlyFormat = only;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    imaging::PictureSize stated;
    imaging::ProbePicture(data, size, stated);  // the stated size is filled in even when false
    if (uint64_t{stated.width} * stated.height > kMostFuzzedPixels) return 0;
    const Outcome outcome = RunOne(data, size, false);
    if (!outcome.rowsAgree || !outcome.streamedAgrees) __builtin_trap();  // a finding: the reader is wrong
    return 0;
}

#ifdef IMAGERESIZE_FUZZ_REPLAY
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "test_support.h"

namespace {

bool ReadWhole(const std::filesystem::path& path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// "W x H" as the manifest writes sizes.
std::string SizeText(uint32_t width, uint32_t height) { return std::to_string(width) + "x" + std::to_string(height); }

// The manifest row that an input's outcome makes, message included.
testsupport::ManifestEntry RowOf(const std::string& file, const uint8_t* data, size_t size, const Outcome& outcome) {
    imaging::PictureSize stated;
    imaging::ProbePicture(data, size, stated);
    const imaging::Codec* codec = imaging::FindCodec(imaging::ByteView(data, size));
    return {file,
            imaging::FormatName(codec ? codec->format : imaging::ImageFormat::Unknown),
            SizeText(stated.width, stated.height),
            outcome.status == imaging::Status::Ok ? SizeText(outcome.width, outcome.height) : "",
            imaging::StatusText(outcome.status),
            outcome.message};
}

// Where an outcome's row differs from the manifest's, in words; empty when they agree. The
// message is compared only where the manifest gives one.
std::string Mismatch(const testsupport::ManifestEntry& expected, const testsupport::ManifestEntry& actual) {
    std::string out;
    auto check = [&](const char* what, const std::string& want, const std::string& got) {
        if (want != got) out += std::string("; ") + what + " is \"" + got + "\", not \"" + want + "\"";
    };
    check("format", expected.format, actual.format);
    check("stated size", expected.headerSize, actual.headerSize);
    check("decoded size", expected.expectedSize, actual.expectedSize);
    check("status", expected.verdict, actual.verdict);
    if (!expected.notes.empty()) check("message", expected.notes, actual.notes);
    return out.empty() ? out : out.substr(2);
}

}  // namespace

// Usage: fuzz_decode_replay FILE_OR_FOLDER...
// A folder that holds a MANIFEST.tsv (as tests/crashers does) must list each of its files
// there, and each must come out as its row says: the format sniffed, the size its header
// states, the decoded size (empty when refused), the status and, where the row has one,
// the decoder's message.
// Exits 0 when every input ran to the end (decoded or cleanly refused) as its manifest row
// says, 1 when an input could not be read, its kernel levels drew different pixels, its row
// reader gave other rows than the whole decode, its streamed draw other pixels than the
// whole draw, it came out otherwise than its row says or has none, a row names no file, or nothing was given to run. A
// crash or hang is the process's own failure, which is what a test over saved inputs looks for.
int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> inputs;
    // The manifest rows by the path of the file they describe; a row is dropped once its
    // file has run, so what is left names no file.
    std::map<std::filesystem::path, testsupport::ManifestEntry> rows;
    std::vector<std::filesystem::path> listedFolders;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) {
            const std::filesystem::path manifest = path / "MANIFEST.tsv";
            if (std::filesystem::is_regular_file(manifest, ec)) {
                listedFolders.push_back(manifest.parent_path());
                for (const auto& row : testsupport::ReadManifest(manifest)) rows[path / row.file] = row;
            }
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec))
                if (entry.is_regular_file(ec) && entry.path() != manifest) inputs.push_back(entry.path());
        } else {
            inputs.push_back(path);
        }
    }
    // A fixed order, so two runs over one folder print the same lines.
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...  (no input found)\n", argv[0]);
        return 1;
    }
    int unreadable = 0, disagreeing = 0, unexpected = 0;
    std::vector<uint8_t> bytes;
    for (const auto& path : inputs) {
        if (!ReadWhole(path, bytes)) {
            std::fprintf(stderr, "%s: cannot be read\n", path.string().c_str());
            ++unreadable;
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome = RunOne(bytes.data(), bytes.size(), true);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("%s: %zu bytes, %s, %ux%u, %lld ms%s%s%s%s\n", path.string().c_str(), bytes.size(),
                    imaging::StatusText(outcome.status), outcome.width, outcome.height,
                    static_cast<long long>(ms.count()), outcome.message.empty() ? "" : (", " + outcome.message).c_str(),
                    outcome.levelsAgree ? "" : ", KERNEL LEVELS DREW DIFFERENT PIXELS",
                    outcome.rowsAgree ? "" : ", THE ROW READER GAVE OTHER ROWS",
                    outcome.streamedAgrees ? "" : ", THE STREAMED DRAW GAVE OTHER PIXELS");
        if (!outcome.levelsAgree || !outcome.rowsAgree || !outcome.streamedAgrees) ++disagreeing;
        const auto row = rows.find(path);
        const bool listed = std::any_of(listedFolders.begin(), listedFolders.end(),
                                        [&](const auto& folder) { return path.parent_path() == folder; });
        const testsupport::ManifestEntry actual = RowOf(path.filename().string(), bytes.data(), bytes.size(), outcome);
        if (row != rows.end()) {
            const std::string mismatch = Mismatch(row->second, actual);
            if (!mismatch.empty()) {
                std::printf("  NOT AS MANIFEST.tsv SAYS: %s\n", mismatch.c_str());
                ++unexpected;
            }
            rows.erase(row);
        } else if (listed) {
            // The row to add once the outcome is understood to be right.
            std::printf("  NOT IN MANIFEST.tsv; as it runs now its row is:\n%s\t%s\t%s\t%s\t%s\t\t\t%s\n",
                        actual.file.c_str(), actual.format.c_str(), actual.headerSize.c_str(),
                        actual.expectedSize.c_str(), actual.verdict.c_str(), actual.notes.c_str());
            ++unexpected;
        }
        std::fflush(stdout);
    }
    for (const auto& [path, row] : rows) {
        std::printf("%s: in MANIFEST.tsv, but no such file\n", path.string().c_str());
        ++unexpected;
    }
    std::printf(
        "%zu inputs run, %d unreadable, %d drawn differently by the kernel levels or the streamed route or read "
        "otherwise by their row reader, %d not as their manifest says\n",
        inputs.size() - unreadable, unreadable, disagreeing, unexpected);
    return unreadable || disagreeing || unexpected ? 1 : 0;
}
#endif
