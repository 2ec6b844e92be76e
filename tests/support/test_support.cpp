#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "codecs/codecs.h"

namespace testsupport {

std::filesystem::path CorpusDir() {
    std::filesystem::path dir = IMAGERESIZE_CORPUS_DIR;
    if (const char* env = std::getenv("IMAGERESIZE_CORPUS")) dir = env;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return {};
    return dir;
}

std::filesystem::path FixturePath(const std::string& name) {
    return std::filesystem::path(IMAGERESIZE_FIXTURES_DIR) / name;
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<ManifestEntry> ReadManifest(const std::filesystem::path& manifest) {
    std::vector<ManifestEntry> entries;
    std::ifstream in(manifest);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (header) {  // the column names
            header = false;
            continue;
        }
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, '\t')) cols.push_back(col);
        cols.resize(8);
        entries.push_back({cols[0], cols[1], cols[2], cols[3], cols[4], cols[7]});
    }
    return entries;
}

imaging::Status Decode(const std::vector<uint8_t>& bytes, imaging::Image& image) {
    return imaging::DecodeAny(imaging::ByteView(bytes.data(), bytes.size()), image);
}

void Upright(int orientation, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t& ux, uint32_t& uy) {
    switch (orientation) {
        case 2: ux = w - 1 - x, uy = y; break;
        case 3: ux = w - 1 - x, uy = h - 1 - y; break;
        case 4: ux = x, uy = h - 1 - y; break;
        case 5: ux = y, uy = x; break;
        case 6: ux = h - 1 - y, uy = x; break;
        case 7: ux = h - 1 - y, uy = w - 1 - x; break;
        case 8: ux = y, uy = w - 1 - x; break;
        default: ux = x, uy = y; break;
    }
}

void Put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x), v[at + 1] = static_cast<uint8_t>(x >> 8);
}

void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { Put16(v, at, x & 0xFFFF), Put16(v, at + 2, x >> 16); }

TempDir::TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("imageresize-test-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
