#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codecs/png_unfilter.h"

using imaging::UnfilterAt;
using imaging::UnfilterLevel;
using imaging::UnfilterRowFn;

namespace {

std::vector<uint8_t> Noise(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    for (uint8_t& v : out) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(seed >> 24);
    }
    return out;
}

}  // namespace

TEST(PngUnfilter, ScalarUndoesEachFilterByItsDefinition) {
    // One row of two 3-byte pixels above another: Sub, Up, Average and Paeth by hand.
    const std::vector<uint8_t> prior = {10, 20, 30, 200, 100, 50};
    const std::vector<uint8_t> in = {1, 2, 3, 4, 5, 6};
    const struct {
        uint8_t filter;
        std::vector<uint8_t> out;
    } cases[] = {
        {0, {1, 2, 3, 4, 5, 6}},         {1, {1, 2, 3, 5, 7, 9}},
        {2, {11, 22, 33, 204, 105, 56}}, {3, {6, 12, 18, 107, 61, 40}},  // 1 + 10 / 2, ...; then 4 + (6 + 200) / 2, ...
        {4, {11, 22, 33, 204, 105, 56}},  // then left 11, up 200, up-left 10: up is nearest
    };
    const UnfilterRowFn scalar = UnfilterAt(UnfilterLevel::Scalar);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "filter " << int{c.filter});
        std::vector<uint8_t> out(in.size());
        scalar(c.filter, in.data(), prior.data(), out.data(), in.size(), 3);
        EXPECT_EQ(out, c.out);
    }
}

// Every kernel set this program builds gives the scalar bytes, for every filter, every pixel
// size and row lengths around the vector widths.
TEST(PngUnfilter, EveryBuiltLevelAgreesWithScalar) {
    const UnfilterRowFn scalar = UnfilterAt(UnfilterLevel::Scalar);
    int compared = 0;
    for (const UnfilterLevel level : {UnfilterLevel::Sse2, UnfilterLevel::Avx2}) {
        const UnfilterRowFn kernel = UnfilterAt(level);
#if defined(__x86_64__)
        if (level == UnfilterLevel::Sse2) {
            ASSERT_NE(kernel, nullptr) << "SSE2 is always built on x86-64";
        }
#endif
        if (!kernel) continue;
        for (const unsigned pixelBytes : {1u, 2u, 3u, 4u, 6u, 8u})
            for (const size_t pixels :
                 {size_t{1}, size_t{2}, size_t{5}, size_t{11}, size_t{16}, size_t{33}, size_t{1000}})
                for (uint8_t filter = 0; filter <= 4; ++filter) {
                    SCOPED_TRACE(testing::Message()
                                 << "level " << static_cast<int>(level) << ", " << pixelBytes << " bytes a pixel, "
                                 << pixels << " pixels, filter " << int{filter});
                    const size_t bytes = pixels * pixelBytes;
                    const std::vector<uint8_t> in = Noise(bytes, static_cast<uint32_t>(bytes * 5 + filter));
                    const std::vector<uint8_t> prior = Noise(bytes, static_cast<uint32_t>(bytes * 7 + pixelBytes));
                    std::vector<uint8_t> expected(bytes), got(bytes);
                    scalar(filter, in.data(), prior.data(), expected.data(), bytes, pixelBytes);
                    kernel(filter, in.data(), prior.data(), got.data(), bytes, pixelBytes);
                    EXPECT_EQ(got, expected);
                    ++compared;
                }
    }
    EXPECT_GT(compared, 0);
}
