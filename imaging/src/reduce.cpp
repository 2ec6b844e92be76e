/*
 * Source rows pass through a small strip into running column sums, and each completed block row
 * turns those sums into one row of the result. ReduceRows drives the cycle: Start once, then Room,
 * a read into the strip and Take until the reader has no rows left, then Finish. The two row
 * counters tie the steps together, deciding where a block row begins, how much may be read and
 * where its means are stored.
 */
#include "reduce.h"

#include <algorithm>

namespace imaging {

namespace {

// The row loading's only kernel here; every level gives the same values.
struct ReduceKernels {
#if IMAGING_HAVE_SSE2
    static constexpr auto PremultiplyRow = PremultiplyRowToFixedSse2;
#else
    static constexpr auto PremultiplyRow = PremultiplyRowToFixedScalar;
#endif
};

// Rows of the picture held at once: enough to keep the loops long, few enough that a
// 16000-pixel-wide picture costs a megabyte.
constexpr uint32_t kStripRows = 8;

}  // namespace

Status BoxReduction::Start(uint32_t width, uint32_t height, PixelForm form, const uint32_t* palette, bool opaque,
                           uint32_t factor) {
    if (width == 0 || height == 0 || factor == 0) return Status::InvalidParameter;
    height_ = height, factor_ = factor, rowsIn_ = 0, blockRowsIn_ = 0;
    hx_ = Axis{};
    // A factor beyond the width gives a single block, so capping the box there changes no result
    // and keeps it within int32_t.
    hx_.box = static_cast<int32_t>(std::min(factor, width));
    hx_.srcLen = static_cast<int32_t>(width);
    hx_.srcMin = 0;
    // Rounds up, in 64 bits so that the addition cannot wrap: width 10 by factor 4 gives 3 blocks,
    // of 4, 4 and 2 pixels.
    hx_.srcMax = static_cast<int32_t>((uint64_t{width} + factor - 1) / factor);
    const uint32_t resultHeight = static_cast<uint32_t>((uint64_t{height} + factor - 1) / factor);
    strip_ = Image{};
    strip_.opaque = opaque;
    if (Status s = strip_.pixels.Allocate(width, std::min(kStripRows, height), false, form); s != Status::Ok) return s;
    if (BitsPerPixel(form) <= 8 && form != PixelForm::Grey8) std::copy_n(palette, 256, strip_.pixels.Palette());
    result_ = Image{};
    if (Status s = result_.pixels.Allocate(static_cast<uint32_t>(hx_.srcMax), resultHeight, false); s != Status::Ok)
        return s;
    means_.assign(static_cast<size_t>(hx_.srcMax) * 4, 0);
    return Status::Ok;
}

uint32_t BoxReduction::Room() const {
    // No strip may straddle two block rows. With height 20 and factor 12, the calls give 8, 4, 8
    // and finally 0.
    return std::min({strip_.pixels.Height(), height_ - rowsIn_, factor_ - blockRowsIn_});
}

void BoxReduction::Take(uint32_t count) {
    if (count == 0) return;
    WithColumnSums(scratch_, strip_.opaque, factor_, [&](auto& sums) {
        SumColumns<ReduceKernels>(strip_, 0, hx_.srcLen, 0, static_cast<int32_t>(count), blockRowsIn_ == 0, scratch_,
                                  sums);
    });
    rowsIn_ += count, blockRowsIn_ += count;
    if (blockRowsIn_ == factor_ || rowsIn_ == height_) FinishBlockRow();
}

// The block row's means, back to straight 8-bit pixels.
void BoxReduction::FinishBlockRow() {
    // Selected by factor_, as in Take, even when the last block row is shorter, so both reach the
    // same sums.
    WithColumnSums(scratch_, strip_.opaque, factor_, [&](auto& sums) {
        MeansOfBlocks(hx_, 0, hx_.srcMax, 0, static_cast<int32_t>(blockRowsIn_), strip_.opaque, sums, means_.data());
    });
    // rowsIn_ already counts this block row: at height 20 and factor 12, 12 gives row 0 and 20
    // gives row 1.
    uint32_t* out = result_.pixels.Row((rowsIn_ - 1) / factor_);
    for (int32_t b = 0; b < hx_.srcMax; ++b) out[b] = StraightFromFixed(means_.data() + static_cast<size_t>(b) * 4);
    blockRowsIn_ = 0;
}

Image BoxReduction::Finish() {
    strip_ = Image{};
    // A picture still short of rows yields an empty image, not a partial one.
    if (rowsIn_ != height_) return Image{};
    result_.UpdateOpaque();
    return std::move(result_);
}

Status ReduceRows(RowReader& reader, uint32_t factor, Image& out) {
    out = Image{};
    BoxReduction reduction;
    const Status started =
        reduction.Start(reader.Width(), reader.Height(), reader.Form(), reader.Palette(), reader.Opaque(), factor);
    if (started != Status::Ok) return started;
    while (reader.RowsRead() < reader.Height()) {
        if (Abandoned()) return AbandonedDecode(out);
        const uint32_t count = reduction.Room();
        // A failed read leaves `out` as the empty image set at the start.
        if (const Status s = reader.Read(count, reduction.Rows(), reduction.Stride()); s != Status::Ok) return s;
        reduction.Take(count);
    }
    out = reduction.Finish();
    return Status::Ok;
}

}  // namespace imaging
