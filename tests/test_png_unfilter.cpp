/*
 * Checks the kernels that undo PNG's row filters, with the scalar set as the yardstick. The scalar
 * kernels are first held to rows worked out by hand; the vector sets found on this machine must
 * then give the same bytes as the scalar ones on pseudo-random rows, first one row at a time, then
 * two at once. The later tests lean on the first: agreement with scalar proves little unless the
 * hand-worked rows pass. Kernel sets come from UnfilterAt, which gives null for a level that
 * cannot be used here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codecs/png_unfilter.h"

using imaging::DrawKernels;
using imaging::UnfilterAt;
using imaging::UnfilterKernels;

namespace {

// Repeatable bytes: the same seed gives the same row, so a failing case fails again on the next
// run. The top byte of the state is taken because the low bits of such a generator cycle quickly;
// the lowest one merely alternates.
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
    const UnfilterKernels* scalar = UnfilterAt(DrawKernels::Scalar);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "filter " << int{c.filter});
        std::vector<uint8_t> out(in.size());
        // The length is in bytes, and the last argument is how far back "left" lies. The first
        // pixel has nothing to its left, which counts as 0: Average gives 1 + (0 + 10) / 2 = 6 for
        // byte 0, while byte 3 uses the finished 6, not the filtered 1.
        scalar->row(c.filter, in.data(), prior.data(), out.data(), in.size(), 3);
        EXPECT_EQ(out, c.out);
    }
}

// The kernel sets this program builds and this processor runs; SSE2 is always built on x86-64.
std::vector<const UnfilterKernels*> VectorLevels() {
    std::vector<const UnfilterKernels*> levels;
    for (const DrawKernels level : {DrawKernels::Sse2, DrawKernels::Avx2})
        if (const UnfilterKernels* kernels = UnfilterAt(level)) levels.push_back(kernels);
#if defined(__x86_64__)
    // EXPECT, not ASSERT: a fatal assertion returns void and would not compile in a function that
    // returns a vector.
    EXPECT_NE(UnfilterAt(DrawKernels::Sse2), nullptr);
#endif
    return levels;
}

constexpr unsigned kPixelBytes[] = {1, 2, 3, 4, 6, 8};
// Times the pixel size these give rows of 1 to 8000 bytes. With 1-byte pixels, 16 fills one SSE2
// register exactly, and 33 leaves a single byte over after 32.
constexpr size_t kPixels[] = {1, 2, 5, 11, 16, 33, 1000};

// Every kernel set gives the scalar bytes, for every filter, every pixel size and row lengths
// around the vector widths.
TEST(PngUnfilter, EveryBuiltLevelAgreesWithScalar) {
    const UnfilterKernels* scalar = UnfilterAt(DrawKernels::Scalar);
    const std::vector<const UnfilterKernels*> levels = VectorLevels();
    if (levels.empty()) GTEST_SKIP() << "this build has no vector kernels";
    // Each level adds 6 pixel sizes * 7 lengths * 5 filters = 210 comparisons.
    int compared = 0;
    for (const UnfilterKernels* kernels : levels)
        for (const unsigned pixelBytes : kPixelBytes)
            for (const size_t pixels : kPixels)
                for (uint8_t filter = 0; filter <= 4; ++filter) {
                    SCOPED_TRACE(testing::Message()
                                 << (kernels == UnfilterAt(DrawKernels::Sse2) ? "SSE2" : "AVX2") << ", " << pixelBytes
                                 << " bytes a pixel, " << pixels << " pixels, filter " << int{filter});
                    const size_t bytes = pixels * pixelBytes;
                    const std::vector<uint8_t> in = Noise(bytes, static_cast<uint32_t>(bytes * 5 + filter));
                    const std::vector<uint8_t> prior = Noise(bytes, static_cast<uint32_t>(bytes * 7 + pixelBytes));
                    std::vector<uint8_t> expected(bytes), got(bytes);
                    scalar->row(filter, in.data(), prior.data(), expected.data(), bytes, pixelBytes);
                    kernels->row(filter, in.data(), prior.data(), got.data(), bytes, pixelBytes);
                    EXPECT_EQ(got, expected);
                    ++compared;
                }
    EXPECT_GT(compared, 0);
}

// Two rows at once give what two single rows give, for every filter, at every level.
TEST(PngUnfilter, PairsAgreeWithTwoSingleRows) {
    std::vector<const UnfilterKernels*> levels = VectorLevels();
    // Scalar joins the list because its pair kernel needs checking too; the loop therefore has
    // work even without vector kernels.
    levels.push_back(UnfilterAt(DrawKernels::Scalar));
    const UnfilterKernels* scalar = UnfilterAt(DrawKernels::Scalar);
    for (const UnfilterKernels* kernels : levels)
        for (const unsigned pixelBytes : kPixelBytes)
            for (const size_t pixels : kPixels)
                for (uint8_t filter = 0; filter <= 4; ++filter) {
                    SCOPED_TRACE(testing::Message()
                                 << pixelBytes << " bytes a pixel, " << pixels << " pixels, filter " << int{filter});
                    const size_t bytes = pixels * pixelBytes;
                    const std::vector<uint8_t> in = Noise(bytes, static_cast<uint32_t>(bytes * 3));
                    const std::vector<uint8_t> inNext = Noise(bytes, static_cast<uint32_t>(bytes * 11));
                    const std::vector<uint8_t> prior = Noise(bytes, static_cast<uint32_t>(bytes * 13 + pixelBytes));
                    std::vector<uint8_t> expected(bytes), expectedNext(bytes), got(bytes), gotNext(bytes);
                    scalar->row(filter, in.data(), prior.data(), expected.data(), bytes, pixelBytes);
                    // The row above the second row is the first one already unfiltered, so
                    // `expected` must be complete before this call.
                    scalar->row(filter, inNext.data(), expected.data(), expectedNext.data(), bytes, pixelBytes);
                    // Only the row above the first is passed in; the kernel has to use its own
                    // first output row as the prior of the second.
                    kernels->pair(filter, in.data(), inNext.data(), prior.data(), got.data(), gotNext.data(), bytes,
                                  pixelBytes);
                    EXPECT_EQ(got, expected);
                    EXPECT_EQ(gotNext, expectedNext);
                }
}
