#include "dsp/GritStage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

using vimbrel::dsp::Biquad;
using vimbrel::dsp::GritStage;

namespace
{
constexpr double pi = 3.141592653589793;

struct Stereo
{
    std::vector<double> left, right;
};

// A decaying 55 Hz burst of amplitude `a` starting at sample `start`.
double burst(long i, long start, double sampleRate, double a, double decaySeconds = 0.15)
{
    if (i < start)
        return 0.0;
    const double t = static_cast<double>(i - start) / sampleRate;
    return a * std::sin(2.0 * pi * 55.0 * t) * std::exp(-t / decaySeconds);
}

// Two kick-like bursts at 0.1 s and 0.4 s over quiet mid tones (different on each side).
Stereo kickBursts(double sampleRate, long n)
{
    Stereo s;
    for (long i = 0; i < n; ++i)
    {
        const double b = burst(i, std::lround(0.1 * sampleRate), sampleRate, 0.5)
                         + burst(i, std::lround(0.4 * sampleRate), sampleRate, 0.5);
        s.left.push_back(b + 0.05 * std::sin(2.0 * pi * 200.0 * i / sampleRate));
        s.right.push_back(0.8 * b + 0.05 * std::sin(2.0 * pi * 310.0 * i / sampleRate));
    }
    return s;
}

// Runs the stage over a signal; returns the output and the envelope per sample.
struct Run
{
    Stereo out;
    std::vector<double> envelope;
    std::vector<long> firings; // samples at which the envelope was (re)opened
    std::vector<double> triggerValues;
};

Run run(GritStage& grit, const Stereo& in)
{
    Run r;
    for (std::size_t i = 0; i < in.left.size(); ++i)
    {
        double l = in.left[i], rr = in.right[i];
        grit.process(l, rr);
        r.out.left.push_back(l);
        r.out.right.push_back(rr);
        r.envelope.push_back(grit.envelope);
        if (grit.sinceTrigger == 0)
        {
            r.firings.push_back(static_cast<long>(i));
            r.triggerValues.push_back(grit.triggerValue);
        }
    }
    return r;
}

GritStage preparedStage(double sampleRate, bool lowLatency)
{
    GritStage grit;
    grit.prepare(sampleRate, lowLatency);
    return grit;
}
} // namespace

TEST(GritStage, LatencyIsTenMillisecondsNormallyAndNoneInLowLatency)
{
    struct Case
    {
        double rate;
        bool lowLatency;
        int expected;
    };
    for (const Case c : {Case{44100.0, false, 441}, Case{48000.0, false, 480}, Case{96000.0, false, 960},
                         Case{44100.0, true, 0}, Case{48000.0, true, 0}, Case{96000.0, true, 0}})
    {
        GritStage grit;
        grit.prepare(c.rate, c.lowLatency);
        EXPECT_EQ(grit.latency(), c.expected) << c.rate << (c.lowLatency ? " low-latency" : " normal");
        EXPECT_EQ(grit.lookahead, c.expected);
    }
}

TEST(GritStage, SwitchedOffIsAnExactDelayEvenWhileItFires)
{
    for (const bool lowLatency : {false, true})
    {
        auto grit = preparedStage(48000.0, lowLatency);
        grit.enabled = false;
        const auto in = kickBursts(48000.0, 28800);
        const auto r = run(grit, in);
        ASSERT_EQ(r.firings.size(), 3u); // the detector keeps running while off
        const std::size_t d = static_cast<std::size_t>(grit.latency());
        for (std::size_t i = 0; i < in.left.size(); ++i)
        {
            const double expectedL = i >= d ? in.left[i - d] : 0.0;
            const double expectedR = i >= d ? in.right[i - d] : 0.0;
            ASSERT_EQ(r.out.left[i], expectedL) << i;
            ASSERT_EQ(r.out.right[i], expectedR) << i;
        }
    }
}

// The section keeps every filter, ring and tracker running while it is off, so a stage switched off for a
// while (over a firing and a change of focus) and on again continues like one that stayed on: after
// switching back its output matches that stage's up to rounding, and the envelope never differs.
TEST(GritStage, SwitchedOffAndOnAgainItContinuesLikeAStageThatStayedOn)
{
    for (const bool lowLatency : {false, true})
    {
        auto stayed = preparedStage(48000.0, lowLatency);
        auto toggled = preparedStage(48000.0, lowLatency);
        for (auto* grit : {&stayed, &toggled})
        {
            grit->drive = 1.4;
            grit->fade = 0.5;
        }
        stayed.enabled = true;
        const auto in = kickBursts(48000.0, 28800);
        const long offFrom = 2048, offTo = 12032; // block starts, around the first burst (it fires at 4946)
        double peak = 0.0, largestDifference = 0.0;
        for (long i = 0; i < static_cast<long>(in.left.size()); ++i)
        {
            if (i % 64 == 0) // block-rate settings, as the processor sets them
            {
                toggled.enabled = i < offFrom || i >= offTo;
                if (i == 7040)
                    for (auto* grit : {&stayed, &toggled})
                    {
                        grit->focus = 300.0;
                        grit->updateFocus();
                    }
            }
            double l1 = in.left[i], r1 = in.right[i], l2 = l1, r2 = r1;
            stayed.process(l1, r1);
            toggled.process(l2, r2);
            ASSERT_EQ(toggled.envelope, stayed.envelope) << i;
            if (i >= offTo)
            {
                peak = std::max({peak, std::abs(l1), std::abs(r1)});
                largestDifference = std::max({largestDifference, std::abs(l2 - l1), std::abs(r2 - r1)});
            }
        }
        EXPECT_GT(peak, 0.1);
        EXPECT_LE(largestDifference, 1e-12 * peak) << (lowLatency ? "low-latency" : "normal");
    }
}

// Reference: an independent vectorised model of the stage (IIR sections run as whole-signal filters,
// waveshapers on arrays) run on the same two kick bursts with drive 1.4, fade 0.5, focus 155 Hz.
TEST(GritStage, OutputFollowsTheReferenceModelOnKickBursts)
{
    struct Sample
    {
        long index;
        double left, right;
    };
    struct Case
    {
        bool lowLatency;
        std::vector<Sample> samples;
    };
    const std::vector<Case> cases = {
        {false,
         {{551, 0.044419919336706026, 0.009242080275925307},
          {651, -0.0549290862116913, 0.03026544576990158},
          {1551, 0.008513715570849794, -0.02364418322438901},
          {3551, -0.048627688595915444, -0.04293162470277862},
          {5426, 0.35421260628517354, 0.2941838454164789},
          {5926, -0.44485802666905855, -0.27392690297225103},
          {7426, 0.03383856149084209, 0.0039168536165200205}}},
        {true,
         {{71, 0.04792406517568871, 0.012860248399430145},
          {171, -0.05275004727083529, 0.029779057613409876},
          {1071, 0.008558061655877539, -0.023661158509804586},
          {3071, -0.04862768741036685, -0.042931625783488546},
          {4946, 0.3296257320656038, 0.2760360657952983},
          {5446, -0.40603576259213975, -0.24137382005849845},
          {6946, 0.03713935321343033, 0.005677712465602593}}},
    };
    for (const auto& c : cases)
    {
        auto grit = preparedStage(48000.0, c.lowLatency);
        grit.enabled = true;
        grit.drive = 1.4;
        grit.fade = 0.5;
        const auto r = run(grit, kickBursts(48000.0, 28800));

        // The onset of the mid tones from silence, then the two bursts.
        ASSERT_EQ(r.firings, (std::vector<long>{71, 4946, 19443}));
        EXPECT_EQ(r.triggerValues[0], 1.0);
        EXPECT_NEAR(r.triggerValues[1], 0.5596125210222193, 1e-12);
        EXPECT_NEAR(r.triggerValues[2], 0.506267330046862, 1e-12);

        for (const auto& s : c.samples)
        {
            const auto i = static_cast<std::size_t>(s.index);
            EXPECT_NEAR(r.out.left[i], s.left, 1e-9 * std::abs(s.left)) << s.index;
            EXPECT_NEAR(r.out.right[i], s.right, 1e-9 * std::abs(s.right)) << s.index;
        }
    }
}

TEST(GritStage, OneFiringHoldsFor105MsAndReleasesLinearlyOver25MsToExactlyZero)
{
    for (const double rate : {44100.0, 48000.0, 96000.0})
    {
        auto grit = preparedStage(rate, false);
        grit.enabled = true;
        const long n = std::lround(0.5 * rate);
        Stereo in;
        for (long i = 0; i < n; ++i)
        {
            in.left.push_back(burst(i, 100, rate, 0.5, 0.02));
            in.right.push_back(in.left.back());
        }
        const auto r = run(grit, in);
        ASSERT_EQ(r.firings.size(), 1u) << rate;
        const auto f = static_cast<std::size_t>(r.firings[0]);
        const double value = r.triggerValues[0];
        const auto hold = static_cast<std::size_t>(std::lround(0.105 * rate));
        const auto release = static_cast<std::size_t>(std::lround(0.025 * rate));
        EXPECT_EQ(grit.holdLength, static_cast<int>(hold));
        EXPECT_EQ(grit.releaseLength, static_cast<int>(release));

        for (std::size_t i = 0; i < f; ++i)
            ASSERT_EQ(r.envelope[i], 0.0) << i;
        for (std::size_t i = f; i < f + hold; ++i)
            ASSERT_EQ(r.envelope[i], value) << rate << " hold sample " << i - f;
        for (std::size_t k = 1; k <= release; ++k)
            ASSERT_NEAR(r.envelope[f + hold + k - 1], value * static_cast<double>(release - k) / release, 1e-15)
                << rate << " release step " << k;
        EXPECT_EQ(r.envelope[f + hold + release - 1], 0.0);
        for (std::size_t i = f + hold + release; i < r.envelope.size(); ++i)
            ASSERT_EQ(r.envelope[i], 0.0) << i;
    }
}

// Bursts 30 ms apart: the second onset falls inside the 50 ms minimum interval and does not fire;
// the detector fires once the interval has passed, because the level then still stands more than
// 6 dB above the dip between the bursts 20 ms earlier. Bursts 60 ms apart fire at each onset.
TEST(GritStage, ASecondBurstFiresOnlyAfterTheMinimumIntervalAndWithFadedStrength)
{
    for (const double gapSeconds : {0.03, 0.06})
    {
        auto grit = preparedStage(48000.0, false);
        grit.fade = 0.5;
        Stereo in;
        const long second = 2400 + std::lround(gapSeconds * 48000.0);
        for (long i = 0; i < 19200; ++i)
        {
            // 10 ms bursts of 55 Hz from silence.
            const bool on = (i >= 2400 && i < 2880) || (i >= second && i < second + 480);
            const long start = i < second ? 2400 : second;
            in.left.push_back(on ? 0.5 * std::sin(2.0 * pi * 55.0 * (i - start) / 48000.0) : 0.0);
            in.right.push_back(in.left.back());
        }
        const auto r = run(grit, in);
        ASSERT_EQ(r.firings.size(), 2u) << gapSeconds;
        EXPECT_GE(r.firings[0], 2400);
        EXPECT_LT(r.firings[0], 2400 + 96);
        if (gapSeconds < 0.05)
            EXPECT_EQ(r.firings[1], r.firings[0] + grit.minInterval);
        else
        {
            EXPECT_GE(r.firings[1], second);
            EXPECT_LT(r.firings[1], second + 240); // the 55 Hz burst needs a few ms to rise
        }

        // The weight fell to 1 - fade at the first firing and recovered toward 1 with 0.8 s since.
        EXPECT_EQ(r.triggerValues[0], 1.0);
        const double samples = static_cast<double>(r.firings[1] - r.firings[0]);
        const double recovered = 1.0 - 0.5 * std::pow(std::exp(-1.0 / (0.8 * 48000.0)), samples);
        EXPECT_NEAR(r.triggerValues[1], recovered, 1e-12);
    }
}

// The stage runs for days, often on silence. Its count of samples since the last firing stops at the
// minimum interval, so a quiet stretch of any length leaves it where 50 ms of quiet does. Started near the
// limit of an int, as a count of every sample would be after 12 hours at 48 kHz, it must not wrap either.
TEST(GritStage, KeepsFiringAfterAQuietStretchOfAnyLength)
{
    for (const bool nearTheLimit : {false, true})
    {
        auto grit = preparedStage(48000.0, false);
        if (nearTheLimit)
            grit.sinceTrigger = std::numeric_limits<int>::max() - 100;
        const int before = grit.sinceTrigger;

        // A second of silence, then a 10 ms burst of 55 Hz and 190 ms of silence.
        const Stereo silence{std::vector<double>(48000, 0.0), std::vector<double>(48000, 0.0)};
        Stereo burst{std::vector<double>(9600, 0.0), std::vector<double>(9600, 0.0)};
        for (long i = 0; i < 480; ++i)
            burst.left[static_cast<std::size_t>(i)] = burst.right[static_cast<std::size_t>(i)] =
                0.5 * std::sin(2.0 * pi * 55.0 * i / 48000.0);

        EXPECT_TRUE(run(grit, silence).firings.empty()) << nearTheLimit;
        EXPECT_EQ(grit.sinceTrigger, nearTheLimit ? before : grit.minInterval) << nearTheLimit;
        const auto r = run(grit, burst);
        ASSERT_EQ(r.firings.size(), 1u) << nearTheLimit;
        EXPECT_LT(r.firings[0], 96) << nearTheLimit;
        EXPECT_EQ(r.triggerValues[0], 1.0) << nearTheLimit;
    }
}

TEST(GritStage, QuietTransientsDoNotFire)
{
    struct Case
    {
        const char* what;
        double toneAmplitude; // a 1 s low tone before the burst, then 0.2 s of silence
        double burstAmplitude;
        bool fires;
    };
    for (const Case c : {Case{"below the absolute floor", 0.0, 1e-4, false},
                         Case{"above the absolute floor", 0.0, 1e-3, true},
                         Case{"more than 20 dB below the slow level", 0.5, 0.5 * std::pow(10.0, -35.0 / 20.0), false},
                         Case{"less than 20 dB below the slow level", 0.5, 0.5 * std::pow(10.0, -10.0 / 20.0), true}})
    {
        auto grit = preparedStage(48000.0, false);
        Stereo in;
        for (long i = 0; i < 72000; ++i)
        {
            double x = i < 48000 ? c.toneAmplitude * std::sin(2.0 * pi * 55.0 * i / 48000.0) : 0.0;
            x += burst(i, 57600, 48000.0, c.burstAmplitude, 0.05);
            in.left.push_back(x);
            in.right.push_back(x);
        }
        const auto r = run(grit, in);
        bool firedOnBurst = false;
        for (const long f : r.firings)
            firedOnBurst = firedOnBurst || f >= 57600;
        EXPECT_EQ(firedOnBurst, c.fires) << c.what;
    }
}

TEST(GritStage, SteadyToneFiresOnlyAtItsOnsetAndThenPassesDelayed)
{
    auto grit = preparedStage(48000.0, false);
    grit.enabled = true;
    grit.drive = 2.0;
    Stereo in;
    for (long i = 0; i < 96000; ++i)
    {
        in.left.push_back(0.5 * std::sin(2.0 * pi * 55.0 * i / 48000.0));
        in.right.push_back(0.4 * std::sin(2.0 * pi * 70.0 * i / 48000.0));
    }
    const auto r = run(grit, in);
    ASSERT_EQ(r.firings.size(), 1u);
    EXPECT_LT(r.firings[0], 480);
    for (std::size_t i = 48000; i < in.left.size(); ++i)
    {
        ASSERT_EQ(r.envelope[i], 0.0);
        ASSERT_NEAR(r.out.left[i], in.left[i - 480], 1e-15) << i;
        ASSERT_NEAR(r.out.right[i], in.right[i - 480], 1e-15) << i;
    }
}

TEST(GritStage, InLowLatencyModeTheOutputChangesOnTheFiringSampleItself)
{
    auto grit = preparedStage(48000.0, true);
    grit.enabled = true;
    Stereo in;
    for (long i = 0; i < 9600; ++i)
    {
        in.left.push_back(burst(i, 1000, 48000.0, 0.5));
        in.right.push_back(in.left.back());
    }
    const auto r = run(grit, in);
    ASSERT_EQ(r.firings.size(), 1u);
    const auto f = static_cast<std::size_t>(r.firings[0]);
    for (std::size_t i = 0; i < f; ++i)
        ASSERT_EQ(r.out.left[i], in.left[i]) << i;
    EXPECT_GT(r.envelope[f], 0.0);
    EXPECT_NE(r.out.left[f], in.left[f]);
}

TEST(GritStage, FocusGainsInterpolateTheTablesInLogFrequency)
{
    // Reference: numpy.interp over ln(f) of the two gain tables.
    struct Case
    {
        double focus;
        double lowDb, highDb, focusDb;
    };
    for (const Case c : {Case{155.0, 5.360320186117537, 3.5539358479051026, -1.3723840057571566},
                         Case{60.0, 14.924994146695092, 6.629610379322296, -2.239},
                         Case{600.0, 17.84224819064022, 26.824584038417207, -4.55111},
                         Case{300.0, 5.283500165954893, 14.288043150828155, -3.1069010417074177},
                         Case{40.0, 18.305, 12.652899420953826, -2.239},
                         Case{1000.0, 26.824584038417207, 27.3593, -4.55111}})
    {
        auto grit = preparedStage(48000.0, false);
        grit.focus = c.focus;
        grit.updateFocus();
        EXPECT_NEAR(20.0 * std::log10(grit.lowGain), c.lowDb, 1e-12) << c.focus;
        EXPECT_NEAR(20.0 * std::log10(grit.highGain), c.highDb, 1e-12) << c.focus;
        EXPECT_NEAR(20.0 * std::log10(grit.focusGain), c.focusDb, 1e-12) << c.focus;

        // The band-passes peak at unity a factor sqrt(5/3) below and above the focus.
        const auto gainAt = [](const Biquad& b, double f) {
            const auto z = std::polar(1.0, -2.0 * pi * f / 48000.0);
            return std::abs((b.b0 + b.b1 * z + b.b2 * z * z) / (1.0 + b.a1 * z + b.a2 * z * z));
        };
        for (const auto& ch : grit.channels)
            for (int k = 0; k < 2; ++k)
            {
                EXPECT_NEAR(gainAt(ch.lowFocus[k], c.focus / std::sqrt(5.0 / 3.0)), 1.0, 1e-12);
                EXPECT_NEAR(gainAt(ch.highFocus[k], c.focus * std::sqrt(5.0 / 3.0)), 1.0, 1e-12);
                EXPECT_LT(gainAt(ch.lowFocus[k], c.focus * std::sqrt(5.0 / 3.0)), 0.9);
            }
    }
}

// Refocusing re-designs the focus band-passes and keeps their states. While the envelope is closed the
// generator's samples are held back and run later as a batch; they were taken with the old focus, so a refocus
// runs them with it first. Right after refocusing, every focus state is where running the held samples with
// the old design leaves it, and the new design is in place.
TEST(GritStage, RefocusingKeepsTheFilterStates)
{
    auto grit = preparedStage(48000.0, false);
    grit.enabled = true;
    // The envelope of the firing at 4946 has closed (held and released by 11186); the next fires at 19443.
    run(grit, kickBursts(48000.0, 15037));
    ASSERT_GT(grit.backlogCount, 0u);
    auto oldFocus = grit;
    oldFocus.runBacklog();

    grit.focus = 300.0;
    grit.updateFocus();
    EXPECT_EQ(grit.backlogCount, 0u);
    for (int k = 0; k < 2; ++k)
        for (int lane = 0; lane < 4; ++lane)
        {
            ASSERT_NE(oldFocus.lanes.focus[k].z1[lane], 0.0);
            EXPECT_EQ(grit.lanes.focus[k].z1[lane], oldFocus.lanes.focus[k].z1[lane]) << k << ", lane " << lane;
            EXPECT_EQ(grit.lanes.focus[k].z2[lane], oldFocus.lanes.focus[k].z2[lane]) << k << ", lane " << lane;
            EXPECT_NE(grit.lanes.focus[k].b0[lane], oldFocus.lanes.focus[k].b0[lane]) << k << ", lane " << lane;
        }
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 2; ++k)
        {
            EXPECT_EQ(grit.channels[c].lowFocus[k].z1, oldFocus.channels[c].lowFocus[k].z1);
            EXPECT_EQ(grit.channels[c].highFocus[k].z2, oldFocus.channels[c].highFocus[k].z2);
        }
}
