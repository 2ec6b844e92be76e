// imageresize-cli: the window program's pipeline for batch use. Decodes a picture,
// renders it at a width (the height follows the aspect ratio by the same rule as the
// window) into a new 32-bit ARGB bitmap and writes it as BMP. `--info` tells a picture's
// size from its header alone. With `-o TEMPLATE` it resizes many files, in parallel over
// the cores, each exactly as the one-file form would.
//
// Exit status: 0 done; 1 the picture could not be read or decoded, the size has no
// pixels, or the output could not be written (nothing is written then), or in a batch any
// file failed or the outputs were refused before anything ran; 2 the command line is
// wrong (what was wrong is printed, then the usage).
//
// File names are the bytes the system passes: a name that is not UTF-8 reaches the
// library as escaped bytes (imaging::Utf8ToUtf16) and the file is written under exactly
// those bytes.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "imaging/fit.h"
#include "imaging/graphics.h"
#include "imaging/height_rule.h"
#include "imaging/image.h"
#include "imaging/probe.h"
#include "imaging/streamed.h"
#include "imaging/text.h"

using namespace imaging;

namespace {

constexpr int kDone = 0, kFailed = 1, kBadCommandLine = 2;
constexpr size_t kFirstProbe = 64 * 1024;  // most headers lie well within this
constexpr char kStandardStream[] = "-";

const char kUsage[] =
    "usage: imageresize-cli --info INPUT\n"
    "       imageresize-cli [--width N [--fast]] INPUT OUTPUT.bmp\n"
    "       imageresize-cli [--width N [--fast]] -o TEMPLATE INPUT...\n"
    "INPUT or OUTPUT may be - for standard input or output. TEMPLATE names each output:\n"
    "%s stands for the input's name without its folder and extension, %% for %\n"
    "(for example -o small/%s.bmp; the folder must exist). -w N is --width N.\n";

struct Command {
    bool help = false, info = false, haveWidth = false, fast = false, batch = false;
    int32_t width = 0;
    std::string input, output;
    std::string outputTemplate;       // the batch form's -o
    std::vector<std::string> inputs;  // the batch form's inputs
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

// The input's name without its folder and its last extension; a leading dot is part of the name.
std::string Stem(const std::string& input) {
    const size_t slash = input.rfind('/');
    std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

// The output TEMPLATE gives for `input`; false when the template holds a % other than %s or %%.
bool ExpandTemplate(const std::string& pattern, const std::string& input, std::string& output) {
    output.clear();
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            output += pattern[i];
        } else if (i + 1 < pattern.size() && pattern[i + 1] == 's') {
            output += Stem(input), ++i;
        } else if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            output += '%', ++i;
        } else {
            return false;
        }
    }
    return true;
}

// An option's value: the rest of this argument (-w300, --width=300) or the next one.
// `name` is the short (-w) or long (--width) spelling; false when `arg` is not that option.
bool OptionValue(const std::string& arg, std::string_view shortName, std::string_view longName, int argc, char** argv,
                 int& i, std::string& value, bool& missing) {
    missing = false;
    if (arg == shortName || arg == longName) {
        if (i + 1 == argc) return missing = true, true;
        value = argv[++i];
        return true;
    }
    if (!shortName.empty() && arg.size() > shortName.size() && arg.compare(0, shortName.size(), shortName) == 0) {
        value = arg.substr(shortName.size());
        return true;
    }
    if (arg.size() > longName.size() && arg.compare(0, longName.size(), longName) == 0 && arg[longName.size()] == '=') {
        value = arg.substr(longName.size() + 1);
        return true;
    }
    return false;
}

// Fills `command`; returns what is wrong with the command line, or nothing.
std::string Parse(int argc, char** argv, Command& command) {
    std::vector<std::string> names;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string value;
        bool missing = false;
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            names.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            command.help = true;
        } else if (arg == "--info") {
            command.info = true;
        } else if (arg == "--fast") {
            command.fast = true;
        } else if (OptionValue(arg, "-w", "--width", argc, argv, i, value, missing)) {
            if (missing) return "--width needs a number";
            if (!ParseWidth(value.c_str(), command.width)) return "--width needs a whole number, not " + value;
            command.haveWidth = true;
        } else if (OptionValue(arg, "-o", "--output", argc, argv, i, value, missing)) {
            if (missing || value.empty()) return "-o needs a template for the output names";
            command.outputTemplate = value;
            command.batch = true;
        } else {
            return "unknown option " + arg;
        }
    }
    if (command.help) return {};
    if (command.info && command.haveWidth) return "--info takes no --width";
    if (command.info && command.batch) return "--info takes no -o";
    if (command.fast && !command.haveWidth) return "--fast needs --width";
    if (command.batch) {
        if (names.empty()) return "-o needs at least one input file";
        if (command.outputTemplate == kStandardStream) return "-o cannot be standard output: each file needs its own";
        std::string probe;
        if (!ExpandTemplate(command.outputTemplate, "name", probe))
            return "-o " + command.outputTemplate + ": use %s for the input's name and %% for %";
        for (const std::string& name : names)
            if (name == kStandardStream) return "-o reads files, not standard input";
        command.inputs = std::move(names);
        return {};
    }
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
        if (fd_ < 0 || ::fstat(fd_, &stat_) != 0) return reason = SystemReason(name_, errno), false;
        if (S_ISDIR(stat_.st_mode)) return reason = SystemReason(name_, EISDIR), false;
        if (S_ISREG(stat_.st_mode) && stat_.st_size > 0) fileSize_ = static_cast<size_t>(stat_.st_size);
        return true;
    }

    // True when the input is a regular file and `st` describes the same file.
    bool SameFileAs(const struct stat& st) const {
        return S_ISREG(stat_.st_mode) && st.st_dev == stat_.st_dev && st.st_ino == stat_.st_ino;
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

    // Lets the mapped pages before `offset` go: the next touch reads them from the file
    // again, so a decoder that is past them keeps only the part of the file it is in.
    void LetGoBefore(uint64_t offset) {
        if (!map_) return;
        const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        const uint64_t end = std::min<uint64_t>(offset, fileSize_) / page * page;
        if (end) ::madvise(map_, end, MADV_DONTNEED);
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
    struct stat stat_ {};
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

// The size an output is drawn at and whether a JPEG may be decoded reduced, shared by every
// file of a batch.
struct Sizing {
    bool haveWidth = false, fast = false;
    int32_t width = 0;
};

// The size a picture of width x height (its own size) is drawn at.
void OutputSize(uint32_t width, uint32_t height, const Sizing& sizing, int32_t& w, int32_t& h) {
    w = sizing.haveWidth ? sizing.width : static_cast<int32_t>(width);
    h = sizing.haveWidth ? ScaledHeight(width, height, w) : static_cast<int32_t>(height);
}

// The name the output is saved under. Standard output is written through its name, so a
// pipe gets the bytes as they come and a redirected file is replaced whole.
std::u16string OutputPath(const std::string& outputName) {
    return Utf8ToUtf16(outputName == kStandardStream ? "/dev/stdout" : outputName);
}

// Writes the drawn picture as BMP. Returns why it failed, or nothing.
std::string Save(TGPBitmap& target, const std::string& outputName) {
    Guid bmp{};
    if (LookupImageEncoder(u"image/bmp", bmp) < 0) return "no BMP encoder is installed; nothing written";
    if (target.Save(OutputPath(outputName).c_str(), bmp) != Status::Ok) return target.GetLastErrorText();
    return {};
}

// Renders `source`, a picture of width x height (its own size, even when it was decoded
// smaller), at the asked size and writes it as BMP. Returns why it failed, or nothing.
std::string RenderAndSave(TGPBitmap& source, uint32_t width, uint32_t height, const Sizing& sizing,
                          const std::string& outputName) {
    int32_t w = 0, h = 0;
    OutputSize(width, height, sizing, w, h);
    const std::string size = std::to_string(w) + " x " + std::to_string(h);
    if (w <= 0 || h <= 0) return "the size " + size + " has no pixels; nothing written";
    TGPBitmap target(w, h, kPixelFormat32bppARGB);
    TGPGraphics surface(&target);
    if (!target.HoldsImage() || surface.DrawImage(&source, TGPRect{0, 0, w, h}) != Status::Ok)
        return "a " + size + " bitmap is too large for memory; nothing written";
    return Save(target, outputName);
}

// The streaming route, for an output smaller than the picture (on both axes, or on one with
// the other kept): rows go from the decoder into the draw as they come, so the whole
// picture is never held, and the file's bytes are let go once the decoder is past them.
// The pixels are those of the whole route. False when the picture takes the whole route
// instead: no row reader for it, another size, or rows that fail midway (the whole decode
// then shows what the file holds); otherwise true, with `failure` set when the save failed.
bool RenderStreamed(Input& input, const Sizing& sizing, const std::string& outputName, std::string& failure) {
    // The header tells the size first, so that a picture drawn at its size or larger is not
    // opened for rows (GIF's reader decodes its frame) only to be decoded again.
    PictureSize size;
    if (!ProbePicture(input.Data(), input.Size(), size)) return false;
    const uint32_t width = size.width, height = size.height;
    int32_t w = 0, h = 0;
    OutputSize(width, height, sizing, w, h);
    const bool smaller = w > 0 && h > 0 && uint32_t(w) <= width && uint32_t(h) <= height &&
        (uint32_t(w) < width || uint32_t(h) < height);
    if (!smaller) return false;
    StreamedPicture picture(input.Data(), input.Size());
    // Opening may have read the whole file (JPEG counts its scans from the markers).
    input.LetGoBefore(input.Size());
    if (!picture.HoldsPicture() || picture.GetWidth() != width || picture.GetHeight() != height) return false;
    std::string reason;
    const Status status = picture.SaveAsBmp(w, h, OutputPath(outputName).c_str(), reason,
                                            [&](uint64_t consumed) { input.LetGoBefore(consumed); });
    if (picture.RowsFailed()) return false;
    if (status != Status::Ok) failure = reason;
    return true;
}

// The one-file route: reads `inputName`, draws it at the asked size and writes `outputName`.
// Returns why it failed (nothing is written then), or nothing.
std::string Convert(const std::string& inputName, const std::string& outputName, const Sizing& sizing) {
    Input input;
    std::string reason;
    if (!input.Open(inputName, reason)) return reason;
    struct stat st {};
    const bool outputExists =
        outputName == kStandardStream ? ::fstat(1, &st) == 0 : ::stat(outputName.c_str(), &st) == 0;
    if (outputExists && S_ISDIR(st.st_mode)) return SystemReason(outputName, EISDIR) + "; nothing written";
    // Writing over the file being read would destroy the picture before it is drawn.
    if (outputExists && input.SameFileAs(st))
        return input.Name() + " and " + (outputName == kStandardStream ? "standard output" : outputName) +
            " are the same file; nothing written";
    // --fast decodes a JPEG reduced, which the whole route does.
    if (!sizing.fast) {
        const bool mapped = input.Map();
        if (!mapped && !input.ReadAll(reason)) return reason;
        std::string failure;
        if (RenderStreamed(input, sizing, outputName, failure)) return failure;
        if (mapped) input.Release();
    }
    if (!input.ReadAll(reason)) return reason;
    MemorySource stream(input.Data(), input.Size());
    // --fast: a JPEG is decoded at a reduced scale that keeps at least twice the output's width
    // (52-55 dB against the exact output); otherwise every picture is decoded whole, exactly as
    // the window's save draws it.
    const uint64_t box = sizing.fast && sizing.width > 0 ? 2 * uint64_t(sizing.width) : 0;
    FittedPicture fit;
    DecodeToFit(stream, box, 0, fit);
    input.Release();  // the file's bytes are not needed for the render: its peak is lower by the file's size
    if (!fit.picture->HoldsImage()) return DecodeFailure(input.Name(), *fit.picture);
    return RenderAndSave(*fit.picture, fit.width, fit.height, sizing, outputName);
}

// What identifies a file: its device and inode, or for a name with no file yet, its
// folder's device and inode and its own name within it.
using FileKey = std::tuple<dev_t, ino_t, std::string>;

bool ExistingFileKey(const std::string& name, FileKey& key) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return false;
    key = {st.st_dev, st.st_ino, {}};
    return true;
}

std::string FolderOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
}

struct BatchJob {
    std::string input, output;
};

// The batch's outputs, checked before anything runs: each is a BMP name in a folder that
// exists, no two inputs write the same file, and no output is one of the inputs (a shell
// pattern such as *.bmp would otherwise overwrite the files it is about to read). Prints
// one line for each problem; returns 0, or the exit status.
int PlanBatch(const Command& command, std::vector<BatchJob>& jobs) {
    std::set<FileKey> inputKeys;
    for (const std::string& input : command.inputs) {
        FileKey key;
        if (ExistingFileKey(input, key)) inputKeys.insert(key);
    }
    std::map<FileKey, size_t> written;  // each output's key, and the job that writes it
    int status = kDone;
    for (const std::string& input : command.inputs) {
        BatchJob job{input, {}};
        ExpandTemplate(command.outputTemplate, input, job.output);
        if (NamesOtherPictureFormat(job.output))
            return BadCommandLine(job.output + " (for " + input + "): imageresize-cli writes BMP files only");
        FileKey key;
        if (ExistingFileKey(job.output, key)) {
            if (inputKeys.count(key)) {
                status = Fail(job.output + " is one of the inputs; it would be overwritten");
                continue;
            }
        } else {
            const std::string folder = FolderOf(job.output);
            struct stat st {};
            const int error = ::stat(folder.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
            if (error) {
                const std::string why = error == ENOENT ? "does not exist"
                    : error == ENOTDIR                  ? "is not a folder"
                                                        : std::strerror(error);
                status = Fail(job.output + ": its folder " + folder + " " + why);
                continue;
            }
            key = {st.st_dev, st.st_ino, job.output.substr(job.output.rfind('/') + 1)};
        }
        const auto [same, first] = written.emplace(key, jobs.size());
        if (!first) {
            status = Fail(job.output + " would be written for both " + jobs[same->second].input + " and " + input);
            continue;
        }
        jobs.push_back(std::move(job));
    }
    if (status != kDone) Fail("nothing was resized");
    return status;
}

unsigned UsableCores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return std::max(1u, std::thread::hardware_concurrency());
}

// Standard error for a batch: one line for each failure, and on a terminal a progress line
// that the failures are written above.
class BatchReport {
public:
    explicit BatchReport(size_t total) : total_(total), terminal_(::isatty(2) == 1) {}

    void Started(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = name;
        Progress();
    }

    void Finished(const std::string& failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        if (!failure.empty()) {
            if (terminal_) std::fputs("\r\033[K", stderr);
            std::fprintf(stderr, "imageresize-cli: %s\n", failure.c_str());
        }
        Progress();
    }

    void End() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (terminal_) std::fprintf(stderr, "\r\033[K%zu/%zu done\n", done_, total_);
    }

private:
    void Progress() {
        if (terminal_) std::fprintf(stderr, "\r\033[K%zu/%zu %s", done_, total_, current_.c_str());
    }

    std::mutex mutex_;
    const size_t total_;
    const bool terminal_;
    size_t done_ = 0;
    std::string current_;
};

// Runs every job on the one-file route, as many at once as there are cores; a failure is
// told and the rest go on.
int RunBatch(const Command& command) {
    std::vector<BatchJob> jobs;
    if (const int status = PlanBatch(command, jobs)) return status;
    const Sizing sizing{command.haveWidth, command.fast, command.width};
    const unsigned cores = UsableCores();
    const unsigned workers = static_cast<unsigned>(std::min<size_t>(cores, jobs.size()));
    // The files already keep the cores busy; a draw helps itself with the ones left over.
    SetDrawThreads(std::max(1u, cores / workers));
    BatchReport report(jobs.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> anyFailed{false};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            report.Started(jobs[i].input);
            std::string failure;
            try {
                failure = Convert(jobs[i].input, jobs[i].output, sizing);
            } catch (const std::bad_alloc&) {
                failure = jobs[i].input + ": too large to hold in memory; nothing written";
            }
            if (!failure.empty()) anyFailed = true;
            report.Finished(failure);
        }
    };
    std::vector<std::thread> threads;
    try {
        while (threads.size() + 1 < workers) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than cores: the ones started, and this one, do all the files.
    }
    work();
    for (std::thread& thread : threads) thread.join();
    report.End();
    return anyFailed ? kFailed : kDone;
}

int Run(const Command& command) {
    if (command.batch) return RunBatch(command);
    if (!command.info) {
        const std::string failure =
            Convert(command.input, command.output, {command.haveWidth, command.fast, command.width});
        return failure.empty() ? kDone : Fail(failure);
    }
    Input input;
    std::string reason;
    if (!input.Open(command.input, reason)) return Fail(reason);
    return Info(input);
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
