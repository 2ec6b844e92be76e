#include "resample.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace imaging {

namespace {

constexpr double kLanczosLobes = 3.0;
constexpr double kPi = 3.14159265358979323846;

double Sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= kPi;
    return std::sin(x) / x;
}

double Lanczos3(double x) { return (x > -kLanczosLobes && x < kLanczosLobes) ? Sinc(x) * Sinc(x / kLanczosLobes) : 0.0; }

// Four channels in the order they sit in memory: blue, green, red, alpha, premultiplied
// and on the 0-255 scale.
struct Px {
    float b, g, r, a;
};

// The filter taps of one axis, for the visible destination pixels only: destination
// index v0 + i reads `count[i]` source pixels from `first[i]` with weights
// `weights[i * stride ...]`.
struct Axis {
    int64_t v0 = 0, v1 = 0;  // visible destination range, in target coordinates
    std::vector<int32_t> first, count;
    std::vector<float> weights;
    int stride = 0;
    int32_t srcMin = 0, srcMax = 0;  // the source range any visible pixel reads
    bool identity = false;           // same size on whole pixels: a plain copy
};

// Destination pixel d (of dstLen, placed at origin) is centred on source position
// (d - origin + 0.5) * scale. Shrinking widens the kernel by the scale, or it aliases;
// taps that fall off the picture are dropped and the rest renormalised.
void BuildAxis(int32_t srcLen, int64_t origin, int64_t dstLen, Axis& axis) {
    const int64_t n = axis.v1 - axis.v0;
    axis.identity = srcLen == dstLen;
    axis.first.resize(static_cast<size_t>(n));
    axis.count.resize(static_cast<size_t>(n));
    if (axis.identity) {
        axis.stride = 1;
        axis.weights.assign(static_cast<size_t>(n), 1.0f);
        for (int64_t i = 0; i < n; ++i) {
            axis.first[i] = static_cast<int32_t>(axis.v0 + i - origin);
            axis.count[i] = 1;
        }
    } else {
        const double scale = static_cast<double>(srcLen) / static_cast<double>(dstLen);
        const double filterScale = std::max(1.0, scale);
        const double support = kLanczosLobes * filterScale;
        axis.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
        axis.weights.assign(static_cast<size_t>(n) * axis.stride, 0.0f);
        std::vector<double> w(axis.stride);
        for (int64_t i = 0; i < n; ++i) {
            const double center = (static_cast<double>(axis.v0 + i - origin) + 0.5) * scale;
            int64_t lo = static_cast<int64_t>(std::floor(center - support + 0.5));
            int64_t hi = static_cast<int64_t>(std::floor(center + support + 0.5));
            lo = std::clamp<int64_t>(lo, 0, srcLen - 1);
            hi = std::clamp<int64_t>(hi, lo + 1, srcLen);
            hi = std::min<int64_t>(hi, lo + axis.stride);
            double sum = 0.0;
            for (int64_t k = lo; k < hi; ++k) {
                w[k - lo] = Lanczos3((static_cast<double>(k) + 0.5 - center) / filterScale);
                sum += w[k - lo];
            }
            float* out = &axis.weights[static_cast<size_t>(i) * axis.stride];
            for (int64_t k = lo; k < hi; ++k) out[k - lo] = static_cast<float>(sum != 0.0 ? w[k - lo] / sum : 0.0);
            if (sum == 0.0) out[0] = 1.0f;
            axis.first[i] = static_cast<int32_t>(lo);
            axis.count[i] = static_cast<int32_t>(hi - lo);
        }
    }
    axis.srcMin = axis.first.front();
    axis.srcMax = 0;
    for (int64_t i = 0; i < n; ++i) axis.srcMax = std::max(axis.srcMax, axis.first[i] + axis.count[i]);
}

// Straight source pixels [from, to) of one row as premultiplied floats.
void LoadRow(const uint32_t* row, int32_t from, int32_t to, bool opaque, Px* out) {
    for (int32_t x = from; x < to; ++x) {
        const uint32_t p = row[x];
        const float a = static_cast<float>(p >> 24);
        const float m = opaque ? 1.0f : a * (1.0f / 255.0f);
        out[x - from] = {static_cast<float>(p & 0xFF) * m, static_cast<float>((p >> 8) & 0xFF) * m,
                         static_cast<float>((p >> 16) & 0xFF) * m, a};
    }
}

uint32_t ToByte(float v, uint32_t max) {
    if (!(v > 0.0f)) return 0;
    const uint32_t u = static_cast<uint32_t>(v + 0.5f);
    return u < max ? u : max;
}

// Source-over of one premultiplied result onto a target pixel.
void Composite(const Px& s, uint32_t& dst, bool premultipliedTarget) {
    const uint32_t sa = ToByte(s.a, 255);
    if (sa == 0) return;
    const uint32_t sb = ToByte(s.b, sa), sg = ToByte(s.g, sa), sr = ToByte(s.r, sa);
    const uint32_t d = dst;
    const uint32_t da = d >> 24;
    if (sa == 255 || da == 0) {
        if (premultipliedTarget || sa == 255) {
            dst = Argb(sa, sr, sg, sb);
        } else {
            dst = Argb(sa, (sr * 255 + sa / 2) / sa, (sg * 255 + sa / 2) / sa, (sb * 255 + sa / 2) / sa);
        }
        return;
    }
    const uint32_t inv = 255 - sa;
    auto blend = [](uint32_t sc, uint32_t dc, uint32_t inv) { return sc + (dc * inv + 127) / 255; };
    if (premultipliedTarget) {
        dst = Argb(blend(sa, da, inv), blend(sr, (d >> 16) & 0xFF, inv), blend(sg, (d >> 8) & 0xFF, inv),
                   blend(sb, d & 0xFF, inv));
        return;
    }
    // A straight target: premultiply it, blend, and divide the result back out.
    const uint32_t ra = blend(sa, da, inv);
    auto channel = [&](uint32_t sc, uint32_t dc) {
        const uint32_t rc = sc + (dc * da * inv + 255 * 127) / (255 * 255);
        return std::min<uint32_t>(255, (rc * 255 + ra / 2) / ra);
    };
    dst = Argb(ra, channel(sr, (d >> 16) & 0xFF), channel(sg, (d >> 8) & 0xFF), channel(sb, d & 0xFF));
}

// Source-over of a straight source pixel, for draws at the source's own size: an opaque
// pixel, or any pixel onto a transparent straight target, is copied bit for bit.
void CompositeStraight(uint32_t s, uint32_t& dst, bool premultipliedTarget) {
    const uint32_t sa = s >> 24;
    if (sa == 255 || (!premultipliedTarget && (dst >> 24) == 0)) {
        dst = s;
        return;
    }
    if (sa == 0) return;
    const float m = sa * (1.0f / 255.0f);
    Composite({(s & 0xFF) * m, ((s >> 8) & 0xFF) * m, ((s >> 16) & 0xFF) * m, static_cast<float>(sa)}, dst,
              premultipliedTarget);
}

struct Job {
    const Image* source;
    const DrawTarget* target;
    const Axis* hx;
    const Axis* vy;
};

// Draws destination rows [row0, row1) of the visible range. Each source row that the
// vertical filter reads is filtered horizontally once and kept in a ring of as many rows
// as the vertical filter has taps, so memory stays at a few rows whatever the sizes.
void DrawRows(const Job& job, int64_t row0, int64_t row1) {
    const Axis& hx = *job.hx;
    const Axis& vy = *job.vy;
    const PixelBuffer& src = job.source->pixels;
    const bool opaque = job.source->opaque;
    const int64_t cols = hx.v1 - hx.v0;
    const int ringRows = vy.stride;

    std::vector<Px> line(static_cast<size_t>(hx.srcMax - hx.srcMin));
    std::vector<Px> ring(static_cast<size_t>(ringRows) * cols);
    std::vector<int32_t> ringHolds(static_cast<size_t>(ringRows), -1);
    std::vector<Px> acc(static_cast<size_t>(cols));

    auto filteredRow = [&](int32_t sy) -> const Px* {
        Px* out = &ring[static_cast<size_t>(sy % ringRows) * cols];
        if (ringHolds[sy % ringRows] == sy) return out;
        ringHolds[sy % ringRows] = sy;
        LoadRow(src.Row(static_cast<uint32_t>(sy)), hx.srcMin, hx.srcMax, opaque, line.data());
        for (int64_t j = 0; j < cols; ++j) {
            const Px* in = &line[hx.first[j] - hx.srcMin];
            const float* w = &hx.weights[static_cast<size_t>(j) * hx.stride];
            Px sum{0, 0, 0, 0};
            for (int32_t k = 0; k < hx.count[j]; ++k) {
                sum.b += w[k] * in[k].b;
                sum.g += w[k] * in[k].g;
                sum.r += w[k] * in[k].r;
                sum.a += w[k] * in[k].a;
            }
            out[j] = sum;
        }
        return out;
    };

    const DrawTarget& t = *job.target;
    for (int64_t i = row0; i < row1; ++i) {
        const size_t vi = static_cast<size_t>(i - vy.v0);
        const float* w = &vy.weights[vi * vy.stride];
        std::fill(acc.begin(), acc.end(), Px{0, 0, 0, 0});
        for (int32_t k = 0; k < vy.count[vi]; ++k) {
            const Px* in = filteredRow(vy.first[vi] + k);
            const float wk = w[k];
            for (int64_t j = 0; j < cols; ++j) {
                acc[j].b += wk * in[j].b;
                acc[j].g += wk * in[j].g;
                acc[j].r += wk * in[j].r;
                acc[j].a += wk * in[j].a;
            }
        }
        uint32_t* out = reinterpret_cast<uint32_t*>(t.pixels + i * t.stride) + hx.v0;
        for (int64_t j = 0; j < cols; ++j) Composite(acc[j], out[j], t.premultiplied);
    }
}

void CopyRows(const Job& job, int64_t row0, int64_t row1) {
    const Axis& hx = *job.hx;
    const DrawTarget& t = *job.target;
    const int64_t cols = hx.v1 - hx.v0;
    for (int64_t i = row0; i < row1; ++i) {
        const uint32_t* in = job.source->pixels.Row(static_cast<uint32_t>(job.vy->first[i - job.vy->v0])) + hx.first[0];
        uint32_t* out = reinterpret_cast<uint32_t*>(t.pixels + i * t.stride) + hx.v0;
        if (job.source->opaque) {
            std::memcpy(out, in, static_cast<size_t>(cols) * 4);
        } else {
            for (int64_t j = 0; j < cols; ++j) CompositeStraight(in[j], out[j], t.premultiplied);
        }
    }
}

std::atomic<unsigned> threadLimit{0};

using RowWork = void (*)(const Job&, int64_t, int64_t);

// Runs one share of the rows; a failed allocation inside a thread must not escape it.
void RunShare(RowWork work, const Job& job, int64_t row0, int64_t row1, std::atomic<bool>& failed) {
    try {
        work(job, row0, row1);
    } catch (...) {
        failed = true;
    }
}

// Splits the rows among threads when the work is large enough to pay for them.
bool RunRows(const Job& job, RowWork work, double costPerRow) {
    const int64_t rows = job.vy->v1 - job.vy->v0;
    const double kWorkPerThread = 2.0e6;  // filter taps worth a thread's start-up
    const double wanted = std::max(1.0, static_cast<double>(rows) * costPerRow / kWorkPerThread);
    const unsigned limit = threadLimit.load();
    unsigned threads = std::max(1u, limit ? limit : std::thread::hardware_concurrency());
    threads = std::min<unsigned>({threads, 16u, static_cast<unsigned>(std::min<double>(wanted, 16.0))});
    threads = static_cast<unsigned>(std::min<int64_t>(threads, rows));
    auto bound = [&](unsigned n) { return job.vy->v0 + rows * static_cast<int64_t>(n) / static_cast<int64_t>(threads); };

    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    unsigned started = 1;
    try {
        pool.reserve(threads);
        for (; started < threads; ++started)
            pool.emplace_back(RunShare, work, std::cref(job), bound(started), bound(started + 1), std::ref(failed));
    } catch (...) {
        // No more threads to be had: this one does the rest.
    }
    RunShare(work, job, bound(0), bound(1), failed);
    if (started < threads) RunShare(work, job, bound(started), bound(threads), failed);
    for (std::thread& th : pool) th.join();
    return !failed;
}

}  // namespace

void SetDrawThreads(unsigned threads) { threadLimit = threads; }

Status DrawScaled(const Image& source, const DrawTarget& target, int32_t x, int32_t y, int32_t w, int32_t h) {
    const int32_t sw = static_cast<int32_t>(source.pixels.Width());
    const int32_t sh = static_cast<int32_t>(source.pixels.Height());
    if (w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return Status::InvalidParameter;

    Axis hx, vy;
    hx.v0 = std::max<int64_t>(x, target.clip.X);
    hx.v1 = std::min<int64_t>(int64_t{x} + w, int64_t{target.clip.X} + target.clip.Width);
    vy.v0 = std::max<int64_t>(y, target.clip.Y);
    vy.v1 = std::min<int64_t>(int64_t{y} + h, int64_t{target.clip.Y} + target.clip.Height);
    if (hx.v0 >= hx.v1 || vy.v0 >= vy.v1) return Status::Ok;  // nothing of it is visible

    try {
        BuildAxis(sw, x, w, hx);
        BuildAxis(sh, y, h, vy);
        const Job job{&source, &target, &hx, &vy};
        const double cols = static_cast<double>(hx.v1 - hx.v0);
        bool ok;
        if (hx.identity && vy.identity) {
            ok = RunRows(job, CopyRows, cols);
        } else {
            const double srcRowsPerRow =
                static_cast<double>(vy.srcMax - vy.srcMin) / static_cast<double>(vy.v1 - vy.v0);
            ok = RunRows(job, DrawRows, cols * (vy.stride + srcRowsPerRow * hx.stride) + (hx.srcMax - hx.srcMin));
        }
        if (!ok) return Status::OutOfMemory;
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    return Status::Ok;
}

}  // namespace imaging
