#pragma once

#include <algorithm>
#include <cstdint>

#include "pixels.h"

namespace imaging {

// Source-over of one premultiplied result, 0xAARRGGBB, onto a target pixel. Ringing can
// leave a colour above its alpha; it is held to it.
inline void Composite(uint32_t s, uint32_t& dst, bool premultipliedTarget) {
    const uint32_t sa = s >> 24;
    if (sa == 0) return;
    const uint32_t sr = std::min((s >> 16) & 0xFF, sa), sg = std::min((s >> 8) & 0xFF, sa), sb = std::min(s & 0xFF, sa);
    const uint32_t d = dst;
    const uint32_t da = d >> 24;
    if (sa == 255 || da == 0) {
        dst = premultipliedTarget ? Argb(sa, sr, sg, sb) : Unpremultiply(Argb(sa, sr, sg, sb));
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
inline void CompositeStraight(uint32_t s, uint32_t& dst, bool premultipliedTarget) {
    const uint32_t sa = s >> 24;
    if (sa == 255 || (!premultipliedTarget && (dst >> 24) == 0)) {
        dst = s;
        return;
    }
    if (sa == 0) return;
    Composite(Premultiply(s), dst, premultipliedTarget);
}

}  // namespace imaging
