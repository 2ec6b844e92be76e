#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pixels.h"

// SSE2 where the build targets it (always on x86-64); SSSE3 as a second copy, chosen at
// run time, where the compiler can target it per function.
#if defined(__SSE2__)
#define IMAGING_PIXELS_SSE2 1
#include <immintrin.h>
#endif
#if IMAGING_PIXELS_SSE2 && (defined(__GNUC__) || defined(__clang__))
#define IMAGING_PIXELS_SSSE3 1
#endif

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

// Giving a mapping's pages back is the kernel's work, a page at a time: about 0.15-0.2 s
// for a GiB on one processor, most of what a big picture costs when the program quits.
// Disjoint parts of one mapping are given back side by side (the kernel takes the address
// space's lock only to read for that), so a big mapping is dropped in parts of at least
// this size, by up to kReleaseThreads threads, before it is unmapped (1 GiB: 0.2 s -> 0.08 s
// on 8 threads, bench/quit.sh).
constexpr size_t kReleasePart = size_t{128} << 20;
constexpr unsigned kReleaseThreads = 8;

void Unmap(uint8_t* block, size_t length) {
    const size_t parts =
        std::min<size_t>({length / kReleasePart, kReleaseThreads, std::max(1u, std::thread::hardware_concurrency())});
    if (parts >= 2) {
        const size_t part = RoundToPages(length / parts);
        auto drop = [block, length, part](size_t i) {
            if (i * part < length) ::madvise(block + i * part, std::min(part, length - i * part), MADV_DONTNEED);
        };
        std::vector<std::thread> helpers;
        for (size_t i = 1; i < parts; ++i) {
            try {
                helpers.emplace_back(drop, i);
            } catch (...) {  // no thread to spare: this one drops that part too
                drop(i);
            }
        }
        drop(0);
        for (std::thread& helper : helpers) helper.join();
    }
    ::munmap(block, length);
}

constexpr uint32_t kOpaque = 0xFF000000u;

// For each byte, its eight bits from the highest down as byte masks (0xFF for a set bit),
// lowest byte first: a 1-bit row widens a byte at a time.
struct BitMasks {
    uint64_t masks[256];
    constexpr BitMasks() : masks() {
        for (unsigned v = 0; v < 256; ++v)
            for (unsigned k = 0; k < 8; ++k)
                if (v >> (7 - k) & 1) masks[v] |= uint64_t{0xFF} << (8 * k);
    }
};
constexpr BitMasks kBitMasks;

void WidenBits(const uint8_t* row, uint32_t x0, uint32_t count, const uint32_t* palette, uint32_t* out) {
    const uint32_t zero = palette[0], flip = palette[0] ^ palette[1];
    uint32_t i = 0;
    for (; i < count && (x0 + i) % 8; ++i) out[i] = palette[row[(x0 + i) / 8] >> (7 - (x0 + i) % 8) & 1];
    for (const uint8_t* byte = row + (x0 + i) / 8; i + 8 <= count; i += 8, ++byte) {
        const uint64_t masks = kBitMasks.masks[*byte];
#if IMAGING_PIXELS_SSE2
        // The eight byte masks widened to eight word masks pick each pixel's colour.
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&masks));
        const __m128i halves = _mm_unpacklo_epi8(bytes, bytes);
        const __m128i base = _mm_set1_epi32(static_cast<int>(zero)), change = _mm_set1_epi32(static_cast<int>(flip));
        const __m128i low = _mm_unpacklo_epi16(halves, halves), high = _mm_unpackhi_epi16(halves, halves);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(base, _mm_and_si128(change, low)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), _mm_xor_si128(base, _mm_and_si128(change, high)));
#else
        for (unsigned k = 0; k < 8; ++k) {
            const uint32_t set = 0u - static_cast<uint32_t>(masks >> (8 * k) & 1);
            out[i + k] = zero ^ (flip & set);
        }
#endif
    }
    for (; i < count; ++i) out[i] = palette[row[(x0 + i) / 8] >> (7 - (x0 + i) % 8) & 1];
}

void WidenPacked(const uint8_t* row, unsigned bits, uint32_t x0, uint32_t count, const uint32_t* palette,
                 uint32_t* out) {
    const unsigned mask = (1u << bits) - 1, perByte = 8 / bits;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t x = x0 + i;
        out[i] = palette[row[x / perByte] >> (8 - bits - bits * (x % perByte)) & mask];
    }
}

void WidenGrey(const uint8_t* grey, uint32_t count, uint32_t* out) {
    uint32_t i = 0;
#if IMAGING_PIXELS_SSE2
    // Sixteen pixels a step: each byte doubled, then doubled again, under an opaque alpha.
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(kOpaque));
    for (; i + 16 <= count; i += 16) {
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(grey + i));
        const __m128i low = _mm_unpacklo_epi8(g, g), high = _mm_unpackhi_epi8(g, g);
        const __m128i words[4] = {_mm_unpacklo_epi16(low, low), _mm_unpackhi_epi16(low, low),
                                  _mm_unpacklo_epi16(high, high), _mm_unpackhi_epi16(high, high)};
        for (int k = 0; k < 4; ++k)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4 * k), _mm_or_si128(words[k], alpha));
    }
#endif
    for (; i < count; ++i) out[i] = kOpaque | grey[i] * 0x010101u;
}

void WidenRgbScalar(const uint8_t* bgr, uint32_t count, uint32_t* out) {
    for (uint32_t i = 0; i < count; ++i, bgr += 3)
        out[i] = kOpaque | uint32_t{bgr[2]} << 16 | uint32_t{bgr[1]} << 8 | bgr[0];
}

#if IMAGING_PIXELS_SSSE3
// Four pixels a step: one shuffle spreads 12 bytes over four words. Each load reads 16
// bytes, so the last five pixels or fewer are left to the plain loop.
__attribute__((target("ssse3"))) void WidenRgbSsse3(const uint8_t* bgr, uint32_t count, uint32_t* out) {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(kOpaque));
    uint32_t i = 0;
    for (; i + 6 <= count; i += 4) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr + size_t{i} * 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(_mm_shuffle_epi8(bytes, spread), alpha));
    }
    WidenRgbScalar(bgr + size_t{i} * 3, count - i, out + i);
}
#endif

// RGB rows are what a colour photo keeps: the widening every draw of one does.
void WidenRgb(const uint8_t* bgr, uint32_t count, uint32_t* out) {
#if IMAGING_PIXELS_SSSE3
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) return WidenRgbSsse3(bgr, count, out);
#endif
    WidenRgbScalar(bgr, count, out);
}

}  // namespace

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      palette_(std::move(other.palette_)),
      width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)),
      stride_(std::exchange(other.stride_, 0)),
      form_(std::exchange(other.form_, PixelForm::Bgra32)),
      size_(std::exchange(other.size_, 0)),
      first_(std::exchange(other.first_, 0)),
      windowRows_(std::exchange(other.windowRows_, 0)),
      mapped_(std::exchange(other.mapped_, false)),
      heldFrom_(std::exchange(other.heldFrom_, 0)),
      heldTo_(std::exchange(other.heldTo_, 0)) {}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
    if (this != &other) {
        Reset();
        data_ = std::exchange(other.data_, nullptr);
        palette_ = std::move(other.palette_);
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
        stride_ = std::exchange(other.stride_, 0);
        form_ = std::exchange(other.form_, PixelForm::Bgra32);
        size_ = std::exchange(other.size_, 0);
        first_ = std::exchange(other.first_, 0);
        windowRows_ = std::exchange(other.windowRows_, 0);
        mapped_ = std::exchange(other.mapped_, false);
        heldFrom_ = std::exchange(other.heldFrom_, 0);
        heldTo_ = std::exchange(other.heldTo_, 0);
    }
    return *this;
}

PixelBuffer::~PixelBuffer() { Reset(); }

Status PixelBuffer::Allocate(uint64_t width, uint64_t height, bool zero, PixelForm form, uint64_t spare) {
    Reset();
    if (!WithinLimit(width, height) || !WithinByteLimit(spare)) return Status::OutOfMemory;
    const size_t stride = static_cast<size_t>(RowBytes(form, width));
    const size_t bytes = stride * static_cast<size_t>(height) + static_cast<size_t>(spare);
    const bool indexed = BitsPerPixel(form) <= 8 && form != PixelForm::Grey8;
    if (indexed) {
        palette_.reset(new (std::nothrow) uint32_t[256]());
        if (!palette_) return Status::OutOfMemory;
    }
    void* block = nullptr;
    if (bytes >= kMapFrom) {
        block = MapZeroed(bytes);
        if (!block) return palette_.reset(), Status::OutOfMemory;
        mapped_ = true;
    } else {
        // calloc hands back pages the system already zeroed, which is cheaper than memset.
        block = zero ? std::calloc(bytes, 1) : std::malloc(bytes);
        if (!block) return palette_.reset(), Status::OutOfMemory;
    }
    data_ = static_cast<uint8_t*>(block);
    width_ = static_cast<uint32_t>(width);
    height_ = static_cast<uint32_t>(height);
    stride_ = stride;
    form_ = form;
    size_ = bytes;
    HoldEveryRow();
    return Status::Ok;
}

void PixelBuffer::SetHeldRows(uint32_t from, uint32_t to) {
    heldTo_ = std::min(to, height_);
    heldFrom_ = std::min(from, heldTo_);
}

void PixelBuffer::DropSpare() {
    const size_t pixels = stride_ * height_;
    if (!data_ || size_ == pixels) return;
    if (mapped_) {
        const size_t keep = RoundToPages(pixels), mapped = RoundToPages(size_);
        if (mapped > keep) ::munmap(data_ + keep, mapped - keep);
    } else if (void* smaller = std::realloc(data_, pixels)) {
        data_ = static_cast<uint8_t*>(smaller);
    }
    size_ = pixels;
}

Status PixelBuffer::AllocateWindow(uint64_t width, uint64_t height, uint32_t rows, PixelForm form) {
    if (!WithinLimit(width, height) || rows == 0 || rows > height) return Reset(), Status::OutOfMemory;
    const Status status = Allocate(width, rows, true, form);
    if (status != Status::Ok) return status;
    height_ = static_cast<uint32_t>(height);
    windowRows_ = rows;
    HoldEveryRow();
    return Status::Ok;
}

void PixelBuffer::SlideWindow(uint32_t first) {
    if (first <= first_) return;
    const uint32_t end = first_ + windowRows_;
    if (first < end) std::memmove(data_, Bytes(first), static_cast<size_t>(end - first) * stride_);
    first_ = first;
}

void PixelBuffer::Reset() {
    if (mapped_)
        Unmap(data_, RoundToPages(size_));
    else
        std::free(data_);
    data_ = nullptr;
    palette_.reset();
    width_ = height_ = 0;
    stride_ = 0;
    form_ = PixelForm::Bgra32;
    size_ = 0;
    first_ = windowRows_ = 0;
    mapped_ = false;
    heldFrom_ = heldTo_ = 0;
}

Status PixelBuffer::Widen() {
    if (form_ == PixelForm::Bgra32 || Empty()) return Status::Ok;
    PixelBuffer wide;
    if (const Status s = wide.Allocate(width_, height_, false); s != Status::Ok) return s;
    for (uint32_t y = 0; y < height_; ++y) Span(y, 0, width_, wide.Row(y));
    wide.SetHeldRows(heldFrom_, heldTo_);
    *this = std::move(wide);
    return Status::Ok;
}

const uint32_t* PixelBuffer::Span(uint32_t y, uint32_t x0, uint32_t count, uint32_t* wide) const {
    const uint8_t* row = Bytes(y);
    switch (form_) {
        case PixelForm::Bgra32: return reinterpret_cast<const uint32_t*>(row) + x0;
        case PixelForm::Rgb24: WidenRgb(row + size_t{x0} * 3, count, wide); break;
        case PixelForm::Grey8: WidenGrey(row + x0, count, wide); break;
        case PixelForm::Indexed8:
            for (uint32_t i = 0; i < count; ++i) wide[i] = palette_[row[x0 + i]];
            break;
        case PixelForm::Indexed1: WidenBits(row, x0, count, palette_.get(), wide); break;
        case PixelForm::Indexed2:
        case PixelForm::Indexed4: WidenPacked(row, BitsPerPixel(form_), x0, count, palette_.get(), wide); break;
    }
    return wide;
}

// In runs of 4096 pixels (a row at a time for a palette picture), so that the scan stops at
// the first run holding a pixel that is not opaque: a damaged picture's empty part (never
// written, often never mapped) is not read through to its end.
void Image::UpdateOpaque() {
    opaque = false;
    if (pixels.Empty()) return;
    const PixelForm form = pixels.Form();
    if (form == PixelForm::Grey8 || form == PixelForm::Rgb24) {
        opaque = true;
        return;
    }
    if (form == PixelForm::Bgra32) {
        constexpr size_t kRun = 4096;
        const uint32_t* p = pixels.Data();
        const size_t count = static_cast<size_t>(pixels.Width()) * pixels.Height();
        opaque = true;
        for (size_t at = 0; at < count && opaque; at += kRun) {
            uint32_t all = kOpaque;
            for (size_t i = at, end = std::min(count, at + kRun); i < end; ++i) all &= p[i];
            opaque = (all & kOpaque) == kOpaque;
        }
        return;
    }
    // A palette with no entry short of opaque needs no look at the pixels.
    uint32_t all = kOpaque;
    for (unsigned i = 0; i < 1u << BitsPerPixel(form); ++i) all &= pixels.Palette()[i];
    if ((all & kOpaque) == kOpaque) {
        opaque = true;
        return;
    }
    if (form == PixelForm::Indexed8) {
        bool translucent[256];
        for (unsigned i = 0; i < 256; ++i) translucent[i] = AlphaOf(pixels.Palette()[i]) != 255;
        for (uint32_t y = 0; y < pixels.Height(); ++y) {
            const uint8_t* row = pixels.Bytes(y);
            bool any = false;
            for (uint32_t x = 0; x < pixels.Width(); ++x) any |= translucent[row[x]];
            if (any) return;
        }
        opaque = true;
        return;
    }
    std::vector<uint32_t> wide(pixels.Width());
    for (uint32_t y = 0; y < pixels.Height(); ++y) {
        const uint32_t* p = pixels.Span(y, 0, pixels.Width(), wide.data());
        uint32_t row = kOpaque;
        for (uint32_t x = 0; x < pixels.Width(); ++x) row &= p[x];
        if ((row & kOpaque) != kOpaque) return;
    }
    opaque = true;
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
