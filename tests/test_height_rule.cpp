#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <random>

#include "imaging/height_rule.h"
#include "u128.h"

using imaging::ScaledHeight;

namespace {

struct Case {
    uint32_t w, h;
    int32_t drawWidth, expected;
};

// The worked values of the height rule, including the cases where rounding decides.
const Case kCases[] = {
    {800, 600, 800, 600},
    {800, 600, 400, 300},
    {800, 600, 40, 30},
    {640, 480, 333, 249},
    {300, 200, 300, 199},
    {1280, 853, 1280, 852},
    {3, 1, 3, 0},
    {100, 200, -10, -20},
    {800, 600, 0, 0},
    {1, 1, INT32_MAX, INT32_MAX},
    {1, 1, INT32_MIN, INT32_MIN},
    {5, 0, 100, 0},
    {1, 0xFFFFFFFFu, 1, -1},  // 4294967295 keeps its low 32 bits
};

TEST(HeightRule, WorkedValues) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.drawWidth);
        EXPECT_EQ(ScaledHeight(c.w, c.h, c.drawWidth), c.expected);
    }
}

TEST(HeightRule, ZeroWidthSourceGivesZero) { EXPECT_EQ(ScaledHeight(0, 100, 50), 0); }

#if defined(__x86_64__) && LDBL_MANT_DIG == 64
// Where long double is the 64-bit-significand format, the rule can be written with it
// directly; the integer version must agree everywhere. Elsewhere (arm64's long double is
// the 113-bit one) the rule is held by WorkedValues above, its cases where rounding
// decides included, and by the panel, form and command-line tests of the drawn height.
int32_t WithLongDouble(uint32_t w, uint32_t h, int32_t drawWidth) {
    volatile long double q = static_cast<long double>(h) / static_cast<long double>(w);
    const double ratio = static_cast<double>(q);
    volatile long double product = static_cast<long double>(drawWidth) * static_cast<long double>(ratio);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(product))));
}

TEST(HeightRule, AgreesWithExtendedPrecisionArithmetic) {
    std::mt19937_64 rng(12345);
    auto pick = [&](int bits) { return static_cast<uint32_t>(rng() >> (64 - bits)); };
    for (int i = 0; i < 400000; ++i) {
        const uint32_t w = std::max<uint32_t>(1, pick(1 + i % 32));
        const uint32_t h = pick(1 + (i / 32) % 32);
        const int32_t d = static_cast<int32_t>(pick(1 + (i / 7) % 32)) * ((i & 1) ? -1 : 1);
        ASSERT_EQ(ScaledHeight(w, h, d), WithLongDouble(w, h, d)) << w << "x" << h << " at " << d;
    }
    // Small pictures at every width up to a few thousand: where the cut lands just below a whole number.
    for (uint32_t w = 1; w <= 64; ++w)
        for (uint32_t h = 1; h <= 64; ++h)
            for (int32_t d = -300; d <= 3000; d += 7)
                ASSERT_EQ(ScaledHeight(w, h, d), WithLongDouble(w, h, d)) << w << "x" << h << " at " << d;
}
#endif

#if defined(__SIZEOF_INT128__)
// The 128-bit arithmetic the rule and the fitted decode share, against the compiler's own
// 128-bit integers, including the carries and full-width quotients.
TEST(U128, MatchesTheCompilersOwn) {
    using Wide = unsigned __int128;
    auto wide = [](imaging::U128 v) { return Wide{v.hi} << 64 | v.lo; };
    std::mt19937_64 random(18);
    for (int i = 0; i < 200000; ++i) {
        const uint64_t a = i % 3 ? random() : UINT64_MAX - random() % 4;
        const uint32_t b = static_cast<uint32_t>(i % 5 ? random() : UINT32_MAX),
                       d = std::max<uint32_t>(1, b >> (i % 32));
        const imaging::U128 product = imaging::Multiply(a, b);
        ASSERT_EQ(wide(product), Wide{a} * b) << a << " * " << b;
        const uint64_t n = i % 2 ? random() : UINT64_MAX;
        ASSERT_EQ(wide(imaging::Add(product, n)), Wide{a} * b + n) << a << " * " << b << " + " << n;
        const imaging::U128 v{random(), random()};
        uint64_t remainder = 0;
        ASSERT_EQ(wide(imaging::Divide(v, d, &remainder)), wide(v) / d) << d;
        ASSERT_EQ(remainder, static_cast<uint64_t>(wide(v) % d)) << d;
        ASSERT_EQ(imaging::Multiply(a, b) <= imaging::Multiply(n, d), Wide{a} * b <= Wide{n} * d);
    }
}
#endif

}  // namespace
