#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "imaging/draw_settings.h"
#include "pixels.h"

namespace testsupport {

// The shared picture corpus (BMP Suite, PngSuite), or an empty path when this
// checkout has none beside it. IMAGERESIZE_CORPUS overrides the location.
std::filesystem::path CorpusDir();
// Skips the calling test with a clear message when the corpus is absent.
#define REQUIRE_CORPUS()                                                                 \
    do {                                                                                 \
        if (::testsupport::CorpusDir().empty())                                          \
            GTEST_SKIP() << "the picture corpus (../shared/corpus) is not present here"; \
    } while (0)

std::filesystem::path FixturePath(const std::string& name);
// Every kernel level, for tests that run at each, and its name for the test's label.
inline constexpr imaging::DrawKernels kEveryLevel[] = {imaging::DrawKernels::Scalar, imaging::DrawKernels::Sse2,
                                                       imaging::DrawKernels::Avx2};
std::string LevelName(imaging::DrawKernels level);
// Every picture file the project keeps: the fixtures, the crashers and, where it is
// present, the corpus (their manifests and notes left out).
std::vector<std::filesystem::path> EveryKeptFile();
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);

// One row of a corpus MANIFEST.tsv.
struct ManifestEntry {
    std::string file, format, headerSize, expectedSize, verdict, notes;
};
std::vector<ManifestEntry> ReadManifest(const std::filesystem::path& manifest);

// Decodes bytes with the library's sniff-and-decode; returns the status.
imaging::Status Decode(const std::vector<uint8_t>& bytes, imaging::Image& image);

// Where a stored pixel (x, y) of a w x h picture lands once the picture stands
// upright for an EXIF/TIFF Orientation value (1-8; others leave it where it is).
void Upright(int orientation, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t& ux, uint32_t& uy);

// Little-endian stores into a byte vector that is already large enough.
void Put16(std::vector<uint8_t>& v, size_t at, uint32_t x);
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x);

using Bytes = std::vector<uint8_t>;

// Runs `row` on each row of a table test. A fatal failure (an ASSERT) ends only its own
// row, so the test reports every row that fails.
template <class Rows, class Row>
void ForEachRow(Rows&& rows, Row&& row) {
    for (auto&& r : rows) row(r);
}
template <class T, class Row>
void ForEachRow(std::initializer_list<T> rows, Row&& row) {
    for (const T& r : rows) row(r);
}

// Decodes every prefix of `file` shorter than the whole, each from a copy of just its
// bytes (so that a read past the cut is one the sanitizers catch), and hands each outcome
// to `check` under a trace that names the cut. A fatal failure in `check` ends this walk
// (only this one: a test may walk several files).
using PrefixDecode = std::function<imaging::Status(const Bytes& prefix, imaging::Image& image)>;
using PrefixCheck = std::function<void(size_t length, imaging::Status status, const imaging::Image& image)>;
void ExpectEveryPrefix(const Bytes& file, const PrefixDecode& decode, const PrefixCheck& check);

// Rows padded to 32 bits, given in file order (a bottom-up bitmap's bottom row first).
Bytes Rows(std::initializer_list<Bytes> rows);
// Little-endian 16- and 32-bit words as bytes.
Bytes Words16(std::initializer_list<uint16_t> words);
Bytes Words32(std::initializer_list<uint32_t> words);
// Little-endian fields appended one after another, as metafile records are built.
struct FieldWriter {
    Bytes b;
    FieldWriter& U8(uint32_t v);
    FieldWriter& U16(uint32_t v) { return U8(v).U8(v >> 8); }
    FieldWriter& U32(uint32_t v) { return U16(v).U16(v >> 16); }
    FieldWriter& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
    FieldWriter& F32(float v);
    FieldWriter& Fs(std::initializer_list<float> vs);
    FieldWriter& Ints(std::initializer_list<int32_t> vs);
    FieldWriter& Words(std::initializer_list<int32_t> vs);
    FieldWriter& Raw(const Bytes& more);
    // UTF-16 code units: the whole string, or exactly `units` of them, null-padded.
    FieldWriter& Utf16(const std::u16string& s);
    FieldWriter& Utf16(const std::u16string& s, size_t units);
    // Zero bytes up to the next multiple of four.
    FieldWriter& Pad();
};

// A picture's pixels, top row first, for comparing with a table.
std::vector<uint32_t> Pixels(const imaging::Image& image);
// Pixel (x, y) as BGRA, whatever form the picture keeps.
uint32_t PixelAt(const imaging::Image& image, uint32_t x, uint32_t y);

// A BMP or DIB to build: the info header's fields (any header size, OS/2 ones included),
// its colour masks (inside a V2+ header, after a 40-byte or OS/2 one), its palette
// (0xRRGGBB) and the pixel bytes in file order.
struct BmpDesc {
    uint32_t headerSize = 40;
    int32_t width = 2, height = 1;
    uint16_t planes = 1, bpp = 24;
    uint32_t compression = 0, imageSize = 0, colorsUsed = 0;
    std::vector<uint32_t> masks, palette;
    Bytes pixels;
};
// The info block: header, masks and palette, as a packed DIB starts.
Bytes MakeDibInfo(const BmpDesc& desc);
// The info block followed by the pixels: a packed DIB as metafiles and icons hold it.
Bytes MakePackedDib(const BmpDesc& desc);
// A whole BMP file; `base` is where it starts inside a bitmap array, whose offsets count
// from the array's start.
Bytes MakeBmp(const BmpDesc& desc, uint32_t base = 0);

// A fresh, empty directory under the system's temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace testsupport
