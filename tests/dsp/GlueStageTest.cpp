#include "dsp/MultibandStage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <random>
#include <vector>

using vimbrel::dsp::MultibandStage;

namespace
{

constexpr double pi = 3.141592653589793;

struct Stereo
{
    std::vector<double> left, right;
};

Stereo noise(std::size_t length, double level, unsigned seed)
{
    std::mt19937 generator(seed);
    std::normal_distribution<double> gauss(0.0, level);
    Stereo s{std::vector<double>(length), std::vector<double>(length)};
    for (std::size_t n = 0; n < length; ++n)
    {
        s.left[n] = gauss(generator);
        s.right[n] = gauss(generator);
    }
    return s;
}

Stereo runStage(MultibandStage& stage, const Stereo& input)
{
    Stereo out = input;
    for (std::size_t n = 0; n < input.left.size(); ++n)
        stage.process(out.left[n], out.right[n]);
    return out;
}

Stereo runPhase(MultibandStage::Phase& phase, const Stereo& input, bool glueOn)
{
    Stereo out = input;
    for (std::size_t n = 0; n < input.left.size(); ++n)
        phase.process(out.left[n], out.right[n], glueOn);
    return out;
}

MultibandStage preparedStage(double sampleRate, bool lowLatency, double density = 0.5, double lowHold = 0.5)
{
    MultibandStage stage;
    stage.density = density;
    stage.lowHold = lowHold;
    stage.prepare(sampleRate, lowLatency);
    return stage;
}

// Response of a cookbook all-pass with w0 = angular frequency / fs and alpha = sin(w0) / 1.5.
std::complex<double> allPassResponse(double angularFrequency, double sampleRate, double w)
{
    const double w0 = angularFrequency / sampleRate;
    const double alpha = std::sin(w0) / 1.5;
    const double c = std::cos(w0);
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    return ((1.0 - alpha) - 2.0 * c * z1 + (1.0 + alpha) * z2) / ((1.0 + alpha) - 2.0 * c * z1 + (1.0 - alpha) * z2);
}

std::complex<double> dft(const std::vector<double>& x, double w)
{
    std::complex<double> sum = 0.0;
    for (std::size_t n = 0; n < x.size(); ++n)
        sum += x[n] * std::polar(1.0, -w * static_cast<double>(n));
    return sum;
}

} // namespace

TEST(GlueStage, LatencyIsTheLookaheadInBothModesAndPhaseDelaysTheSame)
{
    struct Case
    {
        double sampleRate;
        bool lowLatency;
        int latency;
    };
    const Case cases[] = {
        {44100.0, false, 64}, {48000.0, false, 70}, {96000.0, false, 139},
        {44100.0, true, 22},  {48000.0, true, 24},  {96000.0, true, 48},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.sampleRate << " Hz, low latency " << c.lowLatency);
        auto stage = preparedStage(c.sampleRate, c.lowLatency);
        EXPECT_EQ(stage.latency(), c.latency);
        EXPECT_EQ(stage.lookahead, c.latency);

        // An impulse leaves the switched-off stage, and the Phase block with Glue off, exactly
        // `latency` samples later.
        MultibandStage::Phase phase;
        phase.prepare(c.sampleRate, c.lowLatency);
        Stereo impulse{std::vector<double>(200, 0.0), std::vector<double>(200, 0.0)};
        impulse.left[0] = 1.0;
        impulse.right[0] = -0.5;
        const auto fromStage = runStage(stage, impulse);
        const auto fromPhase = runPhase(phase, impulse, false);
        for (std::size_t n = 0; n < 200; ++n)
        {
            const bool atLatency = n == static_cast<std::size_t>(c.latency);
            EXPECT_EQ(fromStage.left[n], atLatency ? 1.0 : 0.0) << n;
            EXPECT_EQ(fromStage.right[n], atLatency ? -0.5 : 0.0) << n;
            EXPECT_EQ(fromPhase.left[n], atLatency ? 1.0 : 0.0) << n;
            EXPECT_EQ(fromPhase.right[n], atLatency ? -0.5 : 0.0) << n;
        }
    }
}

TEST(GlueStage, SwitchedOffIsAnExactDelayEvenWhileItWouldCompress)
{
    for (const bool lowLatency : {false, true})
    {
        auto stage = preparedStage(48000.0, lowLatency, 1.0, 1.0);
        stage.steadyMids = 1.0;
        const auto input = noise(20000, 0.7, 7);
        const auto output = runStage(stage, input);
        const auto d = static_cast<std::size_t>(stage.latency());
        for (std::size_t n = 0; n < input.left.size(); ++n)
        {
            ASSERT_EQ(output.left[n], n < d ? 0.0 : input.left[n - d]) << n;
            ASSERT_EQ(output.right[n], n < d ? 0.0 : input.right[n - d]) << n;
        }
    }
}

TEST(GlueStage, BandsSumToTheAllPassChainThatPhaseGivesTheDryPath)
{
    for (const double sampleRate : {44100.0, 48000.0, 96000.0})
    {
        SCOPED_TRACE(sampleRate);
        MultibandStage stage;
        stage.prepare(sampleRate, false);
        MultibandStage::Phase phase;
        phase.prepare(sampleRate, false);
        const auto d = static_cast<std::size_t>(stage.latency());

        // Impulse response of the band sum, and of Phase with Glue on.
        const std::size_t length = 1 << 15;
        std::vector<double> bandSum(length), dry(length);
        std::array<double, 4> bands;
        for (std::size_t n = 0; n < length; ++n)
        {
            const double x = n == 0 ? 1.0 : 0.0;
            stage.splits[0].run(x, bands);
            bandSum[n] = bands[0] + bands[1] + bands[2] + bands[3];
            double left = x, right = x;
            phase.process(left, right, true);
            if (n >= d)
                dry[n - d] = left;
        }
        for (std::size_t n = 0; n + d < length; ++n)
            ASSERT_NEAR(bandSum[n], dry[n], 1e-13) << n;

        // Against the closed-form product of the three all-passes: unit magnitude, same phase.
        for (const double hz : {10.0, 89.88, 200.0, 519.39, 1000.0, 5199.58, 12000.0, 0.45 * sampleRate})
        {
            const double w = 2.0 * pi * hz / sampleRate;
            const auto expected = allPassResponse(3263.4285813454558, sampleRate, w) *
                                  allPassResponse(32669.95169958948, sampleRate, w) *
                                  allPassResponse(564.7098638029478, sampleRate, w);
            const auto measured = dft(bandSum, w);
            EXPECT_NEAR(std::abs(measured), 1.0, 1e-9) << hz << " Hz";
            EXPECT_NEAR(std::abs(measured - expected), 0.0, 1e-9) << hz << " Hz";
        }
    }
}

TEST(GlueStage, QuietInputPassesThroughTheAllPassesWithTheMakeupGain)
{
    struct Case
    {
        double density;
        double makeupDb;
    };
    for (const Case c : {Case{0.5, 5.71}, Case{0.0, 0.71}, Case{1.0, 17.14}})
    {
        for (const bool lowLatency : {false, true})
        {
            SCOPED_TRACE(::testing::Message() << "density " << c.density << ", low latency " << lowLatency);
            auto stage = preparedStage(48000.0, lowLatency, c.density, 0.5);
            stage.enabled = true;
            MultibandStage::Phase phase;
            phase.prepare(48000.0, lowLatency);
            const auto input = noise(20000, 1e-4, 11); // -80 dBFS: far below every threshold
            const auto wet = runStage(stage, input);
            const auto dry = runPhase(phase, input, true);
            const double makeup = std::pow(10.0, c.makeupDb / 20.0);
            for (std::size_t n = 0; n < input.left.size(); ++n)
            {
                ASSERT_NEAR(wet.left[n], makeup * dry.left[n], 1e-15) << n;
                ASSERT_NEAR(wet.right[n], makeup * dry.right[n], 1e-15) << n;
            }
        }
    }
}

TEST(GlueStage, ReportsItsInputAsItLeavesTheLookaheadThroughTheAllPasses)
{
    // What the stage would output with every band gain at 1: the all-passed input the Phase block gives
    // the dry path, whatever the gains do meanwhile (hot noise keeps them compressing), over runs of any
    // length up to the stage's own.
    for (const bool lowLatency : {false, true})
    {
        SCOPED_TRACE(lowLatency ? "low latency" : "normal");
        auto stage = preparedStage(48000.0, lowLatency, 1.0, 0.5);
        stage.enabled = true;
        MultibandStage::Phase phase;
        phase.prepare(48000.0, lowLatency);
        const auto input = noise(20000, 0.5, 4);
        const auto dry = runPhase(phase, input, true);
        Stereo wet = input, reported = input;
        const std::size_t lengths[] = {1, 64, 17, 40, 3};
        for (std::size_t start = 0, k = 0; start < input.left.size(); ++k)
        {
            const std::size_t count = std::min(lengths[k % 5], input.left.size() - start);
            stage.process(wet.left.data() + start, wet.right.data() + start, count);
            stage.delayedInput(reported.left.data() + start, reported.right.data() + start, count);
            start += count;
        }
        double difference = 0.0;
        for (std::size_t n = 0; n < input.left.size(); ++n)
        {
            ASSERT_NEAR(reported.left[n], dry.left[n], 1e-12) << n;
            ASSERT_NEAR(reported.right[n], dry.right[n], 1e-12) << n;
            difference = std::max(difference, std::abs(wet.left[n] - dry.left[n]));
        }
        EXPECT_GT(difference, 0.1); // the output itself is compressed
    }
}

// At 800 Hz the low-latency lookahead rounds to 0 samples: every ring has one slot, and the gains apply to
// the current band samples. A quiet input then leaves as the all-passed input times the make-up, undelayed,
// as the Phase block gives it; one sample of delay would be off by the whole signal.
TEST(GlueStage, ALookaheadOfZeroAppliesTheGainsToTheCurrentBands)
{
    auto stage = preparedStage(800.0, true);
    ASSERT_EQ(stage.latency(), 0);
    stage.enabled = true;
    MultibandStage::Phase phase;
    phase.prepare(800.0, true);
    const auto input = noise(2000, 1e-4, 5);
    const auto wet = runStage(stage, input);
    const auto dry = runPhase(phase, input, true);
    const double makeup = std::pow(10.0, 5.71 / 20.0);
    for (std::size_t n = 0; n < input.left.size(); ++n)
    {
        ASSERT_NEAR(wet.left[n], makeup * dry.left[n], 1e-15) << n;
        ASSERT_NEAR(wet.right[n], makeup * dry.right[n], 1e-15) << n;
    }
}

TEST(GlueStage, OutputAndReductionMatchTheReferenceModel)
{
    // Density 0.6, Speed 0.4, Low Hold 0.7, Steady Mids 50 % at 48 kHz; a three-tone programme that
    // steps from quiet to loud to medium. Reference from an independent model (filters as direct
    // recursions, gain windows taken naively over the history).
    const double fs = 48000.0;
    const std::size_t length = 9600;
    Stereo input{std::vector<double>(length), std::vector<double>(length)};
    for (std::size_t i = 0; i < length; ++i)
    {
        const double n = static_cast<double>(i);
        const double a = i < 1000 ? 0.01 : (i < 5000 ? 1.0 : 0.2);
        input.left[i] = a * (0.5 * std::sin(2.0 * pi * 70.0 * n / fs) + 0.3 * std::sin(2.0 * pi * 900.0 * n / fs) +
                             0.2 * std::sin(2.0 * pi * 8000.0 * n / fs));
        input.right[i] = a * (0.4 * std::sin(2.0 * pi * 70.0 * n / fs + 0.5) + 0.4 * std::sin(2.0 * pi * 2500.0 * n / fs));
    }
    MultibandStage stage;
    stage.density = 0.6;
    stage.speed = 0.4;
    stage.lowHold = 0.7;
    stage.prepare(fs, false);
    stage.enabled = true;
    stage.steadyMids = 0.5;
    const auto output = runStage(stage, input);

    const std::size_t at[] = {0, 100, 999, 1070, 1200, 2000, 4999, 5100, 6000, 9599};
    const double left[] = {0, 0.0008239851552850402, -0.0094022660186864667, -0.20998192947509986,
                           -0.22074642637674113, 0.74315503478349509, -1.1012883038747394, -0.45812636996771156,
                           0.13561190219574626, 0.0033506526937254347};
    const double right[] = {0, 0.0036352927347423512, 0.0083058052237547884, 0.068808310004468423,
                            -0.6322846838690247, 0.48312760056276977, -0.72331817778497842, -0.13175363626295275,
                            -0.031899396869578697, 0.12153314595451652};
    for (std::size_t k = 0; k < 10; ++k)
    {
        EXPECT_NEAR(output.left[at[k]], left[k], 1e-9 * std::abs(left[k]) + 1e-15) << at[k];
        EXPECT_NEAR(output.right[at[k]], right[k], 1e-9 * std::abs(right[k]) + 1e-15) << at[k];
    }

    // The display value: 10 log10(Ein + 1e-20) - 10 log10(Eout), Eout starting from 1e-20, over a
    // block. Negative where the make-up outweighs the reduction.
    struct Block
    {
        std::size_t begin, end;
        double reductionDb;
    };
    for (const Block b : {Block{0, 9600, -2.5756274511738937}, Block{1000, 5000, -2.1590421684021024},
                          Block{5000, 9600, -7.3653587118714228}, Block{0, 1000, -6.6793572552064795}})
    {
        double in = 0.0, out = 1e-20;
        for (std::size_t n = b.begin; n < b.end; ++n)
        {
            in += input.left[n] * input.left[n] + input.right[n] * input.right[n];
            out += output.left[n] * output.left[n] + output.right[n] * output.right[n];
        }
        EXPECT_NEAR(10.0 * std::log10(in + 1e-20) - 10.0 * std::log10(out), b.reductionDb, 1e-9)
            << b.begin << " .. " << b.end;
    }
}

TEST(GlueStage, StageFollowsItsBandGainComputersThroughPausesOfSteadyMidsAndNewSettings)
{
    // The stage against its own building blocks run one by one: each channel's `Split`, each band's
    // `Band::process` (sliding windows as monotonic queues) and a lookahead ring. Steady Mids pauses
    // both shorter and longer than its 80 ms window, so the window must expire exactly the entries a
    // queue would; every sliding window completes many blocks; a new design arrives midway.
    for (const double sampleRate : {44100.0, 96000.0})
    {
        SCOPED_TRACE(sampleRate);
        auto stage = preparedStage(sampleRate, false, 0.8, 0.3);
        stage.enabled = true;
        auto reference = stage;
        const std::size_t length = static_cast<std::size_t>(1.5 * sampleRate);
        auto input = noise(length, 0.6, 17);
        for (std::size_t n = 0; n < length; ++n)
        {
            // Level steps every 60 ms, so that the gains fall and rise again.
            const double level = (n / static_cast<std::size_t>(0.06 * sampleRate)) % 3 == 1 ? 0.05 : 1.0;
            input.left[n] *= level;
            input.right[n] *= level;
        }
        const auto lookahead = static_cast<std::size_t>(stage.latency());
        std::vector<std::array<double, 8>> ring(lookahead + 1, std::array<double, 8>{});
        double largestError = 0.0;
        double largestOutput = 0.0;
        for (std::size_t n = 0; n < length; ++n)
        {
            // Steady Mids on for 0.2 s, then paused for 30 ms (shorter than its window), on for 0.2 s,
            // paused for 150 ms (longer), and so on. The second run of each cycle sets an amount beyond
            // the panel's 100 %, whose lifts of more than 3 dB take the exponential's general path.
            const double t = static_cast<double>(n) / sampleRate;
            const double cycle = std::fmod(t, 0.58);
            const double steady = cycle < 0.2 ? 0.7 : (cycle >= 0.23 && cycle < 0.43 ? 1.6 : 0.0);
            stage.steadyMids = reference.steadyMids = steady;
            if (n == length / 2)
            {
                stage.density = reference.density = 0.35;
                stage.speed = reference.speed = 0.8;
                stage.applySettings();
                reference.applySettings();
            }

            double left = input.left[n];
            double right = input.right[n];
            stage.process(left, right);

            std::array<double, 4> bandsLeft{}, bandsRight{};
            reference.splits[0].run(input.left[n], bandsLeft);
            reference.splits[1].run(input.right[n], bandsRight);
            auto& slot = ring[n % ring.size()];
            for (int i = 0; i < 4; ++i)
            {
                slot[static_cast<std::size_t>(i)] = bandsLeft[static_cast<std::size_t>(i)];
                slot[static_cast<std::size_t>(i) + 4] = bandsRight[static_cast<std::size_t>(i)];
            }
            const auto& delayed = ring[(n + 1) % ring.size()];
            double expectedLeft = 0.0;
            double expectedRight = 0.0;
            for (int i = 0; i < 4; ++i)
            {
                const auto b = static_cast<std::size_t>(i);
                const double g =
                    reference.bands[i].process(bandsLeft[b], bandsRight[b], n, steady, reference.steadyWindow,
                                               reference.steadySmoothing, i);
                expectedLeft += g * delayed[b];
                expectedRight += g * delayed[b + 4];
            }
            largestError =
                std::max({largestError, std::abs(left - expectedLeft), std::abs(right - expectedRight)});
            largestOutput = std::max({largestOutput, std::abs(expectedLeft), std::abs(expectedRight)});
        }
        EXPECT_GT(largestOutput, 1.0);
        EXPECT_LT(largestError, 1e-12 * largestOutput);
    }
}

TEST(GlueStage, SwitchingOnContinuesFromTheRunningState)
{
    const auto input = noise(30000, 0.5, 3);
    auto alwaysOn = preparedStage(48000.0, false, 0.8);
    alwaysOn.enabled = true;
    auto switched = preparedStage(48000.0, false, 0.8);
    const auto reference = runStage(alwaysOn, input);
    for (std::size_t n = 0; n < input.left.size(); ++n)
    {
        switched.enabled = n >= 12000;
        double l = input.left[n], r = input.right[n];
        switched.process(l, r);
        if (n >= 12000)
        {
            ASSERT_EQ(l, reference.left[n]) << n;
            ASSERT_EQ(r, reference.right[n]) << n;
        }
    }
}

TEST(GlueStage, PreparingAgainStartsFromACleanState)
{
    const auto input = noise(10000, 0.8, 5);
    auto used = preparedStage(48000.0, false);
    used.enabled = true;
    used.steadyMids = 1.0;
    runStage(used, input);
    used.prepare(48000.0, true);
    used.prepare(44100.0, false);

    auto fresh = preparedStage(44100.0, false);
    fresh.enabled = true;
    fresh.steadyMids = 1.0;
    EXPECT_TRUE(used.designed);
    const auto a = runStage(used, input);
    const auto b = runStage(fresh, input);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);

    MultibandStage::Phase phase, freshPhase;
    phase.prepare(48000.0, false);
    runPhase(phase, input, true);
    phase.prepare(44100.0, true);
    freshPhase.prepare(44100.0, true);
    EXPECT_EQ(runPhase(phase, input, true).left, runPhase(freshPhase, input, true).left);
}

TEST(GlueStage, BlockFormGivesTheOneSampleResultsOverUnevenRunsNewSettingsAndSwitching)
{
    // Runs shorter and longer than the block form's internal run of 64 samples, Steady Mids amounts
    // (including pauses and an amount beyond 100 %) and switching on and off changing between calls,
    // and a new design midway. A lookahead of 0 (800 Hz, low latency) has the gains applied to the bands
    // of the same run. While off, both forms must give the input exactly delayed.
    const std::size_t runs[] = {1, 7, 64, 65, 200, 3, 130, 63, 129, 2};
    const double steadyAmounts[] = {0.0, 0.5, 1.0, 1.6, 0.5, 0.0, 0.37};
    const struct
    {
        double sampleRate;
        bool lowLatency;
    } cases[] = {{44100.0, false}, {96000.0, true}, {800.0, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sampleRate);
        auto single = preparedStage(c.sampleRate, c.lowLatency, 0.8, 0.3);
        auto block = preparedStage(c.sampleRate, c.lowLatency, 0.8, 0.3);
        const auto length = static_cast<std::size_t>(1.2 * std::max(c.sampleRate, 20000.0));
        auto input = noise(length, 0.6, 23);
        for (std::size_t n = 0; n < length; ++n)
        {
            const double level = (n / 2500) % 3 == 1 ? 0.03 : 1.0;
            input.left[n] *= level;
            input.right[n] *= level;
        }
        Stereo expected = input;
        Stereo output = input;
        double largestOutput = 0.0;
        double largestError = 0.0;
        std::size_t start = 0;
        for (std::size_t call = 0; start < length; ++call)
        {
            const std::size_t count = std::min(runs[call % std::size(runs)], length - start);
            const bool enabled = call % 11 < 8;
            single.enabled = block.enabled = enabled;
            single.steadyMids = block.steadyMids = steadyAmounts[(call / 5) % std::size(steadyAmounts)];
            if (call == 150)
            {
                single.density = block.density = 0.35;
                single.speed = block.speed = 0.8;
                single.applySettings();
                block.applySettings();
            }
            for (std::size_t n = start; n < start + count; ++n)
                single.process(expected.left[n], expected.right[n]);
            block.process(output.left.data() + start, output.right.data() + start, count);
            for (std::size_t n = start; n < start + count; ++n)
            {
                if (!enabled)
                {
                    ASSERT_EQ(output.left[n], expected.left[n]) << n;
                    ASSERT_EQ(output.right[n], expected.right[n]) << n;
                }
                largestOutput = std::max({largestOutput, std::abs(expected.left[n]), std::abs(expected.right[n])});
                largestError = std::max({largestError, std::abs(output.left[n] - expected.left[n]),
                                         std::abs(output.right[n] - expected.right[n])});
            }
            start += count;
        }
        EXPECT_GT(largestOutput, 1.0);
        EXPECT_LE(largestError, 1e-13 * largestOutput);
    }
}
