/*
 * Keeps a block of bytes in memory with a read position, and fills it from a regular file in one
 * go. LoadFromFile checks and locks the file, has SetSize allocate the block, then reads until it
 * is full; Read and Seek work on the result. The position stays within 0..size_, and memory_ is
 * null exactly when size_ is 0.
 */
#include "TMemoryStream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "Exceptions.h"
#include "Messages.h"

namespace {

// Closes the descriptor however the load ends.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

void TMemoryStream::LoadFromFile(const QString& fileName) {
    QByteArray nativeName = QFile::encodeName(fileName);
    // Non-blocking, so that naming a FIFO cannot hang the program in open().
    FileHandle file(::open(nativeName.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.Get() < 0) throw EFOpenError(fileName, SystemErrorText(errno));

    struct stat info {};
    if (::fstat(file.Get(), &info) != 0) throw EFOpenError(fileName, SystemErrorText(errno));
    // Only a regular file has a size to read; a folder, device or pipe is refused
    // like a file that cannot be opened.
    if (S_ISDIR(info.st_mode)) throw EFOpenError(fileName, SystemErrorText(EISDIR));
    if (!S_ISREG(info.st_mode))
        throw EFOpenError(fileName, QCoreApplication::translate("TMemoryStream", "It is not a regular file."));
    // Only a conflicting lock refuses the file; after another flock failure the load goes on
    // without a lock.
    if (::flock(file.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        throw EFOpenError(
            fileName, QCoreApplication::translate("TMemoryStream", "The file is being written by another process."));
    ::fcntl(file.Get(), F_SETFL, ::fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK);

    SetSize(info.st_size);
    position_ = 0;
    int64_t done = 0;
    // 10 bytes may arrive as 6, then 4. A signal just repeats the call, while end of file or an
    // error leaves done short and raises EReadError.
    while (done < size_) {
        ssize_t got = ::read(file.Get(), memory_.get() + done, static_cast<size_t>(size_ - done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += got;
    }
    if (done < size_) throw EReadError();
}

void TMemoryStream::SetSize(int64_t size) {
    if (size < 0) size = 0;
    std::unique_ptr<uint8_t[]> block;
    if (size > 0) {
        block.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
        // memory_ is untouched so far, so a failed allocation leaves content, size and position as
        // they were.
        if (!block) throw EOutOfMemory();
        if (int64_t kept = std::min(size, size_); kept > 0)
            std::memcpy(block.get(), memory_.get(), static_cast<size_t>(kept));
    }
    memory_ = std::move(block);
    size_ = size;
    if (position_ > size_) position_ = size_;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    if (count <= 0 || position_ >= size_) return 0;
    // At position 7 of 10, a count of 5 copies 3. Adding count to position_ instead could
    // overflow.
    int64_t n = std::min(count, size_ - position_);
    std::memcpy(buffer, memory_.get() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

bool TMemoryStream::Seek(int64_t position) {
    // The end itself is a valid position; Read there returns 0.
    if (position < 0 || position > size_) return false;
    position_ = position;
    return true;
}
