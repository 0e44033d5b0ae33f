/*
 * Tests for LowStage, a bass stage whose peaking filters and generated-harmonic gains are
 * re-designed from a detected input level. Each test drives prepare, set, reset and process
 * directly and reads the stage's public state: level, powers, coefficients, designed biquads and
 * countdown. It then compares these against formulas written out here or against stored reference
 * values. The helpers evaluate a biquad's frequency response and pole stability, build settings
 * and return a stage prepared in the order prepare, set, reset. expectedGainsDb restates each
 * filter's full gain as a function of note frequency, amount and detected level in dB.
 */
#include "dsp/LowStage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <utility>
#include <vector>

namespace
{

using vimbrel::dsp::Biquad;
using vimbrel::dsp::LowStage;

constexpr double pi = 3.141592653589793;

std::complex<double> response(const Biquad& s, double f, double sampleRate)
{
    // Evaluates H at z^-1 = e^(-j 2 pi f / fs) in Horner form, with the denominator's leading
    // coefficient taken as 1. For example, f = fs / 4 gives zInv = -j.
    const std::complex<double> zInv = std::polar(1.0, -2.0 * pi * f / sampleRate);
    return (s.b0 + zInv * (s.b1 + zInv * s.b2)) / (1.0 + zInv * (s.a1 + zInv * s.a2));
}

double gainDbAt(const Biquad& s, double f, double sampleRate)
{
    // A unity response gives 0 dB; a response of exactly zero magnitude gives minus infinity.
    return 20.0 * std::log10(std::abs(response(s, f, sampleRate)));
}

bool isStable(const Biquad& s)
{
    // Both poles of 1 + a1 z^-1 + a2 z^-2 lie strictly inside the unit circle exactly when these
    // two inequalities hold, and poles on the circle fail them. For example, a1 = -1.9 and a2 =
    // 0.95 pass, since 1.9 < 1.95.
    return std::abs(s.a2) < 1.0 && std::abs(s.a1) < 1.0 + s.a2;
}

LowStage::Settings settings(double frequency, double amount, double roundness)
{
    // Fields other than these three keep their defaults from LowStage::Settings.
    LowStage::Settings s;
    s.frequency = frequency;
    s.amount = amount;
    s.roundness = roundness;
    return s;
}

LowStage preparedStage(double sampleRate, const LowStage::Settings& s)
{
    LowStage stage;
    // The second argument false selects the mode that HasNoLatencyInEitherMode also runs with
    // true.
    stage.prepare(sampleRate, false);
    stage.set(s);
    // Reset comes after set, so each test starts from cleared filter and detector state with the
    // new settings already applied; the first process call then re-designs.
    stage.reset();
    return stage;
}

// Test programme: a bass line (55 and 130 Hz) over a quiet 1 kHz tone, quiet for the first fifth, loud
// for the next two fifths, then nearly silent; it drives the detector through attack and release.
double programme(int n, int length, double sampleRate)
{
    // For 0.5 s at 48 kHz, length is 24000, giving 0.05 below sample 4800, 0.8 below 14400 and
    // 0.01 after. The 1 kHz tone below is not scaled, so it keeps sounding through the quiet
    // parts.
    const double amplitude = n < length / 5 ? 0.05 : (n < 3 * length / 5 ? 0.8 : 0.01);
    return amplitude * (0.6 * std::sin(2.0 * pi * 55.0 * n / sampleRate) +
                        0.3 * std::sin(2.0 * pi * 130.0 * n / sampleRate + 0.5)) +
           0.05 * std::sin(2.0 * pi * 1000.0 * n / sampleRate);
}

// Full gains (dB) of the five peaking filters and the level weights, written out independently.
struct Expected
{
    // Design gains in dB of contourFilters[0] and [1], which the tests read at
    // contourFrequencies[i].
    double contour[2];
    // Design gains in dB of bassFilters[0] to [2]; the third is a cut, because its sign is
    // negated.
    double bass[3];
};

Expected expectedGainsDb(double f, double a, double x)
{
    // Octaves from 55 Hz: 0 at 55, 1 at 110, and about -0.75 at 32.703.
    const double d = std::log2(f / 55.0);
    // Each weight has the form (1 + 10^((x + c) / s))^-p. It tends to 1 far below a level of -c
    // and falls toward 0 as x rises. At x = 0, tC is about 0.301, so contour[0] is about 0.72 dB;
    // at the -120 dB floor it is about 2.39 dB. These are the values
    // ContourFiltersStillFollowTheLevelAtAmountZero expects.
    const double tC = std::pow(1.0 + std::pow(10.0, (x + 23.374) / 13.23), -0.2936);
    const double t0 = std::pow(1.0 + std::pow(10.0, (x + 2.605) / 24.749), -1.645);
    const double t1 = std::pow(1.0 + std::pow(10.0, (x + 78.229) / 31.831), -0.182);
    const double t2 = std::pow(1.0 + std::pow(10.0, (x + 89.981) / 41.146), -0.351);
    Expected e{};
    e.contour[0] = tC * 2.3923 * (1.0 - 0.0089 * d);
    e.contour[1] = tC * -0.8069;
    // max(0, ...) keeps a polynomial from changing sign; amount 0 makes all three bass gains zero.
    // At amount 1 this polynomial gives 2.1115 + 7.7725 = 9.884 dB times t0.
    e.bass[0] = t0 * (1.0 - 0.0404 * d) * std::max(0.0, 2.1115 * a + 7.7725 * a * a);
    e.bass[1] = t1 * (1.0 + 0.6378 * d) * std::max(0.0, 13.4333 * a - 6.7214 * a * a);
    e.bass[2] = -t2 * (1.0 + 0.7646 * d) * std::max(0.0, 13.8427 * a - 0.9977 * a * a);
    return e;
}

} // namespace

TEST(BassSettings, AmountInvertsTheFirstBassFilterGainCurve)
{
    struct Case
    {
        // The parameter is float because settingsFromParameters takes floats; only the amounts are
        // double.
        float bass;
        double amount;
    };
    // Reference amounts computed independently in double precision.
    const Case cases[] = {{0.0f, 0.0},
                          {-5.0f, 0.0},
                          {25.0f, 0.44413915707228968},
                          {50.0f, 0.67304532081595769},
                          {75.0f, 0.85016923782667853},
                          {100.0f, 1.0000000000000002},
                          {150.0f, 1.0000000000000002}};

    for (const auto& c : cases)
    {
        // The parameters are: switch, bass, a third value that sets frequency (9 gives 55 Hz) and
        // a fourth that sets roundness (40 gives 0.4).
        const auto s = LowStage::settingsFromParameters(1.0f, c.bass, 9.0f, 40.0f);
        EXPECT_NEAR(s.amount, c.amount, 1e-15) << "bass " << c.bass;
        EXPECT_EQ(s.frequency, 55.0);
        EXPECT_NEAR(s.roundness, 0.4, 1e-15);

        // The point of the mapping: the first bass filter's full gain at A1 is 9.884 dB x bass / 100.
        const double b = std::clamp(static_cast<double>(c.bass) / 100.0, 0.0, 1.0);
        // Amount is the root of 2.1115 a + 7.7725 a^2 = 9.884 b, with b clamped to [0, 1]. For
        // bass 25, a = 0.44414 gives 0.9378 + 1.5332 = 2.471 = 9.884 * 0.25; -5 and 150 clamp to
        // amounts 0 and 1.
        EXPECT_NEAR(2.1115 * s.amount + 7.7725 * s.amount * s.amount, 9.884 * b, 1e-12);
    }

    // The same, to the five digits usually quoted.
    EXPECT_NEAR(LowStage::settingsFromParameters(1.0f, 25.0f, 9.0f, 50.0f).amount, 0.44414, 5e-6);
    EXPECT_NEAR(LowStage::settingsFromParameters(1.0f, 50.0f, 9.0f, 50.0f).amount, 0.67305, 5e-6);

    // The switch: not above 0.5 means off.
    for (const float off : {0.0f, 0.5f})
        EXPECT_EQ(LowStage::settingsFromParameters(off, 50.0f, 9.0f, 50.0f).amount, -1.0);
    // 0 gives 32.7032 Hz and 23 gives 123.4708 Hz. Together with 9 giving 55 Hz, this matches 12
    // steps per octave: 32.7032 * 2^(9/12) is 55.
    EXPECT_NEAR(LowStage::settingsFromParameters(1.0f, 50.0f, 0.0f, 50.0f).frequency, 32.7032, 1e-4);
    EXPECT_NEAR(LowStage::settingsFromParameters(1.0f, 50.0f, 23.0f, 50.0f).frequency, 123.4708, 1e-4);
}

TEST(BassSettings, CompareExactlyAndANaNAlwaysCountsAsAChange)
{
    const auto s = settings(55.0, 0.5, 0.5);
    EXPECT_TRUE(s == settings(55.0, 0.5, 0.5));
    // Settings compare with no tolerance, so a change of 1e-10 in roundness already counts as a
    // change.
    EXPECT_TRUE(s != settings(55.0, 0.5, 0.5000000001));
    // NaN never compares equal, so two settings holding NaN are always unequal.
    EXPECT_TRUE(settings(55.0, std::nan(""), 0.5) != settings(55.0, std::nan(""), 0.5));
}

TEST(LowStage, MakeupAndAmountDbFollowTheAmount)
{
    struct Case
    {
        double amount, makeupDb;
    };
    // The table fits makeup = -0.5 log2(amount / 0.125) dB above 0.125 and 0 dB at or below it.
    // For example, 0.75 gives -0.5 log2 6, about -1.2925 dB, and 1.0 gives -1.5 dB.
    const Case cases[] = {{0.0, 0.0},   {0.05, 0.0}, {0.125, 0.0},
                          {0.25, -0.5}, {0.5, -1.0}, {0.75, -1.2924812503605780},
                          {1.0, -1.5}};

    for (const auto& c : cases)
    {
        const auto stage = preparedStage(48000.0, settings(55.0, c.amount, 0.5));
        EXPECT_NEAR(20.0 * std::log10(stage.makeup), c.makeupDb, 1e-12) << "amount " << c.amount;
        // A non-positive amount gives an amountDb of 0 instead of minus infinity.
        EXPECT_NEAR(stage.amountDb, c.amount > 0.0 ? 20.0 * std::log10(c.amount) : 0.0, 1e-12);
    }
}

TEST(LowStage, TimeConstantsFollowRoundnessAndTheRate)
{
    struct Case
    {
        double roundness, attackSeconds;
    };
    // The attack time is 0.003 * 100^(1 - roundness) s: 0.3 s at 0, 0.03 s at 0.5 and 0.003 s at
    // 1.
    const Case cases[] = {{0.0, 0.3}, {0.25, 0.3 / std::sqrt(10.0)}, {0.5, 0.03}, {1.0, 0.003}};

    for (const double sampleRate : {44100.0, 48000.0, 96000.0})
    {
        for (const auto& c : cases)
        {
            const auto stage = preparedStage(sampleRate, settings(55.0, 0.5, c.roundness));
            // One-pole coefficient exp(-1 / (T fs)). At 48 kHz with T = 0.03 s, T fs = 1440, so
            // the coefficient is about 0.999306.
            const double expected = std::exp(-1.0 / (c.attackSeconds * sampleRate));
            EXPECT_NEAR(stage.attackCoefficient, expected, 1e-12 * expected) << "roundness " << c.roundness;
        }

        const auto stage = preparedStage(sampleRate, settings(55.0, 0.5, 0.5));
        // The power tracker (10 ms), release (0.3 s) and harmonic smoothing (50 ms) times do not
        // depend on roundness; only the rate changes them.
        EXPECT_NEAR(stage.powerCoefficient, std::exp(-1.0 / (0.01 * sampleRate)), 1e-15);
        EXPECT_NEAR(stage.releaseCoefficient, std::exp(-1.0 / (0.3 * sampleRate)), 1e-15);
        EXPECT_NEAR(stage.harmonicCoefficient, std::exp(-1.0 / (0.05 * sampleRate)), 1e-15);
    }

    // The attack follows roundness even while the stage is switched off.
    auto stage = preparedStage(48000.0, settings(55.0, 0.5, 0.0));
    // Amount -1 switches the stage off, yet set still recomputes the attack coefficient, here for
    // roundness 1 (3 ms).
    stage.set(settings(55.0, -1.0, 1.0));
    EXPECT_NEAR(stage.attackCoefficient, std::exp(-1.0 / (0.003 * 48000.0)), 1e-15);
}

TEST(LowStage, FilterGainsAreTheFullGainsWeightedByTheDetectedLevel)
{
    struct Case
    {
        double sampleRate, frequency, amount, drive;
    };
    // Drive 0 leaves the level at its floor, and amount 0 exercises the branch where both harmonic
    // gains are zero.
    const Case cases[] = {{48000.0, 55.0, 0.67, 0.0},  {48000.0, 55.0, 0.67, 0.02}, {48000.0, 55.0, 1.0, 1.0},
                          {44100.0, 32.703, 0.3, 0.2}, {96000.0, 123.47, 0.9, 0.5}, {48000.0, 82.4, 0.0, 0.7},
                          {192000.0, 98.0, 0.44, 0.1}};

    for (const auto& c : cases)
    {
        SCOPED_TRACE("note " + std::to_string(c.frequency) + ", amount " + std::to_string(c.amount) +
                     ", drive " + std::to_string(c.drive));
        auto stage = preparedStage(c.sampleRate, settings(c.frequency, c.amount, 0.8));

        // 16 n + 1 samples: the last one re-designs from the level it has just detected.
        const int length = 16 * static_cast<int>(0.4 * c.sampleRate / 16.0) + 1;
        for (int n = 0; n < length; ++n)
            stage.process(c.drive * std::sin(2.0 * pi * 60.0 * n / c.sampleRate));
        // The countdown sits at updateInterval - 1 only right after a design, which proves levelDb
        // below is the level the final design used.
        ASSERT_EQ(stage.updateCountdown, LowStage::updateInterval - 1);

        // Reading the level after the run ties the expected gains to the exact x the stage
        // designed from.
        const double x = stage.levelDb;
        const auto expected = expectedGainsDb(c.frequency, c.amount, x);

        // A peaking section's gain at its own centre frequency is exactly its design gain.
        for (int i = 0; i < 2; ++i)
            EXPECT_NEAR(gainDbAt(stage.contourFilters[i], stage.contourFrequencies[i], c.sampleRate),
                        expected.contour[i], 1e-9)
                << "contour " << i;
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(gainDbAt(stage.bassFilters[i], stage.bassFrequencies[i], c.sampleRate),
                        expected.bass[i], 1e-9)
                << "bass " << i;

        if (c.amount > 0.0)
        {
            // softPlus(u) = ln(1 + e^u) is close to 0 for very negative u and close to u for large
            // u. A high level therefore removes the level term, and a low level lowers both
            // harmonic gains.
            const auto softPlus = [](double u) { return std::log(1.0 + std::exp(u)); };
            const double amountDb = 20.0 * std::log10(c.amount);
            // At a high level with amount 1, amountDb is 0 and second tends to 10^(-3.709 / 20),
            // about 0.653.
            const double second =
                std::pow(10.0, (1.336 * amountDb - 3.709 - 27.68 * softPlus((-22.036 - x) / 20.0)) / 20.0);
            const double third = std::pow(
                10.0, (1.164 * amountDb - 6.336 - 5.035749 * softPlus((-19.353 - x) / 5.703)) / 20.0);
            EXPECT_NEAR(stage.secondGain, second, 1e-12 * second);
            EXPECT_NEAR(stage.thirdGain, third, 1e-12 * third);
        }
        else
        {
            // With amount 0 both gains are exactly zero, since amountDb would be minus infinity.
            EXPECT_EQ(stage.secondGain, 0.0);
            EXPECT_EQ(stage.thirdGain, 0.0);
        }
    }
}

TEST(LowStage, FittedCentreFrequenciesAndQsFollowNoteAndAmount)
{
    const double f = 98.0, a = 0.6;
    // For 98 Hz, d = log2(98 / 55), about 0.833.
    const double d = std::log2(f / 55.0);
    auto stage = preparedStage(48000.0, settings(f, a, 0.5));
    // One sample is enough, because the first sample after set always re-designs.
    stage.process(0.0);

    // The centres are linear in amount and octave offset times the note. For example, the first is
    // 98 * (0.9695 - 0.01686 - 0.04273), about 89.17 Hz.
    const double frequencies[] = {f * (0.9695 - 0.0281 * a - 0.0513 * d),
                                  f * (1.2554 + 0.1957 * a - 0.1663 * d),
                                  f * (0.5836 - 0.148 * a + 0.0181 * d)};
    const double qs[] = {3.0222 - 1.8505 * a, 1.4173 - 0.0083 * a, 1.7703 + 0.3487 * a};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_NEAR(stage.bassFrequencies[i], frequencies[i], 1e-12 * frequencies[i]);
        EXPECT_NEAR(stage.bassQs[i], qs[i], 1e-12);

        // The designed section peaks (or dips) at the stored centre frequency.
        const double atCentre = gainDbAt(stage.bassFilters[i], frequencies[i], 48000.0);
        // Sampling 5 % above and 5 % below checks that the extremum of each section sits at its
        // stored centre, whether it is a boost or a cut.
        EXPECT_GT(std::abs(atCentre),
                  std::abs(gainDbAt(stage.bassFilters[i], 1.05 * frequencies[i], 48000.0)));
        EXPECT_GT(std::abs(atCentre),
                  std::abs(gainDbAt(stage.bassFilters[i], 0.95 * frequencies[i], 48000.0)));
    }
    EXPECT_NEAR(stage.contourFrequencies[0], 1.0928 * f, 1e-12);
    EXPECT_NEAR(stage.contourFrequencies[1], 0.514 * f, 1e-12);

    // The first bass filter's Q is held at 0.2 from an amount of about 1.52 on.
    EXPECT_EQ(preparedStage(48000.0, settings(f, 1.7, 0.5)).bassQs[0], 0.2);
}

TEST(LowStage, ContourFiltersStillFollowTheLevelAtAmountZero)
{
    auto quiet = preparedStage(48000.0, settings(55.0, 0.0, 0.5));
    quiet.process(0.0);
    EXPECT_NEAR(gainDbAt(quiet.contourFilters[0], 1.0928 * 55.0, 48000.0), 2.39, 0.01);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(gainDbAt(quiet.bassFilters[i], quiet.bassFrequencies[i], 48000.0), 0.0, 1e-12);
    EXPECT_EQ(quiet.makeup, 1.0);

    // A full-scale 55 Hz sine holds the level near 0 dB, where contour 0 has fallen to about 0.72 dB.
    auto loud = preparedStage(48000.0, settings(55.0, 0.0, 1.0));
    // 48001 samples: one second plus one, so the last sample is a design sample and the level read
    // after it is the one the contour filter was designed from.
    for (int n = 0; n < 16 * 3000 + 1; ++n)
        loud.process(std::sin(2.0 * pi * 55.0 * n / 48000.0));
    EXPECT_NEAR(loud.levelDb, 0.0, 1.0);
    EXPECT_NEAR(gainDbAt(loud.contourFilters[0], 1.0928 * 55.0, 48000.0), 0.72, 0.1);
}

TEST(LowStage, SettlesOnThePeakOfSineLevelOfASteadyInputAcrossEveryMantissaAndDecade)
{
    // A constant input x passes the detector's low-pass unchanged, so the level settles on the dB of the peak
    // of a sine of power x^2: 10 log10(x^2 + 1e-12) + 3.0103. One octave of the power in 256 steps reaches
    // every part of the mantissa; a sweep over eight decades reaches every exponent the detector meets.
    std::vector<double> inputs;
    for (int j = 0; j < 256; ++j)
        inputs.push_back(0.3 * std::pow(2.0, j / 512.0));
    // Seventeen values from 10^-6.5 to 10^1.5 in half-decade steps.
    for (int j = 0; j <= 16; ++j)
        inputs.push_back(std::pow(10.0, -6.5 + 0.5 * j));

    // A low rate keeps each 0.5 s run to 4000 samples.
    constexpr double sampleRate = 8000.0;
    for (const double x : inputs)
    {
        auto stage = preparedStage(sampleRate, settings(55.0, 0.5, 1.0));
        // 0.5 s: 50 time constants of the 10 ms power tracker.
        for (int n = 0; n < static_cast<int>(0.5 * sampleRate); ++n)
            stage.process(x);
        // 3.0103 is 10 log10 2: a sine of peak A has power A^2 / 2, so the peak in dB is 10
        // log10(2 P). The 1e-12 term sets a floor; x = 0 gives -120 dB, the value prepare leaves
        // in levelDb.
        const double expected = 10.0 * std::log10(x * x + 1e-12) + 3.0103;
        ASSERT_NEAR(stage.levelDb, expected, 1e-11) << "input " << x;
    }
}

namespace
{

// Each run is one setting at one rate. Its probes sit at 0 and 1 (start-up), 15 to 17 (either side
// of the first re-design), the sample before and at length / 5 (step to loud), just before 3
// length / 5 (step to quiet) and the last sample. At 44.1 kHz these are 4409, 4410, 13229 and
// 22049. The first run's amount is the one the mapping gives for bass 75, and the fourth run's for
// bass 25.
struct ReferenceRun
{
    double sampleRate;
    LowStage::Settings settings;
    struct Probe
    {
        // Sample index, in ascending order, at which output and level are checked.
        int index;
        double output, levelDb;
    };
    std::vector<Probe> probes;
};

// Sample-by-sample reference runs of the whole stage on `programme` for half a second, computed
// independently in double precision from the same formulas.
const ReferenceRun referenceRuns[] = {
    {48000.0,
     settings(55.0, 0.85016923782667853, 0.4),
     {{0, 0.0061608694980172761, -119.99865269135788},
      {1, 0.012183827446754811, -119.99650754323696},
      {15, 0.056156380057708073, -119.76090147463603},
      {16, 0.054464126686841245, -119.73615742744059},
      {17, 0.052113068399060276, -119.71080928538836},
      {4799, -0.035766123780680205, -40.800518695705144},
      {4800, 0.061827797434917314, -40.795597967905493},
      {4900, -0.1248390572475272, -40.256402137888458},
      {5800, -1.4178591979477564, -29.943093675083226},
      {14399, -0.10373298078577189, -6.0061565780958865},
      {14450, -0.24000831051123472, -6.0012813437913684},
      {16400, -0.050798343253013155, -7.1427594345565666},
      {23999, -0.010160693618968465, -20.444885040879214}}},
    {44100.0,
     settings(123.4708251953125, 1.0000000000000002, 1.0),
     {{0, 0.0061351807355255793, -119.97658801981395},
      {1, 0.012767676751527681, -119.93398377003516},
      {15, 0.062784502981586221, -115.82234045732002},
      {16, 0.060668300232547358, -115.41145890265997},
      {17, 0.057788445555103637, -114.99338129832239},
      {4409, 0.015839168874139112, -28.587943285680403},
      {4410, 0.11435518736599623, -28.588017377574811},
      {4510, -0.12890370099703477, -28.042257848490674},
      {5410, -0.20237266529004427, -6.1772285344483926},
      {13229, 0.2464460638667911, -4.5280454642774401},
      {13280, 0.26695355141197569, -4.5329579341567339},
      {15230, 0.03687514554763565, -6.0861804633253911},
      {22049, -0.0079787817289232905, -19.688525137438507}}},
    {96000.0,
     settings(32.703193664550781, 0.0, 0.0),
     {{0, 0.007192955040632042, -119.99989540415879},
      {1, 0.010686749174131064, -119.99978864351837},
      {15, 0.052206744206637831, -119.98909922694091},
      {16, 0.054168117261067246, -119.98774225128814},
      {17, 0.055944164081487349, -119.9863324269194},
      {9599, 0.0068707581269489594, -94.585274912054814},
      {9600, 0.11803150658687615, -94.583017310207879},
      {9700, 0.083898557122420003, -94.35695828056248},
      {10600, 0.35221805986582821, -91.865186020617827},
      {28799, 0.16380329148386197, -51.430605490265378},
      {28850, 0.038597383022552612, -51.349649262659938},
      {30800, -0.039817889584015692, -48.658070244424593},
      {47999, -0.001514673708070718, -43.76697260292574}}},
    {48000.0,
     settings(73.41619873046875, 0.44413915707228968, 0.7),
     {{0, 0.006494301089423702, -119.99463976896141},
      {1, 0.012827435909557029, -119.98611234901004},
      {15, 0.057693855097066246, -119.05527558015365},
      {16, 0.055767854649031744, -118.95806185338577},
      {17, 0.05315193496076729, -118.85857105497104},
      {4799, -0.022737172076136434, -29.167465692464731},
      {4800, 0.080572974065790726, -29.16749348873233},
      {4900, -0.095533755659091391, -28.98729376236999},
      {5800, -0.78042350529667548, -12.157516000705289},
      {14399, -0.079134875910815167, -4.7594440403873746},
      {14450, -0.11668106610448678, -4.7630694671122145},
      {16400, -0.042838215858423262, -6.0613646908880696},
      {23999, -0.009583359546646731, -19.806910369240715}}},
};

} // namespace

TEST(LowStage, MatchesIndependentReferenceRunsSampleBySample)
{
    for (const auto& run : referenceRuns)
    {
        SCOPED_TRACE("rate " + std::to_string(run.sampleRate) + ", amount " +
                     std::to_string(run.settings.amount));
        auto stage = preparedStage(run.sampleRate, run.settings);
        const int length = static_cast<int>(0.5 * run.sampleRate);

        size_t next = 0;
        // The loop stops once every probe has been checked, so it runs no further than the last
        // probe.
        for (int n = 0; n < length && next < run.probes.size(); ++n)
        {
            const double y = stage.process(programme(n, length, run.sampleRate));
            if (n == run.probes[next].index)
            {
                const auto& probe = run.probes[next++];
                // The relative tolerance has a small absolute floor, so outputs near zero can
                // still match.
                EXPECT_NEAR(y, probe.output, 1e-9 * std::abs(probe.output) + 1e-13) << "sample " << n;
                EXPECT_NEAR(stage.levelDb, probe.levelDb, 1e-9 * std::abs(probe.levelDb)) << "sample " << n;
            }
        }
        // This fails if a probe index was skipped or lay beyond the run, since the loop only
        // advances next on an exact index match.
        EXPECT_EQ(next, run.probes.size());
    }
}

TEST(LowStage, EachSampleIsTheLiteralChainOfItsSectionsAcrossSettingChangesAndResets)
{
    // The stage takes its per-sample steps in a rearranged order (partial sums of the filter states formed
    // ahead of the sample, the generated term expanded into the output). Each sample must still equal the
    // plain chain of its own sections: the states from before the call, the coefficients and gains the
    // call has designed.
    auto stage = preparedStage(48000.0, settings(55.0, 0.9, 0.7));
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0.0, 0.4);

    for (int n = 0; n < 12000; ++n)
    {
        // The set and reset calls fall on samples that are not multiples of 16, so they land in
        // the middle of a design cycle.
        if (n == 3001)
            stage.set(settings(98.0, 0.3, 0.2));
        if (n == 6007)
            stage.reset();
        if (n == 9005)
            stage.set(settings(41.2, 1.0, 1.0));

        // Alternates every 1500 samples between noise of deviation 0.4 and 0.008, pushing the
        // detector through attack and release.
        const double x = (n / 1500) % 2 == 0 ? noise(random) : 0.02 * noise(random);
        // This copy keeps the states from before the call, which the reference chain starts from.
        const LowStage before = stage;
        const double y = stage.process(x);

        // Designed coefficients from after the call, states from before it.
        const auto section = [&](const Biquad& designed, const Biquad& previous)
        {
            Biquad s = designed;
            s.z1 = previous.z1;
            s.z2 = previous.z2;
            return s;
        };
        Biquad c0 = section(stage.contourFilters[0], before.contourFilters[0]);
        Biquad c1 = section(stage.contourFilters[1], before.contourFilters[1]);
        Biquad b0 = section(stage.bassFilters[0], before.bassFilters[0]);
        Biquad b1 = section(stage.bassFilters[1], before.bassFilters[1]);
        Biquad b2 = section(stage.bassFilters[2], before.bassFilters[2]);
        Biquad h2 = section(stage.harmonicFilters[0], before.harmonicFilters[0]);
        Biquad h3 = section(stage.harmonicFilters[1], before.harmonicFilters[1]);
        Biquad dc = section(stage.dcBlocker, before.dcBlocker);

        // The reference order is contour 0, contour 1, then bass 0, 1 and 2.
        const double filtered = b2.process(b1.process(b0.process(c1.process(c0.process(x)))));
        const double c = stage.harmonicCoefficient;
        // One-pole smoothing of filtered^2 with harmonicCoefficient, starting from the previous
        // bandPower.
        const double power = filtered * filtered + c * (before.bandPower - filtered * filtered);
        // r is the peak of a sine of that power; the 1e-9 keeps the divisions below finite when
        // the power is zero.
        const double r = std::sqrt(2.0 * power) + 1e-9;
        // The normalised harmonic-band signals are clamped to plus or minus 1.5 before the
        // polynomial terms are formed.
        const double s2 = std::clamp(h2.process(filtered) / r, -1.5, 1.5);
        const double s3 = std::clamp(h3.process(filtered) / r, -1.5, 1.5);
        const double third = s3 * s3 + c * (before.thirdPower - s3 * s3);
        // The third-order term uses the smoothed s3^2 (third) in one of its products, and the
        // second-order term is -2 times secondGain times s2^2. Both are scaled back up by r.
        const double e = r * (stage.thirdGain * (4.0 * s3 * s3 * s3 - 6.0 * third * s3) -
                              2.0 * stage.secondGain * s2 * s2);
        // Only the generated term passes the DC blocker; makeup then scales the sum.
        const double expected = (filtered + dc.process(e)) * stage.makeup;

        // Tolerances scale with the sample's own size, and 1e-6 keeps them above zero for silent
        // samples.
        const double scale = std::abs(filtered) + 1e-6;
        ASSERT_NEAR(y, expected, 1e-12 * scale) << "sample " << n;
        // The 1e-300 term lets an exactly zero power match.
        ASSERT_NEAR(stage.bandPower, power, 1e-12 * power + 1e-300) << "sample " << n;
        ASSERT_NEAR(stage.thirdPower, third, 1e-12 * third + 1e-300) << "sample " << n;
        // The sections' states after the call are the chain's.
        for (const auto& [after, reference] :
             {std::pair{&stage.contourFilters[0], &c0}, std::pair{&stage.bassFilters[2], &b2},
              std::pair{&stage.harmonicFilters[1], &h3}, std::pair{&stage.dcBlocker, &dc}})
        {
            ASSERT_NEAR(after->z1, reference->z1, 1e-12 * (std::abs(reference->z1) + scale))
                << "sample " << n;
            ASSERT_NEAR(after->z2, reference->z2, 1e-12 * (std::abs(reference->z2) + scale))
                << "sample " << n;
        }
    }
}

TEST(LowStage, ReDesignsOnTheFirstSampleAfterSetAndThenEverySixteenth)
{
    auto stage = preparedStage(48000.0, settings(55.0, 0.7, 0.5));

    std::vector<int> designSamples;
    for (int n = 0; n < 100; ++n)
    {
        const double before = stage.bassFilters[0].b0;
        stage.process(0.5 * std::sin(2.0 * pi * 55.0 * n / 48000.0));
        // A design is detected by a change in b0. This relies on the sine's rising level changing
        // b0 at every design.
        if (stage.bassFilters[0].b0 != before)
            designSamples.push_back(n);
        if (n == 40)
            stage.set(settings(55.0, 0.7, 0.9)); // a roundness change alone restarts the cycle
    }
    EXPECT_EQ(designSamples, (std::vector<int>{0, 16, 32, 41, 57, 73, 89}));
}

TEST(LowStage, SwitchedOffPassesTheMidExactlyAndFreezesItsState)
{
    auto stage = preparedStage(48000.0, settings(55.0, 0.8, 0.5));
    for (int n = 0; n < 2000; ++n)
        stage.process(0.3 * std::sin(2.0 * pi * 50.0 * n / 48000.0));

    stage.set(settings(55.0, -1.0, 0.5));
    EXPECT_FALSE(stage.active);
    const double frozenLevel = stage.levelDb;
    const auto frozenFilters = stage.bassFilters;
    const double frozenPower = stage.bandPower;

    std::mt19937 random(3);
    std::uniform_real_distribution<double> noise(-2.0, 2.0);
    for (int n = 0; n < 1000; ++n)
    {
        const double x = noise(random);
        // Exact equality: while off, no filter, gain or makeup touches the signal.
        EXPECT_EQ(stage.process(x), x);
    }
    EXPECT_EQ(stage.levelDb, frozenLevel);
    EXPECT_EQ(stage.bandPower, frozenPower);
    for (size_t i = 0; i < frozenFilters.size(); ++i)
    {
        EXPECT_EQ(stage.bassFilters[i].z1, frozenFilters[i].z1);
        EXPECT_EQ(stage.bassFilters[i].z2, frozenFilters[i].z2);
    }

    // Switched on again it resumes from the frozen state and re-designs at once.
    stage.set(settings(55.0, 0.8, 0.5));
    EXPECT_TRUE(stage.active);
    // A countdown of 0 means the next process call re-designs.
    EXPECT_EQ(stage.updateCountdown, 0);
    EXPECT_EQ(stage.levelDb, frozenLevel);

    // NaN is off as well.
    stage.set(settings(55.0, std::nan(""), 0.5));
    EXPECT_FALSE(stage.active);
}

TEST(LowStage, HasNoLatencyInEitherMode)
{
    for (const double sampleRate : {44100.0, 48000.0, 96000.0})
        for (const bool lowLatency : {false, true})
        {
            LowStage stage;
            // A fresh prepare with no reset; the test relies on prepare leaving a cleared state.
            stage.prepare(sampleRate, lowLatency);
            EXPECT_EQ(stage.latency(), 0);

            // Amount 0 at a level far above the contour region leaves the path almost flat: an impulse
            // comes out at once, not later.
            stage.set(settings(55.0, 0.0, 0.5));
            // The impulse must appear in the output of this same call.
            EXPECT_GT(stage.process(1.0), 0.9);
        }
}

TEST(LowStage, PrepareClearsTheStateAndRedesignsForTheNewRate)
{
    LowStage stage;
    stage.prepare(48000.0, false);
    stage.set(settings(73.4, 0.6, 0.3));
    for (int n = 0; n < 3000; ++n)
        stage.process(0.7 * std::sin(2.0 * pi * 70.0 * n / 48000.0));

    stage.prepare(96000.0, false);
    // prepare keeps the settings and clears the rest: level to the -120 dB floor, countdown,
    // powers and every filter state.
    EXPECT_EQ(stage.settings, settings(73.4, 0.6, 0.3));
    EXPECT_EQ(stage.levelDb, -120.0);
    EXPECT_EQ(stage.updateCountdown, 0);
    EXPECT_EQ(stage.detectorPower, 0.0);
    EXPECT_EQ(stage.bandPower, 0.0);
    EXPECT_EQ(stage.thirdPower, 0.0);
    for (const auto* filter :
         {&stage.detector, &stage.dcBlocker, &stage.bassFilters[0], &stage.bassFilters[1],
          &stage.bassFilters[2], &stage.contourFilters[0], &stage.contourFilters[1],
          &stage.harmonicFilters[0], &stage.harmonicFilters[1]})
    {
        EXPECT_EQ(filter->z1, 0.0);
        EXPECT_EQ(filter->z2, 0.0);
    }
    // Roundness 0.3 at the new rate: the time is 0.003 * 100^0.7 s, about 0.075 s.
    EXPECT_NEAR(stage.attackCoefficient, std::exp(-1.0 / (std::pow(100.0, 0.7) * 0.003 * 96000.0)), 1e-15);

    // Fixed filters and level-dependent ones follow the new rate; a cookbook low- or high-pass has a
    // gain of exactly Q at its corner.
    EXPECT_NEAR(gainDbAt(stage.detector, 300.0, 96000.0), 20.0 * std::log10(0.7071), 1e-9);
    EXPECT_NEAR(gainDbAt(stage.dcBlocker, 20.0, 96000.0), 20.0 * std::log10(0.7071), 1e-9);
    // One sample re-designs the level-dependent filters at the new rate.
    stage.process(0.0);
    const auto expected = expectedGainsDb(73.4, 0.6, stage.levelDb);
    EXPECT_NEAR(gainDbAt(stage.bassFilters[1], stage.bassFrequencies[1], 96000.0), expected.bass[1], 1e-9);
}

TEST(LowStage, ATransientAfterSilenceStaysBounded)
{
    auto stage = preparedStage(48000.0, settings(55.0, 1.0, 1.0));
    // One second of silence lets the level fall toward its floor, where expectedGainsDb gives the
    // largest boosts.
    for (int n = 0; n < 48000; ++n)
        stage.process(0.0);

    double peak = 0.0;
    for (int n = 0; n < 4800; ++n)
    {
        const double y = stage.process(n == 0 ? 1.0 : 0.0);
        ASSERT_TRUE(std::isfinite(y));
        peak = std::max(peak, std::abs(y));
    }
    // The bound is on the whole response to a unit impulse over the following 0.1 s.
    EXPECT_LT(peak, 2.0);
}

TEST(LowStage, StaysStableAndFiniteFrom8kHzTo384kHz)
{
    // Extremes of frequency, amount and roundness, with amount 0.125 at the edge of the makeup
    // table.
    const LowStage::Settings extremes[] = {settings(32.703, 1.0, 1.0), settings(123.47, 1.0, 0.0),
                                           settings(123.47, 0.0, 0.5), settings(32.703, 0.125, 0.0),
                                           settings(65.4, 0.5, 0.5)};
    std::mt19937 random(11);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);

    for (const double sampleRate : {8000.0, 11025.0, 16000.0, 22050.0, 32000.0, 44100.0, 48000.0, 88200.0,
                                    96000.0, 176400.0, 192000.0, 384000.0})
        for (const auto& s : extremes)
        {
            auto stage = preparedStage(sampleRate, s);
            // The fixed filters are checked right after prepare; the level-dependent ones are
            // checked only after each design, below.
            EXPECT_TRUE(isStable(stage.detector));
            EXPECT_TRUE(isStable(stage.dcBlocker));
            EXPECT_TRUE(isStable(stage.harmonicFilters[0]));
            EXPECT_TRUE(isStable(stage.harmonicFilters[1]));

            // Loud noise, then a 55 Hz sine at full scale, then silence: every level the detector can see.
            double peak = 0.0;
            // One tenth of a second per segment: noise of plus or minus 2, a full-scale sine, then
            // silence.
            const int block = static_cast<int>(0.1 * sampleRate);
            for (int n = 0; n < 3 * block; ++n)
            {
                const double x = n < block
                                     ? 2.0 * noise(random)
                                     : (n < 2 * block ? std::sin(2.0 * pi * 55.0 * n / sampleRate) : 0.0);
                const double y = stage.process(x);
                ASSERT_TRUE(std::isfinite(y)) << sampleRate << " Hz";
                peak = std::max(peak, std::abs(y));
                // Holds only on the sample that just re-designed, so each new set of coefficients
                // is checked once.
                if (stage.updateCountdown == LowStage::updateInterval - 1)
                {
                    for (const auto& filter : stage.bassFilters)
                        ASSERT_TRUE(isStable(filter)) << sampleRate << " Hz";
                    for (const auto& filter : stage.contourFilters)
                        ASSERT_TRUE(isStable(filter)) << sampleRate << " Hz";
                }
            }
            EXPECT_LT(peak, 20.0) << sampleRate << " Hz";
        }
}
