/*
 * Tests the per-band gain computers of `MultibandStage`. It checks how Density, Speed and Low Hold
 * become each band's threshold, makeup, floor and four time constants, and how window lengths
 * follow the sample rate. It compares gain sequences on a stepped stereo sine with a reference
 * model and checks exact makeup on quiet input. It also covers the floor and the Steady Mids lift,
 * the detector's channel choice, and that `applySettings` changes coefficients but not state. A
 * final test checks the stage's table logarithm and exponential. Settings must be written before
 * `prepare`. Bands are driven directly through `bands[i].process`, with an absolute sample index
 * and the stage's Steady Mids values.
 */
#include "dsp/GlueMath.h"
#include "dsp/MultibandStage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

// Reference numbers come from an independent double-precision model of the gain computer that takes
// its sliding minimum, maximum and moving average naively over the explicit history.

using vimbrel::dsp::MultibandStage;

namespace
{

constexpr double pi = 3.141592653589793;

double toDb(double gain)
{
    // Converts a gain to dB. For example, 0.5 gives about -6.02 dB, and a floor of 10^(-15/20)
    // gives -15.
    return 20.0 * std::log10(gain);
}

// The time in ms of a one-pole coefficient k = 1 - exp(-1 / (0.001 ms fs)).
double coefficientToMs(double k, double sampleRate)
{
    // Inverts the coefficient formula. For example, k = 0.004158 at 48000 Hz gives ln(1 - k) ≈
    // -0.0041667, so 48 x 0.0041667 = 0.2, and the result is 1 / 0.2 = 5 ms.
    return -1.0 / (0.001 * sampleRate * std::log(1.0 - k));
}

MultibandStage preparedStage(double sampleRate, double density, double speed, double lowHold)
{
    MultibandStage stage;
    stage.density = density;
    stage.speed = speed;
    stage.lowHold = lowHold;
    // The fields are set before `prepare` so that the design and the window sizes it produces use
    // them.
    stage.prepare(sampleRate, false);
    return stage;
}

// A sine at 0.0037 x fs whose level steps through quiet, loud, medium, silence, a short loud burst
// and quiet again; the right channel is smaller and shifted in phase.
double levelAt(std::size_t n)
{
    // Levels by sample index: quiet until 1000, loud until 4000, medium until 7000, silent until
    // 9000, a 50-sample burst at 2.0, then quiet.
    if (n < 1000)
        return 0.02;
    if (n < 4000)
        return 1.2;
    if (n < 7000)
        return 0.3;
    if (n < 9000)
        return 0.0;
    if (n < 9050)
        return 2.0;
    return 0.05;
}

double leftAt(std::size_t n)
{
    // At 48000 Hz, 0.0037 x fs is a sine of 177.6 Hz.
    return levelAt(n) * std::sin(2.0 * pi * 0.0037 * static_cast<double>(n));
}

double rightAt(std::size_t n)
{
    // The right channel has 0.6 of the left's level and leads it by 1.1 radians.
    return 0.6 * levelAt(n) * std::sin(2.0 * pi * 0.0037 * static_cast<double>(n) + 1.1);
}

std::vector<double> runBand(MultibandStage& stage, int index, std::size_t length)
{
    // Every band gets the same stereo signal and the same absolute sample index n. Each band keeps
    // its own state inside `stage`, so running one band leaves the others untouched.
    std::vector<double> gains(length);
    for (std::size_t n = 0; n < length; ++n)
        gains[n] = stage.bands[index].process(leftAt(n), rightAt(n), n, stage.steadyMids, stage.steadyWindow,
                                              stage.steadySmoothing, index);
    return gains;
}

} // namespace

TEST(GlueGainComputer, DesignFollowsDensitySpeedAndLowHold)
{
    struct Case
    {
        double density, speed, lowHold;
        int band;
        double thresholdDb, makeupDb, floorDb, attackMs, releaseMs, fallMs, riseMs;
    };
    // Defaults, the ends of Density (and 0.25, exactly on a table point), the ends of Low Hold and of
    // Speed, and settings between the table points.
    const Case cases[] = {
        {0.5, 0.5, 0.5, 0, -17.258879, 5.71, -15, 20.208148, 0.05, 178.541108, 68.387758},
        {0.5, 0.5, 0.5, 1, -15.014513, 5.71, -15, 2.14033, 0.050045, 150.526812, 84.113988},
        {0.5, 0.5, 0.5, 2, -12.926424, 5.71, -15, 1.912822, 0.050126, 141.715972, 74.829749},
        {0.5, 0.5, 0.5, 3, -20.950164, 5.71, -15, 1.422054, 0.220989, 145.164749, 60.0778},
        {0.0, 0.5, 0.5, 0, -4.528879, 0.71, -6, 40.416296, 0.05, 178.541108, 68.387758},
        {0.0, 0.5, 0.5, 2, -0.196424, 0.71, -6, 3.825644, 0.050126, 141.715972, 74.829749},
        {0.0, 0.5, 0.5, 3, -8.220164, 0.71, -6, 2.844108, 0.220989, 145.164749, 60.0778},
        {0.25, 0.5, 0.5, 1, -10.324513, 3.03, -10.5, 3.0268837139540068, 0.050045, 150.526812, 84.113988},
        {0.25, 0.5, 0.5, 3, -16.260164, 3.03, -10.5, 2.0110880532269095, 0.220989, 145.164749, 60.0778},
        {1.0, 0.5, 0.5, 0, -34.018879, 17.14, -24, 10.104074, 0.05, 178.541108, 68.387758},
        {1.0, 0.5, 0.5, 1, -31.774513, 17.14, -24, 1.070165, 0.050045, 150.526812, 84.113988},
        {1.0, 0.5, 0.5, 3, -37.710164, 17.14, -24, 0.711027, 0.220989, 145.164749, 60.0778},
        {0.5, 0.5, 0.0, 0, -9.258879, -0.29, -15, 80.832592, 0.2, 714.164432, 273.551032},
        {0.5, 0.5, 0.0, 1, -15.014513, 5.71, -15, 2.14033, 0.050045, 150.526812, 84.113988},
        {0.5, 0.5, 1.0, 0, -25.258879, 8.67, -15, 5.052037, 0.0125, 44.635277, 17.0969395},
        {0.5, 0.5, 1.0, 2, -12.926424, 5.71, -15, 1.912822, 0.050126, 141.715972, 74.829749},
        {0.5, 0.0, 0.5, 0, -17.258879, 5.71, -15, 80.832592, 0.2, 714.164432, 273.551032},
        {0.5, 0.0, 0.5, 3, -20.950164, 5.71, -15, 5.688216, 0.883956, 580.658996, 240.3112},
        {0.5, 1.0, 0.5, 1, -15.014513, 5.71, -15, 0.5350825, 0.01251125, 37.631703, 21.028497},
        {0.5, 1.0, 0.5, 3, -20.950164, 5.71, -15, 0.3555135, 0.05524725, 36.29118725, 15.01945},
        {0.7, 0.3, 0.2, 0, -17.274879, 5.646, -18.6, 61.25964940418794, 0.2, 714.164432, 273.551032},
        {0.7, 0.3, 0.2, 1, -19.830513, 8.966, -18.6, 2.8241823666645489, 0.087133405880309059,
         262.08240195553958, 146.45095926896687},
        {0.7, 0.3, 0.2, 3, -25.766164, 8.966, -18.6, 1.8764115025462373, 0.38476419686449431,
         252.74650802538093, 104.60152526318377},
    };
    // The table shows how the settings act. For example, Low Hold 0 against 0.5 leaves bands 1 and
    // 2 unchanged, while band 0's attack goes from 20.208148 to 80.832592 ms, four times as long.
    // Density 0 against 0.5 raises every threshold by 12.73 dB and doubles the attack.
    const double sampleRate = 48000.0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "density " << c.density << ", speed " << c.speed << ", low hold "
                                          << c.lowHold << ", band " << c.band);
        const auto stage = preparedStage(sampleRate, c.density, c.speed, c.lowHold);
        const auto& band = stage.bands[c.band];
        // Levels are compared in dB with an absolute tolerance of 1e-9.
        EXPECT_NEAR(toDb(band.threshold), c.thresholdDb, 1e-9);
        EXPECT_NEAR(toDb(band.makeup), c.makeupDb, 1e-9);
        EXPECT_NEAR(toDb(band.floor), c.floorDb, 1e-9);
        // Recovering a time from a small coefficient loses a few digits: 1e-9 relative.
        EXPECT_NEAR(coefficientToMs(band.attackCoefficient, sampleRate), c.attackMs, 1e-9 * c.attackMs);
        EXPECT_NEAR(coefficientToMs(band.releaseCoefficient, sampleRate), c.releaseMs, 1e-9 * c.releaseMs);
        EXPECT_NEAR(coefficientToMs(band.slowFall, sampleRate), c.fallMs, 1e-9 * c.fallMs);
        EXPECT_NEAR(coefficientToMs(band.slowRise, sampleRate), c.riseMs, 1e-9 * c.riseMs);
    }
}

TEST(GlueGainComputer, WindowLengthsFollowTheSampleRate)
{
    struct Case
    {
        double sampleRate;
        std::size_t minimum[4];
        std::size_t average[4];
        std::size_t steady;
    };
    const Case cases[] = {
        {44100.0, {180, 194, 132, 58}, {29, 64, 64, 22}, 3528},
        {48000.0, {196, 211, 144, 63}, {31, 70, 70, 24}, 3840},
        {96000.0, {393, 423, 288, 127}, {63, 139, 139, 48}, 7680},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sampleRate);
        // The window lengths are fixed at `prepare`, so each sample rate needs a freshly prepared
        // stage.
        const auto stage = preparedStage(c.sampleRate, 0.5, 0.5, 0.5);
        EXPECT_EQ(stage.steadyWindow, c.steady);
        for (int i = 0; i < 4; ++i)
        {
            const auto& band = stage.bands[i];
            EXPECT_EQ(band.minimumWindow, c.minimum[i]);
            EXPECT_EQ(band.averageWindow, c.average[i]);
            // The minimum buffer holds one more entry than its window. The average ring holds
            // exactly its window. Each band's maximum buffer is sized by the stage-wide steady
            // window plus one. At 44100 and 48000 Hz the steady window is 0.08 s.
            EXPECT_EQ(band.minimumValues.size(), c.minimum[i] + 1);
            EXPECT_EQ(band.averageRing.size(), c.average[i]);
            EXPECT_EQ(band.maximumValues.size(), c.steady + 1);
        }
    }
}

TEST(GlueGainComputer, GainSequenceMatchesTheReferenceModel)
{
    // Density 0.7, Speed 0.3, Low Hold 0.2 at 48 kHz; gains at these samples of the test signal.
    const std::size_t at[] = {0, 500, 1000, 1010, 1100, 1500, 3999, 4100, 5000, 7000, 7200, 8000, 8999, 9030, 9100,
                              9500, 11999};
    // The 17 samples cover each level step, its first few samples and the end of each stretch, in
    // every band.
    const double withoutSteadyMids[4][17] = {
        {1.9155786949746783, 1.9119167754203681, 1.9084149603900116, 1.9073061031052185, 1.8653639279716385,
         1.6810882747241114, 0.95707444606818459, 0.93882195458897855, 0.91191834730063415, 0.89927898185305333,
         0.89926200754054342, 1.0663409403233439, 1.299979021349404, 1.3021107523234436, 1.2796358937143277,
         1.3021973098765158, 1.7362766498449296},
        {2.8073722323436483, 2.786953280185152, 2.7857253759492862, 2.770833110025293, 1.9318407942599947,
         0.61551157392138844, 0.54286799854048717, 0.54287138856769623, 1.1196036572559742, 1.1196066935565674,
         1.1400128390071838, 2.1371251425432791, 2.2259169800835719, 2.2282948400379454, 1.9104469632154004,
         2.2218067659156877, 2.3019267654287616},
        {2.8073722323436483, 2.7855289550931359, 2.7845624003226042, 2.768383936109116, 1.878993548135264,
         0.64504627839224071, 0.59787803783386628, 0.59788587141601501, 1.2732135263144819, 1.2732097086148428,
         1.9642330123591196, 2.1658694602332398, 2.2605799522591199, 2.2630614854620532, 1.8510918126174507,
         2.2664189648598572, 2.3643700502330294},
        {2.8073433500753002, 2.6187480336064595, 2.6390747548117122, 2.5756017137128482, 1.2548539534503471,
         0.45199569732381845, 0.44778014072536976, 0.54405481609284223, 0.7687189990605966, 0.77164580054801002,
         1.943424018791245, 2.053088358658846, 2.189138740523342, 2.1818696634218973, 1.2968539571778486,
         2.0059571399633831, 2.0229882851121732},
    };
    // Bands 1 and 2 again with Steady Mids at 100 %.
    const double withSteadyMids[2][17] = {
        {2.8073722323436483, 2.8073722323436483, 2.8073722323436483, 2.8073722323436479, 2.7287976521260844,
         0.86943320731380502, 0.76682142971264866, 0.76682621825335884, 1.5814822009710097, 1.2487296703264787,
         1.2235344063468074, 2.1371251425432791, 2.2259169800835719, 2.2282948400379454, 2.0029083676335846,
         2.2218067659156877, 2.3019267654287616},
        {2.8073722323436483, 2.8073722323436483, 2.8073722323436483, 2.8073722323436483, 2.6541489328449832,
         0.9111520862482213, 0.84452517554571971, 0.84453624077461376, 1.7984619082407372, 1.3957430359692993,
         1.9642330123591196, 2.1658694602332398, 2.2605799522591199, 2.2630614854620532, 2.0710245927097546,
         2.2664189648598572, 2.3643700502330294},
    };
    const std::size_t length = 12000;

    auto stage = preparedStage(48000.0, 0.7, 0.3, 0.2);
    for (int i = 0; i < 4; ++i)
    {
        // This first run uses the Steady Mids value the stage has after `prepare`.
        const auto gains = runBand(stage, i, length);
        for (std::size_t k = 0; k < 17; ++k)
            EXPECT_NEAR(gains[at[k]], withoutSteadyMids[i][k], 1e-9 * withoutSteadyMids[i][k])
                << "band " << i << ", sample " << at[k];
    }

    auto steady = preparedStage(48000.0, 0.7, 0.3, 0.2);
    // Set after `prepare` because it only enters through the arguments of `process`. Bands 0 and 3
    // are left out here because, as a later test shows, Steady Mids never changes their gains.
    steady.steadyMids = 1.0;
    for (int i = 1; i <= 2; ++i)
    {
        const auto gains = runBand(steady, i, length);
        for (std::size_t k = 0; k < 17; ++k)
            EXPECT_NEAR(gains[at[k]], withSteadyMids[i - 1][k], 1e-9 * withSteadyMids[i - 1][k])
                << "band " << i << ", sample " << at[k];
    }
}

TEST(GlueGainComputer, QuietInputGetsExactlyTheMakeupGain)
{
    for (const double density : {0.0, 0.5, 1.0})
    {
        auto stage = preparedStage(48000.0, density, 0.5, 0.5);
        stage.steadyMids = 1.0;
        for (int i = 0; i < 4; ++i)
        {
            auto& band = stage.bands[i];
            // 40 dB and more below the lowest threshold: the static curve stays at exactly 1.
            const double level = band.threshold * 0.01;
            for (std::size_t n = 0; n < 5000; ++n)
            {
                const double x = level * std::sin(0.01 * static_cast<double>(n));
                // The right channel has the same magnitude as the left, with the opposite sign.
                const double g =
                    band.process(x, -x, n, stage.steadyMids, stage.steadyWindow, stage.steadySmoothing, i);
                // The gain must equal the makeup to within 1e-15 relative, with no reduction and
                // no smoothing ripple.
                ASSERT_NEAR(g, band.makeup, 1e-15 * band.makeup) << "density " << density << ", band " << i;
            }
        }
    }
}

TEST(GlueGainComputer, DeepReductionStopsAtTheFloorAndSteadyMidsLiftsAtMostThreeDb)
{
    for (const double density : {0.0, 0.5, 1.0})
    {
        auto plain = preparedStage(48000.0, density, 1.0, 0.5);
        auto steady = preparedStage(48000.0, density, 1.0, 0.5);
        steady.steadyMids = 1.0;
        for (int i = 0; i < 4; ++i)
        {
            auto& band = plain.bands[i];
            auto& steadyBand = steady.bands[i];
            double lowest = 1.0;
            double largestLift = 0.0;
            double smallestLift = 1.0;
            for (std::size_t n = 0; n < 24000; ++n)
            {
                // 60 dB over the threshold, with quiet gaps so that the gain also recovers.
                const double level = (n / 3000) % 2 == 0 ? 1000.0 * band.threshold : 0.0;
                const double x = level * std::sin(0.05 * static_cast<double>(n));
                // Steady Mids is passed directly as 0 for `plain` and 1 for `steady`, not read
                // from the stages' fields.
                const double g = band.process(x, 0.0, n, 0.0, plain.steadyWindow, plain.steadySmoothing, i);
                const double s = steadyBand.process(x, 0.0, n, 1.0, steady.steadyWindow, steady.steadySmoothing, i);
                lowest = std::min(lowest, g / band.makeup);
                largestLift = std::max(largestLift, s / g);
                smallestLift = std::min(smallestLift, s / g);
            }
            SCOPED_TRACE(::testing::Message() << "density " << density << ", band " << i);
            // Dividing by the makeup isolates the reduction. It must never go below the floor,
            // apart from a rounding slack of 1e-12, and it must come within 5 % of the floor.
            EXPECT_GE(lowest, band.floor * (1.0 - 1e-12));
            EXPECT_LT(lowest, band.floor * 1.05); // the floor is reached
            if (i == 1 || i == 2)
            {
                // In bands 1 and 2, Steady Mids may raise the gain by up to 3 dB, must raise it by
                // more than 0.5 dB somewhere, and must never lower it.
                EXPECT_LE(toDb(largestLift), 3.0 + 1e-9);
                EXPECT_GT(toDb(largestLift), 0.5);
                EXPECT_GE(smallestLift, 1.0 - 1e-12);
            }
            else
            {
                // In bands 0 and 3 the two stages must give identical gains.
                EXPECT_EQ(largestLift, 1.0);
                EXPECT_EQ(smallestLift, 1.0);
            }
        }
    }
}

TEST(GlueGainComputer, DetectorTakesTheLargerChannelMagnitude)
{
    auto stereo = preparedStage(48000.0, 0.8, 0.5, 0.5);
    auto mono = preparedStage(48000.0, 0.8, 0.5, 0.5);
    for (std::size_t n = 0; n < 4000; ++n)
    {
        const double x = leftAt(n);
        for (int i = 0; i < 4; ++i)
        {
            // Steady Mids is 0, the steady window 1 and the smoothing 0 in both calls. The same
            // gains for (x, x) and (x, 0.3 x) show that only the larger channel magnitude reaches
            // the detector.
            const double a = stereo.bands[i].process(x, x, n, 0.0, 1, 0.0, i);
            const double b = mono.bands[i].process(x, 0.3 * x, n, 0.0, 1, 0.0, i);
            ASSERT_EQ(a, b) << "band " << i << ", sample " << n;
        }
    }
}

TEST(GlueGainComputer, ALaterDesignChangesCoefficientsButNeverStateOrWindows)
{
    auto stage = preparedStage(48000.0, 0.9, 0.5, 0.5);
    for (int i = 0; i < 4; ++i)
        runBand(stage, i, 2000); // into deep reduction
    // A full copy of the stage, taken while the bands are in deep reduction, is the baseline for
    // the comparison below.
    const MultibandStage before = stage;

    stage.speed = 1.0;
    stage.density = 0.2;
    stage.lowHold = 0.2;
    // Recomputes the design from the new fields without `prepare`. The window sizes and all
    // running state must stay exactly as they were.
    stage.applySettings();

    for (int i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        const auto& a = before.bands[i];
        const auto& b = stage.bands[i];
        EXPECT_NE(a.attackCoefficient, b.attackCoefficient);
        EXPECT_NE(a.releaseCoefficient, b.releaseCoefficient);
        EXPECT_EQ(a.gain, b.gain);
        EXPECT_EQ(a.slowGain, b.slowGain);
        EXPECT_EQ(a.averageSum, b.averageSum);
        EXPECT_EQ(a.averageRing, b.averageRing);
        EXPECT_EQ(a.averagePosition, b.averagePosition);
        EXPECT_EQ(a.minimumValues, b.minimumValues);
        EXPECT_EQ(a.minimumHead, b.minimumHead);
        EXPECT_EQ(a.minimumCount, b.minimumCount);
        EXPECT_EQ(a.minimumWindow, b.minimumWindow);
        EXPECT_EQ(a.averageWindow, b.averageWindow);
    }
}

// The stage's table logarithm (Steady Mids) and exponential (the lowest band's release rate), against the
// standard library over the ranges they serve: gains from the deepest floor to 1 (and a little beyond)
// for the logarithm, the sums of the release-rate curves (-12 .. 8.5) for the exponential. Every one of
// the 129 logarithm intervals and 32 exponential steps is visited many times.
TEST(GlueGainComputer, TableLogarithmAndExponentialMatchTheLibrary)
{
    namespace gm = vimbrel::dsp::gluemath;
    // The worst error, counted in units of 2^-52.
    double worstLog = 0.0; // in units of 2^-52
    for (int i = 0; i <= 200000; ++i)
    {
        // x runs from e^-4 to e^0.5, about 0.018 to 1.65. The second lane gets 1/x, so a single
        // call sees values both below and above 1.
        const double x = std::exp(-4.0 + 4.5 * i / 200000.0); // 0.018 .. 1.65
        const vimbrel::dsp::simd::Double2 pair = {x, 1.0 / x};
        vimbrel::dsp::simd::Double2 result;
        gm::log(pair, result);
        // Absolute errors, as a multiple of the spacing of doubles at the larger of 1 and the result.
        for (int lane = 0; lane < 2; ++lane)
        {
            const double reference = std::log(pair[lane]);
            // The absolute error is divided by the larger of 1 and |reference|. Near x = 1, where
            // the logarithm is close to 0, this makes it an absolute error.
            const double error = std::abs(result[lane] - reference) / std::max(1.0, std::abs(reference));
            worstLog = std::max(worstLog, error / 2.220446049250313e-16);
        }
    }
    EXPECT_LT(worstLog, 1.5);

    double worstExp = 0.0; // in units of 2^-52
    for (int i = 0; i <= 200000; ++i)
    {
        // 200001 evenly spaced points from -12 to 8.5.
        const double x = -12.0 + 20.5 * i / 200000.0;
        const double reference = std::exp(x);
        // This error is relative to the reference, unlike the logarithm's.
        worstExp = std::max(worstExp, std::abs(gm::exp(x) - reference) / reference / 2.220446049250313e-16);
    }
    EXPECT_LT(worstExp, 2.0); // relative, in units of the spacing of doubles at 1
}
