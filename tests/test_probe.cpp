/*
 * Holds the header probe to the real decoder over the picture files on disk. Each file is decoded
 * and probed, and where both succeed the size and format must agree; the probe is then repeated on
 * ever longer starts of the file. Declining is allowed for a single file, but not for half of the
 * decodable ones or more.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "imaging/probe.h"
#include "metafile/picture.h"
#include "pixels.h"
#include "test_support.h"

using namespace imaging;

namespace {

std::vector<std::filesystem::path> Pictures() {
    std::vector<std::filesystem::path> folders = {testsupport::FixturePath(""),
                                                  std::filesystem::path(IMAGERESIZE_FIXTURES_DIR) / ".." / "crashers"};
    if (!testsupport::CorpusDir().empty()) folders.push_back(testsupport::CorpusDir());
    std::vector<std::filesystem::path> files;
    // Folders are walked with their subfolders; files of 64 MiB or more are left out.
    for (const auto& folder : folders)
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.is_regular_file() && entry.file_size() < (64u << 20)) files.push_back(entry.path());
    return files;
}

// Whatever the header tells must be what the decode gives, for the whole file and for any
// start of it; a probe may only decline.
TEST(Probe, TellsTheDecodedSizeOrDeclines) {
    int told = 0, decoded = 0;
    for (const auto& path : Pictures()) {
        const auto bytes = testsupport::ReadFileBytes(path);
        Image image;
        const bool decodes = testsupport::Decode(bytes, image) == Status::Ok;
        PictureSize whole;
        const bool probed = ProbePicture(bytes.data(), bytes.size(), whole);
        decoded += decodes;
        // A probe may succeed on a file whose decode fails, since there is then no size to compare
        // with.
        if (!decodes || !probed) continue;
        ++told;
        EXPECT_EQ(whole.width, image.vector ? image.vector->Width() : image.pixels.Width()) << path;
        EXPECT_EQ(whole.height, image.vector ? image.vector->Height() : image.pixels.Height()) << path;
        EXPECT_EQ(whole.format, image.format) << path;
        // Cuts at 1, 2, 4, ... bytes, so a 100-byte file is tried up to 64.
        for (size_t length = 1; length < bytes.size(); length *= 2) {
            PictureSize part;
            if (!ProbePicture(bytes.data(), length, part)) continue;
            EXPECT_EQ(part.width, whole.width) << path << " cut to " << length;
            EXPECT_EQ(part.height, whole.height) << path << " cut to " << length;
        }
    }
    // Strictly more than half: with 7 decoded, 4 must be told. It also fails when nothing decodes,
    // so an empty set of files cannot pass.
    EXPECT_GT(told, decoded / 2) << "the probe declines most pictures";
}

TEST(Probe, DeclinesWhatIsNoPicture) {
    PictureSize size;
    const uint8_t text[] = "not a picture at all";
    EXPECT_FALSE(ProbePicture(text, sizeof text, size));
    EXPECT_FALSE(ProbePicture(nullptr, 0, size));
    const uint8_t pngStart[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H'};
    EXPECT_FALSE(ProbePicture(pngStart, sizeof pngStart, size)) << "a cut header does not tell";
    EXPECT_EQ(size.format, ImageFormat::Png) << "but the format is known";
    // `size` still holds Png from the call before, so this shows that a declined probe resets the
    // format.
    EXPECT_FALSE(ProbePicture(text, sizeof text, size));
    EXPECT_EQ(size.format, ImageFormat::Unknown);
}

}  // namespace
