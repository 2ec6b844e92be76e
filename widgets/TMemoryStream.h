#pragma once

#include <QString>
#include <cstdint>
#include <memory>

// A growable block of bytes with a position, filled whole from a file.
class TMemoryStream {
public:
    TMemoryStream() = default;
    TMemoryStream(const TMemoryStream&) = delete;
    TMemoryStream& operator=(const TMemoryStream&) = delete;

    // Replaces the content with the whole file and moves to its start. The file is
    // opened for reading with a shared lock, so writers that lock it (where the
    // system honours locks) wait until it is read, and it is closed before this
    // returns. Raises EFOpenError when it cannot be opened (or is not a regular
    // file), and EReadError when fewer bytes than its size can be read; the buffer
    // then keeps the file's size with only the bytes read filled in.
    void LoadFromFile(const QString& fileName);

    // Sets the size; new bytes are undefined. Raises EOutOfMemory when the block
    // cannot be had.
    void SetSize(int64_t size);

    // Copies up to count bytes from the position on; returns how many were copied.
    int64_t Read(void* buffer, int64_t count);
    // Moves to an absolute position; false when it lies outside 0..Size().
    bool Seek(int64_t position);

    uint8_t* Memory() { return memory_.get(); }
    int64_t Size() const { return size_; }
    int64_t Position() const { return position_; }

private:
    std::unique_ptr<uint8_t[]> memory_;
    int64_t size_ = 0;
    int64_t position_ = 0;
};
