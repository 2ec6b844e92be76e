#include "imaging/height_rule.h"

#include <cstdint>

#include "u128.h"

namespace imaging {

namespace {

// Rounds v (plus a sticky "something more below" flag) to `bits` significant bits, to
// nearest with ties to even, and adds the dropped bit count to exponent.
U128 RoundToBits(U128 v, bool sticky, int bits, int& exponent) {
    int drop = BitLength(v) - bits;
    if (drop <= 0) return v;  // exact already (sticky is only ever set with bits to drop)
    const bool half = BitSet(v, drop - 1);
    sticky = sticky || AnyBelow(v, drop - 1);
    U128 kept = ShiftRight(v, drop);
    if (half && (sticky || (kept.lo & 1))) kept = Increment(kept);
    if (BitLength(kept) > bits) {  // rounding carried into a new bit
        kept = ShiftRight(kept, 1);
        ++drop;
    }
    exponent += drop;
    return kept;
}

// height / width as a double: the quotient first rounded to a 64-bit significand, then
// to 53 bits. Returns significand m and exponent e with ratio = m * 2^e.
uint64_t Ratio(uint32_t width, uint32_t height, int& exponent) {
    exponent = 0;
    if (height == 0) return 0;
    // floor(height * 2^96 / width) has at least 65 bits, since height / width >= 2^-32:
    // 64 to keep and one to round on; the remainder tells whether more lies below.
    uint64_t remainder = 0;
    const U128 quotient = Divide({uint64_t{height} << 32, 0}, width, &remainder);
    exponent = -96;
    const U128 extended = RoundToBits(quotient, remainder != 0, 64, exponent);
    return RoundToBits(extended, false, 53, exponent).lo;
}

}  // namespace

int32_t ScaledHeight(uint32_t width, uint32_t height, int32_t drawWidth) {
    if (width == 0) return 0;
    int exponent = 0;
    const uint64_t m = Ratio(width, height, exponent);
    if (m == 0 || drawWidth == 0) return 0;
    const bool negative = drawWidth < 0;
    const uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(drawWidth) : static_cast<uint32_t>(drawWidth);
    // The exact product, rounded to a 64-bit significand, then cut toward zero.
    const U128 product = RoundToBits(Multiply(m, magnitude), false, 64, exponent);
    uint64_t whole;
    if (exponent >= 0) {
        whole = product.lo << exponent;  // never overflows: |drawWidth| * ratio < 2^63
    } else {
        whole = ShiftRight(product, -exponent).lo;
    }
    const uint64_t bits = negative ? 0 - whole : whole;
    return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

}  // namespace imaging
