#pragma once

#include <cstddef>
#include <cstdint>

namespace imaging {

// A readable, seekable byte source that a bitmap decodes from. The widget layer's
// stream adapter implements it over a memory stream; MemorySource serves the
// command-line program and the tests.
class StreamSource {
public:
    virtual ~StreamSource() = default;
    // Total size in bytes, or -1 when unknown.
    virtual int64_t Size() = 0;
    // Moves to an absolute position; false when it is out of range.
    virtual bool Seek(int64_t position) = 0;
    // Reads up to count bytes; returns how many were read, or -1 on an error.
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // The whole content when the stream already holds it in memory (so decoding
    // needs no copy), else nullptr.
    virtual const uint8_t* Contiguous() { return nullptr; }
};

// A stream over bytes the caller keeps alive.
class MemorySource final : public StreamSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int64_t Size() override { return static_cast<int64_t>(size_); }
    bool Seek(int64_t position) override;
    int64_t Read(void* buffer, int64_t count) override;
    const uint8_t* Contiguous() override { return data_; }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t position_ = 0;
};

}  // namespace imaging
