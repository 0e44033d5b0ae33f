#include "dsp/Oversampler.h"
#include "dsp/TruePeakStage.h"
#include "tests/dsp/LimitTestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace vimbrel::dsp;
using namespace vimbrel::dsp::testing;

namespace
{
// The normalised centre taps of the two interpolation kernels: with them the oversampled value of a
// unit impulse at its own position is 4 x tap.
constexpr double normalCentreTap = 0.2500004620;
constexpr double briefCentreTap = 0.2500025647;

double dbToGain(double db)
{
    return std::pow(10.0, db / 20.0);
}

TruePeakStage makeStage(double sampleRate, bool lowLatency, double ceilingDb)
{
    TruePeakStage stage;
    stage.prepare(sampleRate, lowLatency);
    stage.setCeiling(ceilingDb);
    return stage;
}

struct LatencyCase
{
    double sampleRate;
    bool lowLatency;
    int lookahead;
    int latency;
};

class TruePeakLatency : public ::testing::TestWithParam<LatencyCase>
{
};

TEST_P(TruePeakLatency, ReportsItsDelayAndPassesQuietMaterialAsAnExactDelay)
{
    const auto& c = GetParam();
    auto stage = makeStage(c.sampleRate, c.lowLatency, -1.0);
    EXPECT_EQ(stage.lookahead, c.lookahead);
    EXPECT_EQ(stage.latency(), c.latency);

    // Noise 12 dB below the ceiling: its interpolated peaks stay under the ceiling minus 0.15 dB.
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0.0, 1.0);
    Stereo in{std::vector<double>(8000), std::vector<double>(8000)};
    for (std::size_t i = 0; i < in.left.size(); ++i)
    {
        in.left[i] = gauss(random);
        in.right[i] = gauss(random);
    }
    scaleAboveCeiling(in, -1.0, -12.0);
    Stereo out = in;
    run(stage, out);
    for (std::size_t i = 0; i < in.left.size(); ++i)
    {
        const bool delayed = i >= static_cast<std::size_t>(c.latency);
        const std::size_t source = i - static_cast<std::size_t>(c.latency);
        ASSERT_EQ(out.left[i], delayed ? in.left[source] : 0.0) << "sample " << i;
        ASSERT_EQ(out.right[i], delayed ? in.right[source] : 0.0) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, TruePeakLatency,
                         ::testing::Values(LatencyCase{44100.0, false, 66, 98}, LatencyCase{44100.0, true, 22, 30},
                                           LatencyCase{48000.0, false, 72, 104}, LatencyCase{48000.0, true, 24, 32},
                                           LatencyCase{96000.0, false, 144, 176}, LatencyCase{96000.0, true, 48, 56}));

class TruePeakModes : public ::testing::TestWithParam<bool>
{
};

TEST_P(TruePeakModes, ReducesAFullScaleImpulseToItsOversampledPeakBelowTheCeiling)
{
    const bool lowLatency = GetParam();
    auto stage = makeStage(48000.0, lowLatency, -1.0);
    const std::size_t position = 500;
    Stereo s{std::vector<double>(1000), std::vector<double>(1000)};
    s.left[position] = 1.0;
    run(stage, s);

    const double centre = lowLatency ? briefCentreTap : normalCentreTap;
    const double expected = dbToGain(-1.15) / (4.0 * centre);
    const std::size_t at = position + static_cast<std::size_t>(stage.latency());
    for (std::size_t i = 0; i < s.left.size(); ++i)
    {
        if (i == at)
            EXPECT_NEAR(s.left[i], expected, 1e-9 * expected);
        else
            ASSERT_EQ(s.left[i], 0.0) << "sample " << i;
        ASSERT_EQ(s.right[i], 0.0);
    }
}

TEST_P(TruePeakModes, RampsTheGainOverTheLookaheadOnEitherSideOfAPeak)
{
    // A quiet constant shows the gain around a full-scale impulse: it falls over the N = lookahead + 1
    // samples before the impulse, is lowest on it and is back to exactly 1 N samples after it.
    const bool lowLatency = GetParam();
    auto stage = makeStage(48000.0, lowLatency, -1.0);
    const int n = stage.lookahead + 1;
    const int position = 600;
    const double background = 0.001;
    Stereo s{std::vector<double>(1400, background), std::vector<double>(1400, background)};
    s.left[position] = 1.0;
    run(stage, s);

    const auto gainAt = [&](int q) { return s.right[static_cast<std::size_t>(q + stage.latency())] / background; };
    for (int q = position - 3 * n; q < position + 3 * n; ++q)
    {
        if (q < position - n || q >= position + n)
            ASSERT_EQ(gainAt(q), 1.0) << "sample " << q;
        else
            ASSERT_LT(gainAt(q), 1.0) << "sample " << q;
        if (q > position - n && q <= position)
        {
            ASSERT_LT(gainAt(q), gainAt(q - 1)) << "sample " << q;
        }
        if (q > position && q < position + n)
        {
            ASSERT_GT(gainAt(q), gainAt(q - 1)) << "sample " << q;
        }
    }
}

TEST_P(TruePeakModes, HoldsAConstantAboveTheCeilingAtTheCeilingMinusTheMargin)
{
    const bool lowLatency = GetParam();
    auto stage = makeStage(48000.0, lowLatency, -3.0);
    Stereo s{std::vector<double>(2000, 1.0), std::vector<double>(2000, -0.5)};
    run(stage, s);
    // Once the interpolator has settled on the constant its four phases agree with the sample
    // value to within the kernel's ripple (well below 0.001 dB).
    for (std::size_t i = 1000; i < s.left.size(); ++i)
    {
        ASSERT_NEAR(20.0 * std::log10(s.left[i]), -3.15, 1e-3) << "sample " << i;
        ASSERT_NEAR(s.right[i] / s.left[i], -0.5, 1e-12);
    }
}

TEST_P(TruePeakModes, CatchesTheInterSamplePeakOfAQuarterRateSineAt45Degrees)
{
    // A sine at a quarter of the sample rate sampled at 45 degrees: every sample is at +-0.7071 of
    // the amplitude, 3 dB below the true peak. At 0 dBTP with the ceiling at -1 dB a sample-peak
    // limiter would do nothing; the true-peak stage must bring the true peak to -1.15 dB.
    const bool lowLatency = GetParam();
    const double sampleRate = 48000.0;
    auto stage = makeStage(sampleRate, lowLatency, -1.0);
    Stereo s{std::vector<double>(4800), std::vector<double>(4800)};
    for (std::size_t i = 0; i < s.left.size(); ++i)
    {
        s.left[i] = std::sin(0.5 * 3.141592653589793 * static_cast<double>(i) + 0.25 * 3.141592653589793);
        s.right[i] = s.left[i];
    }
    Stereo out = s;
    run(stage, out);

    // The interpolators pass a quarter of the sample rate with a gain within 0.005 dB of 1.
    const double expected = std::sqrt(0.5) * dbToGain(-1.15);
    for (std::size_t i = 2000; i < out.left.size(); ++i)
        ASSERT_NEAR(std::abs(out.left[i]), expected, expected * 6e-4) << "sample " << i;

    const double truePeak = ebur128TruePeakDb(out, sampleRate);
    if (std::isnan(truePeak))
        GTEST_SKIP() << "built without libebur128";
    EXPECT_NEAR(truePeak, -1.15, 0.02);
}

TEST_P(TruePeakModes, RunsOfAnyLengthGiveWhatSingleSamplesGive)
{
    // The stage works through a call's samples in runs, keeping its input history, its sliding maximum
    // and its average between them; runs of uneven lengths, shorter and longer than its own and than the
    // lookahead, must join up with no trace, also when the ceiling changes between them. Drums 20 dB over
    // the ceiling keep the reduction moving. Only the rounding of fused multiply-adds may differ between
    // the paths for whole and partial vectors.
    const bool lowLatency = GetParam();
    TruePeakStage single, runs;
    single.prepare(44100.0, lowLatency);
    runs.prepare(44100.0, lowLatency);

    Stereo input = makeMaterial(Material::drums, 44100.0, 0.6);
    scaleAboveCeiling(input, -1.0, 20.0);
    Stereo bySample = input, byRun = input;
    const std::size_t lengths[] = {1, 7, 64, 100, 65, 19, 256, 3, 33, 2000};
    const double ceilings[] = {-1.0, -0.1, -6.0};
    runSinglesAndRuns(single, runs, bySample, byRun, lengths,
                      [&](TruePeakStage& stage, std::size_t k) { stage.setCeiling(ceilings[(k / 5) % 3]); });
    expectSamplesNear(byRun, bySample, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(BothModes, TruePeakModes, ::testing::Bool(), modeName);

class TruePeakOnHotMaterial : public ::testing::TestWithParam<HotCase>
{
};

TEST_P(TruePeakOnHotMaterial, KeepsEverySampleAtTheCeilingAndBandLimitedTruePeaksBelowIt)
{
    // Noise, squares, a sweep and drum-like bursts 20 dB over the ceiling. Every output sample is
    // clamped to the ceiling, whatever the material. The true peak stays below the ceiling for
    // material inside the interpolator's pass band (below 0.375 x the sample rate); full-band
    // material with strong content near Nyquist can exceed it by up to about 0.9 dB, because the
    // interpolation kernel, cut off at Nyquist, under-reads that content.
    const auto& c = GetParam();
    double worstBandLimitedDb = -100.0;
    for (const double ceilingDb : {-0.1, -1.0, -6.0})
        for (const auto material : {Material::noise, Material::squares, Material::sweep, Material::drums})
            for (const bool bandLimited : {false, true})
            {
                Stereo s = makeMaterial(material, c.sampleRate, 0.6);
                if (bandLimited)
                    bandLimit(s, c.sampleRate);
                scaleAboveCeiling(s, ceilingDb, 20.0);
                auto stage = makeStage(c.sampleRate, c.lowLatency, ceilingDb);
                run(stage, s);
                ASSERT_LE(samplePeak(s), dbToGain(ceilingDb))
                    << materialName(material) << " at ceiling " << ceilingDb;
                if (bandLimited)
                    worstBandLimitedDb = std::max(worstBandLimitedDb, ebur128TruePeakDb(s, c.sampleRate) - ceilingDb);
            }
    if (std::isnan(ebur128TruePeakDb(Stereo{{0.0}, {0.0}}, c.sampleRate)))
        GTEST_SKIP() << "built without libebur128";
    EXPECT_LE(worstBandLimitedDb, 0.0);
    RecordProperty("worstBandLimitedTruePeakOverCeilingDb", std::to_string(worstBandLimitedDb));
}

INSTANTIATE_TEST_SUITE_P(RatesAndModes, TruePeakOnHotMaterial, hotCases());

// The stage's algorithm written out literally: two single-channel interpolators, the reduction of the
// larger oversampled peak with the library logarithm, a double-ended queue for the sliding minimum, a
// running sum for the moving average, the library power of ten, a delay line and the clamp.
class LiteralTruePeak
{
public:
    LiteralTruePeak(double sampleRate, bool lowLatency)
    {
        for (auto& o : oversamplers)
            o.setLowLatency(lowLatency);
        lookahead = static_cast<int>(std::lround((lowLatency ? 0.0005 : 0.0015) * sampleRate));
        averages.assign(static_cast<std::size_t>(lookahead) + 1, 0.0);
        const int delay = lookahead + (lowLatency ? 8 : 32);
        delayLeft.assign(static_cast<std::size_t>(delay), 0.0);
        delayRight.assign(static_cast<std::size_t>(delay), 0.0);
    }

    void setCeiling(double db)
    {
        ceilingDb = db;
        ceilingGain = std::pow(10.0, db / 20.0);
    }

    void process(double& left, double& right)
    {
        std::array<double, 4> a{}, b{};
        oversamplers[0].up(left, a);
        oversamplers[1].up(right, b);
        double peak = 0.0;
        for (int i = 0; i < 4; ++i)
            peak = std::max({peak, std::abs(a[i]), std::abs(b[i])});
        const double r = std::min(0.0, (ceilingDb - 0.15) - 20.0 * std::log10(peak + 1e-12));

        const std::size_t n = averages.size();
        while (!minima.empty() && minima.back().second >= r)
            minima.pop_back();
        minima.emplace_back(counter, r);
        while (minima.front().first + n <= counter)
            minima.pop_front();
        ++counter;
        const double m = std::min(0.0, minima.front().second);

        averageSum += m - averages[averageIndex];
        averages[averageIndex] = m;
        averageIndex = (averageIndex + 1) % n;
        const double g = std::pow(10.0, averageSum / static_cast<double>(n) / 20.0);

        const double dL = delayLeft[delayIndex];
        const double dR = delayRight[delayIndex];
        delayLeft[delayIndex] = left;
        delayRight[delayIndex] = right;
        delayIndex = (delayIndex + 1) % delayLeft.size();
        left = std::min(ceilingGain, std::max(-ceilingGain, dL * g));
        right = std::min(ceilingGain, std::max(-ceilingGain, dR * g));
    }

private:
    std::array<Oversampler, 2> oversamplers;
    int lookahead = 0;
    std::deque<std::pair<std::size_t, double>> minima;
    std::size_t counter = 0;
    std::vector<double> averages;
    std::size_t averageIndex = 0;
    double averageSum = 0.0;
    std::vector<double> delayLeft, delayRight;
    std::size_t delayIndex = 0;
    double ceilingDb = -1.0;
    double ceilingGain = 1.0;
};

struct LiteralCase
{
    double sampleRate;
    bool lowLatency;
};

class TruePeakAgainstLiteral : public ::testing::TestWithParam<LiteralCase>
{
};

TEST_P(TruePeakAgainstLiteral, MatchesTheLiteralAlgorithmThroughCeilingChangesAndBlockBoundaries)
{
    // Varied material (noise, a hot sine, quarter-rate sines, impulses, silence, a square) with a new
    // ceiling on blocks of changing length: peaks measured under one ceiling keep their reduction
    // while they stay in the window, whatever the ceiling does next. The rates include 8 kHz, where
    // the interpolation kernel rather than the delay sets the length of the history.
    const auto& c = GetParam();
    TruePeakStage stage;
    stage.prepare(c.sampleRate, c.lowLatency);
    LiteralTruePeak literal(c.sampleRate, c.lowLatency);

    std::mt19937 random(11);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const double ceilings[] = {-1.0, -0.1, -3.0, 0.0, -1.0, -6.0, -0.5};
    std::size_t i = 0;
    double worst = 0.0;
    for (int block = 0; block < 120; ++block)
    {
        const double ceiling = ceilings[block % 7];
        stage.setCeiling(ceiling);
        literal.setCeiling(ceiling);
        const std::size_t length = 37 + static_cast<std::size_t>(block * 29 % 211);
        for (std::size_t end = i + length; i < end; ++i)
        {
            const double t = static_cast<double>(i);
            double l = 0.0, r = 0.0;
            switch ((i / 1500) % 6)
            {
            case 0:
                l = 0.4 * gauss(random);
                r = 0.6 * gauss(random);
                break;
            case 1:
                l = 1.3 * std::sin(0.07 * t);
                r = -0.8 * std::sin(0.5 * 3.141592653589793 * t + 0.7);
                break;
            case 2:
                l = std::sin(0.5 * 3.141592653589793 * t + 0.25 * 3.141592653589793);
                r = 0.5 * l;
                break;
            case 3:
                l = i % 97 == 0 ? 1.5 : 0.0;
                r = i % 131 == 5 ? -1.1 : 0.0;
                break;
            case 4:
                break;
            default:
                l = (i / 7) % 2 != 0 ? 0.95 : -0.95;
                r = 2.0 * gauss(random);
                break;
            }
            double expectedL = l, expectedR = r;
            literal.process(expectedL, expectedR);
            stage.process(l, r);
            ASSERT_NEAR(l, expectedL, 1e-12 * std::abs(expectedL)) << "sample " << i;
            ASSERT_NEAR(r, expectedR, 1e-12 * std::abs(expectedR)) << "sample " << i;
            if (expectedL != 0.0)
                worst = std::max(worst, std::abs(l / expectedL - 1.0));
        }
    }
    RecordProperty("worstRelativeDifference", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(RatesAndModes, TruePeakAgainstLiteral,
                         ::testing::Values(LiteralCase{44100.0, false}, LiteralCase{48000.0, true},
                                           LiteralCase{96000.0, false}, LiteralCase{8000.0, true},
                                           LiteralCase{8000.0, false}),
                         [](const ::testing::TestParamInfo<LiteralCase>& caseInfo) {
                             return std::to_string(static_cast<int>(caseInfo.param.sampleRate))
                                    + (caseInfo.param.lowLatency ? "HzLowLatency" : "HzNormal");
                         });

} // namespace
