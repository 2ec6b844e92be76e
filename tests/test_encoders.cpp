/*
 * Checks the imaging library from the outside: the list of encoders, the bytes the BMP encoder
 * writes, and the way a save reaches the disk. The BMP tests save a small bitmap through
 * TGPBitmap::Save and inspect the resulting file, once with other programs as readers. The save
 * tests mostly go through SaveText or WriteFileAtomically with a callback that feeds a FileSink,
 * then compare the status, the reason text, the file's content and the folder listing. Cases that
 * need another user, a small disk or a sudden death run in a forked child through InChild, which
 * hands its findings back as text because test failures recorded in a child would not reach the
 * parent.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <thread>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/encoders.h"
#include "imaging/image.h"
#include "imaging/text.h"
#include "pixels.h"
#include "save_file.h"
#include "test_support.h"

using namespace imaging;
using testsupport::TempDir;

namespace {

// Each byte becomes one UTF-16 unit, which is right for ASCII only. Names with other bytes have to
// go through Utf8ToUtf16, as SaveText does.
std::u16string U16(const std::filesystem::path& p) {
    const std::string s = p.string();
    return std::u16string(s.begin(), s.end());  // the test folders are plain ASCII
}

// A failed lookup is recorded as a test failure but does not stop the caller, which then goes on
// with an all-zero Guid.
Guid BmpClsid() {
    Guid clsid{};
    EXPECT_GE(LookupImageEncoder(u"image/bmp", clsid), 0);
    return clsid;
}

// A 3 x 2 bitmap with distinct colours and alpha values, including fully transparent.
std::unique_ptr<TGPBitmap> Sample() {
    auto b = std::make_unique<TGPBitmap>(3, 2, kPixelFormat32bppARGB);
    // The words are in reading order, top row first: three for row 0, then three for row 1. The
    // BMP tests depend on this order when they expect the fourth word at the start of the file's
    // pixels.
    const uint32_t px[6] = {Argb(255, 255, 0, 0), Argb(128, 0, 255, 0),   Argb(0, 0, 0, 0),
                            Argb(255, 1, 2, 3),   Argb(64, 200, 100, 50), Argb(255, 255, 255, 255)};
    // The copy is 6 * 4 = 24 bytes in one go, which relies on 32-bit rows of this width lying back
    // to back without padding.
    std::memcpy(b->Native()->pixels.Data(), px, sizeof px);
    return b;
}

TEST(Encoders, ListHoldsTheBmpEncoderWithItsStrings) {
    // The list is fetched in two steps: the first call gives the number of entries and the bytes
    // needed, the second fills a buffer of that size. The size covers the entries and also the
    // strings they point to, so it may exceed count * sizeof(ImageCodecInfo).
    uint32_t count = 0, size = 0;
    ASSERT_EQ(GetImageEncodersSize(&count, &size), Status::Ok);
    ASSERT_GE(count, 1u);
    ASSERT_GE(size, count * sizeof(ImageCodecInfo));
    // Storage is made of 64-bit words so that the entries, which hold pointers, are properly
    // aligned. The size is rounded up: 100 bytes give (100 + 7) / 8 = 13 words, or 104 bytes.
    std::vector<uint64_t> storage((size + 7) / 8);
    auto* list = reinterpret_cast<ImageCodecInfo*>(storage.data());
    // One byte too few must be refused, even though the count is right.
    EXPECT_EQ(GetImageEncoders(count, size - 1, list), Status::InvalidParameter);
    ASSERT_EQ(GetImageEncoders(count, size, list), Status::Ok);
    const char* begin = reinterpret_cast<const char*>(storage.data());
    bool found = false;
    for (uint32_t i = 0; i < count; ++i) {
        const char* mime = reinterpret_cast<const char*>(list[i].MimeType);
        // The string pointers lead into the caller's own buffer, so they are valid only as long as
        // that buffer stays in place.
        EXPECT_TRUE(mime >= begin && mime < begin + size) << "strings live inside the buffer";
        found = found || std::u16string_view(list[i].MimeType) == u"image/bmp";
    }
    EXPECT_TRUE(found);
}

TEST(Encoders, LookupScansEveryEntryAndTheLastMatchWins) {
    // The Guids differ in their first field, so the result tells which entry was taken. The value
    // in untouched matches no entry and shows whether a lookup wrote to its output.
    const Guid a{1, 0, 0, {0}}, b{2, 0, 0, {0}}, c{3, 0, 0, {0}}, untouched{9, 9, 9, {9}};
    const ImageCodecInfo list[] = {{a, {}, u"", u"", u"", u"image/bmp", 1},
                                   {b, {}, u"", u"", u"", u"image/png", 1},
                                   {c, {}, u"", u"", u"", u"image/bmp", 1}};
    Guid out = untouched;
    // Entries 0 and 2 both match; the result is index 2 and the Guid of that later entry.
    EXPECT_EQ(LookupImageEncoderIn(list, 3, u"image/bmp", out), 2);
    EXPECT_EQ(out, c);
    out = untouched;
    // With a count of 2 the third entry is out of reach, so the match at index 0 stands.
    EXPECT_EQ(LookupImageEncoderIn(list, 2, u"image/bmp", out), 0);
    EXPECT_EQ(out, a);
    // The comparison is exact: another case, a missing last letter, a trailing blank and an empty
    // string each miss. A miss returns -1 and must leave the output as it was.
    for (std::u16string_view miss : {u"image/BMP", u"image/bm", u"image/bmp ", u""}) {
        out = untouched;
        EXPECT_EQ(LookupImageEncoderIn(list, 3, miss, out), -1);
        EXPECT_EQ(out, untouched);
    }
    EXPECT_EQ(LookupImageEncoderIn(list, 0, u"image/bmp", out), -1);
    Guid installed{};
    // Index 0 together with the rule that the last match wins means that no later installed entry
    // has this type.
    EXPECT_EQ(LookupImageEncoder(u"image/bmp", installed), 0);
    EXPECT_EQ(LookupImageEncoder(u"image/x-none", installed), -1);
}

TEST(BmpEncoder, WritesAV4HeaderWithAlphaMasksAndReadsBackTheSame) {
    TempDir dir;
    auto bitmap = Sample();
    const auto path = dir.Path() / "out.bmp";
    ASSERT_EQ(bitmap->Save(U16(path).c_str(), BmpClsid()), Status::Ok) << bitmap->GetLastErrorText();
    const auto bytes = testsupport::ReadFileBytes(path);
    // The file header takes 14 bytes and the V4 header 108, so pixels start at 122. Six pixels of
    // 4 bytes add 24, for 146 bytes in all.
    ASSERT_EQ(bytes.size(), 14u + 108u + 3 * 2 * 4);
    // Reads a 32-bit field by copying, since fields such as the ones at 2 and 10 are not aligned
    // to 4 bytes. The file is little-endian, so the values compare directly on a little-endian
    // machine.
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, &bytes[at], 4);
        return v;
    };
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(u32(2), bytes.size());
    EXPECT_EQ(u32(10), 122u);
    EXPECT_EQ(u32(14), 108u);
    EXPECT_EQ(u32(30), 3u);  // BI_BITFIELDS
    // The colour masks follow the first 40 bytes of the V4 header, at 14 + 40 = 54: red here, then
    // green at 58, blue at 62 and alpha at 66.
    EXPECT_EQ(u32(54), 0x00FF0000u);
    EXPECT_EQ(u32(66), 0xFF000000u);
    EXPECT_EQ(u32(122), Argb(255, 1, 2, 3)) << "rows are stored bottom-up";

    imaging::Image back;
    ASSERT_EQ(testsupport::Decode(bytes, back), Status::Ok) << back.error;
    ASSERT_EQ(back.pixels.Width(), 3u);
    ASSERT_EQ(back.pixels.Height(), 2u);
    // All 24 bytes are compared, so the row order must be turned back on reading and the alpha
    // values must survive, including that of the fully transparent pixel.
    EXPECT_EQ(std::memcmp(back.pixels.Data(), bitmap->Native()->pixels.Data(), 24), 0);
}

TEST(BmpEncoder, ACompactPictureIsWrittenAsItsBgraWords) {
    // A 4-bit picture of 5 x 2 with a translucent entry: the file holds the widened words.
    TempDir dir;
    // The wrapper starts as a 1 x 1 picture only to have a native image; its pixel buffer is then
    // allocated anew as 5 x 2 with 4-bit indices.
    TGPBitmap compact(1, 1, kPixelFormat32bppARGB);
    PixelBuffer& px = compact.Native()->pixels;
    ASSERT_EQ(px.Allocate(5, 2, true, PixelForm::Indexed4), Status::Ok);
    const uint32_t palette[3] = {Argb(255, 10, 20, 30), Argb(128, 40, 50, 60), Argb(0, 0, 0, 0)};
    std::copy(std::begin(palette), std::end(palette), px.Palette());
    // Two pixels share a byte, the left one in the high half. Five pixels need 2.5 bytes, so a row
    // takes 3 and its last half byte is unused. The bytes 01 20 10 thus read as indices 0, 1, 2,
    // 0, 1, and 22 11 00 as 2, 2, 1, 1, 0.
    const uint8_t rows[2][3] = {{0x01, 0x20, 0x10}, {0x22, 0x11, 0x00}};
    // Rows are copied one at a time through Bytes(y), so the test does not depend on the distance
    // between rows in memory.
    for (uint32_t y = 0; y < 2; ++y) std::memcpy(px.Bytes(y), rows[y], 3);
    const auto path = dir.Path() / "out.bmp";
    ASSERT_EQ(compact.Save(U16(path).c_str(), BmpClsid()), Status::Ok) << compact.GetLastErrorText();
    const auto bytes = testsupport::ReadFileBytes(path);
    ASSERT_EQ(bytes.size(), 14u + 108u + 5 * 2 * 4);
    const uint32_t expected[10] = {palette[2], palette[2], palette[1], palette[1], palette[0],  // bottom row first
                                   palette[0], palette[1], palette[2], palette[0], palette[1]};
    EXPECT_EQ(std::memcmp(&bytes[122], expected, sizeof expected), 0);
}

// Another reader must see the same pixels, alpha included: the format is plain BMP.
TEST(BmpEncoder, PillowAndImageMagickReadTheSamePixels) {
    TempDir dir;
    auto bitmap = Sample();
    const auto path = dir.Path() / "out.bmp";
    ASSERT_EQ(bitmap->Save(U16(path).c_str(), BmpClsid()), Status::Ok);
    // The pixels of Sample() from the top left, as red, green, blue, alpha. Alpha comes last here
    // but first in Argb(), so Argb(128, 0, 255, 0) becomes 0,255,0,128.
    const std::string expected = "255,0,0,255 0,255,0,128 0,0,0,0 1,2,3,255 200,100,50,64 255,255,255,255";
    bool ran = false;
    // The exit status of a bare import tells whether Pillow is there; if not, this half is passed
    // over without failing.
    if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0) {
        const std::string cmd =
            "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert('RGBA'); "
            "print(' '.join(','.join(map(str, p)) for p in im.getdata()))\" " +
            path.string();
        std::FILE* pipe = popen(cmd.c_str(), "r");
        char line[512] = {};
        ASSERT_TRUE(pipe && std::fgets(line, sizeof line, pipe));
        pclose(pipe);
        EXPECT_EQ(std::string(line), expected + "\n") << "Pillow";
        ran = true;
    }
    if (access("/usr/bin/convert", X_OK) == 0) {
        // od prints each byte as an unsigned decimal without offsets. The -v matters: without it
        // od replaces repeated lines by an asterisk and pixels would go missing.
        const std::string cmd = "/usr/bin/convert " + path.string() + " -depth 8 RGBA:- | od -An -v -tu1";
        std::FILE* pipe = popen(cmd.c_str(), "r");
        std::string out, word;
        char buf[256];
        while (pipe && std::fgets(buf, sizeof buf, pipe)) out += buf;
        if (pipe) pclose(pipe);
        std::istringstream in(out);
        std::vector<std::string> px;
        std::string quad;
        // Regroups the stream of numbers four at a time: 255 0 0 255 becomes "255,0,0,255", and i
        // % 4 == 3 marks the alpha value that completes a pixel.
        for (int i = 0; in >> word; ++i) {
            quad += (i % 4 ? "," : "") + word;
            if (i % 4 == 3) px.push_back(quad), quad.clear();
        }
        std::string joined;
        for (size_t i = 0; i < px.size(); ++i) joined += (i ? " " : "") + px[i];
        EXPECT_EQ(joined, expected) << "ImageMagick";
        ran = true;
    }
    // One available reader is enough for the test to count; it is skipped only when neither ran.
    if (!ran) GTEST_SKIP() << "neither Pillow nor ImageMagick is installed";
}

// A file that cannot be opened yields an empty string, so comparing with a non-empty text also
// proves that the file exists. On a FIFO the read lasts until the writers have closed it.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Hidden names are listed too, so a leftover temporary starting with a dot is seen. The names are
// sorted because a directory is read in no fixed order.
std::vector<std::string> Entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

Status SaveText(const std::filesystem::path& path, const std::string& text, std::string& reason,
                TemporaryKind kind = TemporaryKind::Unnamed) {
    return WriteFileAtomically(
        Utf8ToUtf16(path.string()).c_str(),
        [&](FileSink& sink) {
            // The callback reports Ok whatever becomes of the write. An error on the disk must
            // therefore surface in the status of WriteFileAtomically itself, which the full disk
            // test relies on.
            sink.Write(text.data(), text.size());
            return Status::Ok;
        },
        reason, kind);
}

// Runs `body` in a forked child and returns what it reports: empty when every check held.
// The child may change its user or be killed without touching the test process.
std::string InChild(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The body runs on the child's own copy of memory, so changes it makes to captured
        // variables are not seen by the parent; only the returned text is. The child then leaves
        // by _exit, which runs no destructors, so it does not clean up objects that belong to the
        // parent.
        const std::string message = body();
        (void)!::write(fds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string message;
    char buf[256];
    // The loop ends once no write end of the pipe is open. The parent has closed its own just
    // before, and the child's goes when it exits or is killed. Reading before waiting keeps a
    // report larger than the pipe from blocking both sides.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return message;
}

// The two ways of holding the new bytes until they are complete: a file without a name in the
// folder, or one under a temporary name. They differ in what a killed save leaves behind, so the
// tests concerned run both.
constexpr TemporaryKind kBothKinds[] = {TemporaryKind::Unnamed, TemporaryKind::Named};
const char* KindName(TemporaryKind kind) { return kind == TemporaryKind::Unnamed ? "O_TMPFILE" : "named"; }

TEST(SaveFile, AFailedSaveLeavesTheOldFileAndNoTemporary) {
    for (TemporaryKind kind : kBothKinds) {
        TempDir dir;
        const auto path = dir.Path() / "Save.bmp";
        { std::ofstream(path) << "previous"; }
        std::string reason;
        const Status status = WriteFileAtomically(
            Utf8ToUtf16(path.string()).c_str(),
            [](FileSink& sink) {
                sink.Write("partial", 7);
                return Status::OutOfMemory;  // the encoder gives up half way
            },
            reason, kind);
        // The status the callback returned must come back unchanged, while the reason names the
        // file.
        EXPECT_EQ(status, Status::OutOfMemory) << KindName(kind);
        EXPECT_NE(reason.find("Save.bmp"), std::string::npos) << reason;
        EXPECT_EQ(ReadText(path), "previous") << KindName(kind);
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"Save.bmp"}) << "no temporary file is left";
    }
}

TEST(SaveFile, ReplacesAnExistingFileAndKeepsItsPermissions) {
    for (TemporaryKind kind : kBothKinds) {
        TempDir dir;
        const auto path = dir.Path() / "Save.bmp";
        { std::ofstream(path) << "previous"; }
        ::chmod(path.c_str(), 0640);
        std::string reason;
        ASSERT_EQ(SaveText(path, "new", reason, kind), Status::Ok) << reason;
        EXPECT_EQ(ReadText(path), "new");
        struct stat st {};
        ::stat(path.c_str(), &st);
        // 0640 is not what a new file gets under the common umask of 022, which would be 0644, so
        // a replacement that failed to take over the old mode would show.
        EXPECT_EQ(st.st_mode & 0777, 0640u) << KindName(kind);
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"Save.bmp"});
    }
}

// A name that is not UTF-8 comes through the UTF-16 path as escaped bytes and is written under exactly those bytes.
TEST(SaveFile, ANameThatIsNotUtf8IsWrittenUnderItsOwnBytes) {
    TempDir dir;
    // In UTF-8 the byte e9 opens a sequence of three bytes, and a dot cannot continue it, so the
    // name is invalid as UTF-8 yet a legal file name on Linux.
    const std::string name = "lat\xe9.bmp";
    std::string reason;
    ASSERT_EQ(SaveText(dir.Path() / name, "bytes", reason), Status::Ok) << reason;
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{name});
    EXPECT_EQ(ReadText(dir.Path() / name), "bytes");
}

// The name is followed through its links; the link stays and the file it leads to gets the bytes.
TEST(SaveFile, ALinkIsFollowedAndItsTargetReplaced) {
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;  // link name, what it points at
        std::string file;                                        // where the bytes must land
        bool fileExists;
    };
    const Row rows[] = {
        {"relative link", {{"Save.bmp", "real.bmp"}}, "real.bmp", true},
        {"link into a subfolder", {{"Save.bmp", "sub/real.bmp"}}, "sub/real.bmp", true},
        {"chain of two links", {{"Save.bmp", "hop"}, {"hop", "sub/real.bmp"}}, "sub/real.bmp", true},
        {"dangling link", {{"Save.bmp", "sub/new.bmp"}}, "sub/new.bmp", false},
    };
    for (const Row& row : rows) {
        TempDir dir;
        std::filesystem::create_directory(dir.Path() / "sub");
        if (row.fileExists) std::ofstream(dir.Path() / row.file) << "previous";
        // The targets are relative, so they have to be resolved from the folder that holds the
        // link and not from the current directory of the process.
        for (const auto& [link, to] : row.links) std::filesystem::create_symlink(to, dir.Path() / link);
        std::string reason;
        ASSERT_EQ(SaveText(dir.Path() / "Save.bmp", "new", reason), Status::Ok) << row.what << ": " << reason;
        EXPECT_TRUE(std::filesystem::is_symlink(dir.Path() / "Save.bmp")) << row.what;
        EXPECT_EQ(std::filesystem::read_symlink(dir.Path() / "Save.bmp"), row.links[0].second) << row.what;
        EXPECT_EQ(ReadText(dir.Path() / row.file), "new") << row.what;
        // symlink_status does not follow links, so this shows that the target is a plain file in
        // its own right.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.Path() / row.file)));
        // Counts the subfolder, the links, and the file when it lies beside them. The relative
        // link gives 1 + 1 + 1 = 3, the chain 1 + 2 + 0 = 3.
        const size_t entries = 1 + row.links.size() + (row.file.starts_with("sub/") ? 0 : 1);
        EXPECT_EQ(Entries(dir.Path()).size(), entries) << row.what << ": no temporary beside the link";
        // A temporary could also be left beside the target, so the subfolder is counted as well.
        EXPECT_EQ(Entries(dir.Path() / "sub").size(), row.file.starts_with("sub/") ? 1u : 0u) << row.what;
    }
    TempDir dir;
    // A link that points at itself has no end; the save must give up with an error that names it
    // instead of following it forever.
    std::filesystem::create_symlink("loop", dir.Path() / "loop");
    std::string reason;
    EXPECT_NE(SaveText(dir.Path() / "loop", "new", reason), Status::Ok);
    EXPECT_NE(reason.find("loop"), std::string::npos) << reason;
}

// By convention the id of the user nobody. The tests use it as a user and group id without rights
// of its own, and chown takes the number whether or not an account exists.
constexpr uid_t kNobody = 65534;

// A folder of `owner` with `mode` (the sticky bit included), inside a test folder others may enter.
std::filesystem::path SharedFolder(const TempDir& dir, mode_t mode, uid_t owner) {
    ::chmod(dir.Path().c_str(), 0755);
    const auto folder = dir.Path() / "shared";
    std::filesystem::create_directory(folder);
    // A group of -1 tells chown to leave the group as it is.
    EXPECT_EQ(::chown(folder.c_str(), owner, static_cast<gid_t>(-1)), 0);
    // The mode is set explicitly because the one create_directory gives is cut down by the umask;
    // a mode such as 01777 needs this step.
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return folder;
}

// In a shared folder (sticky and writable by others, as /tmp) a link is followed only when
// the saving user or the folder's owner owns it, whatever the machine's protected_symlinks.
TEST(SaveFile, ALinkInASharedFolderIsFollowedOnlyWhenTheSaverOrTheFolderOwnerOwnsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser may give a link to another owner";
    struct Row {
        const char* what;
        mode_t mode;
        uid_t folderOwner;
        std::vector<std::pair<std::string, uid_t>> links;  // each leads to the next, the last to real.bmp
        const char* refused;                               // the link the save refuses; null when followed
    };
    // The saver is the superuser in each row. A refusal takes three things together: the sticky
    // bit, write access for group or others, and a link owned by neither the saver nor the
    // folder's owner. The last four rows each take away one of these and expect the link to be
    // followed.
    const Row rows[] = {
        {"another user's link", 01777, 0, {{"Save.bmp", kNobody}}, "Save.bmp"},
        {"another user's link, group-writable folder", 01770, 0, {{"Save.bmp", kNobody}}, "Save.bmp"},
        {"another user's link further down the chain", 01777, 0, {{"Save.bmp", 0}, {"hop", kNobody}}, "hop"},
        {"the saving user's own link", 01777, kNobody, {{"Save.bmp", 0}}, nullptr},
        {"the folder owner's link", 01777, kNobody, {{"Save.bmp", kNobody}}, nullptr},
        {"another user's link, folder not sticky", 0777, 0, {{"Save.bmp", kNobody}}, nullptr},
        {"another user's link, sticky folder only its owner writes", 01755, 0, {{"Save.bmp", kNobody}}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const auto folder = SharedFolder(dir, row.mode, row.folderOwner);
        { std::ofstream(folder / "real.bmp") << "previous"; }
        for (size_t i = 0; i < row.links.size(); ++i) {
            const auto link = folder / row.links[i].first;
            // Each link leads to the next one in the row and the last to the real file, so the
            // chain row builds Save.bmp -> hop -> real.bmp.
            std::filesystem::create_symlink(i + 1 < row.links.size() ? row.links[i + 1].first : "real.bmp", link);
            // lchown changes the link itself; chown would follow it and give away the file
            // instead.
            ASSERT_EQ(::lchown(link.c_str(), row.links[i].second, static_cast<gid_t>(-1)), 0);
        }
        std::string reason;
        const Status status = SaveText(folder / "Save.bmp", "new", reason);
        if (row.refused) {
            EXPECT_EQ(status, Status::AccessDenied);
            // The reason names the link that was refused, which in a chain need not be the name
            // that was asked for: the chain row reports hop.
            EXPECT_EQ(reason, (folder / row.refused).string() + ": is a link owned by another user in a shared folder");
            EXPECT_EQ(ReadText(folder / "real.bmp"), "previous");
        } else {
            EXPECT_EQ(status, Status::Ok) << reason;
            EXPECT_EQ(ReadText(folder / "real.bmp"), "new");
        }
        EXPECT_TRUE(std::filesystem::is_symlink(folder / "Save.bmp"));
        EXPECT_EQ(Entries(folder).size(), row.links.size() + 1) << "no temporary is left";
    }
}

// In a shared folder an existing file is replaced or written into only when the saving user
// or the folder's owner owns it, as protected_regular = 2 has it for a plain write. The
// folder owner's writable file, which the sticky bit forbids the saver to replace, is
// written in place. Rows saved by nobody run in a child that gives up the superuser's rights.
TEST(SaveFile, AFileInASharedFolderIsTakenOnlyWhenTheSaverOrTheFolderOwnerOwnsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser may give a file to another owner";
    // Replaced means a new file took over the name, InPlace that the bytes went into the existing
    // file.
    enum class Outcome { Refused, Replaced, InPlace };
    struct Row {
        const char* what;
        mode_t mode;
        uid_t folderOwner, fileOwner, saver;
        const char* link;  // a link of the saver's own, Save.bmp, leading to the file; null: Save.bmp is the file
        Outcome outcome;
    };
    const Row rows[] = {
        {"another user's file", 01777, 0, kNobody, 0, nullptr, Outcome::Refused},
        {"another user's file, group-writable folder", 01770, 0, kNobody, 0, nullptr, Outcome::Refused},
        {"another user's file through the saver's link", 01777, 0, kNobody, 0, "other.bmp", Outcome::Refused},
        {"the saving user's own file", 01777, 0, kNobody, kNobody, nullptr, Outcome::Replaced},
        {"the folder owner's writable file", 01777, 0, 0, kNobody, nullptr, Outcome::InPlace},
        {"another user's file, folder not sticky", 0777, 0, kNobody, 0, nullptr, Outcome::Replaced},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const auto folder = SharedFolder(dir, row.mode, row.folderOwner);
        // The previous text is longer than "new" on purpose: an in-place write that did not
        // shorten the file would leave its tail behind.
        const auto file = folder / (row.link ? row.link : "Save.bmp");
        { std::ofstream(file) << "a longer previous picture"; }
        ASSERT_EQ(::chown(file.c_str(), row.fileOwner, static_cast<gid_t>(-1)), 0);
        // With 0666 anyone may write the file, so a refusal comes from the ownership rule and not
        // from the file's mode. It also lets nobody write into the superuser's file in the InPlace
        // row.
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        if (row.link) std::filesystem::create_symlink(row.link, folder / "Save.bmp");
        struct stat before {};
        ::stat(file.c_str(), &before);
        const std::string report = InChild([&]() -> std::string {
            // The group has to go first: once the user id is given up, the process may no longer
            // change its group.
            if (row.saver != 0 && (::setgid(row.saver) != 0 || ::setuid(row.saver) != 0))
                return "could not become nobody";
            std::string reason;
            const Status status = SaveText(folder / "Save.bmp", "new", reason);
            if (row.outcome == Outcome::Refused) {
                // The reason names the file reached at the end of the link, here other.bmp, not
                // the link Save.bmp.
                const std::string expected = file.string() + ": is another user's file in a shared folder";
                if (status != Status::AccessDenied || reason != expected) return "not refused: " + reason;
            } else if (status != Status::Ok) {
                return "not saved: " + reason;
            }
            return "";
        });
        EXPECT_EQ(report, "");
        struct stat after {};
        ::stat(file.c_str(), &after);
        EXPECT_EQ(ReadText(file), row.outcome == Outcome::Refused ? "a longer previous picture" : "new");
        // This says most for the row where the superuser replaces nobody's file: the new file
        // would belong to the superuser unless the old owner were carried over.
        EXPECT_EQ(after.st_uid, row.fileOwner) << "the file keeps its owner";
        if (row.outcome != Outcome::Replaced) {
            // An equal inode number shows that the bytes went into the same file and no other was
            // moved over it.
            EXPECT_EQ(after.st_ino, before.st_ino) << "the file itself was kept";
        }
        EXPECT_EQ(Entries(folder).size(), row.link ? 2u : 1u) << "no temporary is left";
    }
}

// A file with other hard links is written in place, so that every name shows the new picture.
TEST(SaveFile, AFileWithOtherHardLinksIsWrittenInPlace) {
    TempDir dir;
    const auto path = dir.Path() / "Save.bmp";
    const auto other = dir.Path() / "other name.bmp";
    { std::ofstream(path) << "a longer previous picture"; }
    // Both names lead to one file. Moving a new file over Save.bmp would cut that tie and leave
    // the other name with the old picture.
    std::filesystem::create_hard_link(path, other);
    std::string reason;
    ASSERT_EQ(SaveText(path, "new", reason), Status::Ok) << reason;
    EXPECT_EQ(ReadText(path), "new");
    EXPECT_EQ(ReadText(other), "new");
    EXPECT_EQ(std::filesystem::hard_link_count(path), 2u);
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"Save.bmp", "other name.bmp"}));
    // A save that stops midway has written into the file, and says so.
    const Status failed = WriteFileAtomically(
        Utf8ToUtf16(path.string()).c_str(),
        [](FileSink& sink) {
            sink.Write("x", 1);
            return Status::OutOfMemory;
        },
        reason);
    EXPECT_EQ(failed, Status::OutOfMemory);
    // In place there is no old copy to fall back on, so the reason must tell the user that the
    // file itself was touched.
    EXPECT_NE(reason.find("written in place, as the file has other names"), std::string::npos) << reason;
}

TEST(SaveFile, AReplacedFileKeepsItsOwnerAndGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser may give a file to another owner";
    for (TemporaryKind kind : kBothKinds) {
        TempDir dir;
        const auto path = dir.Path() / "Save.bmp";
        { std::ofstream(path) << "previous"; }
        // Files made by the superuser belong to the superuser, so the ids can only match
        // afterwards if the save hands the new file to the old owner and group, by either route.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        std::string reason;
        ASSERT_EQ(SaveText(path, "new", reason, kind), Status::Ok) << reason;
        struct stat st {};
        ::stat(path.c_str(), &st);
        EXPECT_EQ(st.st_uid, 65534u) << KindName(kind);
        EXPECT_EQ(st.st_gid, 65534u) << KindName(kind);
        EXPECT_EQ(ReadText(path), "new");
    }
}

// A folder without create rights: an existing writable file is written in place, a new one is refused.
TEST(SaveFile, AFolderWithoutCreateRightsTakesTheFileInPlace) {
    TempDir dir;
    const auto folder = dir.Path() / "locked";
    std::filesystem::create_directory(folder);
    const auto path = folder / "Save.bmp";
    { std::ofstream(path) << "a longer previous picture"; }
    const bool root = ::geteuid() == 0;
    if (root) {
        // The superuser may create files anywhere; a child that gives up its rights shows the rule.
        ::chmod(dir.Path().c_str(), 0755);
        // The child will run as this user, so it must own the file to be allowed to write it. The
        // folder's mode of 0555 then leaves it no way to create a temporary or move one into
        // place.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    ::chmod(folder.c_str(), 0555);
    const std::string report = InChild([&]() -> std::string {
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return "could not become nobody";
        // Findings are gathered as text rather than checked on the spot, so one run reports every
        // broken rule and the parent can show them.
        std::string reason, out;
        if (SaveText(path, "new", reason) != Status::Ok) out += "in-place save failed: " + reason + "; ";
        if (ReadText(path) != "new") out += "file holds '" + ReadText(path) + "'; ";
        // With no existing file there is nothing to write into, so the same folder must turn a new
        // name away.
        if (SaveText(folder / "Other.bmp", "new", reason) != Status::AccessDenied)
            out += "a new file was not refused; ";
        const Status failed = WriteFileAtomically(
            Utf8ToUtf16(path.string()).c_str(),
            [](FileSink& sink) {
                sink.Write("x", 1);
                return Status::OutOfMemory;
            },
            reason);
        if (failed != Status::OutOfMemory || reason.find("in place") == std::string::npos)
            out += "a failed in-place save does not say so: " + reason + "; ";
        return out;
    });
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(report, "");
    EXPECT_EQ(Entries(folder), std::vector<std::string>{"Save.bmp"});
}

// A full disk leaves the old file whole and no temporary, by either route. The small
// disk is a tmpfs mounted in a child: as the superuser, or else in a user namespace of its own.
TEST(SaveFile, AFullDiskLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const auto mount = dir.Path() / "small";
    std::filesystem::create_directory(mount);
    const std::string report = InChild([&]() -> std::string {
        if (::geteuid() != 0) {
            // The ids are read before unshare, because inside a new user namespace they appear as
            // an overflow id until a mapping exists.
            const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
            // The user namespace gives the child the right to mount, and the mount namespace keeps
            // what it mounts out of everyone else's view.
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return std::string("skip: no user namespace (") + std::strerror(errno) + ")";
            // Files made in the namespace need our own user and group mapped into it.
            std::ofstream("/proc/self/setgroups") << "deny";
            // Maps id 0 inside to our id outside, for a range of one: "0 1000 1" for user 1000.
            // The kernel accepts a map only as a single write, which the stream's buffer provides
            // by sending the pieces together when it closes. Denying setgroups above is required
            // before an ordinary user may write the group map.
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        }
        if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=64k") != 0)
            return std::string("skip: a small tmpfs cannot be mounted here (") + std::strerror(errno) + ")";
        // The folder is examined here in the child, since the parent may not see the small disk at
        // all and it is unmounted before the report is returned.
        std::string out;
        for (TemporaryKind kind : kBothKinds) {
            const auto path = mount / "Save.bmp";
            { std::ofstream(path) << "previous"; }
            std::string reason;
            // 256 KiB is four times what the 64 KiB disk can hold, so the write must run out of
            // room.
            const Status status = SaveText(path, std::string(256 * 1024, 'x'), reason, kind);
            const std::string route = std::string(KindName(kind)) + ": ";
            if (status != Status::WriteFailed || reason.find(std::strerror(ENOSPC)) == std::string::npos)
                out += route + "not refused as a full disk: " + reason + "; ";
            if (ReadText(path) != "previous") out += route + "the old file was harmed; ";
            if (Entries(mount) != std::vector<std::string>{"Save.bmp"}) out += route + "a temporary was left; ";
        }
        ::umount2(mount.c_str(), MNT_DETACH);
        return out;
    });
    // The child cannot skip the parent's test, so it marks its report with "skip: ", and substr(6)
    // drops those six characters again.
    if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
    EXPECT_EQ(report, "");
}

// A FIFO or a device is written as it is; it stays what it was.
TEST(SaveFile, AFifoOrDeviceIsWrittenDirectly) {
    TempDir dir;
    const auto fifo = dir.Path() / "pipe.bmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    // The reader must run beside the save: opening a FIFO for plain writing waits until someone
    // opens it for reading, and the reader in turn waits for a writer.
    std::thread reader([&] { received = ReadText(fifo); });
    std::string reason;
    EXPECT_EQ(SaveText(fifo, "through the pipe", reason), Status::Ok) << reason;
    // Should the save never have opened the FIFO, a writer of our own lets the reader end.
    if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    reader.join();
    EXPECT_EQ(received, "through the pipe");
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"pipe.bmp"});

    EXPECT_EQ(SaveText("/dev/null", "nothing", reason), Status::Ok) << reason;
    // Had the save replaced the device by a file, /dev/null would now be a regular file.
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

// A save killed midway leaves the old file whole; by the named route its stray is
// recognisable and the next save into the folder removes it, but not one whose process lives.
TEST(SaveFile, AKilledSaveLeavesNoDebris) {
    for (TemporaryKind kind : kBothKinds) {
        TempDir dir;
        const auto path = dir.Path() / "Save.bmp";
        { std::ofstream(path) << "previous"; }
        // Built like the name of a temporary: a dot, the target's name, ".save-", the process id
        // and six characters.
        const std::string live = ".Other.bmp.save-1-abcdef";  // process 1 always runs
        { std::ofstream(dir.Path() / live) << "another save in progress"; }
        // The report is not looked at, because the child is expected to die before giving one.
        // InChild has waited for it by the time it returns, so the process id in the stray's name
        // no longer belongs to the child.
        InChild([&]() -> std::string {
            std::string reason;
            WriteFileAtomically(
                Utf8ToUtf16(path.string()).c_str(),
                [](FileSink& sink) {
                    // Three blocks of 1 MiB go to the sink before the kill. SIGKILL cannot be
                    // caught, so no clean-up code of the save gets to run.
                    const std::string block(1 << 20, 'x');
                    for (int i = 0; i < 3; ++i) sink.Write(block.data(), block.size());
                    ::raise(SIGKILL);
                    return Status::Ok;
                },
                reason, kind);
            return "the save outlived its kill";
        });
        EXPECT_EQ(ReadText(path), "previous") << KindName(kind);
        std::vector<std::string> strays;
        for (const std::string& name : Entries(dir.Path())) {
            long pid = 0;
            if (name == live || name == "Save.bmp") continue;
            strays.push_back(name);
            EXPECT_TRUE(IsSaveTemporaryName(name, pid)) << name;
        }
        // A file without a name vanishes with the process that held it open, so only the named
        // route leaves a stray.
        EXPECT_EQ(strays.size(), kind == TemporaryKind::Unnamed ? 0u : 1u) << KindName(kind);
        std::string reason;
        // The next save has a different name and uses the default route, so the clearing must
        // depend neither on the target's name nor on the kind of temporary.
        ASSERT_EQ(SaveText(dir.Path() / "Later.bmp", "later", reason), Status::Ok) << reason;
        EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{live, "Later.bmp", "Save.bmp"})) << KindName(kind);
    }
}

TEST(SaveFile, TemporaryNamesAreRecognisedExactly) {
    // A match needs a leading dot, a target name, ".save-", a process id above zero in digits
    // only, and exactly six letters or digits. In the third row the target's own name contains
    // ".save-", so the last one counts and the id is 99.
    const struct {
        const char* name;
        bool matches;
        long pid;
    } rows[] = {
        {".Save.bmp.save-1234-a1B2c3", true, 1234},
        {".x.save-7-000000", true, 7},
        {".a.save-b.save-99-zzzzzz", true, 99},
        {"Save.bmp.save-1234-a1B2c3", false, 0},    // not hidden
        {".save-1234-a1B2c3", false, 0},            // no target name
        {".Save.bmp.save-1234-a1B2c", false, 0},    // five characters
        {".Save.bmp.save-1234-a1B2c34", false, 0},  // seven
        {".Save.bmp.save--a1B2c3", false, 0},       // no process id
        {".Save.bmp.save-12x4-a1B2c3", false, 0},
        {".Save.bmp.save-1234-a1B.c3", false, 0},
        {".Save.bmp.save-0-a1B2c3", false, 0},
        {".Save.bmp.XXXXXX", false, 0},
    };
    for (const auto& row : rows) {
        long pid = 0;
        EXPECT_EQ(IsSaveTemporaryName(row.name, pid), row.matches) << row.name;
        if (row.matches) {
            // The id is compared only for names that match; for the others no value is promised.
            EXPECT_EQ(pid, row.pid) << row.name;
        }
    }
}

TEST(SaveFile, UnwritableTargetsFailWithTheReason) {
    TempDir dir;
    auto bitmap = Sample();
    const Guid bmp = BmpClsid();
    // A missing folder.
    EXPECT_EQ(bitmap->Save(U16(dir.Path() / "missing" / "Save.bmp").c_str(), bmp), Status::FileNotFound);
    // The text of the system's own error must reach the caller, beyond the status code.
    EXPECT_NE(bitmap->GetLastErrorText().find("No such file"), std::string::npos) << bitmap->GetLastErrorText();
    // A folder in the way of the file.
    std::filesystem::create_directory(dir.Path() / "Save.bmp");
    EXPECT_EQ(bitmap->Save(U16(dir.Path() / "Save.bmp").c_str(), bmp), Status::AccessDenied);
    EXPECT_NE(bitmap->GetLastErrorText().find("is a folder"), std::string::npos) << bitmap->GetLastErrorText();
    // A read-only file (the superuser may write anything, so only checked for others).
    if (::geteuid() != 0) {
        const auto ro = dir.Path() / "ro.bmp";
        { std::ofstream(ro) << "keep"; }
        ::chmod(ro.c_str(), 0444);
        EXPECT_EQ(bitmap->Save(U16(ro).c_str(), bmp), Status::AccessDenied);
        // The file still has the 4 bytes of "keep", so it was neither emptied nor rewritten.
        EXPECT_EQ(std::filesystem::file_size(ro), 4u);
    }
    // Nothing is written for an unknown encoder or for a wrapper that holds nothing.
    EXPECT_EQ(bitmap->Save(U16(dir.Path() / "x.bmp").c_str(), Guid{}), Status::InvalidParameter);
    TGPBitmap none(0, 0, kPixelFormat32bppARGB);
    EXPECT_EQ(none.Save(U16(dir.Path() / "y.bmp").c_str(), bmp), Status::InvalidParameter);
    // Both calls must fail before a file is created, so not even an empty one may be there.
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "x.bmp"));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "y.bmp"));
}

}  // namespace
