/*
 * Tests BloomStage, a stereo stage that delays its input by a lookahead and multiplies it by a
 * gain taken from a level follower. The follower is driven by the current, undelayed samples. A
 * stage is prepared with a rate and a latency mode, then given a bloom amount, a curve and an
 * enable switch. The tests check the lookahead length, an exact delay when the stage is off or at
 * zero amount, and the lift at silence and at full scale. They also check the curve's bend at half
 * scale, the follower against a direct window scan, step timing and the release time constant.
 * Some tests drive `band.gain` alone to observe the follower without the delay.
 */
#include "dsp/BloomStage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using vimbrel::dsp::BloomStage;

namespace
{
// Every test configures the stage in this order: prepare first, then the amounts and the switch.
BloomStage preparedStage(double sampleRate, bool lowLatency, float bloom, float curve, bool on = true)
{
    BloomStage bloomStage;
    bloomStage.prepare(sampleRate, lowLatency);
    bloomStage.setAmounts(bloom, curve);
    bloomStage.setEnabled(on);
    return bloomStage;
}

// The gain the stage applies to a sample: output over its delayed input.
double gainAfterSteadyLevel(BloomStage& stage, double level, int samples)
{
    // Left gets +level and right gets -level. Once more samples than the latency have passed, the
    // delayed input equals level, so l/level is the applied gain. 4800 samples at 48000 Hz are
    // well beyond 240.
    double l = 0.0, r = 0.0;
    for (int i = 0; i < samples; ++i)
    {
        l = level;
        r = -level;
        stage.process(l, r);
    }
    return l / level;
}
} // namespace

TEST(BloomStage, LookaheadIsFiveMillisecondsNormallyAndHalfAMillisecondInLowLatency)
{
    struct Case
    {
        double rate;
        bool lowLatency;
        int expected;
    };
    // Latencies are rounded to the nearest sample: 5 ms at 44100 Hz is 220.5, giving 221, and 0.5
    // ms at 44100 Hz is 22.05, giving 22.
    for (const Case c : {Case{44100.0, false, 221}, Case{48000.0, false, 240}, Case{96000.0, false, 480},
                         Case{44100.0, true, 22}, Case{48000.0, true, 24}, Case{96000.0, true, 48}})
    {
        BloomStage stage;
        stage.prepare(c.rate, c.lowLatency);
        EXPECT_EQ(stage.latency(), c.expected) << c.rate << (c.lowLatency ? " low-latency" : " normal");
    }
}

TEST(BloomStage, SwitchedOffOrAtZeroAmountIsAnExactDelay)
{
    struct Case
    {
        bool lowLatency;
        bool on;
        float bloom;
    };
    for (const Case c : {Case{false, false, 80.0f}, Case{true, false, 80.0f}, Case{false, true, 0.0f},
                         Case{true, true, 0.0f}})
    {
        auto stage = preparedStage(48000.0, c.lowLatency, c.bloom, 40.0f, c.on);
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> dist(-1.2, 1.2);
        std::vector<double> inL, inR;
        // Output i must equal input i - d exactly, with zeros while the delay is still filling.
        const auto d = static_cast<std::size_t>(stage.latency());
        for (std::size_t i = 0; i < 4800; ++i)
        {
            // Level changes every 100 samples so that the follower moves all the time.
            const double level = 0.01 + 0.99 * static_cast<double>((i / 100) % 7) / 6.0;
            inL.push_back(level * dist(rng));
            inR.push_back(level * dist(rng));
            double l = inL.back(), r = inR.back();
            stage.process(l, r);
            ASSERT_EQ(l, i >= d ? inL[i - d] : 0.0) << i;
            ASSERT_EQ(r, i >= d ? inR[i - d] : 0.0) << i;
            // What left the delay, as the stage reports it for the display.
            ASSERT_EQ(stage.delayedLeft, l) << i;
            ASSERT_EQ(stage.delayedRight, r) << i;
        }
    }
}

TEST(BloomStage, SilenceIsLiftedByOnePlusAmountAndFullScaleIsLeftAlone)
{
    struct Case
    {
        float bloom;
        double level;
        double gain;
    };
    // At near-silence the gain is 1 + bloom/100, so 25 gives 1.25. At full scale and above (1.7)
    // it is exactly 1.
    for (const Case c : {Case{25.0f, 1e-300, 1.25}, Case{100.0f, 1e-300, 2.0}, Case{60.0f, 1e-300, 1.6},
                         Case{100.0f, 1.0, 1.0}, Case{100.0f, 1.7, 1.0}, Case{35.0f, 1.0, 1.0}})
    {
        auto stage = preparedStage(48000.0, false, c.bloom, 100.0f);
        EXPECT_EQ(gainAfterSteadyLevel(stage, c.level, 4800), c.gain) << c.bloom << " at " << c.level;
    }
    // +1.94 dB and +6.02 dB at silence.
    EXPECT_NEAR(20.0 * std::log10(1.25), 1.94, 0.005);
    EXPECT_NEAR(20.0 * std::log10(2.0), 6.02, 0.005);
}

TEST(BloomStage, CurveBendsTheGainAtHalfScale)
{
    struct Case
    {
        float curve;
        double liftPerAmount; // (gain - 1) / amount at a steady peak level of 0.5
    };
    // For curves of 0 and above, lift = (1 - 0.5)²·(1 + 0.015·curve), so 50 gives 0.25·1.75 =
    // 0.4375. The negative curves bend less than that rule would give: -100 gives 0.1375, not a
    // negative value.
    for (const Case c : {Case{0.0f, 0.25}, Case{100.0f, 0.625}, Case{-100.0f, 0.1375}, Case{50.0f, 0.4375},
                         Case{-50.0f, 0.19375}})
    {
        for (const float bloom : {40.0f, 100.0f})
        {
            auto stage = preparedStage(48000.0, false, bloom, c.curve);
            const double gain = gainAfterSteadyLevel(stage, 0.5, 4800);
            EXPECT_NEAR(gain, 1.0 + bloom / 100.0 * c.liftPerAmount, 1e-12) << c.curve << " " << bloom;
        }
    }
}

// Reference: the follower recomputed naively, window maximum and window average by direct scans.
TEST(BloomStage, FollowerMatchesADirectWindowScan)
{
    for (const bool lowLatency : {false, true})
    {
        auto stage = preparedStage(44100.0, lowLatency, 70.0f, 65.0f);
        // The window spans latency + 1 samples, the lookahead plus the current sample.
        const std::size_t n = static_cast<std::size_t>(stage.latency()) + 1;
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        std::vector<double> peaks, maxima;
        double envelope = 0.0;
        // This is the release coefficient for a 40 ms time constant at 44100 Hz.
        const double c = std::exp(-1.0 / (0.04 * 44100.0));
        for (std::size_t i = 0; i < 6000; ++i)
        {
            // Levels step by 10^(-0.5) from 1.3 every 333 samples, so the envelope also exceeds 1
            // and the clamp in h is exercised.
            const double level = std::pow(10.0, -2.0 * static_cast<double>((i / 333) % 5) / 4.0) * 1.3;
            const double l = level * dist(rng), r = level * dist(rng);
            // This takes the gain for the current, undelayed sample, which is what the follower
            // reports.
            const double gain = stage.band.gain(l, r, stage);

            peaks.push_back(std::max(std::abs(l), std::abs(r)));
            double m = 0.0;
            for (std::size_t k = i + 1 > n ? i + 1 - n : 0; k <= i; ++k)
                m = std::max(m, peaks[k]);
            maxima.push_back(m);
            double sum = 0.0;
            for (std::size_t k = i + 1 > n ? i + 1 - n : 0; k <= i; ++k)
                sum += maxima[k];
            // The divisor is always n, even before n maxima exist, so the average ramps up from
            // zero at the start.
            const double a = sum / static_cast<double>(n);
            // The envelope rises at once to a higher average and releases exponentially towards a
            // lower one.
            envelope = envelope < a ? a : a + (envelope - a) * c;
            const double h = std::min(1.0, envelope);
            // With bloom 70 and curve 65 this is 1 + 0.7·(1 - h)²·(1 + 1.95·h).
            const double expected = 1.0 + 0.7 * (1.0 - h) * (1.0 - h) * (1.0 + 65.0 * 0.03 * h);
            ASSERT_NEAR(gain, expected, 1e-12) << i;
        }
    }
}

TEST(BloomStage, AStepReachesTheOutputAfterTheLookaheadWithItsGainAlreadySettled)
{
    for (const bool lowLatency : {false, true})
    {
        auto stage = preparedStage(48000.0, lowLatency, 100.0f, 0.0f);
        const int d = stage.latency();
        const int step = 1000;
        for (int i = 0; i < step + d + 10; ++i)
        {
            double l = i >= step ? 0.5 : 0.0;
            double r = l;
            stage.process(l, r);
            // The step's first sample leaves the delay at step + d. Because the follower saw it d
            // samples earlier, the gain is already steady there.
            if (i < step + d)
                ASSERT_EQ(l, 0.0) << i;
            else
                ASSERT_EQ(l, 0.5 * 1.25) << i; // gain 1 + (1 - 0.5)^2 from the first sample on
        }
    }
}

TEST(BloomStage, AfterALevelDropTheFollowerReleasesOverFortyMilliseconds)
{
    const double rate = 48000.0;
    auto stage = preparedStage(rate, false, 100.0f, 0.0f);
    // The window length is again latency + 1 samples.
    const int n = stage.latency() + 1;
    const int drop = 4800;
    std::vector<double> envelope;
    for (int i = 0; i < drop + 2 * n + 4800; ++i)
    {
        const double x = i < drop ? 0.5 : 0.25;
        // Only the follower runs here, and the returned gain is ignored.
        stage.band.gain(x, x, stage);
        envelope.push_back(stage.band.envelope);
    }
    // The louder samples leave the window maximum after n - 1 samples and the average of the maxima
    // n - 1 samples later; from then on the follower releases towards 0.25 by exp(-1 / (0.04 rate)).
    const int settled = drop + 2 * n - 2;
    EXPECT_EQ(envelope[static_cast<std::size_t>(drop + n - 2)], 0.5);
    const double start = envelope[static_cast<std::size_t>(settled)] - 0.25;
    ASSERT_GT(start, 0.0);
    // tau is 1920 samples at 48000 Hz, after which the excess over 0.25 should fall to e^-1 of its
    // start.
    const auto tau = static_cast<int>(0.04 * rate);
    EXPECT_NEAR((envelope[static_cast<std::size_t>(settled + tau)] - 0.25) / start, std::exp(-1.0), 1e-9);
    // After 100 samples the excess should be exp(-100/1920) of its start, about 0.949.
    EXPECT_NEAR((envelope[static_cast<std::size_t>(settled + 100)] - 0.25) / start,
                std::exp(-100.0 / (0.04 * rate)), 1e-9);
}
