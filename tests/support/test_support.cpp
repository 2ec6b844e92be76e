/*
 * Builds the inputs that the imaging tests decode and reads the results back as plain pixel
 * values. The byte builders store their fields little-endian; one info block serves both the
 * packed DIB and the BMP file, which differ in what is put before it. The file helpers find the
 * fixtures and the corpus, and the prefix walk feeds a decoder every cut of a file until a fatal
 * failure stops it.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "codecs/codecs.h"

namespace testsupport {

std::filesystem::path CorpusDir() {
    std::filesystem::path dir = IMAGERESIZE_CORPUS_DIR;
    // The variable replaces the built-in path even when it names no folder; the result is then
    // empty, with no return to the built-in path.
    if (const char* env = std::getenv("IMAGERESIZE_CORPUS")) dir = env;
    std::error_code ec;
    // The error_code overload makes a failed lookup count as "no corpus" instead of throwing.
    if (!std::filesystem::is_directory(dir, ec)) return {};
    return dir;
}

std::filesystem::path FixturePath(const std::string& name) {
    return std::filesystem::path(IMAGERESIZE_FIXTURES_DIR) / name;
}

std::string LevelName(imaging::DrawKernels level) {
    switch (level) {
        case imaging::DrawKernels::Scalar: return "Scalar";
        case imaging::DrawKernels::Sse2: return "Sse2";
        case imaging::DrawKernels::Avx2: return "Avx2";
    }
    return "Unknown";
}

std::vector<std::filesystem::path> EveryKeptFile() {
    std::vector<std::filesystem::path> files;
    // The fixtures' folder is named with a trailing separator; its sibling holds the crashers.
    std::vector<std::filesystem::path> roots = {FixturePath(""),
                                                (FixturePath("") / "..").lexically_normal() / "crashers"};
    if (!CorpusDir().empty()) roots.push_back(CorpusDir());
    for (const auto& root : roots) {
        // The directory iterator throws on a missing folder, so such a root is passed over.
        if (!std::filesystem::is_directory(root)) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            if (entry.is_regular_file() && entry.path().extension() != ".tsv" && entry.path().extension() != ".md")
                files.push_back(entry.path());
    }
    return files;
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
        // Only the first line that is neither blank nor a comment is taken as the header.
        if (header) {  // the column names
            header = false;
            continue;
        }
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, '\t')) cols.push_back(col);
        // Short rows are filled up with empty strings, so cols[7] exists even when the notes are
        // missing. Columns 5 and 6 are not kept.
        cols.resize(8);
        entries.push_back({cols[0], cols[1], cols[2], cols[3], cols[4], cols[7]});
    }
    return entries;
}

imaging::Status Decode(const std::vector<uint8_t>& bytes, imaging::Image& image) {
    return imaging::DecodeAny(imaging::ByteView(bytes.data(), bytes.size()), image);
}

namespace {

// The number of results the running test has recorded so far.
int ResultsSoFar() { return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

// Whether the running test recorded a fatal failure after its first `from` results.
bool FatalFailureSince(int from) {
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    // Starts at `from`, so that failures recorded before the walk do not count.
    for (int i = from; i < result->total_part_count(); ++i)
        if (result->GetTestPartResult(i).fatally_failed()) return true;
    return false;
}

}  // namespace

void ExpectEveryPrefix(const Bytes& file, const PrefixDecode& decode, const PrefixCheck& check) {
    const int from = ResultsSoFar();
    // An ASSERT inside `check` returns from `check` alone, so the loop has to look in the test's
    // recorded results to know when to stop. Lengths run from 0 to size - 1; an empty file gives
    // no step.
    for (size_t length = 0; length < file.size() && !FatalFailureSince(from); ++length) {
        SCOPED_TRACE(testing::Message() << "cut to " << length << " of " << file.size() << " bytes");
        const Bytes prefix(file.begin(), file.begin() + static_cast<ptrdiff_t>(length));
        imaging::Image image;
        const imaging::Status status = decode(prefix, image);
        check(length, status, image);
    }
}

// Values 5 to 8 swap the axes, so the upright picture is h wide and w high. For a 3 x 2 picture
// with orientation 6, the stored pixel (0, 0) goes to (2 - 1 - 0, 0) = (1, 0), the top right
// corner of the 2 x 3 result.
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

Bytes Rows(std::initializer_list<Bytes> rows) {
    Bytes out;
    for (const Bytes& row : rows) {
        out.insert(out.end(), row.begin(), row.end());
        // The total is a multiple of four before each row is added, so rounding the total up pads
        // just this row: 6 bytes become 8.
        out.resize((out.size() + 3) / 4 * 4);
    }
    return out;
}

Bytes Words16(std::initializer_list<uint16_t> words) {
    Bytes out;
    for (uint16_t w : words) out.push_back(static_cast<uint8_t>(w)), out.push_back(static_cast<uint8_t>(w >> 8));
    return out;
}

Bytes Words32(std::initializer_list<uint32_t> words) {
    Bytes out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return out;
}

std::vector<uint32_t> Pixels(const imaging::Image& image) {
    const imaging::PixelBuffer& px = image.pixels;
    if (px.Empty()) return {};
    // Widened to size_t first, so the product is not formed in 32 bits.
    std::vector<uint32_t> out(size_t{px.Width()} * px.Height());
    for (uint32_t y = 0; y < px.Height(); ++y) {
        uint32_t* row = out.data() + size_t{y} * px.Width();
        // The output row is offered as working space, but the returned pointer may lead elsewhere.
        // The pixels are copied only in that case.
        const uint32_t* wide = px.Span(y, 0, px.Width(), row);
        if (wide != row) std::copy(wide, wide + px.Width(), row);
    }
    return out;
}

uint32_t PixelAt(const imaging::Image& image, uint32_t x, uint32_t y) {
    uint32_t wide = 0;
    // The value is read through the returned pointer, not from `wide`, which Span need not have
    // filled.
    return *image.pixels.Span(y, x, 1, &wide);
}

Bytes MakeDibInfo(const BmpDesc& s) {
    Bytes v(s.headerSize, 0);
    Put32(v, 0, s.headerSize);
    // The 12-byte OS/2 header has 16-bit width and height, and no fields after the bit depth.
    if (s.headerSize == 12) {
        Put16(v, 4, s.width), Put16(v, 6, s.height), Put16(v, 8, s.planes), Put16(v, 10, s.bpp);
    } else {
        Put32(v, 4, s.width), Put32(v, 8, s.height), Put16(v, 12, s.planes), Put16(v, 14, s.bpp);
        // A shorter header simply ends earlier: each field is written only if the header has room
        // for it, since Put32 does not grow the vector.
        if (s.headerSize >= 20) Put32(v, 16, s.compression);
        if (s.headerSize >= 24) Put32(v, 20, s.imageSize);
        if (s.headerSize >= 36) Put32(v, 32, s.colorsUsed);
    }
    // The 64-byte OS/2 header is longer than 52 bytes but has other fields at offset 40, so its
    // masks go after it.
    const bool inside = s.headerSize >= 52 && s.headerSize != 64;
    for (size_t i = 0; i < s.masks.size(); ++i) {
        // Mask i ends at byte 44 + 4 * i. A 52-byte header therefore holds masks 0 to 2, and a
        // fourth, which would end at 56, is appended behind it.
        if (inside && 44 + 4 * i <= s.headerSize)
            Put32(v, 40 + 4 * i, s.masks[i]);
        else
            v.resize(v.size() + 4), Put32(v, v.size() - 4, s.masks[i]);
    }
    for (uint32_t c : s.palette) {
        // Palette entries are stored blue, green, red; all headers but the 12-byte one add a
        // fourth, zero byte.
        v.push_back(c & 0xFF), v.push_back((c >> 8) & 0xFF), v.push_back(c >> 16);
        if (s.headerSize != 12) v.push_back(0);
    }
    return v;
}

Bytes MakePackedDib(const BmpDesc& s) {
    Bytes v = MakeDibInfo(s);
    v.insert(v.end(), s.pixels.begin(), s.pixels.end());
    return v;
}

Bytes MakeBmp(const BmpDesc& s, uint32_t base) {
    const Bytes info = MakeDibInfo(s);
    Bytes v;
    v.reserve(14 + info.size() + s.pixels.size());
    v.resize(14);
    v[0] = 'B', v[1] = 'M';
    v.insert(v.end(), info.begin(), info.end());
    // The vector now ends where the pixels begin, so its size is their offset: 14 + 40 = 54 for a
    // plain 40-byte header, plus `base`. This must come before the pixels are appended.
    Put32(v, 10, base + static_cast<uint32_t>(v.size()));
    v.insert(v.end(), s.pixels.begin(), s.pixels.end());
    // The file size, unlike the pixel offset, leaves `base` out.
    Put32(v, 2, static_cast<uint32_t>(v.size()));
    return v;
}

TempDir::TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("imageresize-test-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // With an error_code a failed removal is ignored; an exception leaving a destructor would end
    // the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Keeps only the low byte. U16 and U32 rely on this, as they pass shifted values down without
// masking them.
FieldWriter& FieldWriter::U8(uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    return *this;
}

FieldWriter& FieldWriter::F32(float v) {
    uint32_t u;
    // Copies the bits of the float unchanged: 1.0f is 0x3F800000 and is appended as 00 00 80 3F.
    std::memcpy(&u, &v, 4);
    return U32(u);
}

FieldWriter& FieldWriter::Fs(std::initializer_list<float> vs) {
    for (float v : vs) F32(v);
    return *this;
}

FieldWriter& FieldWriter::Ints(std::initializer_list<int32_t> vs) {
    for (int32_t v : vs) I32(v);
    return *this;
}

// Keeps the low 16 bits of each value, so -1 becomes FF FF.
FieldWriter& FieldWriter::Words(std::initializer_list<int32_t> vs) {
    for (int32_t v : vs) U16(static_cast<uint32_t>(v));
    return *this;
}

FieldWriter& FieldWriter::Raw(const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
}

FieldWriter& FieldWriter::Utf16(const std::u16string& s) { return Utf16(s, s.size()); }

FieldWriter& FieldWriter::Utf16(const std::u16string& s, size_t units) {
    // A count below the string's length cuts the string, and no null follows it then.
    for (size_t i = 0; i < units; ++i) U16(i < s.size() ? s[i] : 0);
    return *this;
}

// Counts from the start of `b`, so the padding fits a record only if the record began at a
// multiple of four.
FieldWriter& FieldWriter::Pad() {
    while (b.size() % 4) U8(0);
    return *this;
}

}  // namespace testsupport
