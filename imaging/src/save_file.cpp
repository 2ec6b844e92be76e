#include "save_file.h"

#include "imaging/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace imaging {

bool FileSink::Write(const void* data, size_t size) {
    if (ok_ && size && std::fwrite(data, 1, size, file_) != size) ok_ = false;
    return ok_;
}

constexpr size_t kWriteBuffer = 1 << 20;

static Status StatusForErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return Status::FileNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR: return Status::AccessDenied;
        case ENOMEM: return Status::OutOfMemory;
        default: return Status::WriteFailed;
    }
}

static Status Failure(const std::string& path, int error, std::string& reason) {
    reason = path + ": " + std::strerror(error);
    return StatusForErrno(error);
}

static std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

Status WriteFileAtomically(const char16_t* path16, const std::function<Status(FileSink&)>& produce,
                           std::string& reason) {
    try {
        const std::string path = Utf16ToUtf8(path16);
        if (path.empty()) return Failure(path, ENOENT, reason);

        // A rename would replace a file the user made read-only; refuse as a plain write would.
        struct stat existing {};
        const bool exists = ::stat(path.c_str(), &existing) == 0;
        if (exists && S_ISDIR(existing.st_mode)) return Failure(path, EISDIR, reason);
        if (exists && ::access(path.c_str(), W_OK) != 0) return Failure(path, errno, reason);

        const std::string folder = FolderOf(path);
        const size_t slash = path.find_last_of('/');
        std::string temp = folder + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
        const int fd = ::mkstemp(temp.data());
        if (fd < 0) return Failure(path, errno, reason);

        // A new file gets the usual permissions (mkstemp makes it private); a replaced one keeps its own.
        mode_t mode;
        if (exists) {
            mode = existing.st_mode & 07777;
        } else {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        ::fchmod(fd, mode);

        std::FILE* file = ::fdopen(fd, "wb");
        if (!file) {
            const int error = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return Failure(path, error, reason);
        }
        // A large buffer of our own: given none, the C library keeps its 4 KiB one.
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[kWriteBuffer]);
        if (buffer) std::setvbuf(file, buffer.get(), _IOFBF, kWriteBuffer);
        FileSink sink(file);
        errno = 0;
        Status status = produce(sink);
        int error = errno ? errno : EIO;
        bool ok = status == Status::Ok && sink.Ok();
        if (std::fflush(file) != 0 || ::fdatasync(::fileno(file)) != 0) {
            if (ok) error = errno;
            ok = false;
        }
        if (std::fclose(file) != 0 && ok) {
            error = errno;
            ok = false;
        }
        if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
            error = errno;
            ok = false;
        }
        if (!ok) {
            ::unlink(temp.c_str());
            if (status != Status::Ok && sink.Ok()) {
                reason = path + ": " + StatusText(status);
                return status;
            }
            return Failure(path, error, reason);
        }
        return Status::Ok;
    } catch (const std::bad_alloc&) {
        reason = "out of memory";
        return Status::OutOfMemory;
    }
}

}  // namespace imaging
