#include "processor/ImageStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

using vimbrel::dsp::Biquad;
using vimbrel::dsp::ImageStage;

namespace
{
constexpr double pi = 3.141592653589793;
constexpr double sampleRate = 48000.0;

// Added side per unit of width and per unit of ratio: -12 dB over 12.
constexpr double gainPerWidth = 0.251188643150958 / 12.0;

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

std::complex<double> responseAt(const Biquad& s, double f)
{
    const std::complex<double> z = std::polar(1.0, -2.0 * pi * f / sampleRate); // z^-1
    return (s.b0 + s.b1 * z + s.b2 * z * z) / (1.0 + s.a1 * z + s.a2 * z * z);
}

// Analogue frequency of f after the bilinear transform pre-warped at the design frequency f0.
double warped(double f, double f0)
{
    return std::tan(pi * f / sampleRate) / std::tan(pi * f0 / sampleRate);
}

// Second-order Butterworth magnitudes, closed form.
double butterworthLowPass(double f, double f0)
{
    return 1.0 / std::sqrt(1.0 + std::pow(warped(f, f0), 4.0));
}

double butterworthHighPass(double f, double f0)
{
    const double w = warped(f, f0);
    return w * w / std::sqrt(1.0 + std::pow(w, 4.0));
}

ImageStage preparedStage()
{
    ImageStage stage;
    stage.prepare(sampleRate);
    return stage;
}

double sine(double f, int n)
{
    return std::sin(2.0 * pi * f * n / sampleRate);
}
} // namespace

TEST(ImageStage, DecorrelatorHasEightAllPassesFrom600HzTo9kHzThenTheBandLimit)
{
    const double q[8] = {0.7, 1.1, 0.8, 1.3, 0.9, 1.2, 0.75, 1.0};
    const ImageStage stage = preparedStage();
    for (int i = 0; i < 8; ++i)
    {
        const double f0 = 600.0 * std::pow(15.0, i / 7.0);
        const Biquad& s = stage.decorrelator[i];
        EXPECT_EQ(s.b2, 1.0) << i;
        for (double f : {0.5 * f0, f0, 1.7 * f0, 20000.0})
        {
            // Analogue all-pass (s^2 - s/Q + 1) / (s^2 + s/Q + 1) at the warped frequency.
            const double w = warped(f, f0);
            const double phase = -2.0 * std::atan2(w / q[i], 1.0 - w * w);
            const std::complex<double> h = responseAt(s, f);
            EXPECT_NEAR(std::abs(h), 1.0, 1e-12) << i << " at " << f;
            EXPECT_NEAR(std::remainder(std::arg(h) - phase, 2.0 * pi), 0.0, 1e-9) << i << " at " << f;
        }
    }

    for (const int i : {0, 1})
    {
        const Biquad& d = stage.detector[i];
        const Biquad& s = stage.decorrelator[8 + i];
        EXPECT_TRUE(d.b0 == s.b0 && d.b1 == s.b1 && d.b2 == s.b2 && d.a1 == s.a1 && d.a2 == s.a2) << i;
    }
    for (double f : {100.0, 1000.0, 3000.0, 8000.0, 15000.0})
    {
        EXPECT_NEAR(std::abs(responseAt(stage.detector[0], f)), butterworthHighPass(f, 1000.0), 1e-12) << f;
        EXPECT_NEAR(std::abs(responseAt(stage.detector[1], f)), butterworthLowPass(f, 8000.0), 1e-12) << f;
    }
}

TEST(ImageStage, EnvelopeTimeConstantsAreTwoSixtyAndThirtyMilliseconds)
{
    const ImageStage stage = preparedStage();
    EXPECT_NEAR(stage.fastCoefficient, 0.9896373989149966, 1e-15);  // exp(-1 / 96)
    EXPECT_NEAR(stage.slowCoefficient, 0.9996528380524371, 1e-15);  // exp(-1 / 2880)
    EXPECT_NEAR(stage.ratioCoefficient, 0.9993057966262922, 1e-15); // exp(-1 / 1440)
}

TEST(ImageStage, SideMatchesAnIndependentReferenceThroughAnOnsetAndADrop)
{
    // Noise mid at 0.1, then 1.0 from sample 2400, then 0.3 from 4800; side = 0.5 x other noise;
    // width 8 ("stereo_image" 40). Side out and ratio from a separate model of the block.
    struct Expected
    {
        int index;
        double side, ratio;
    };
    const Expected expected[] = {
        {1, 0.14138201020130015, 0.0003469812072729065},  {100, 0.47042961695866004, 0.016933917560780772},
        {2399, 0.13398171154032418, 0.34147782925572084}, {2400, -0.20606517575952643, 0.34160982842391674},
        {2450, 0.28450712934299716, 0.3399804035535398},  {2600, -0.3992293079314114, 0.3310791016448507},
        {4000, -0.32186951045563045, 0.3436000412630119}, {6000, 0.1967243446051956, 0.7427362463378158},
        {9599, 0.39091180454611857, 0.9788678351145015}};
    ImageStage stage = preparedStage();
    Noise a{3}, b{4};
    std::vector<std::pair<double, double>> out;
    for (int n = 0; n < 9600; ++n)
    {
        const double level = n < 2400 ? 0.1 : (n < 4800 ? 1.0 : 0.3);
        const double mid = level * a();
        double side = 0.5 * b();
        stage.process(mid, side, 8.0);
        out.emplace_back(side, stage.ratio);
    }
    for (const Expected& e : expected)
    {
        EXPECT_NEAR(out[e.index].first, e.side, 1e-9 * std::abs(e.side)) << e.index;
        EXPECT_NEAR(out[e.index].second, e.ratio, 1e-9 * e.ratio) << e.index;
    }
}

TEST(ImageStage, AddedSideIsProportionalToTheWidthAndNothingAtWidthZero)
{
    // Widths from the parameter's range (x 0.2); every stage sees the same mid and side.
    const double widths[] = {0.0, 0.2, 8.0, 20.0};
    ImageStage stages[4] = {preparedStage(), preparedStage(), preparedStage(), preparedStage()};
    Noise a{5}, b{6};
    for (int n = 0; n < 9600; ++n)
    {
        const double mid = a();
        const double side = 0.5 * b();
        double added[4];
        for (int k = 0; k < 4; ++k)
        {
            double s = side;
            stages[k].process(mid, s, widths[k]);
            if (k == 0)
            {
                ASSERT_EQ(s, side) << "width 0 must leave the side bit-identical, sample " << n;
            }
            added[k] = s - side;
        }
        for (int k = 2; k < 4; ++k)
            ASSERT_NEAR(added[k] / widths[k], added[1] / widths[1],
                        1e-9 * std::abs(added[1] / widths[1]) + 1e-15)
                << n;
    }
    // The envelopes ran at width 0 as well.
    EXPECT_EQ(stages[0].ratio, stages[3].ratio);
    EXPECT_GT(stages[0].ratio, 0.25);
}

TEST(ImageStage, AddedSideIsTheBandLimitedMidScaledByWidthAndRatio)
{
    // Steady sines on a mono input (side 0): the amplitude of added / (gain x width x ratio), from its
    // RMS over the last 20 ms (whole periods of every tone), is the magnitude of the band limit (the
    // all-passes change only the phase). Below 1 kHz next to nothing is added.
    for (double f : {100.0, 500.0, 2000.0, 5000.0, 11500.0})
    {
        ImageStage stage = preparedStage();
        constexpr int length = 24000;
        constexpr int window = 960;
        double energy = 0.0;
        for (int n = 0; n < length; ++n)
        {
            double side = 0.0;
            stage.process(sine(f, n), side, 8.0);
            const double unscaled = side / (8.0 * gainPerWidth * stage.ratio);
            if (n >= length - window)
                energy += unscaled * unscaled;
        }
        const double amplitude = std::sqrt(2.0 * energy / window);
        const double band = butterworthHighPass(f, 1000.0) * butterworthLowPass(f, 8000.0);
        EXPECT_NEAR(amplitude, band, 1e-3 * band) << f;
        if (f == 100.0)
        {
            EXPECT_LT(amplitude, 0.011);
        }
    }
}

TEST(ImageStage, RatioSettlesJustBelowOneOnASteadyToneAndDipsAtALoudOnset)
{
    ImageStage stage = preparedStage();
    double side = 0.0;
    for (int n = 0; n < 48000; ++n) // 1 s of a quiet 2 kHz tone
        stage.process(0.01 * sine(2000.0, n), side, 8.0);
    EXPECT_GT(stage.ratio, 0.98);
    EXPECT_LT(stage.ratio, 1.0);

    double lowest = 1.0;
    for (int n = 0; n < 4800; ++n) // 40 dB louder: the fast envelope leads, slow / fast drops to 0.25
    {
        stage.process(sine(2000.0, n), side, 8.0);
        lowest = std::min(lowest, stage.ratio);
    }
    EXPECT_LT(lowest, 0.6);
    for (int n = 4800; n < 48000; ++n)
        stage.process(sine(2000.0, n), side, 8.0);
    EXPECT_GT(stage.ratio, 0.98);
}

TEST(ImageStage, SilenceAddsNothingAndTheRatioRestsAtItsFloor)
{
    ImageStage stage = preparedStage();
    for (int n = 0; n < 48000; ++n)
    {
        double side = 0.25;
        stage.process(0.0, side, 20.0);
        ASSERT_EQ(side, 0.25) << n;
    }
    EXPECT_NEAR(stage.ratio, 0.25, 1e-12);
}

TEST(ImageStage, PrepareStartsAgainFromACleanState)
{
    ImageStage used = preparedStage();
    Noise a{7};
    for (int n = 0; n < 1000; ++n)
    {
        double side = 0.0;
        used.process(a(), side, 8.0);
    }
    used.prepare(sampleRate);
    ImageStage fresh = preparedStage();
    Noise b{8};
    for (int n = 0; n < 1000; ++n)
    {
        const double mid = b();
        double s1 = 0.1, s2 = 0.1;
        used.process(mid, s1, 8.0);
        fresh.process(mid, s2, 8.0);
        ASSERT_EQ(s1, s2) << n;
    }
    EXPECT_EQ(used.ratio, fresh.ratio);
}
