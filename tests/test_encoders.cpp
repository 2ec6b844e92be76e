#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pixels.h"
#include "imaging/encoders.h"
#include "imaging/image.h"
#include "save_file.h"
#include "test_support.h"

using namespace imaging;
using testsupport::TempDir;

namespace {

std::u16string U16(const std::filesystem::path& p) {
    const std::string s = p.string();
    return std::u16string(s.begin(), s.end());  // the test folders are plain ASCII
}

Guid BmpClsid() {
    Guid clsid{};
    EXPECT_GE(LookupImageEncoder(u"image/bmp", clsid), 0);
    return clsid;
}

// A 3 x 2 bitmap with distinct colours and alpha values, including fully transparent.
std::unique_ptr<TGPBitmap> Sample() {
    auto b = std::make_unique<TGPBitmap>(3, 2, kPixelFormat32bppARGB);
    const uint32_t px[6] = {Argb(255, 255, 0, 0), Argb(128, 0, 255, 0), Argb(0, 0, 0, 0),
                            Argb(255, 1, 2, 3),   Argb(64, 200, 100, 50), Argb(255, 255, 255, 255)};
    std::memcpy(b->Native()->pixels.Data(), px, sizeof px);
    return b;
}

TEST(Encoders, ListHoldsTheBmpEncoderWithItsStrings) {
    uint32_t count = 0, size = 0;
    ASSERT_EQ(GetImageEncodersSize(&count, &size), Status::Ok);
    ASSERT_GE(count, 1u);
    ASSERT_GE(size, count * sizeof(ImageCodecInfo));
    std::vector<uint64_t> storage((size + 7) / 8);
    auto* list = reinterpret_cast<ImageCodecInfo*>(storage.data());
    EXPECT_EQ(GetImageEncoders(count, size - 1, list), Status::InvalidParameter);
    ASSERT_EQ(GetImageEncoders(count, size, list), Status::Ok);
    const char* begin = reinterpret_cast<const char*>(storage.data());
    bool found = false;
    for (uint32_t i = 0; i < count; ++i) {
        const char* mime = reinterpret_cast<const char*>(list[i].MimeType);
        EXPECT_TRUE(mime >= begin && mime < begin + size) << "strings live inside the buffer";
        found = found || std::u16string_view(list[i].MimeType) == u"image/bmp";
    }
    EXPECT_TRUE(found);
}

TEST(Encoders, LookupScansEveryEntryAndTheLastMatchWins) {
    const Guid a{1, 0, 0, {0}}, b{2, 0, 0, {0}}, c{3, 0, 0, {0}}, untouched{9, 9, 9, {9}};
    const ImageCodecInfo list[] = {{a, {}, u"", u"", u"", u"image/bmp", 1},
                                   {b, {}, u"", u"", u"", u"image/png", 1},
                                   {c, {}, u"", u"", u"", u"image/bmp", 1}};
    Guid out = untouched;
    EXPECT_EQ(LookupImageEncoderIn(list, 3, u"image/bmp", out), 2);
    EXPECT_EQ(out, c);
    out = untouched;
    EXPECT_EQ(LookupImageEncoderIn(list, 2, u"image/bmp", out), 0);
    EXPECT_EQ(out, a);
    for (std::u16string_view miss : {u"image/BMP", u"image/bm", u"image/bmp ", u""}) {
        out = untouched;
        EXPECT_EQ(LookupImageEncoderIn(list, 3, miss, out), -1);
        EXPECT_EQ(out, untouched);
    }
    EXPECT_EQ(LookupImageEncoderIn(list, 0, u"image/bmp", out), -1);
    Guid installed{};
    EXPECT_EQ(LookupImageEncoder(u"image/bmp", installed), 0);
    EXPECT_EQ(LookupImageEncoder(u"image/x-none", installed), -1);
}

TEST(BmpEncoder, WritesAV4HeaderWithAlphaMasksAndReadsBackTheSame) {
    TempDir dir;
    auto bitmap = Sample();
    const auto path = dir.Path() / "out.bmp";
    ASSERT_EQ(bitmap->Save(U16(path).c_str(), BmpClsid()), Status::Ok) << bitmap->GetLastErrorText();
    const auto bytes = testsupport::ReadFileBytes(path);
    ASSERT_EQ(bytes.size(), 14u + 108u + 3 * 2 * 4);
    auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, &bytes[at], 4); return v; };
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(u32(2), bytes.size());
    EXPECT_EQ(u32(10), 122u);
    EXPECT_EQ(u32(14), 108u);
    EXPECT_EQ(u32(30), 3u);  // BI_BITFIELDS
    EXPECT_EQ(u32(54), 0x00FF0000u);
    EXPECT_EQ(u32(66), 0xFF000000u);
    EXPECT_EQ(u32(122), Argb(255, 1, 2, 3)) << "rows are stored bottom-up";

    imaging::Image back;
    ASSERT_EQ(testsupport::Decode(bytes, back), Status::Ok) << back.error;
    ASSERT_EQ(back.pixels.Width(), 3u);
    ASSERT_EQ(back.pixels.Height(), 2u);
    EXPECT_EQ(std::memcmp(back.pixels.Data(), bitmap->Native()->pixels.Data(), 24), 0);
}

// Another reader must see the same pixels, alpha included: the format is plain BMP.
TEST(BmpEncoder, PillowAndImageMagickReadTheSamePixels) {
    TempDir dir;
    auto bitmap = Sample();
    const auto path = dir.Path() / "out.bmp";
    ASSERT_EQ(bitmap->Save(U16(path).c_str(), BmpClsid()), Status::Ok);
    const std::string expected = "255,0,0,255 0,255,0,128 0,0,0,0 1,2,3,255 200,100,50,64 255,255,255,255";
    bool ran = false;
    if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0) {
        const std::string cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert('RGBA'); "
                                "print(' '.join(','.join(map(str, p)) for p in im.getdata()))\" " + path.string();
        std::FILE* pipe = popen(cmd.c_str(), "r");
        char line[512] = {};
        ASSERT_TRUE(pipe && std::fgets(line, sizeof line, pipe));
        pclose(pipe);
        EXPECT_EQ(std::string(line), expected + "\n") << "Pillow";
        ran = true;
    }
    if (access("/usr/bin/convert", X_OK) == 0) {
        const std::string cmd = "/usr/bin/convert " + path.string() + " -depth 8 RGBA:- | od -An -v -tu1";
        std::FILE* pipe = popen(cmd.c_str(), "r");
        std::string out, word;
        char buf[256];
        while (pipe && std::fgets(buf, sizeof buf, pipe)) out += buf;
        if (pipe) pclose(pipe);
        std::istringstream in(out);
        std::vector<std::string> px;
        std::string quad;
        for (int i = 0; in >> word; ++i) {
            quad += (i % 4 ? "," : "") + word;
            if (i % 4 == 3) px.push_back(quad), quad.clear();
        }
        std::string joined;
        for (size_t i = 0; i < px.size(); ++i) joined += (i ? " " : "") + px[i];
        EXPECT_EQ(joined, expected) << "ImageMagick";
        ran = true;
    }
    if (!ran) GTEST_SKIP() << "neither Pillow nor ImageMagick is installed";
}

TEST(SaveFile, AFailedSaveLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const auto path = dir.Path() / "Save.bmp";
    { std::ofstream(path) << "previous"; }
    std::string reason;
    const Status status = WriteFileAtomically(U16(path).c_str(), [](FileSink& sink) {
        sink.Write("partial", 7);
        return Status::OutOfMemory;  // the encoder gives up half way
    }, reason);
    EXPECT_EQ(status, Status::OutOfMemory);
    EXPECT_NE(reason.find("Save.bmp"), std::string::npos) << reason;
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(path).rdbuf()), {}), "previous");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1) << "no temporary file is left";
}

TEST(SaveFile, ReplacesAnExistingFileAndKeepsItsPermissions) {
    TempDir dir;
    const auto path = dir.Path() / "Save.bmp";
    { std::ofstream(path) << "previous"; }
    ::chmod(path.c_str(), 0640);
    std::string reason;
    ASSERT_EQ(WriteFileAtomically(U16(path).c_str(), [](FileSink& s) { s.Write("new", 3); return Status::Ok; }, reason),
              Status::Ok) << reason;
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(path).rdbuf()), {}), "new");
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(SaveFile, UnwritableTargetsFailWithTheReason) {
    TempDir dir;
    auto bitmap = Sample();
    const Guid bmp = BmpClsid();
    // A missing folder.
    EXPECT_EQ(bitmap->Save(U16(dir.Path() / "missing" / "Save.bmp").c_str(), bmp), Status::FileNotFound);
    EXPECT_NE(bitmap->GetLastErrorText().find("No such file"), std::string::npos) << bitmap->GetLastErrorText();
    // A folder in the way of the file.
    std::filesystem::create_directory(dir.Path() / "Save.bmp");
    EXPECT_EQ(bitmap->Save(U16(dir.Path() / "Save.bmp").c_str(), bmp), Status::AccessDenied);
    // A read-only file (the superuser may write anything, so only checked for others).
    if (::geteuid() != 0) {
        const auto ro = dir.Path() / "ro.bmp";
        { std::ofstream(ro) << "keep"; }
        ::chmod(ro.c_str(), 0444);
        EXPECT_EQ(bitmap->Save(U16(ro).c_str(), bmp), Status::AccessDenied);
        EXPECT_EQ(std::filesystem::file_size(ro), 4u);
    }
    // Nothing is written for an unknown encoder or for a wrapper that holds nothing.
    EXPECT_EQ(bitmap->Save(U16(dir.Path() / "x.bmp").c_str(), Guid{}), Status::InvalidParameter);
    TGPBitmap none(0, 0, kPixelFormat32bppARGB);
    EXPECT_EQ(none.Save(U16(dir.Path() / "y.bmp").c_str(), bmp), Status::InvalidParameter);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "x.bmp"));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "y.bmp"));
}

}  // namespace
