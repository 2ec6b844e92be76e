// imageresize-cli: the window program's pipeline for batch use. Decodes a picture,
// renders it at a width (the height follows the aspect ratio by the same rule as the
// window) into a new 32-bit ARGB bitmap and writes it as BMP. `--info` tells a picture's
// size from its header alone.
//
// Exit status: 0 done; 1 the picture could not be read or decoded, the size has no
// pixels, or the output could not be written (nothing is written then); 2 the command
// line is wrong (what was wrong is printed, then the usage).
//
// File names are the bytes the system passes: a name that is not UTF-8 reaches the
// library as escaped bytes (imaging::Utf8ToUtf16) and the file is written under exactly
// those bytes.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/fit.h"
#include "imaging/graphics.h"
#include "imaging/height_rule.h"
#include "imaging/image.h"
#include "imaging/probe.h"
#include "imaging/text.h"

using namespace imaging;

namespace {

constexpr int kDone = 0, kFailed = 1, kBadCommandLine = 2;
constexpr size_t kFirstProbe = 64 * 1024;  // most headers lie well within this
constexpr char kStandardStream[] = "-";

const char kUsage[] =
    "usage: imageresize-cli --info INPUT\n"
    "       imageresize-cli [--width N [--fast]] INPUT OUTPUT.bmp\n"
    "INPUT or OUTPUT may be - for standard input or output.\n";

struct Command {
    bool help = false, info = false, haveWidth = false, fast = false;
    int32_t width = 0;
    std::string input, output;
};

int Fail(const std::string& message) {
    std::fprintf(stderr, "imageresize-cli: %s\n", message.c_str());
    return kFailed;
}

int BadCommandLine(const std::string& message) {
    std::fprintf(stderr, "imageresize-cli: %s\n%s", message.c_str(), kUsage);
    return kBadCommandLine;
}

bool ParseWidth(const char* text, int32_t& width) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno || end == text || *end || v < INT32_MIN || v > INT32_MAX) return false;
    width = static_cast<int32_t>(v);
    return true;
}

bool EndsWith(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), name.end() - suffix.size(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// An output named as another picture format would get BMP bytes under a misleading name.
bool NamesOtherPictureFormat(const std::string& name) {
    for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".tif", ".tiff", ".ico", ".cur", ".emf", ".wmf"})
        if (EndsWith(name, ext)) return true;
    return false;
}

// Fills `command`; returns what is wrong with the command line, or nothing.
std::string Parse(int argc, char** argv, Command& command) {
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            command.help = true;
        } else if (arg == "--info") {
            command.info = true;
        } else if (arg == "--fast") {
            command.fast = true;
        } else if (arg == "--width") {
            if (i + 1 == argc) return "--width needs a number";
            if (!ParseWidth(argv[++i], command.width))
                return std::string("--width needs a whole number, not ") + argv[i];
            command.haveWidth = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return "unknown option " + arg;
        } else {
            names.push_back(arg);
        }
    }
    if (command.help) return {};
    if (command.info && command.haveWidth) return "--info takes no --width";
    if (command.fast && !command.haveWidth) return "--fast needs --width";
    const size_t wanted = command.info ? 1 : 2;
    if (names.size() < wanted)
        return command.info ? "--info needs an input file" : "an input and an output file are needed";
    if (names.size() > wanted) return "one name too many: " + names[wanted];
    command.input = names[0];
    if (command.info) return {};
    command.output = names[1];
    if (NamesOtherPictureFormat(command.output)) return command.output + ": imageresize-cli writes BMP files only";
    return {};
}

std::string SystemReason(const std::string& name, int error) {
    return name + ": " + (error == EISDIR ? "is a folder" : std::strerror(error));
}

// A mapped file that shrinks under us raises SIGBUS on the next page touched: say so and stop.
void OnInputShrunk(int) {
    static const char kMessage[] = "imageresize-cli: the input file changed while it was read\n";
    (void)!::write(2, kMessage, sizeof kMessage - 1);
    ::_exit(kFailed);
}

// An input file, or standard input, read in steps as far as a caller asks, or (for a
// regular file) mapped, so that only the pages a caller touches are read.
class Input {
public:
    ~Input() {
        if (map_) ::munmap(map_, fileSize_);
        if (fd_ > 0) ::close(fd_);
    }

    // Maps a regular file; false for anything else (read it in steps then).
    bool Map() {
        if (fileSize_ == 0) return false;
        void* map = ::mmap(nullptr, fileSize_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (map == MAP_FAILED) return false;
        struct sigaction action {};
        action.sa_handler = OnInputShrunk;
        ::sigaction(SIGBUS, &action, nullptr);
        map_ = static_cast<uint8_t*>(map);
        return true;
    }

    bool Open(const std::string& name, std::string& reason) {
        name_ = name == kStandardStream ? "standard input" : name;
        fd_ = name == kStandardStream ? 0 : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) return reason = SystemReason(name_, errno), false;
        if (S_ISDIR(st.st_mode)) return reason = SystemReason(name_, EISDIR), false;
        if (S_ISREG(st.st_mode) && st.st_size > 0) fileSize_ = static_cast<size_t>(st.st_size);
        return true;
    }

    // Reads until `length` bytes are held or the input ends.
    bool ReadUpTo(size_t length, std::string& reason) {
        try {
            while (!ended_ && bytes_.size() < length) {
                const size_t held = bytes_.size();
                bytes_.resize(length);
                const ssize_t n = ::read(fd_, bytes_.data() + held, length - held);
                const int error = errno;
                bytes_.resize(held + static_cast<size_t>(std::max<ssize_t>(n, 0)));
                if (n < 0 && error == EINTR) continue;
                if (n < 0) return reason = SystemReason(name_, error), false;
                ended_ = n == 0;
            }
        } catch (const std::bad_alloc&) {
            return reason = name_ + ": too large to hold in memory", false;
        }
        return true;
    }

    // A regular file is read in one step of its size (and one more byte, to see its end).
    bool ReadAll(std::string& reason) {
        size_t step = fileSize_ ? fileSize_ + 1 : kFirstProbe;
        for (; !ended_; step = std::min(step * 2, size_t{256} << 20))
            if (!ReadUpTo(bytes_.size() + step, reason)) return false;
        return true;
    }

    // Lets go of the bytes read: a decoded picture keeps what it needs of them.
    void Release() {
        if (map_) ::munmap(map_, fileSize_);
        map_ = nullptr;
        std::vector<uint8_t>().swap(bytes_);
    }

    const std::string& Name() const { return name_; }
    const uint8_t* Data() const { return map_ ? map_ : bytes_.data(); }
    size_t Size() const { return map_ ? fileSize_ : bytes_.size(); }
    bool Ended() const { return ended_; }

private:
    std::string name_;
    int fd_ = -1;
    size_t fileSize_ = 0;
    uint8_t* map_ = nullptr;
    std::vector<uint8_t> bytes_;
    bool ended_ = false;
};

std::string DecodeFailure(const std::string& name, TGPBitmap& bitmap) {
    const std::string detail = bitmap.GetLastErrorText();
    const Status status = bitmap.GetLastStatus();
    return name + ": " + StatusText(status) + (detail.empty() ? "" : " (" + detail + ")");
}

int PrintSize(uint32_t width, uint32_t height, ImageFormat format) {
    std::printf("%u %u %s\n", width, height, FormatName(format));
    return std::fflush(stdout) == 0 ? kDone : Fail(std::string("standard output: ") + std::strerror(errno));
}

// Decodes the whole input and tells its size: for what the header alone leaves unsure,
// and to name the damage when there is no picture.
int InfoByDecoding(const Input& input) {
    MemorySource stream(input.Data(), input.Size());
    TGPBitmap source(stream, false);
    if (!source.HoldsImage()) return Fail(DecodeFailure(input.Name(), source));
    return PrintSize(source.GetWidth(), source.GetHeight(), source.GetFormat());
}

// The size from the header. A regular file is mapped, so the probe reads only the pages
// it looks at, wherever they lie (a TIFF's directory often comes last); a pipe is read
// in a growing start until the probe can tell.
int Info(Input& input) {
    PictureSize size;
    if (input.Map()) {
        if (ProbePicture(input.Data(), input.Size(), size)) return PrintSize(size.width, size.height, size.format);
        return InfoByDecoding(input);
    }
    std::string reason;
    for (size_t length = kFirstProbe;; length *= 2) {
        if (!input.ReadUpTo(length, reason)) return Fail(reason);
        if (ProbePicture(input.Data(), input.Size(), size)) return PrintSize(size.width, size.height, size.format);
        // Bytes that no decoder takes will not become a picture by reading on.
        if (input.Ended() || size.format == ImageFormat::Unknown) return InfoByDecoding(input);
    }
}

// Renders `source`, a picture of width x height (its own size, even when it was decoded
// smaller), at the asked size and writes it as BMP.
int RenderAndSave(TGPBitmap& source, uint32_t width, uint32_t height, const Command& command) {
    const int32_t w = command.haveWidth ? command.width : static_cast<int32_t>(width);
    const int32_t h = command.haveWidth ? ScaledHeight(width, height, w) : static_cast<int32_t>(height);
    const std::string size = std::to_string(w) + " x " + std::to_string(h);
    if (w <= 0 || h <= 0) return Fail("the size " + size + " has no pixels; nothing written");
    Guid bmp{};
    if (LookupImageEncoder(u"image/bmp", bmp) < 0) return Fail("no BMP encoder is installed; nothing written");
    TGPBitmap target(w, h, kPixelFormat32bppARGB);
    TGPGraphics surface(&target);
    if (!target.HoldsImage() || surface.DrawImage(&source, TGPRect{0, 0, w, h}) != Status::Ok)
        return Fail("a " + size + " bitmap is too large for memory; nothing written");
    // Standard output is written through its name, so a pipe gets the bytes as they come
    // and a redirected file is replaced whole.
    const std::string output = command.output == kStandardStream ? "/dev/stdout" : command.output;
    if (target.Save(Utf8ToUtf16(output).c_str(), bmp) != Status::Ok) return Fail(target.GetLastErrorText());
    return kDone;
}

int Convert(Input& input, const Command& command) {
    struct stat st {};
    if (command.output != kStandardStream && ::stat(command.output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return Fail(SystemReason(command.output, EISDIR) + "; nothing written");
    std::string reason;
    if (!input.ReadAll(reason)) return Fail(reason);
    MemorySource stream(input.Data(), input.Size());
    // --fast: a JPEG is decoded at a reduced scale that keeps at least twice the output's width
    // (52-55 dB against the exact output); otherwise every picture is decoded whole, exactly as
    // the window's save draws it.
    const uint64_t box = command.fast && command.width > 0 ? 2 * uint64_t(command.width) : 0;
    FittedPicture fit;
    DecodeToFit(stream, box, 0, fit);
    input.Release();  // the file's bytes are not needed for the render: its peak is lower by the file's size
    if (!fit.picture->HoldsImage()) return Fail(DecodeFailure(input.Name(), *fit.picture));
    return RenderAndSave(*fit.picture, fit.width, fit.height, command);
}

int Run(const Command& command) {
    Input input;
    std::string reason;
    if (!input.Open(command.input, reason)) return Fail(reason);
    return command.info ? Info(input) : Convert(input, command);
}

}  // namespace

int main(int argc, char** argv) {
    Command command;
    const std::string wrong = Parse(argc, argv, command);
    if (!wrong.empty()) return BadCommandLine(wrong);
    if (command.help) return std::fputs(kUsage, stdout), kDone;
    ImagingStartup();
    const int result = Run(command);
    ImagingShutdown();
    return result;
}
