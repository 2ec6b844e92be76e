// The save's rules, in the order they are decided:
// - The name is followed through symbolic links; the file at the end of the chain is the
//   one written, so a link stays a link and its target gets the new picture.
// - A link in a shared folder (sticky and writable by its group or by all, as /tmp is) is
//   followed only when it belongs to the saving user or to the folder's owner; another
//   user's link there is refused. A plain write meets the same rule in the kernel
//   (protected_symlinks); since the save reads the links itself, it keeps the rule whatever
//   this machine's setting, or anyone who may write /tmp could aim a save at any file.
// - A folder there is refused ("is a folder"); a FIFO, device or other file that is not a
//   regular file is opened and written directly, as a plain write would.
// - An existing file in a shared folder is replaced or written into only when it belongs to
//   the saving user or to the folder's owner, as protected_regular = 2 has it for a plain write.
// - A file the user may not write is refused, though a rename could replace it.
// - A file with more than one hard link is written in place, so that all its names show the
//   new picture, as after a plain write.
// - Otherwise a regular file, or a name with no file yet, is written into a temporary file in
//   the target's folder, synced, and renamed over the target only when complete. On Linux the
//   temporary is an O_TMPFILE file with no name until the last moment, so a killed save
//   leaves nothing; elsewhere, or where the filesystem refuses O_TMPFILE, it is named
//   ".NAME.save-PID-XXXXXX" and a later save into that folder removes such files whose
//   process is gone.
// - A replaced file keeps its mode, and its owner and group where the process may set them.
// - When the folder forbids the temporary file, or a sticky folder forbids the rename (only
//   the file's owner or the folder's may replace it), but the existing file may be written,
//   the bytes are written into the file itself and it is cut to their length at the end.
//   These in-place routes, and the one for hard links, are not atomic: a failure midway
//   leaves the file incomplete, and the reason says so.

#include "save_file.h"

#include "imaging/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace imaging {

bool FileSink::Write(const void* data, size_t size) {
    if (ok_ && size && std::fwrite(data, 1, size, file_) != size) {
        ok_ = false;
        error_ = errno ? errno : EIO;
    }
    return ok_;
}

bool FileSink::Seekable() const {
    struct stat st {};
    return ::fstat(::fileno(file_), &st) == 0 && S_ISREG(st.st_mode);
}

bool FileSink::Seek(uint64_t offset) {
    if (ok_ && (offset > uint64_t{INT64_MAX} || ::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0)) {
        ok_ = false;
        error_ = errno ? errno : EIO;
    }
    return ok_;
}

namespace {

constexpr size_t kWriteBuffer = 1 << 20;
constexpr int kMaxLinkHops = 40;      // as the kernel's own limit before ELOOP
constexpr size_t kMaxNameStem = 200;  // leaves room for the suffix within NAME_MAX
constexpr std::string_view kTemporaryTag = ".save-";

// The shared-folder refusals, told apart from the system's errors (which are positive).
constexpr int kForeignLink = -1;  // another user's link in a shared folder
constexpr int kForeignFile = -2;  // another user's file there

// The file a save writes, found by following the name's links.
struct Target {
    std::string path;  // the regular file to replace (or create), or the name to open directly
    bool exists = false;
    bool regular = false;
    bool followable = true;  // false when the links could not be followed by name (/proc's magic links)
    struct stat st {};
};

struct Temporary {
    std::unique_ptr<char[]> buffer;  // outlives the file, which it buffers
    std::FILE* file = nullptr;
    std::string folder;
    std::string name;  // empty while an unnamed file is not linked in
};

// What a write produced: the encoder's status and the first system error.
struct Outcome {
    Status status = Status::Ok;
    int error = 0;
    bool Ok() const { return status == Status::Ok && error == 0; }
};

Status StatusForErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return Status::FileNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case kForeignLink:
        case kForeignFile: return Status::AccessDenied;
        case ENOMEM: return Status::OutOfMemory;
        default: return Status::WriteFailed;
    }
}

const char* ErrorText(int error) {
    switch (error) {
        case EISDIR: return "is a folder";
        case kForeignLink: return "is a link owned by another user in a shared folder";
        case kForeignFile: return "is another user's file in a shared folder";
        default: return std::strerror(error);
    }
}

Status Failure(const std::string& path, int error, SaveError& reason) {
    reason.text = path + ": " + ErrorText(error);
    reason.detail.path = path;
    // The shared-folder refusals are ours, not the system's: they go as the library's reasons.
    if (error == kForeignLink)
        reason.detail.code = FindReason("the name is another user's link in a shared folder");
    else if (error == kForeignFile)
        reason.detail.code = FindReason("the file is another user's, in a shared folder");
    else
        reason.detail.systemError = error;
    return StatusForErrno(error);
}

Status Report(const std::string& path, const Outcome& outcome, SaveError& reason, const char* note = "") {
    if (outcome.Ok()) return Status::Ok;
    if (outcome.status != Status::Ok && outcome.error == 0) {
        reason.text = path + ": " + StatusText(outcome.status) + note;
        reason.detail.path = path;
        return outcome.status;
    }
    const Status status = Failure(path, outcome.error, reason);
    reason.text += note;
    return status;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int ReadLink(const std::string& path, std::string& link) {
    for (size_t size = 256; size <= 1 << 20; size *= 4) {
        link.resize(size);
        const ssize_t n = ::readlink(path.c_str(), link.data(), size);
        if (n < 0) return errno;
        if (static_cast<size_t>(n) < size) {
            link.resize(static_cast<size_t>(n));
            return 0;
        }
    }
    return ENAMETOOLONG;
}

// A shared folder: sticky and writable by others than its owner, as /tmp is.
bool IsShared(const struct stat& folder) {
    return (folder.st_mode & S_ISVTX) && (folder.st_mode & (S_IWGRP | S_IWOTH));
}

// 0 when an entry of `owner` in `folder` may be used: anywhere but in a shared folder, and
// there when it belongs to the saving user or to the folder's owner; otherwise `refusal`.
// Others cannot swap such an entry afterwards, as the sticky bit keeps theirs out.
int MayUseEntry(const std::string& folder, uid_t owner, int refusal) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return errno;
    if (!IsShared(st) || owner == ::geteuid() || owner == st.st_uid) return 0;
    return refusal;
}

// Follows `path` through its links to the name a plain write would create or replace.
// At a link the shared-folder rule refuses, `path` is left naming that link.
int FollowLinks(std::string& path) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode)) return 0;
        if (const int error = MayUseEntry(FolderOf(path), st.st_uid, kForeignLink)) return error;
        std::string link;
        if (const int error = ReadLink(path, link)) return error;
        path = !link.empty() && link[0] == '/' ? link : FolderOf(path) + "/" + link;
    }
    return ELOOP;
}

// The links are read before the kernel follows any of them, so that the shared-folder
// rule decides first.
int FindTarget(const std::string& path, Target& target) {
    target.path = path;
    if (const int error = FollowLinks(target.path)) return error;
    if (::stat(path.c_str(), &target.st) != 0) return errno == ENOENT ? 0 : errno;
    target.exists = true;
    target.regular = S_ISREG(target.st.st_mode);
    // Links the kernel follows by itself (/dev/stdout to a pipe or a file) may not name what they lead to.
    struct stat found {};
    if (::stat(target.path.c_str(), &found) != 0 || found.st_dev != target.st.st_dev ||
        found.st_ino != target.st.st_ino) {
        target.path = path;
        target.followable = false;
    }
    return 0;
}

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string RandomSuffix() {
    static std::atomic<uint64_t> counter{0};
    uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(::getpid()) << 40);
    x ^= x >> 31, x *= 0xBF58476D1CE4E5B9ull, x ^= x >> 27;
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string suffix(6, '0');
    for (char& c : suffix) c = kDigits[x % 62], x /= 62;
    return suffix;
}

std::string TemporaryName(const std::string& targetName) {
    std::string name = ".";
    name.append(targetName, 0, kMaxNameStem);
    name.append(kTemporaryTag);
    name.append(std::to_string(::getpid()));
    name.append("-");
    name.append(RandomSuffix());
    return name;
}

// Removes the named temporaries of saves whose process no longer runs. Best effort: a
// folder that cannot be read or a file that cannot be removed is left as it is.
void SweepStrayTemporaries(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> strays;
    while (const dirent* entry = ::readdir(dir)) {
        long pid = 0;
        if (!IsSaveTemporaryName(entry->d_name, pid) || pid == ::getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) strays.emplace_back(entry->d_name);
    }
    for (const std::string& name : strays) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
    ::closedir(dir);
}

std::FILE* WrapDescriptor(int fd, int& error) {
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        error = errno;
        ::close(fd);
    }
    return file;
}

// Opens the temporary file in `folder`; an unnamed one where the filesystem allows it.
int OpenTemporary(const std::string& folder, const std::string& targetName, TemporaryKind kind, Temporary& temp) {
    temp.folder = folder;
    int error = 0;
#ifdef O_TMPFILE
    if (kind == TemporaryKind::Unnamed) {
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) return (temp.file = WrapDescriptor(fd, error)) ? 0 : error;
        // A filesystem or kernel without O_TMPFILE says so in one of these ways.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    }
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = TemporaryName(targetName);
        const int fd = ::open((folder + "/" + name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return errno;
        temp.name = name;
        if (!(temp.file = WrapDescriptor(fd, error))) ::unlink((folder + "/" + name).c_str());
        return error;
    }
    return EEXIST;
}

// A replaced file keeps its owner and group where the process may set them, then its
// mode (set last: a change of owner clears the set-id bits).
void KeepOwnerAndMode(int fd, const Target& target) {
    if (!target.exists) return;
    if (::fchown(fd, target.st.st_uid, target.st.st_gid) != 0) ::fchown(fd, static_cast<uid_t>(-1), target.st.st_gid);
    ::fchmod(fd, target.st.st_mode & 07777);
}

// Runs the encoder into `file` through a large buffer (the C library's own is 4 KiB),
// which must stay alive until the file is closed, and flushes it.
Outcome Produce(std::FILE* file, std::unique_ptr<char[]>& buffer, const std::function<Status(FileSink&)>& produce) {
    buffer.reset(new (std::nothrow) char[kWriteBuffer]);
    if (buffer) std::setvbuf(file, buffer.get(), _IOFBF, kWriteBuffer);
    FileSink sink(file);
    Outcome outcome;
    outcome.status = produce(sink);
    outcome.error = sink.Error();
    if (std::fflush(file) != 0 && outcome.error == 0) outcome.error = errno ? errno : EIO;
    return outcome;
}

// Gives an unnamed temporary a name in its folder, through /proc or, without it, AT_EMPTY_PATH.
int LinkTemporary(Temporary& temp, const std::string& targetName) {
#ifdef O_TMPFILE
    const int fd = ::fileno(temp.file);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = TemporaryName(targetName);
        const std::string path = temp.folder + "/" + name;
        int result = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
        if (result != 0 && errno == ENOENT) result = ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
        if (result == 0) {
            temp.name = name;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
#else
    (void)temp, (void)targetName;
    return ENOTSUP;
#endif
}

// Syncs the complete temporary, names it if it has no name yet, and closes it.
int FinishTemporary(Temporary& temp, const std::string& targetPath) {
    if (::fdatasync(::fileno(temp.file)) != 0) return errno;
    if (temp.name.empty())
        if (const int error = LinkTemporary(temp, NameOf(targetPath))) return error;
    const int closed = std::fclose(temp.file);
    temp.file = nullptr;
    return closed != 0 ? errno : 0;
}

int RenameTemporary(Temporary& temp, const std::string& targetPath) {
    if (::rename((temp.folder + "/" + temp.name).c_str(), targetPath.c_str()) != 0) return errno;
    temp.name.clear();
    return 0;
}

bool InStickyFolder(const std::string& path) {
    struct stat st {};
    return ::stat(FolderOf(path).c_str(), &st) == 0 && (st.st_mode & S_ISVTX);
}

void DiscardTemporary(Temporary& temp) {
    if (temp.file) std::fclose(temp.file);
    if (!temp.name.empty()) ::unlink((temp.folder + "/" + temp.name).c_str());
}

// Why a regular file is written in place, as its failure reason tells the user.
constexpr const char* kNoNewFile = "the folder allows no new file";
constexpr const char* kNoReplace = "the folder lets only the file's owner replace it";
constexpr const char* kOtherNames = "the file has other names";

// Writes into the file at `target` as it stands, opened without creating or truncating it.
// With `inPlace` (why): a regular file written over from its start, then cut to length and
// synced; without, a FIFO, a device or the like, with nothing to cut, sync or replace.
Status WriteIntoFile(const Target& target, const std::function<Status(FileSink&)>& produce, SaveError& reason,
                     const char* inPlace) {
    int error = 0;
    std::unique_ptr<char[]> buffer;
    const int fd = ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    std::FILE* file = fd < 0 ? (error = errno, nullptr) : WrapDescriptor(fd, error);
    if (!file) return Failure(target.path, error, reason);
    Outcome outcome = Produce(file, buffer, produce);
    if (inPlace && outcome.Ok()) {
        const off_t length = ::lseek(fd, 0, SEEK_CUR);
        if (length < 0 || ::ftruncate(fd, length) != 0 || ::fdatasync(fd) != 0) outcome.error = errno;
    }
    if (std::fclose(file) != 0 && outcome.Ok()) outcome.error = errno;
    const std::string note = inPlace ? std::string(" (written in place, as ") + inPlace + ": it is incomplete)" : "";
    const Status status = Report(target.path, outcome, reason, note.c_str());
    if (status != Status::Ok && inPlace) reason.detail.writtenInPlace = inPlace;
    return status;
}

// Copies the finished temporary into the target itself, for a sticky folder that refuses
// the rename. The temporary is read back rather than `produce` run twice.
Status CopyIntoFile(const Temporary& temp, const Target& target, SaveError& reason) {
    const int fd = ::open((temp.folder + "/" + temp.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failure(target.path, errno, reason);
    const auto copy = [fd](FileSink& sink) {
        std::vector<char> block(1 << 16);
        for (ssize_t n; (n = ::read(fd, block.data(), block.size())) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Status::WriteFailed;
            if (!sink.Write(block.data(), static_cast<size_t>(n))) break;
        }
        return Status::Ok;
    };
    const Status status = WriteIntoFile(target, copy, reason, kNoReplace);
    ::close(fd);
    return status;
}

Status ReplaceThroughTemporary(const Target& target, const std::function<Status(FileSink&)>& produce,
                               TemporaryKind kind, SaveError& reason) {
    SweepStrayTemporaries(FolderOf(target.path));
    Temporary temp;
    const int opened = OpenTemporary(FolderOf(target.path), NameOf(target.path), kind, temp);
    if ((opened == EACCES || opened == EPERM) && target.exists)
        return WriteIntoFile(target, produce, reason, kNoNewFile);
    if (opened) return Failure(target.path, opened, reason);
    KeepOwnerAndMode(::fileno(temp.file), target);
    Outcome outcome = Produce(temp.file, temp.buffer, produce);
    if (outcome.Ok()) outcome.error = FinishTemporary(temp, target.path);
    if (outcome.Ok()) {
        const int renamed = RenameTemporary(temp, target.path);
        if ((renamed == EPERM || renamed == EACCES) && target.exists && InStickyFolder(target.path)) {
            const Status status = CopyIntoFile(temp, target, reason);
            DiscardTemporary(temp);
            return status;
        }
        outcome.error = renamed;
    }
    if (!outcome.Ok()) DiscardTemporary(temp);
    return Report(target.path, outcome, reason);
}

}  // namespace

bool IsSaveTemporaryName(std::string_view name, long& pid) {
    const size_t tag = name.rfind(kTemporaryTag);
    if (name.size() < 2 || name[0] != '.' || tag == std::string_view::npos || tag == 0) return false;
    std::string_view rest = name.substr(tag + kTemporaryTag.size());
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9 || rest.size() != dash + 7) return false;
    pid = 0;
    for (char c : rest.substr(0, dash)) {
        if (c < '0' || c > '9') return false;
        pid = pid * 10 + (c - '0');
    }
    for (char c : rest.substr(dash + 1))
        if (!IsAlnum(c)) return false;
    return pid > 0;
}

Status WriteFileAtomically(const char16_t* path16, const std::function<Status(FileSink&)>& produce, SaveError& reason,
                           TemporaryKind kind) {
    try {
        const std::string path = Utf16ToUtf8(path16);
        if (path.empty()) return Failure(path, ENOENT, reason);
        Target target;
        if (const int error = FindTarget(path, target))
            return Failure(error == kForeignLink ? target.path : path, error, reason);
        if (target.exists && S_ISDIR(target.st.st_mode)) return Failure(path, EISDIR, reason);
        if (target.exists && !target.regular) return WriteIntoFile(target, produce, reason, nullptr);
        if (target.exists)
            if (const int error = MayUseEntry(FolderOf(target.path), target.st.st_uid, kForeignFile))
                return Failure(target.path, error, reason);
        // A rename would replace a file the user made read-only; refuse as a plain write would.
        if (target.exists && ::access(target.path.c_str(), W_OK) != 0) return Failure(path, errno, reason);
        if (!target.followable) return WriteIntoFile(target, produce, reason, kNoNewFile);
        if (target.exists && target.st.st_nlink > 1) return WriteIntoFile(target, produce, reason, kOtherNames);
        return ReplaceThroughTemporary(target, produce, kind, reason);
    } catch (const std::bad_alloc&) {
        reason.text = "out of memory";
        reason.detail.code = FindReason(reason.text);
        return Status::OutOfMemory;
    }
}

Status WriteFileAtomically(const char16_t* path, const std::function<Status(FileSink&)>& produce, std::string& reason,
                           TemporaryKind kind) {
    SaveError error;
    const Status status = WriteFileAtomically(path, produce, error, kind);
    reason = std::move(error.text);
    return status;
}

}  // namespace imaging
