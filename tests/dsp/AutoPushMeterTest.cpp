#include "dsp/AutoPushMeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using vimbrel::dsp::AutoPushMeter;

namespace
{
std::unique_ptr<AutoPushMeter> preparedMeter(double sampleRate)
{
    auto meter = std::make_unique<AutoPushMeter>();
    meter->prepare(sampleRate);
    return meter;
}

void configure(AutoPushMeter& meter, double target, double quantile, double minValue, double maxValue,
               bool mode)
{
    meter.target = target;
    meter.quantile = quantile;
    meter.minValue = minValue;
    meter.maxValue = maxValue;
    meter.mode = mode;
}

// Feeds `blocks` whole blocks of a constant-magnitude signal of alternating sign.
void feedConstant(AutoPushMeter& meter, double amplitude, std::size_t blocks)
{
    for (std::size_t i = 0; i < blocks * meter.blockLength; ++i)
    {
        const double x = (i % 2 == 0) ? amplitude : -amplitude;
        meter.process(x, -x);
    }
}

// Block k scaled by -(7k mod 23) dB, a sine and a cosine at unrelated frequencies on the two sides.
double testGain(std::size_t block)
{
    return 0.93 * std::pow(10.0, -static_cast<double>((block * 7) % 23) / 20.0);
}

void feedTestSignal(AutoPushMeter& meter, std::size_t blocks)
{
    for (std::size_t n = 0; n < blocks * meter.blockLength; ++n)
    {
        const double g = testGain(n / meter.blockLength);
        const double t = static_cast<double>(n);
        meter.process(g * std::sin(0.7 * t + 0.3), g * std::cos(1.3 * t));
    }
}

std::uint32_t count(const AutoPushMeter& meter, std::size_t slot, std::size_t bin)
{
    return meter.histogram[slot * meter.bins + bin].load();
}

std::uint64_t rowTotal(const AutoPushMeter& meter, std::size_t slot)
{
    std::uint64_t total = 0;
    for (std::size_t b = 0; b < meter.bins; ++b)
        total += count(meter, slot, b);
    return total;
}
} // namespace

TEST(AutoPushMeter, PrepareSizesThePeakWindowAndTheBlockFromTheSampleRate)
{
    struct Case
    {
        double sampleRate;
        std::size_t peakWindow, blockLength;
    };
    for (const Case c : {Case{48000.0, 288, 19200}, Case{44100.0, 264, 17640}, Case{96000.0, 576, 38400},
                         Case{1000.0, 6, 400}, Case{100.0, 1, 40}})
    {
        const auto meter = preparedMeter(c.sampleRate);
        EXPECT_EQ(meter->peakWindow, c.peakWindow) << c.sampleRate;
        EXPECT_EQ(meter->blockLength, c.blockLength) << c.sampleRate;
        EXPECT_EQ(meter->bins, 900u);
        EXPECT_EQ(meter->histogram.size(), AutoPushMeter::slots * 900u);
        EXPECT_EQ(meter->blocksWritten(), 0u);
    }
}

TEST(AutoPushMeter, ConstantPeaksFallIntoTheirTenthOfADecibelBin)
{
    // 20 log10(a) = -60 + 0.1 b at the bin's lower edge; peaks from +29.9 dB up share the top bin.
    struct Case
    {
        double amplitude;
        std::size_t bin;
    };
    for (const Case c :
         {Case{1.0, 600}, Case{0.5, 539}, Case{0.001, 0}, Case{std::pow(10.0, 29.95 / 20.0), 899},
          Case{1000.0, 899}, Case{std::pow(10.0, -30.05 / 20.0), 299}})
    {
        const auto meter = preparedMeter(1000.0);
        feedConstant(*meter, c.amplitude, 1);
        EXPECT_EQ(count(*meter, 0, c.bin), 400u) << c.amplitude;
        EXPECT_EQ(rowTotal(*meter, 0), 400u) << c.amplitude;
    }

    // Below -60 dB, and silence, nothing is counted; the block is complete all the same.
    for (const double quiet : {0.0009, 0.0})
    {
        const auto meter = preparedMeter(1000.0);
        feedConstant(*meter, quiet, 1);
        EXPECT_EQ(meter->blocksWritten(), 1u);
        EXPECT_EQ(rowTotal(*meter, 0), 0u);
    }
}

TEST(AutoPushMeter, HistogramCountsTheSixMillisecondPeakOfEverySample)
{
    // Against a brute-force maximum over the last `peakWindow` samples.
    const auto meter = preparedMeter(1000.0);
    const std::size_t blocks = 3, length = meter->blockLength, window = meter->peakWindow;
    std::vector<double> magnitude;
    std::vector<std::vector<std::uint32_t>> expected(blocks, std::vector<std::uint32_t>(900, 0));
    for (std::size_t n = 0; n < blocks * length; ++n)
    {
        // Decaying bursts every 37 samples, so the window maximum is often an older sample.
        const double x =
            testGain(n / length) * std::exp(-0.15 * static_cast<double>(n % 37)) * std::sin(0.9 * n);
        const double y = 0.5 * x * std::cos(0.2 * n);
        meter->process(x, y);
        magnitude.push_back(std::max(std::abs(x), std::abs(y)));
        const auto begin = magnitude.end() - static_cast<long>(std::min(window, magnitude.size()));
        const double peak = *std::max_element(begin, magnitude.end());
        const double p = 20.0 * std::log10(peak + 1e-300);
        if (p >= -60.0)
            ++expected[n / length][std::min<std::size_t>(static_cast<std::size_t>((p + 60.0) / 0.1), 899)];
    }
    ASSERT_EQ(meter->blocksWritten(), blocks);
    for (std::size_t slot = 0; slot < blocks; ++slot)
        for (std::size_t b = 0; b < 900; ++b)
            ASSERT_EQ(count(*meter, slot, b), expected[slot][b]) << "slot " << slot << " bin " << b;
}

TEST(AutoPushMeter, BlockLevelIsTheMeanPowerPerChannelInDecibels)
{
    // Reference values computed independently with numpy.
    const auto meter = preparedMeter(1000.0);
    feedTestSignal(*meter, 3);
    const double expected[] = {-3.638460270311932, -10.64715535490877, -17.63498466758884};
    for (std::size_t slot = 0; slot < 3; ++slot)
        EXPECT_NEAR(meter->blockLevels[slot].load(), expected[slot], 1e-12 * std::abs(expected[slot]));

    // A full-scale sine on one side over whole periods: power 1/4 per channel, -6.0206 dB.
    const auto sine = preparedMeter(48000.0);
    for (std::size_t n = 0; n < sine->blockLength; ++n)
        sine->process(std::sin(2.0 * M_PI * 100.0 * static_cast<double>(n) / 48000.0), 0.0);
    EXPECT_NEAR(sine->blockLevels[0].load(), 10.0 * std::log10(0.25), 1e-12);

    // Silence sits at the -200 dB floor instead of minus infinity.
    const auto silent = preparedMeter(1000.0);
    feedConstant(*silent, 0.0, 1);
    EXPECT_NEAR(silent->blockLevels[0].load(), -200.0, 1e-12);
}

TEST(AutoPushMeter, AnalysisReadsTheQuantileOfTheLoudBlocks)
{
    // Reference: a numpy implementation (brute-force peak window, numpy.percentile for p90).
    struct Case
    {
        double sampleRate;
        std::size_t blocks;
        double quantile;
        std::size_t loudBlocks;
        std::uint64_t samples;
        double level, meanLevel;
    };
    const Case cases[] = {
        {100.0, 30, 0.995, 6, 240, -0.6999999999999957, -5.293021373562741},
        {100.0, 30, 0.9, 6, 240, -0.8999999999999986, -5.293021373562741},
        {100.0, 30, 0.5, 6, 240, -3.8999999999999986, -5.293021373562741},
        {1000.0, 30, 0.995, 6, 2400, -0.6999999999999957, -5.3070330403850505},
        {1000.0, 30, 0.5, 6, 2400, -2.5, -5.3070330403850505},
        {100.0, 1600, 0.995, 336, 13440, -0.6999999999999957, -5.7210036157957544},
    };
    for (const Case& c : cases)
    {
        const auto meter = preparedMeter(c.sampleRate);
        configure(*meter, -1.0, c.quantile, -24.0, 0.0, false);
        feedTestSignal(*meter, c.blocks);
        const auto result = meter->analyse();
        ASSERT_TRUE(result.has_value()) << c.sampleRate << " " << c.quantile;
        EXPECT_EQ(result->blocks, std::min<std::size_t>(c.blocks, 1499));
        EXPECT_EQ(result->loudBlocks, c.loudBlocks);
        EXPECT_EQ(result->samples, c.samples);
        EXPECT_NEAR(result->level, c.level, 1e-9);
        EXPECT_NEAR(result->meanLevel, c.meanLevel, 1e-12 * std::abs(c.meanLevel));
        EXPECT_DOUBLE_EQ(result->value, meter->valueFor(result->level, result->meanLevel));
    }
}

TEST(AutoPushMeter, ValueFollowsTargetRangeAndMode)
{
    struct Case
    {
        double target, minValue, maxValue;
        bool relative;
        double level, meanLevel, value;
    };
    const Case cases[] = {
        // Absolute ("Auto Level": target -1 dB, -24 .. 0).
        {-1.0, -24.0, 0.0, false, -7.0, 0.0, 0.0}, // 6 dB of headroom left, clamped to the top
        {-1.0, -24.0, 0.0, false, 3.0, 0.0, -4.0},
        {-1.0, -24.0, 0.0, false, 29.9, 0.0, -24.0},  // clamped to the bottom
        {-1.0, -24.0, 0.0, false, -0.7, -99.0, -0.3}, // the mean does not matter
        {0.0, -24.0, 0.0, false, 0.25, 0.0, -0.2},    // tie rounds to even: -0.25 -> -0.2
        {0.0, -24.0, 0.0, false, 0.35, 0.0, -0.4},    // tie rounds to even: -0.35 -> -0.4
        {6.5, 0.0, 24.0, false, -30.0, 0.0, 24.0},    // the class defaults
        // Relative ("Auto Level Trim": 13.24 dB distance, -12 .. 0).
        {13.24, -12.0, 0.0, true, -1.0, -17.0, 0.0},  // 16 dB apart: more than the target
        {13.24, -12.0, 0.0, true, -1.0, -11.0, -3.2}, // 10 dB apart: -3.24
        {13.24, -12.0, 0.0, true, -0.7, -5.3070330403850505, -8.6},
        {13.24, -12.0, 0.0, true, -5.0, -5.0, -12.0}, // -13.24 clamped to the bottom
        {13.24, -12.0, 6.0, true, -1.0, -30.0, 0.0},  // never above 0 whatever the top of the range
    };
    for (const Case& c : cases)
    {
        AutoPushMeter meter;
        configure(meter, c.target, 0.995, c.minValue, c.maxValue, c.relative);
        EXPECT_NEAR(meter.valueFor(c.level, c.meanLevel), c.value, 1e-12)
            << c.target << " " << c.level << " " << c.meanLevel;
    }
}

TEST(AutoPushMeter, AnalysisNeedsTwoSecondsOfCountedSamplesInTheLoudBlocks)
{
    const auto meter = preparedMeter(100.0);
    configure(*meter, -1.0, 0.995, -24.0, 0.0, false);
    EXPECT_FALSE(meter->analyse().has_value()); // nothing completed

    feedConstant(*meter, 0.5, 4); // 1.6 s
    EXPECT_FALSE(meter->analyse().has_value());
    feedConstant(*meter, 0.5, 1); // 2.0 s
    const auto result = meter->analyse();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->samples, 200u);
    EXPECT_NEAR(result->level, -6.1, 1e-9);
    EXPECT_EQ(result->value, 0.0); // 5.1 dB of headroom, clamped to the top of the range

    // Peaks below -60 dB are not counted, however long the signal.
    const auto quiet = preparedMeter(100.0);
    feedConstant(*quiet, 0.0005, 50);
    EXPECT_EQ(quiet->blocksWritten(), 50u);
    EXPECT_FALSE(quiet->analyse().has_value());
}

TEST(AutoPushMeter, WindowHoldsTheLast1499CompletedBlocks)
{
    // One loud block first, then quiet ones; a quantile high enough to see the loud block's 40 samples.
    for (const std::size_t quietBlocks : {1498u, 1499u, 3000u})
    {
        const auto meter = preparedMeter(100.0);
        configure(*meter, -1.0, 0.9999, -24.0, 0.0, false);
        feedConstant(*meter, 1.0, 1);
        feedConstant(*meter, 0.1, quietBlocks);
        EXPECT_EQ(meter->blocksWritten(), quietBlocks + 1);
        const auto result = meter->analyse();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->blocks, 1499u);
        const bool loudInWindow = quietBlocks < 1499;
        EXPECT_NEAR(result->level, loudInWindow ? 0.0 : -20.0, 1e-9) << quietBlocks;
        EXPECT_EQ(result->loudBlocks, 1499u);
    }
}

TEST(AutoPushMeter, ResetDiscardsThePartialBlockAndHidesEarlierBlocks)
{
    const auto meter = preparedMeter(100.0);
    configure(*meter, -1.0, 0.995, -24.0, 0.0, false);
    feedConstant(*meter, 1.0, 20);
    ASSERT_TRUE(meter->analyse().has_value());

    // Half a loud block, then a reset: nothing is left to analyse.
    for (std::size_t i = 0; i < meter->blockLength / 2; ++i)
        meter->process(1.0, 1.0);
    meter->reset();
    EXPECT_EQ(meter->blocksWritten(), 0u);
    EXPECT_FALSE(meter->analyse().has_value());

    // The next full block is the first one that counts, with none of the discarded samples in it.
    feedConstant(*meter, 0.1, 1);
    EXPECT_EQ(meter->blocksWritten(), 1u);
    feedConstant(*meter, 0.1, 5);
    const auto result = meter->analyse();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->blocks, 6u);
    EXPECT_EQ(result->samples, 6u * meter->blockLength);
    EXPECT_NEAR(result->level, -20.0, 1e-9);
    EXPECT_NEAR(result->meanLevel, -20.0, 1e-12);

    // The peak window restarts too: a loud sample just before the reset leaves no trace after it.
    const auto peaks = preparedMeter(1000.0); // 6-sample window
    for (int i = 0; i < 3; ++i)
        peaks->process(1.0, 1.0);
    peaks->reset();
    feedConstant(*peaks, 0.1, 1);
    EXPECT_EQ(count(*peaks, 0, 400), 400u);
    EXPECT_EQ(count(*peaks, 0, 600), 0u);
}

TEST(AutoPushMeter, SlotsAreReusedAfterTheRingWraps)
{
    // Past the wrap every analysis still sees exactly the last 1499 blocks, each counted once.
    const auto meter = preparedMeter(100.0);
    configure(*meter, -1.0, 0.5, -24.0, 0.0, false);
    feedConstant(*meter, 1.0, AutoPushMeter::slots + 10);
    feedConstant(*meter, 0.5, 1499);
    const auto result = meter->analyse();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->samples, 1499u * meter->blockLength);
    EXPECT_NEAR(result->level, -6.1, 1e-9);
}

TEST(AutoPushMeter, FeedingResettingAndAnalysingConcurrentlyNeverGivesATornResult)
{
    // The audio side feeds constant-magnitude blocks whose amplitude changes at every reset (each
    // stretch between resets is 3700 blocks, past the wrap of the ring); the message side analyses
    // under a mutex all the while. Every analysis that returns must describe whole blocks of one
    // stretch between resets: all samples counted, in the one bin of that stretch's amplitude.
    const auto meter = preparedMeter(100.0); // 40-sample blocks: the 1504 slots wrap every 60160 samples
    configure(*meter, -1.0, 0.995, -24.0, 0.0, false);
    std::mutex meterMutex;
    std::atomic<bool> done{false};
    const double amplitudes[] = {1.0, 0.5, 0.25, 0.125};

    std::thread audio(
        [&]
        {
            // Callbacks of 37 samples; the pace cycles through flat out, about one block per 0.1 ms
            // (a few blocks per analysis, where a reused slot is most likely to be caught mid-read) and
            // a yield per callback, with a 20 ms pause every 500 callbacks.
            std::size_t stretch = 0;
            for (std::size_t callback = 1; callback <= 18000; ++callback)
            {
                if (callback % 4001 == 0)
                {
                    ++stretch;
                    meter->reset();
                }
                const double a = amplitudes[stretch % 4];
                for (int i = 0; i < 37; ++i)
                    meter->process(i % 2 == 0 ? a : -a, a);
                if (callback % 500 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                else if ((callback / 300) % 3 == 1)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                else if ((callback / 300) % 3 == 2)
                    std::this_thread::yield();
            }
            done = true;
        });

    std::size_t analyses = 0, results = 0, fullWindows = 0, torn = 0;
    while (!done)
    {
        std::lock_guard<std::mutex> lock(meterMutex);
        const auto result = meter->analyse();
        ++analyses;
        if (!result)
            continue;
        ++results;
        fullWindows += result->blocks == 1499 ? 1 : 0;
        const auto match =
            std::find_if(std::begin(amplitudes), std::end(amplitudes),
                         [&](double a) { return std::abs(result->meanLevel - 20.0 * std::log10(a)) < 1e-9; });
        const bool whole =
            result->samples == result->blocks * meter->blockLength && result->loudBlocks == result->blocks &&
            match != std::end(amplitudes) &&
            std::abs(result->level - (std::floor((20.0 * std::log10(*match) + 60.0) / 0.1) * 0.1 - 60.0)) <
                1e-9;
        torn += whole ? 0 : 1;
    }
    audio.join();
    EXPECT_EQ(torn, 0u);
    EXPECT_GT(results, 0u);
    EXPECT_GT(fullWindows, 0u);
    std::printf("analyses %zu, with a result %zu, over a full window %zu\n", analyses, results, fullWindows);
}
