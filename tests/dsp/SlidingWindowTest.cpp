/*
 * Checks the LoudStage window helpers. It covers sliding maximum and minimum sequences, Ring reads
 * of earlier pushes, and Pass turning one cut into a ramped or held shape. Each value is pushed
 * one at a time, and every returned value is collected.
 */
#include "dsp/LoudStage.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using vimbrel::dsp::LoudStage;

namespace
{
template <typename Window>
std::vector<double> pushAll(Window& window, const std::vector<double>& values)
{
    std::vector<double> out;
    for (const double v : values)
        out.push_back(window.push(v));
    return out;
}

std::vector<double> processAll(LoudStage::Pass& pass, const std::vector<double>& cuts, bool lowLatency)
{
    std::vector<double> out;
    for (const double c : cuts)
        out.push_back(pass.process(c, lowLatency));
    return out;
}
} // namespace

TEST(SlidingWindows, LoudWindowsGiveTheExampleSequences)
{
    LoudStage::SlidingMax maximum;
    maximum.prepare(3);
    // With a window of 3, each output is the extreme of the last three pushes: at index 4 the
    // window is {2, 0, 0}, giving 2.
    EXPECT_EQ(pushAll(maximum, {1, 3, 2, 0, 0, 0}), (std::vector<double>{1, 3, 3, 3, 2, 0}));

    LoudStage::SlidingMin minimum;
    minimum.prepare(3);
    EXPECT_EQ(pushAll(minimum, {-1, -3, -2, 0, 0, 0}), (std::vector<double>{-1, -3, -3, -3, -2, 0}));
    minimum.reset();
    // For all-positive input the expected outputs stay at 0, so the reported minimum never rises
    // above zero.
    EXPECT_EQ(pushAll(minimum, {1, 4, 2, 5}), (std::vector<double>{0, 0, 0, 0}));

    LoudStage::SlidingMax single; // constructed with a window of one
    // The -1 comes out as 0, so the reported maximum never falls below zero.
    EXPECT_EQ(pushAll(single, {2, -1, 5}), (std::vector<double>{2, 0, 5}));
}

TEST(SlidingWindows, AnEqualNewerValueHoldsTheExtremeForAFullWindowFromItsOwnPush)
{
    LoudStage::SlidingMax maximum;
    maximum.prepare(3);
    // The second 5, pushed at index 1, keeps the output at 5 through index 3. The first 5 alone
    // would cover only indices 0 to 2.
    EXPECT_EQ(pushAll(maximum, {5, 5, 1, 1, 1, 1}), (std::vector<double>{5, 5, 5, 5, 1, 1}));

    LoudStage::SlidingMin minimum;
    minimum.prepare(3);
    EXPECT_EQ(pushAll(minimum, {-5, -5, -1, -1, -1, -1}), (std::vector<double>{-5, -5, -5, -5, -1, -1}));
}

TEST(SlidingWindows, RingReadsTheValuePushedAGivenNumberOfPushesAgo)
{
    LoudStage::Ring<double> ring;
    ring.assign(4);
    for (const double v : {1.0, 2.0, 3.0})
        ring.push(v);
    EXPECT_EQ(ring.delayed(0), 3.0);
    EXPECT_EQ(ring.delayed(2), 1.0);
    // Slots not yet written read as zero.
    EXPECT_EQ(ring.delayed(3), 0.0);
    ring.push(4.0);
    ring.push(5.0);
    // After pushes 1 to 5, the value three pushes back from 5 is 2.
    EXPECT_EQ(ring.delayed(3), 2.0);
    ring.clear();
    EXPECT_EQ(ring.delayed(1), 0.0);

    using Bands = std::array<std::array<double, 2>, 12>;
    // Ring also holds array elements and returns them whole.
    LoudStage::Ring<Bands> bands;
    bands.assign(3);
    Bands b{};
    b[11][1] = 7.0;
    bands.push(b);
    bands.push(Bands{});
    EXPECT_EQ(bands.delayed(1)[11][1], 7.0);
    EXPECT_EQ(bands.delayed(2)[11][1], 0.0);
}

TEST(SlidingWindows, PassTurnsASingleCutIntoATriangleOrAHeldCut)
{
    struct Case
    {
        std::size_t alignment;
        bool lowLatency;
        std::vector<double> expected;
    };
    // Window 3 with a -6 cut at sample 0: the normal path ramps to the peak at sample 2 and back.
    // Low latency holds -6 for three samples, then ramps back. Alignment 2 shifts the whole shape
    // by two samples.
    const std::vector<Case> cases = {
        {0, false, {-2, -4, -6, -4, -2, 0, 0}},
        {0, true, {-6, -6, -6, -4, -2, 0, 0}},
        {2, false, {0, 0, -2, -4, -6, -4, -2, 0, 0}},
    };
    for (const auto& c : cases)
    {
        LoudStage::Pass pass;
        pass.prepare(3, c.alignment);
        std::vector<double> cuts(c.expected.size(), 0.0);
        cuts[0] = -6.0;
        const auto out = processAll(pass, cuts, c.lowLatency);
        ASSERT_EQ(out.size(), c.expected.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_NEAR(out[i], c.expected[i], 1e-15) << "alignment " << c.alignment << ", low latency "
                                                      << c.lowLatency << ", sample " << i;

        pass.reset();
        // After reset, the same input must give the same outputs, so no state survives it.
        EXPECT_EQ(processAll(pass, cuts, c.lowLatency), out) << "after reset";
    }
}
