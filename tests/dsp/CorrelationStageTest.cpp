#include "processor/CorrelationStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

using vimbrel::dsp::Biquad;
using vimbrel::dsp::CorrelationStage;

namespace
{
constexpr double pi = 3.141592653589793;

// 32-bit linear congruential noise in [-1, 1); the reference values below were computed from the same
// sequence.
struct Noise
{
    std::uint32_t state;

    double operator()()
    {
        state = 1664525u * state + 1013904223u;
        return state / 2147483648.0 - 1.0;
    }
};

double magnitudeAt(const Biquad& s, double f, double sampleRate)
{
    const std::complex<double> z = std::polar(1.0, -2.0 * pi * f / sampleRate); // z^-1
    return std::abs((s.b0 + s.b1 * z + s.b2 * z * z) / (1.0 + s.a1 * z + s.a2 * z * z));
}

CorrelationStage preparedStage(double sampleRate = 48000.0)
{
    CorrelationStage stage;
    stage.prepare(sampleRate);
    return stage;
}
} // namespace

TEST(CorrelationStage, SplittersAreButterworthLowPassesAt400And1500And5000Hz)
{
    // Second-order Butterworth low-passes at 48000 Hz (scipy.signal.butter): b0 = b2, b1, a1, a2.
    const double expected[3][4] = {
        {0.0006607790982303772, 0.0013215581964607544, -1.9259839697318861, 0.9286270861248077},
        {0.008442692929079948, 0.016885385858159897, -1.723776172762509, 0.7575469444788288},
        {0.07223087532575319, 0.14446175065150638, -1.109228792618427, 0.39815229392143964},
    };
    const double edges[3] = {400.0, 1500.0, 5000.0};
    const CorrelationStage stage = preparedStage();
    for (int i = 0; i < 3; ++i)
    {
        for (const Biquad& s : {stage.midSplit[i], stage.sideSplit[i]})
        {
            EXPECT_NEAR(s.b0, expected[i][0], 1e-12 * expected[i][0]) << edges[i];
            EXPECT_NEAR(s.b1, expected[i][1], 1e-12 * expected[i][1]) << edges[i];
            EXPECT_NEAR(s.b2, expected[i][0], 1e-12 * expected[i][0]) << edges[i];
            EXPECT_NEAR(s.a1, expected[i][2], 1e-12 * std::abs(expected[i][2])) << edges[i];
            EXPECT_NEAR(s.a2, expected[i][3], 1e-12 * expected[i][3]) << edges[i];
            EXPECT_NEAR(magnitudeAt(s, edges[i], 48000.0), std::sqrt(0.5), 1e-12) << "-3 dB at the edge";
        }
    }
}

TEST(CorrelationStage, SmoothesOverFiveMilliseconds)
{
    // 1 - exp(-1 / (0.005 x sampleRate)).
    const double cases[][2] = {
        {44100.0, 0.004524879139899407}, {48000.0, 0.004157998154890041}, {96000.0, 0.002081164700700744}};
    for (const auto& c : cases)
        EXPECT_NEAR(preparedStage(c[0]).smoothing, c[1], 1e-12 * c[1]) << c[0];
}

TEST(CorrelationStage, PredictionMatchesAnIndependentReferenceOnPartlyCorrelatedNoise)
{
    // mid = noise, side = 0.4 mid + 0.3 other noise, 48000 Hz; values from a separate model of the
    // block (Butterworth splitters, regression per band, gains limited to -1 .. 1).
    const std::pair<int, double> expected[] = {{0, -0.3687297331634857},     {1, -0.17652479113810005},
                                               {2, -0.036421687664488334},   {47, -0.24579292992102594},
                                               {480, 0.10537775828315823},   {2399, 0.2769798392034184},
                                               {5000, -0.12028674701579846}, {9599, -0.36029384611503407}};
    CorrelationStage stage = preparedStage();
    Noise a{1}, b{2};
    std::vector<double> prediction;
    for (int n = 0; n < 9600; ++n)
    {
        const double mid = a();
        prediction.push_back(stage.process(mid, 0.4 * mid + 0.3 * b()));
    }
    for (const auto& [index, value] : expected)
        EXPECT_NEAR(prediction[index], value, 1e-9 * std::abs(value)) << index;
}

namespace
{
// How the right channel is made from the left noise and a second, independent noise.
struct Material
{
    const char* name;
    double rightFromLeft;
    double rightFromOther;
    enum Expect
    {
        zero,      // exactly 0 throughout
        side,      // equal to the side
        mid,       // equal to the mid (gains limited to 1)
        uncertain, // uncorrelated: small against the side
    } expect;
};
} // namespace

TEST(CorrelationStage, PredictsTheMidCorrelatedPartOfTheSide)
{
    const Material cases[] = {
        {"mono (side 0)", 1.0, 0.0, Material::zero},
        {"panned, R = 0.5 L (side = mid / 3)", 0.5, 0.0, Material::side},
        {"anti-correlated, R = -L (mid 0)", -1.0, 0.0, Material::zero},
        {"side twice the mid, R = -L / 3", -1.0 / 3.0, 0.0, Material::mid},
        {"independent channels of equal level", 0.0, 1.0, Material::uncertain},
    };
    for (const Material& c : cases)
    {
        SCOPED_TRACE(c.name);
        CorrelationStage stage = preparedStage();
        Noise left{11}, other{12};
        double sideEnergy = 0.0;
        double predictionEnergy = 0.0;
        double worstError = 0.0;
        for (int n = 0; n < 48000; ++n)
        {
            const double l = left();
            const double r = c.rightFromLeft * l + c.rightFromOther * other();
            const double mid = (l + r) * 0.5;
            const double side = (l - r) * 0.5;
            const double p = stage.process(mid, side);
            switch (c.expect)
            {
            case Material::zero:
                ASSERT_EQ(p, 0.0) << n;
                break;
            case Material::side:
                worstError = std::max(worstError, std::abs(p - side));
                break;
            case Material::mid:
                worstError = std::max(worstError, std::abs(p - mid));
                break;
            case Material::uncertain:
                sideEnergy += side * side;
                predictionEnergy += p * p;
                break;
            }
        }
        // The smoothed products of a band scale together, so the gains hold from the first sample on.
        EXPECT_LT(worstError, 1e-12);
        if (c.expect == Material::uncertain)
        {
            EXPECT_LT(std::sqrt(predictionEnergy / sideEnergy), 0.2);
        }
        if (c.expect == Material::zero)
        {
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(stage.cross[i], 0.0);
        }
    }
}

TEST(CorrelationStage, GainsOfAPannedSourceAreOneThirdInEveryBand)
{
    CorrelationStage stage = preparedStage();
    Noise left{21};
    for (int n = 0; n < 4800; ++n)
    {
        const double l = left();
        stage.process(0.75 * l, 0.25 * l); // R = 0.5 L
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(stage.cross[i] / stage.power[i], 1.0 / 3.0, 1e-12) << "band " << i;
}

TEST(CorrelationStage, QuadratureSideIsTreatedAsUncorrelated)
{
    // A 1 kHz mid with a side of the same level 90 degrees away: the smoothed product only ripples at
    // 2 kHz, far above the 32 Hz corner of the 5 ms smoothing.
    CorrelationStage stage = preparedStage();
    double worst = 0.0;
    for (int n = 0; n < 9600; ++n)
    {
        const double w = 2.0 * pi * 1000.0 * n / 48000.0;
        const double p = stage.process(std::sin(w), std::cos(w));
        if (n >= 4800)
            worst = std::max(worst, std::abs(p));
    }
    EXPECT_LT(worst, 0.05);
}

TEST(CorrelationStage, AfterTheSignalStopsGainsHoldAndThePredictionFadesToZero)
{
    CorrelationStage stage = preparedStage();
    Noise left{31};
    for (int n = 0; n < 4800; ++n)
    {
        const double l = left();
        stage.process(0.75 * l, 0.25 * l);
    }
    double last = 0.0;
    for (int n = 0; n < 960; ++n) // 20 ms of silence
        last = stage.process(0.0, 0.0);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(stage.cross[i] / (stage.power[i] + 1e-20), 1.0 / 3.0, 1e-9) << "band " << i;
    EXPECT_LT(std::abs(last), 1e-4);

    for (int n = 0; n < 96000; ++n) // long silence: power falls far below the 1e-20 guard
        last = stage.process(0.0, 0.0);
    EXPECT_TRUE(std::isfinite(last));
    EXPECT_LT(std::abs(last), 1e-30);
}

TEST(CorrelationStage, PrepareStartsAgainFromACleanState)
{
    CorrelationStage used = preparedStage();
    Noise a{41};
    for (int n = 0; n < 1000; ++n)
        used.process(a(), 0.5 * a());
    used.prepare(48000.0);
    CorrelationStage fresh = preparedStage();
    Noise b{42};
    for (int n = 0; n < 1000; ++n)
    {
        const double mid = b();
        const double side = 0.3 * b();
        ASSERT_EQ(used.process(mid, side), fresh.process(mid, side)) << n;
    }
}
