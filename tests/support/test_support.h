#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pixels.h"

namespace testsupport {

// The shared picture corpus (BMP Suite, PngSuite), or an empty path when this
// checkout has none beside it. IMAGERESIZE_CORPUS overrides the location.
std::filesystem::path CorpusDir();
// Skips the calling test with a clear message when the corpus is absent.
#define REQUIRE_CORPUS()                                                                   \
    do {                                                                                   \
        if (::testsupport::CorpusDir().empty())                                            \
            GTEST_SKIP() << "the picture corpus (../shared/corpus) is not present here";  \
    } while (0)

std::filesystem::path FixturePath(const std::string& name);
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
