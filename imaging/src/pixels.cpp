#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "pixels.h"

namespace imaging {

namespace {

// From this size on a buffer is mapped directly: its pages come zeroed and are mapped only
// when first written, so a picture whose data fills a small part of it costs only that part.
constexpr size_t kMapFrom = size_t{4} << 20;

size_t PageSize() {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

size_t RoundToPages(size_t bytes) { return (bytes + PageSize() - 1) / PageSize() * PageSize(); }

// The kernel backs a mapping with 2 MiB pages where it is aligned to them and asked to: a
// decoder that writes a fresh picture then takes one fault per 2 MiB instead of one per 4 KiB
// (a 12 or 52 MP JPEG job ran in 0.75x the time). Beyond a quarter of a GiB the 2 MiB pages
// came slower than small ones (a 207 MP job took 1.1x), so such a buffer keeps small pages.
constexpr size_t kHugePage = size_t{2} << 20, kHugePagesUpTo = size_t{256} << 20;

void* MapZeroed(size_t bytes) {
    const size_t length = RoundToPages(bytes);
    const int prot = PROT_READ | PROT_WRITE, flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (length < kHugePage || length > kHugePagesUpTo) {
        void* block = ::mmap(nullptr, length, prot, flags, -1, 0);
        return block == MAP_FAILED ? nullptr : block;
    }
    // Over-reserve by one huge page, then give back the unaligned head and the tail.
    void* reserved = ::mmap(nullptr, length + kHugePage, prot, flags, -1, 0);
    if (reserved == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(reserved);
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    if (aligned > start) ::munmap(reserved, aligned - start);
    if (const size_t tail = start + kHugePage - aligned) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(aligned);
}

}  // namespace

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
    if (this != &other) {
        Reset();
        data_ = std::exchange(other.data_, nullptr);
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

PixelBuffer::~PixelBuffer() { Reset(); }

Status PixelBuffer::Allocate(uint64_t width, uint64_t height, bool zero, uint64_t spare) {
    Reset();
    if (!WithinLimit(width, height) || !WithinByteLimit(spare)) return Status::OutOfMemory;
    const size_t bytes = static_cast<size_t>(width * height * 4 + spare);
    void* block = nullptr;
    if (bytes >= kMapFrom) {
        block = MapZeroed(bytes);
        if (!block) return Status::OutOfMemory;
        mapped_ = true;
    } else {
        // calloc hands back pages the system already zeroed, which is cheaper than memset.
        block = zero ? std::calloc(bytes, 1) : std::malloc(bytes);
        if (!block) return Status::OutOfMemory;
    }
    data_ = static_cast<uint32_t*>(block);
    width_ = static_cast<uint32_t>(width);
    height_ = static_cast<uint32_t>(height);
    size_ = bytes;
    return Status::Ok;
}

void PixelBuffer::DropSpare() {
    const size_t pixels = size_t{width_} * height_ * 4;
    if (!data_ || size_ == pixels) return;
    if (mapped_) {
        const size_t keep = RoundToPages(pixels), mapped = RoundToPages(size_);
        if (mapped > keep) ::munmap(reinterpret_cast<uint8_t*>(data_) + keep, mapped - keep);
    } else if (void* smaller = std::realloc(data_, pixels)) {
        data_ = static_cast<uint32_t*>(smaller);
    }
    size_ = pixels;
}

void PixelBuffer::Reset() {
    if (mapped_)
        ::munmap(data_, RoundToPages(size_));
    else
        std::free(data_);
    data_ = nullptr;
    width_ = height_ = 0;
    size_ = 0;
    mapped_ = false;
}

// In runs of 4096 pixels, so that the scan stops at the first run holding a pixel that is
// not opaque: a damaged picture's empty part (never written, often never mapped) is not
// read through to its end.
void Image::UpdateOpaque() {
    constexpr size_t kRun = 4096;
    const uint32_t* p = pixels.Data();
    const size_t count = static_cast<size_t>(pixels.Width()) * pixels.Height();
    opaque = p != nullptr;
    for (size_t at = 0; at < count && opaque; at += kRun) {
        uint32_t all = 0xFF000000u;
        for (size_t i = at, end = std::min(count, at + kRun); i < end; ++i) all &= p[i];
        opaque = (all & 0xFF000000u) == 0xFF000000u;
    }
}

Status Fail(Image& image, Status status, std::string_view format, std::string_view what,
            std::initializer_list<std::string> args) {
    image.reason = Reason{FindReason(what), std::string(format), std::vector<std::string>(args), 0, {}, {}};
    image.error.assign(format);
    if (!format.empty()) image.error += ' ';
    image.error += FillReason(what, image.reason.args);
    return status;
}

namespace {

thread_local const std::atomic<bool>* abandonFlag = nullptr;

}  // namespace

bool Abandoned() { return abandonFlag && abandonFlag->load(std::memory_order_relaxed); }

Status AbandonedDecode(Image& image) { return Fail(image, Status::Aborted, "", "the decode was abandoned"); }

AbandonScope::AbandonScope(const std::atomic<bool>* flag) : previous_(abandonFlag) { abandonFlag = flag; }

AbandonScope::~AbandonScope() { abandonFlag = previous_; }

namespace {

// 1073741824 as "1,073,741,824".
std::string Grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, 1, ',');
    return digits;
}

}  // namespace

Status FailOverLimit(Image& image, std::string_view format, uint64_t width, uint64_t height) {
    if (width == 0 || height == 0)
        return Fail(image, Status::OutOfMemory, format,
                    "is larger than this program decodes (%2 pixels, %3 along a side)",
                    {Grouped(kMaxPixels), Grouped(kMaxSide)});
    return Fail(image, Status::OutOfMemory, format,
                "is %2 × %3 pixels, more than this program decodes (%4 pixels, %5 along a side)",
                {std::to_string(width), std::to_string(height), Grouped(kMaxPixels), Grouped(kMaxSide)});
}

}  // namespace imaging
