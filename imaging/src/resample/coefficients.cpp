#include "resample/coefficients.h"

#include <algorithm>
#include <cmath>

namespace imaging {

namespace {

constexpr double kLanczosLobes = 3.0;
constexpr double kPi = 3.14159265358979323846;

// sinc(x) * sinc(x / 3) with one sine: sin(pi x) = sin(3t) = 3 sin t - 4 sin^3 t, t = pi x / 3.
// Drawing a panel takes thousands of taps, so the second sine showed up in profiles.
double Lanczos3(double x) {
    if (!(x > -kLanczosLobes && x < kLanczosLobes)) return 0.0;
    if (x == 0.0) return 1.0;
    const double t = x * (kPi / kLanczosLobes);
    const double s = std::sin(t);
    return (3.0 - 4.0 * s * s) * s * s / (kLanczosLobes * t * t);
}

}  // namespace

const Kernel kLanczos3 = {"Lanczos-3", kLanczosLobes, Lanczos3};

void QuantizeWeights(const double* w, int64_t count, int16_t* out) {
    int32_t sum = 0;
    int64_t largest = 0;
    for (int64_t k = 0; k < count; ++k) {
        const double q = std::clamp(std::nearbyint(w[k] * kOne), -32767.0, 32767.0);
        out[k] = static_cast<int16_t>(q);
        sum += out[k];
        if (std::abs(w[k]) > std::abs(w[largest])) largest = k;
    }
    out[largest] = static_cast<int16_t>(std::clamp(out[largest] + kOne - sum, -32767, 32767));
}

// Destination pixel d (of dstLen, placed at origin) is centred on source position
// (d - origin + 0.5) * scale, which is (d - origin + 0.5) * scale / box in blocks.
// Shrinking widens the kernel by the scale, or it aliases; taps that fall off the
// picture are dropped and the rest renormalised.
void BuildAxis(int32_t srcLen, int64_t origin, int64_t dstLen, Axis& axis) {
    const int64_t n = axis.v1 - axis.v0;
    axis.identity = srcLen == dstLen;
    axis.srcLen = srcLen;
    axis.first.resize(static_cast<size_t>(n));
    axis.count.resize(static_cast<size_t>(n));
    if (axis.identity) {
        axis.stride = 4;
        axis.weights.assign(static_cast<size_t>(n) * axis.stride, 0);
        for (int64_t i = 0; i < n; ++i) {
            axis.first[i] = static_cast<int32_t>(axis.v0 + i - origin);
            axis.count[i] = 1;
            axis.weights[static_cast<size_t>(i) * axis.stride] = kOne;
        }
    } else {
        const double fullScale = static_cast<double>(srcLen) / static_cast<double>(dstLen);
        axis.box = static_cast<int32_t>(std::max(1.0, std::floor(fullScale / kLanczosShrinkAfterBox)));
        const int64_t blocks = (int64_t{srcLen} + axis.box - 1) / axis.box;
        const double scale = fullScale / axis.box;
        const double filterScale = std::max(1.0, scale);
        const double support = kLanczos3.support * filterScale;
        const int taps = static_cast<int>(std::ceil(support)) * 2 + 1;
        axis.stride = (taps + 3) / 4 * 4;
        axis.weights.assign(static_cast<size_t>(n) * axis.stride, 0);
        std::vector<double> w(static_cast<size_t>(taps));
        // Where the scale is a whole or simple ratio, the same window recurs for pixel
        // after pixel; its weights are computed once (a panel's kernel evaluations cost
        // as much as a tenth of its draw).
        double lastOffset = -1.0;
        int64_t lastCount = 0, last = -1;
        for (int64_t i = 0; i < n; ++i) {
            const double center = (static_cast<double>(axis.v0 + i - origin) + 0.5) * scale;
            int64_t lo = static_cast<int64_t>(std::floor(center - support + 0.5));
            int64_t hi = static_cast<int64_t>(std::floor(center + support + 0.5));
            lo = std::clamp<int64_t>(lo, 0, blocks - 1);
            hi = std::clamp<int64_t>(hi, lo + 1, blocks);
            hi = std::min<int64_t>(hi, lo + taps);
            axis.first[i] = static_cast<int32_t>(lo);
            axis.count[i] = static_cast<int32_t>(hi - lo);
            int16_t* out = &axis.weights[static_cast<size_t>(i) * axis.stride];
            const double offset = center - static_cast<double>(lo);
            const bool whole = hi * axis.box <= srcLen;  // no block cut short by the edge
            if (whole && offset == lastOffset && hi - lo == lastCount) {
                std::copy_n(&axis.weights[static_cast<size_t>(last) * axis.stride], axis.stride, out);
                continue;
            }
            double sum = 0.0;
            for (int64_t k = lo; k < hi; ++k) {
                // A last block cut short by the picture's edge holds fewer pixels, centred
                // nearer its start: it weighs by what it holds, where it holds it.
                double at = static_cast<double>(k - lo) + 0.5, held = 1.0;
                if ((k + 1) * axis.box > srcLen) {
                    held = static_cast<double>(srcLen - k * axis.box) / axis.box;
                    at = static_cast<double>(k - lo) + held / 2;
                }
                w[k - lo] = held * kLanczos3.function((at - offset) / filterScale);
                sum += w[k - lo];
            }
            for (int64_t k = lo; k < hi; ++k) w[k - lo] = sum != 0.0 ? w[k - lo] / sum : 0.0;
            if (sum == 0.0) w[0] = 1.0;
            QuantizeWeights(w.data(), hi - lo, out);
            if (whole) lastOffset = offset, lastCount = hi - lo, last = i;
        }
    }
    axis.srcMin = axis.first.front();
    axis.srcMax = 0;
    for (int64_t i = 0; i < n; ++i) axis.srcMax = std::max(axis.srcMax, axis.first[i] + axis.count[i]);
}

}  // namespace imaging
