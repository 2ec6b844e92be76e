#include "imaging/fit.h"

#include <algorithm>

#include "codecs/codecs.h"
#include "imaging/graphics.h"
#include "pixels.h"
#include "reduce.h"
#include "u128.h"

namespace imaging {

namespace {

// The smallest size a fitted draw of a w x h picture may be decoded at: the picture
// shrunk to fit the box, rounded up, and never more than the picture.
struct Need {
    uint32_t width, height;
};

Need FitInto(uint32_t w, uint32_t h, uint64_t boxWidth, uint64_t boxHeight) {
    // Scale by the tighter side; an unbounded side does not limit.
    const uint64_t bw = boxWidth ? boxWidth : UINT64_MAX, bh = boxHeight ? boxHeight : UINT64_MAX;
    if (w <= bw && h <= bh) return {w, h};
    // Compare bw / w with bh / h exactly: bw * h against bh * w, in 128 bits.
    const bool byWidth = Multiply(bw, h) <= Multiply(bh, w);
    const uint64_t num = byWidth ? bw : bh;
    const uint32_t den = byWidth ? w : h;  // not 0: the side that is over its box
    auto scaled = [&](uint32_t side) {
        const U128 v = Divide(Add(Multiply(num, side), den - 1), den);
        return v.hi != 0 || v.lo >= side ? side : std::max<uint32_t>(static_cast<uint32_t>(v.lo), 1);
    };
    return {scaled(w), scaled(h)};
}

// The largest whole factor that keeps a side of `side` pixels at least `need` (1 <= need <= side)
// once reduced: ceil(side / f) >= need exactly when f * (need - 1) < side.
uint32_t LargestFactor(uint32_t side, uint32_t need) { return need <= 1 ? side : (side - 1) / (need - 1); }

// The picture read row by row into a box reduction, when the format has a row reader for
// this file and the reduction saves anything; false otherwise, and then nothing is held.
// A reader that fails midway, or an abandoned read, leaves the whole decode to say why.
bool DecodeReduced(ByteView bytes, uint64_t boxWidth, uint64_t boxHeight, FittedPicture& out) {
    const Codec* codec = FindCodec(bytes);
    std::unique_ptr<RowReader> reader = codec ? OpenRowReader(bytes) : nullptr;
    if (!reader) return false;
    const uint32_t w = reader->Width(), h = reader->Height();
    const Need need = FitInto(w, h, boxWidth, boxHeight);
    const uint32_t factor = std::min(LargestFactor(w, need.width), LargestFactor(h, need.height));
    if (factor < 2) return false;
    Image image;
    if (ReduceRows(*reader, factor, image) != Status::Ok) return false;
    image.format = codec->format;
    out.picture = WrapDecoded(std::move(image));
    if (!out.picture->HoldsImage()) return false;
    out.width = w;
    out.height = h;
    return true;
}

bool IsMetafile(TGPBitmap& bitmap) {
    return bitmap.GetFormat() == ImageFormat::Emf || bitmap.GetFormat() == ImageFormat::Wmf;
}

}  // namespace

bool DecodeToFit(StreamSource& stream, uint64_t boxWidth, uint64_t boxHeight, FittedPicture& out,
                 const std::atomic<bool>* abandon, FitReduction reduction) {
    out = FittedPicture{};
    const AbandonScope scope(abandon);
    const uint8_t* data = stream.Contiguous();
    const int64_t size = stream.Size();
    const bool boxed = boxWidth || boxHeight;
    if (boxed && data && size >= 0) {
        const ByteView bytes(data, static_cast<size_t>(size));
        uint32_t w = 0, h = 0;
        if (ProbeJPEG(bytes, w, h)) {
            const Need need = FitInto(w, h, boxWidth, boxHeight);
            Image image;
            try {
                const Status status = DecodeJPEGScaled(bytes, need.width, need.height, image);
                if (status == Status::Ok) {
                    out.width = w;
                    out.height = h;
                    image.format = ImageFormat::Jpeg;
                    out.picture = WrapDecoded(std::move(image));
                    if (out.picture->HoldsImage()) return true;
                }
            } catch (...) {  // as for any decoder: not decoded, and the full decode below says why
            }
        } else if (reduction == FitReduction::Rows) {
            try {
                if (DecodeReduced(bytes, boxWidth, boxHeight, out)) return true;
            } catch (...) {  // a reduction that runs out of memory: the whole decode below says why
            }
            out = FittedPicture{};
        }
    }
    // The full decode; for a JPEG that failed above it also gives the reason (an abandoned
    // decode stops there at once).
    out.picture = std::make_unique<TGPBitmap>(stream, false);
    if (!out.picture->HoldsImage()) return false;
    out.width = out.picture->GetWidth();
    out.height = out.picture->GetHeight();
    const Need need = FitInto(out.width, out.height, boxWidth, boxHeight);
    if (!boxed || !IsMetafile(*out.picture) || (need.width == out.width && need.height == out.height)) return true;
    // Records are drawn at the size they are shown.
    auto drawn = std::make_unique<TGPBitmap>(static_cast<int32_t>(need.width), static_cast<int32_t>(need.height),
                                             kPixelFormat32bppARGB);
    TGPGraphics graphics(drawn.get());
    if (graphics.DrawImage(out.picture.get(), 0, 0, static_cast<int32_t>(need.width),
                           static_cast<int32_t>(need.height)) == Status::Ok)
        out.picture = std::move(drawn);
    return true;
}

}  // namespace imaging
