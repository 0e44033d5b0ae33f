/*
 * Checks that StereoConvolver outputs each channel's linear convolution with the filter, delayed
 * by one block. The results are compared with a direct convolution, within 1e-12 of the reference
 * peak. A cut of run can call back before a chosen sample, and expectDelayed applies a per-sample
 * weight. The fade tests use that weight to describe the ramp that setFilter(..., true) produces.
 */
#include "dsp/StereoConvolver.h"
#include "tests/dsp/TestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using vimbrel::dsp::StereoConvolver;

namespace
{
constexpr std::size_t block = StereoConvolver::blockSize;

using vimbrel::dsp::testing::directConvolution;
using vimbrel::dsp::testing::randomVector;

struct Outputs
{
    std::vector<double> left, right;
};

// Runs both inputs through; `change` (if set) is called before sample `changeAt`.
template <typename Change>
Outputs run(StereoConvolver& convolver, const std::vector<double>& left, const std::vector<double>& right,
            std::size_t changeAt, Change change)
{
    // Both outputs are sized from the left input, and the right input is indexed with the same
    // range.
    Outputs y{std::vector<double>(left.size()), std::vector<double>(left.size())};
    for (std::size_t t = 0; t < left.size(); ++t)
    {
        if (t == changeAt)
            change();
        convolver.process(left[t], right[t], y.left[t], y.right[t]);
    }
    return y;
}

Outputs run(StereoConvolver& convolver, const std::vector<double>& left, const std::vector<double>& right)
{
    // Passing left.size() as changeAt means the empty callback never fires.
    return run(convolver, left, right, left.size(), [] {});
}

double peak(const std::vector<double>& v)
{
    // Starting at 1e-300 keeps the scale, and with it the tolerance, above zero for an all-zero
    // reference.
    double m = 1e-300;
    for (const double x : v)
        m = std::max(m, std::abs(x));
    return m;
}

// reference[t - 256] (0 before) at t, with the weight of `weight(t)`.
template <typename Weight>
void expectDelayed(const std::vector<double>& y, const std::vector<double>& reference, Weight weight,
                   double tolerance)
{
    const double scale = peak(reference);
    for (std::size_t t = 0; t < y.size(); ++t)
    {
        // The first block of output is zero, because the convolver lags its input by one block.
        const double expected = t < block ? 0.0 : weight(t) * reference[t - block];
        ASSERT_NEAR(y[t], expected, tolerance * scale) << "t = " << t;
    }
}
} // namespace

TEST(StereoConvolver, OutputsTheLinearConvolutionOfEachChannelDelayedBy256Samples)
{
    // Lengths at, below and above whole partitions, including one that ends inside the last partition.
    for (const std::size_t length : {std::size_t{1}, std::size_t{256}, std::size_t{257}, std::size_t{2209}})
    {
        const auto h = randomVector(length, 11);
        const auto left = randomVector(4000, 12);
        const auto right = randomVector(4000, 13);
        StereoConvolver convolver;
        convolver.prepare(length);
        // The partition count is the length rounded up to whole blocks. For example, 257 gives 2
        // and 2209 gives 9.
        EXPECT_EQ(convolver.getPartitionCount(), (length + block - 1) / block);
        convolver.setFilter(h, false);
        const auto y = run(convolver, left, right);
        const auto one = [](std::size_t) { return 1.0; };
        expectDelayed(y.left, directConvolution(left, h), one, 1e-12);
        expectDelayed(y.right, directConvolution(right, h), one, 1e-12);
    }
}

TEST(StereoConvolver, OutputBlockIsReadableFromItsFirstSample)
{
    const auto h = randomVector(600, 21);
    const auto left = randomVector(1500, 22);
    const auto right = randomVector(1500, 23);
    StereoConvolver convolver;
    convolver.prepare(h.size());
    convolver.setFilter(h, false);
    for (std::size_t t = 0; t < left.size(); ++t)
    {
        ASSERT_EQ(convolver.getPosition(), t % block);
        const std::size_t at = convolver.getPosition();
        // The output buffers already hold the sample that process will return at this position, so
        // a block is fully computed before it is read.
        const double expectedLeft = convolver.outputLeft()[at];
        const double expectedRight = convolver.outputRight()[at];
        double l, r;
        convolver.process(left[t], right[t], l, r);
        ASSERT_EQ(l, expectedLeft) << t;
        ASSERT_EQ(r, expectedRight) << t;
    }
}

TEST(StereoConvolver, PendingResponseFadesInOverOneBlockFromSilenceAfterPreparation)
{
    const auto h = randomVector(700, 31);
    const auto left = randomVector(2000, 32);
    const auto right = randomVector(2000, 33);
    StereoConvolver convolver;
    convolver.prepare(h.size());
    convolver.setFilter(h, true);
    const auto y = run(convolver, left, right);
    // Outputs 256 .. 511 carry the weight (i + 0.5) / 256, then the full response.
    const auto fadeIn = [](std::size_t t) { return t < 2 * block ? (t - block + 0.5) / block : 1.0; };
    expectDelayed(y.left, directConvolution(left, h), fadeIn, 1e-12);
    expectDelayed(y.right, directConvolution(right, h), fadeIn, 1e-12);
}

TEST(StereoConvolver, PendingResponseCrossFadesFromTheOldOneAtTheNextBlockBoundary)
{
    const auto oldResponse = randomVector(500, 41);
    const auto newResponse = randomVector(900, 42);
    const auto left = randomVector(3000, 43);
    const auto right = randomVector(3000, 44);
    StereoConvolver convolver;
    convolver.prepare(900);
    convolver.setFilter(oldResponse, false);
    // Set mid-block (sample 1000): the fade covers the outputs of the next block, 1024 .. 1279.
    const auto y = run(convolver, left, right, 1000, [&] { convolver.setFilter(newResponse, true); });
    for (const auto* channel : {&left, &right})
    {
        const auto& out = channel == &left ? y.left : y.right;
        const auto before = directConvolution(*channel, oldResponse);
        const auto after = directConvolution(*channel, newResponse);
        // The tolerance uses the larger peak of the two references, since the output mixes both.
        const double scale = std::max(peak(before), peak(after));
        // Comparison starts at one block, so t - block indexes valid reference samples.
        for (std::size_t t = block; t < out.size(); ++t)
        {
            // The weight is 0 until the block boundary at 1024, then ramps across 1024 to 1279.
            const double w = t < 1024 ? 0.0 : t < 1280 ? (t - 1024 + 0.5) / block : 1.0;
            const double expected = (1.0 - w) * before[t - block] + w * after[t - block];
            ASSERT_NEAR(out[t], expected, 1e-12 * scale) << t;
        }
    }
}

TEST(StereoConvolver, ImmediateResponseCancelsAFadeThatHasNotStarted)
{
    const auto first = randomVector(300, 51);
    const auto second = randomVector(300, 52);
    const auto left = randomVector(1500, 53);
    const auto right = randomVector(1500, 54);
    StereoConvolver convolver;
    convolver.prepare(300);
    convolver.setFilter(first, true);
    // The immediate call comes before any processing, so the output matches the second response
    // from the start with no fade.
    convolver.setFilter(second, false);
    const auto y = run(convolver, left, right);
    const auto one = [](std::size_t) { return 1.0; };
    expectDelayed(y.left, directConvolution(left, second), one, 1e-12);
    expectDelayed(y.right, directConvolution(right, second), one, 1e-12);
}
