#include "dsp/TruePeakStage.h"
#include "tests/dsp/LimitTestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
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

} // namespace
