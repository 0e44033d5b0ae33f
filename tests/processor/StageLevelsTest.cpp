#include "processor/StageLevels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

using vimbrel::StageLevels;

namespace
{
constexpr StageLevels::Stage stages[] = {StageLevels::bloom, StageLevels::glue, StageLevels::limit};
const char* const stageNames[] = {"Bloom", "Glue", "Limit"};

// What each window holds: the output's level over the input's in dB, the same in every sample of the
// window, the input a constant 0.5 on both sides; a silent window (input and output 0) as nothing. The
// first window gains 6.02 dB (an output of 1), later ones rise and fall, so a window that ends early or
// late mixes two of them and a largest value that is not restarted shows a later, lower one too high.
const std::optional<double> windowGainsDb[] = {
    20.0 * std::log10(2.0), 3.0, 9.0, -2.5, std::nullopt, 0.0, 4.0, -7.0, 1.0};
constexpr std::size_t windowCount = sizeof(windowGainsDb) / sizeof(windowGainsDb[0]);

// Bloom shows its gain, Glue and Limit their reduction: the same window with opposite signs.
double shown(StageLevels::Stage stage, double gainDb)
{
    return stage == StageLevels::bloom ? gainDb : -gainDb;
}

// Feeds every stage the windows above in runs of the given lengths, in turn, and calls `onRun` after each
// run with the samples fed so far.
template <typename OnRun>
void feed(StageLevels& levels, std::size_t window, const std::vector<std::size_t>& runs, OnRun onRun)
{
    const std::size_t total = window * windowCount;
    std::vector<double> in(StageLevels::maxRun), out(StageLevels::maxRun);
    std::size_t fed = 0;
    for (std::size_t r = 0; fed < total; ++r)
    {
        const std::size_t count = std::min(runs[r % runs.size()], total - fed);
        for (std::size_t n = 0; n < count; ++n)
        {
            const auto& gainDb = windowGainsDb[(fed + n) / window];
            in[n] = gainDb ? 0.5 : 0.0;
            out[n] = gainDb ? 0.5 * std::pow(10.0, *gainDb / 20.0) : 0.0;
        }
        for (const auto stage : stages)
            levels.add(stage, in.data(), in.data(), out.data(), out.data(), count);
        levels.advance(count);
        fed += count;
        onRun(fed - count, fed);
    }
}
} // namespace

TEST(StageLevelsTest, EachWindowOf512SamplesAt48kHzIsTakenInTheRunThatCompletesIt)
{
    // The windows are counted from the preparation in samples, whatever the runs are, and scale with the
    // sample rate (a rounded 512 x rate / 48000). Each value is taken in the run that reaches the end of
    // its window and reads that window alone: its gain with the stage's sign, whether lower or higher than
    // the one before, or nothing when its input was silent.
    struct Case
    {
        double sampleRate;
        std::vector<std::size_t> runs;
        std::size_t window;
    };
    const Case cases[] = {
        {48000.0, {64}, 512},        {48000.0, {64, 36}, 512}, {48000.0, {1}, 512},
        {48000.0, {7, 64, 13}, 512}, {96000.0, {64}, 1024},    {96000.0, {64, 36}, 1024},
        {96000.0, {1}, 1024},        {44100.0, {64, 36}, 470}, {22050.0, {64, 36}, 235},
    };
    for (const auto& c : cases)
    {
        StageLevels levels;
        levels.prepare(c.sampleRate);
        int taken = 0;
        std::string runs;
        for (const auto run : c.runs)
            runs += (runs.empty() ? "" : ", ") + std::to_string(run);
        feed(levels, c.window, c.runs,
             [&](std::size_t from, std::size_t to)
             {
                 const bool completes = to / c.window > from / c.window;
                 for (std::size_t s = 0; s < 3; ++s)
                 {
                     const std::string where = std::string(stageNames[s]) + " at " +
                                               std::to_string(c.sampleRate) + " Hz, runs of " + runs +
                                               ", after sample " + std::to_string(to);
                     const auto value = levels.take(stages[s]);
                     const std::optional<double> expected =
                         completes ? windowGainsDb[to / c.window - 1] : std::nullopt;
                     ASSERT_EQ(value.has_value(), expected.has_value()) << where;
                     if (expected)
                     {
                         EXPECT_NEAR(*value, shown(stages[s], *expected), 1e-9) << where;
                         ++taken;
                     }
                 }
             });
        EXPECT_EQ(taken, 3 * static_cast<int>(windowCount - 1)) << c.sampleRate << " Hz";
    }
}

TEST(StageLevelsTest, ATakeReadsTheLargestWindowSinceTheLastTakeThenStartsAgain)
{
    // Taken only at the end of the third, sixth and ninth windows: each take reads the largest of the
    // windows it spans (silence excluded), never one from before the previous take.
    const std::size_t takenAfter[] = {3, 6, 9};
    const double largestGainDb[] = {9.0, 0.0, 4.0}, smallestGainDb[] = {3.0, -2.5, -7.0};
    StageLevels levels;
    levels.prepare(48000.0);
    std::size_t next = 0;
    feed(levels, 512, {64, 36},
         [&](std::size_t, std::size_t to)
         {
             if (next == 3 || to < takenAfter[next] * 512)
                 return;
             for (std::size_t s = 0; s < 3; ++s)
             {
                 const auto value = levels.take(stages[s]);
                 ASSERT_TRUE(value.has_value()) << stageNames[s] << ", take " << next;
                 // Bloom's gain is largest where the output rose most, a reduction where it fell most.
                 const double expected =
                     stages[s] == StageLevels::bloom ? largestGainDb[next] : -smallestGainDb[next];
                 EXPECT_NEAR(*value, expected, 1e-9) << stageNames[s] << ", take " << next;
             }
             ++next;
         });
    EXPECT_EQ(next, 3u);
}
