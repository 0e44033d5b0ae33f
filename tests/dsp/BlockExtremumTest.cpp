#include "dsp/BlockExtremum.h"
#include "dsp/LaneExtremum.h"
#include "dsp/LoudStage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace vimbrel::dsp
{
namespace
{
// Noisy material with few distinct levels (so equal values are common), long rising and falling runs and
// the odd infinity: every way a value can enter and leave a window.
std::vector<double> awkwardStream(std::size_t length, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> level(-6, 6);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> values(length);
    for (std::size_t n = 0; n < length; ++n)
    {
        const std::size_t phase = n % 1500;
        if (phase < 300)
            values[n] = static_cast<double>(phase);
        else if (phase < 600)
            values[n] = -static_cast<double>(phase);
        else if (phase < 1000)
            values[n] = level(random);
        else
            values[n] = normal(random);
    }
    values[777] = std::numeric_limits<double>::infinity();
    values[2222] = -std::numeric_limits<double>::infinity();
    return values;
}

// The extreme of the last `window` values up to n (fewer after a reset), by looking at all of them.
double bruteForce(const std::vector<double>& values, std::size_t from, std::size_t n, std::size_t window,
                  bool maximum)
{
    const std::size_t first = n + 1 - std::min(window, n + 1 - from);
    const auto begin = values.begin() + static_cast<long>(first);
    const auto end = values.begin() + static_cast<long>(n + 1);
    return maximum ? *std::max_element(begin, end) : *std::min_element(begin, end);
}

TEST(BlockExtremum, EqualsTheExtremeOfTheLastWindowValuesForEveryWindowLength)
{
    const std::vector<double> values = awkwardStream(6000, 5);
    for (const std::size_t window : {1, 2, 3, 7, 144, 242, 485, 969})
    {
        BlockMaximum maximum;
        BlockMinimum minimum;
        maximum.prepare(window);
        minimum.prepare(window);
        // A reset in the middle of a block forgets everything before it.
        const std::size_t resetAt = 3001 + window / 2;
        std::size_t from = 0;
        for (std::size_t n = 0; n < values.size(); ++n)
        {
            if (n == resetAt)
            {
                maximum.reset();
                minimum.reset();
                from = n;
            }
            ASSERT_EQ(maximum.push(values[n]), bruteForce(values, from, n, window, true))
                << "window " << window << ", sample " << n;
            ASSERT_EQ(minimum.push(values[n]), bruteForce(values, from, n, window, false))
                << "window " << window << ", sample " << n;
        }
    }
}

TEST(BlockExtremum, LoudWindowsClampTheExtremeAtZeroAfterAnyHistory)
{
    const std::vector<double> values = awkwardStream(4000, 8);
    for (const std::size_t window : {1, 5, 144})
    {
        LoudStage::SlidingMax maximum;
        LoudStage::SlidingMin minimum;
        maximum.prepare(window);
        minimum.prepare(window);
        for (std::size_t n = 0; n < values.size(); ++n)
        {
            ASSERT_EQ(maximum.push(values[n]), std::max(0.0, bruteForce(values, 0, n, window, true)))
                << "window " << window << ", sample " << n;
            ASSERT_EQ(minimum.push(values[n]), std::min(0.0, bruteForce(values, 0, n, window, false)))
                << "window " << window << ", sample " << n;
        }
    }
}

// Every lane follows its own stream; a lane never sees its neighbours' values.
TEST(BlockExtremum, LanesEachEqualTheExtremeOfTheirOwnLastWindowValues)
{
    for (const std::size_t lanes : {1, 3, 4, 10})
        for (const std::size_t window : {1, 2, 144, 485})
        {
            std::vector<std::vector<double>> streams;
            for (std::size_t l = 0; l < lanes; ++l)
                streams.push_back(awkwardStream(4000, static_cast<unsigned>(30 + l)));
            LaneMaximum maximum;
            LaneMinimum minimum;
            maximum.prepare(window, lanes);
            minimum.prepare(window, lanes);
            ASSERT_EQ(maximum.paddedLanes() % 4, 0u);
            ASSERT_GE(maximum.paddedLanes(), lanes);

            std::vector<double> in(maximum.paddedLanes(), 0.0), high(in.size()), low(in.size());
            const std::size_t resetAt = 2500 + window / 3;
            std::size_t from = 0;
            for (std::size_t n = 0; n < 4000; ++n)
            {
                if (n == resetAt)
                {
                    maximum.reset();
                    minimum.reset();
                    from = n;
                }
                for (std::size_t l = 0; l < lanes; ++l)
                    in[l] = streams[l][n];
                maximum.push(in.data(), high.data());
                minimum.push(in.data(), low.data());
                for (std::size_t l = 0; l < lanes; ++l)
                {
                    ASSERT_EQ(high[l], bruteForce(streams[l], from, n, window, true))
                        << lanes << " lanes, window " << window << ", lane " << l << ", sample " << n;
                    ASSERT_EQ(low[l], bruteForce(streams[l], from, n, window, false))
                        << lanes << " lanes, window " << window << ", lane " << l << ", sample " << n;
                }
            }
        }
}

// The pass written out: the clamped window minimum of every sample, their mean over the last N samples
// summed afresh each time, then the low-latency hold or the alignment delay.
TEST(BlockExtremum, LoudPassEqualsTheMeanOfWindowMinimaWithinRounding)
{
    std::mt19937 random(12);
    std::uniform_real_distribution<double> uniform(-30.0, 6.0);
    std::vector<double> cuts(5000);
    for (double& c : cuts)
        c = uniform(random);

    for (const bool lowLatency : {false, true})
        for (const auto& [window, alignment] : {std::pair<std::size_t, std::size_t>{144, 341}, {485, 0}, {1, 3}})
        {
            LoudStage::Pass pass;
            pass.prepare(window, alignment);
            std::vector<double> minima, means;
            for (std::size_t n = 0; n < cuts.size(); ++n)
            {
                minima.push_back(std::min(0.0, bruteForce(cuts, 0, n, window, false)));
                double sum = 0.0;
                for (std::size_t i = n + 1 - std::min(window, n + 1); i <= n; ++i)
                    sum += minima[i];
                means.push_back(sum / static_cast<double>(window));

                const double expected = lowLatency  ? std::min(means[n], minima[n])
                                        : n >= alignment ? means[n - alignment]
                                                         : 0.0;
                ASSERT_NEAR(pass.process(cuts[n], lowLatency), expected, 1e-12 * 30.0)
                    << "window " << window << ", sample " << n << ", low latency " << lowLatency;
            }
        }
}

// Random values with runs of equal values, pushed one at a time and in runs of uneven lengths through a
// stride, against the extreme of the last `window` values taken directly; windows from 1 to longer than
// most runs, so that blocks close inside runs and at their ends.
template <bool KeepMaximum>
void checkRunsAgainstDirectExtremes()
{
    std::mt19937 random(21);
    std::uniform_int_distribution<int> level(-6, 6);
    const std::size_t length = 3000;
    std::vector<double> values(length);
    for (std::size_t n = 0; n < length; ++n)
        values[n] = n % 7 < 3 ? 0.5 : 0.25 * level(random);

    for (const std::size_t window : {1u, 2u, 5u, 31u, 144u, 485u})
    {
        BlockExtremum<KeepMaximum> single, runs;
        single.prepare(window);
        runs.prepare(window);
        // Every value sits in slot 1 of a row of three, read and written in place.
        std::vector<double> rows(3 * length);
        for (std::size_t n = 0; n < length; ++n)
            rows[3 * n + 1] = values[n];
        std::size_t start = 0;
        for (std::size_t r = 0; start < length; ++r)
        {
            const std::size_t count = std::min<std::size_t>(1 + (r * 13) % 70, length - start);
            runs.pushRun(rows.data() + 3 * start + 1, 3, rows.data() + 3 * start + 1, 3, count);
            start += count;
        }
        for (std::size_t n = 0; n < length; ++n)
        {
            const auto first = values.begin() + static_cast<std::ptrdiff_t>(n + 1 > window ? n + 1 - window : 0);
            const auto last = values.begin() + static_cast<std::ptrdiff_t>(n + 1);
            const double expected = KeepMaximum ? *std::max_element(first, last) : *std::min_element(first, last);
            ASSERT_EQ(single.push(values[n]), expected) << "window " << window << ", value " << n;
            ASSERT_EQ(rows[3 * n + 1], expected) << "window " << window << ", value " << n << " (runs)";
        }
    }
}

TEST(BlockExtremum, MaximumOfTheWindowOneAtATimeAndInStridedRuns)
{
    checkRunsAgainstDirectExtremes<true>();
}

TEST(BlockExtremum, MinimumOfTheWindowOneAtATimeAndInStridedRuns)
{
    checkRunsAgainstDirectExtremes<false>();
}

TEST(BlockExtremum, ResetEmptiesTheWindow)
{
    BlockMaximum maximum;
    maximum.prepare(4);
    for (const double v : {5.0, 1.0, 2.0})
        maximum.push(v);
    maximum.reset();
    EXPECT_EQ(maximum.push(-3.0), -3.0);
    EXPECT_EQ(maximum.push(-4.0), -3.0);
}
} // namespace
} // namespace vimbrel::dsp
