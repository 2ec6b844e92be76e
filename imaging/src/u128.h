#pragma once

// An unsigned 128-bit integer from two halves, for the exact products of the height rule
// and the fitted decode; written out so that neither depends on a compiler's __int128 or
// long double.

#include <compare>
#include <cstdint>

namespace imaging {

struct U128 {
    uint64_t hi = 0, lo = 0;
    friend constexpr auto operator<=>(const U128&, const U128&) = default;
};

inline int BitLength(U128 v) {
    int n = 0;
    for (uint64_t part = v.hi ? v.hi : v.lo; part; part >>= 1) ++n;
    return v.hi ? n + 64 : n;
}

inline U128 ShiftRight(U128 v, int n) {
    if (n <= 0) return v;
    if (n >= 128) return {};
    if (n >= 64) return {0, v.hi >> (n - 64)};
    return {v.hi >> n, (v.lo >> n) | (v.hi << (64 - n))};
}

inline bool BitSet(U128 v, int n) { return n >= 64 ? (v.hi >> (n - 64)) & 1 : (v.lo >> n) & 1; }

// True when any of the low n bits (n < 128) is set.
inline bool AnyBelow(U128 v, int n) {
    if (n <= 0) return false;
    if (n >= 64) return v.lo != 0 || (n > 64 && (v.hi & ((uint64_t{1} << (n - 64)) - 1)) != 0);
    return (v.lo & ((uint64_t{1} << n) - 1)) != 0;
}

inline U128 Add(U128 v, uint64_t n) {
    U128 r{v.hi, v.lo + n};
    if (r.lo < n) ++r.hi;
    return r;
}

inline U128 Increment(U128 v) { return Add(v, 1); }

// a * b for a 64-bit and a 32-bit factor.
inline U128 Multiply(uint64_t a, uint32_t b) {
    const uint64_t lo = (a & 0xFFFFFFFFu) * b;
    const uint64_t hi = (a >> 32) * b + (lo >> 32);
    return {hi >> 32, (hi << 32) | (lo & 0xFFFFFFFFu)};
}

// v / d, rounded down, for a divisor d > 0 of 32 bits: long division by 32-bit digits.
// `remainder`, where given, gets what is left.
inline U128 Divide(U128 v, uint32_t d, uint64_t* remainder = nullptr) {
    const uint32_t digits[4] = {uint32_t(v.hi >> 32), uint32_t(v.hi), uint32_t(v.lo >> 32), uint32_t(v.lo)};
    U128 quotient;
    uint64_t left = 0;
    for (uint32_t digit : digits) {
        const uint64_t cur = (left << 32) | digit;
        left = cur % d;
        quotient = {(quotient.hi << 32) | (quotient.lo >> 32), (quotient.lo << 32) | (cur / d)};
    }
    if (remainder) *remainder = left;
    return quotient;
}

}  // namespace imaging
