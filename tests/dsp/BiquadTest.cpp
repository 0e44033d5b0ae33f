/*
 * Tests the Biquad and FirstOrder filter sections by their coefficients, their sample output and
 * their frequency response. Each designed filter is checked four ways: its coefficients against a
 * table of expected values; its transfer function, evaluated directly from the coefficients; its
 * gain on a sine, found by running the filter and fitting the output; and its state, read before
 * and after a redesign or a reset. The helpers feed one another. `design` turns a table row's form
 * string into the matching setter call, `response` evaluates H(z) on the unit circle, and
 * `measuredGain` runs a copy of a filter on a sine.
 */
#include "dsp/Biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

using vimbrel::dsp::Biquad;
using vimbrel::dsp::FirstOrder;

namespace
{
constexpr double pi = 3.141592653589793;

// Steady-state gain of a filter on a sine at f, measured by running it and fitting a sine and a cosine
// to the last second of the output.
template <typename Filter>
double measuredGain(Filter filter, double f, double sampleRate)
{
    // The first second lets the start-up transient die away, and only the second second is fitted.
    // At whole-number frequencies a one-second window holds whole cycles, so the sine and cosine
    // sums do not leak into each other.
    const int settle = static_cast<int>(sampleRate);
    const int measure = static_cast<int>(sampleRate);
    double sinSum = 0.0, cosSum = 0.0;
    for (int n = 0; n < settle + measure; ++n)
    {
        const double phase = 2.0 * pi * f * n / sampleRate;
        // The filter arrives by value, so this runs a copy and leaves the caller's filter state
        // untouched.
        const double y = filter.process(std::sin(phase));
        if (n >= settle)
        {
            sinSum += y * std::sin(phase);
            cosSum += y * std::cos(phase);
        }
    }
    // For y = A·sin(phase + φ), the sine sum tends to A·cos φ·measure/2 and the cosine sum to
    // A·sin φ·measure/2, so hypot·2/measure recovers A. At unity gain and 48000 Hz the sine sum is
    // about 24000, and 2·24000/48000 gives 1.
    return 2.0 * std::hypot(sinSum, cosSum) / measure;
}

// A gain of 0.5 gives about -6.02 dB and 1/√2 about -3.01 dB. A zero gain gives -infinity.
double toDb(double gain) { return 20.0 * std::log10(gain); }

std::complex<double> response(const Biquad& b, double f, double sampleRate)
{
    // z1 is z^-1 = e^(-jω) on the unit circle. It is 1 at DC and -1 at fs/2.
    const auto z1 = std::polar(1.0, -2.0 * pi * f / sampleRate);
    const auto z2 = z1 * z1;
    // The denominator's leading 1 means the sections store coefficients already divided by a0.
    return (b.b0 + b.b1 * z1 + b.b2 * z2) / (1.0 + b.a1 * z1 + b.a2 * z2);
}

struct DesignCase
{
    std::string form;
    double f, q, gainDb, sampleRate;
    double expected[5]; // b0 b1 b2 a1 a2, from an independent evaluation of the cookbook formulas
};

// FAIL() returns from the current function, which gtest only allows in a void function, so an
// unknown form ends this call and leaves b as it was.
void design(Biquad& b, const DesignCase& c)
{
    if (c.form == "lp") b.setLowPass(c.f, c.q, c.sampleRate);
    else if (c.form == "hp") b.setHighPass(c.f, c.q, c.sampleRate);
    else if (c.form == "bp") b.setBandPass(c.f, c.q, c.sampleRate);
    else if (c.form == "ap") b.setAllPass(c.f, c.q, c.sampleRate);
    else if (c.form == "pk") b.setPeak(c.f, c.q, c.gainDb, c.sampleRate);
    else if (c.form == "ls") b.setLowShelf(c.f, c.q, c.gainDb, c.sampleRate);
    else if (c.form == "hs") b.setHighShelf(c.f, c.q, c.gainDb, c.sampleRate);
    else if (c.form == "lss") b.setLowShelfWithSlope(c.f, c.q, c.gainDb, c.sampleRate);
    else if (c.form == "flp") b.setFirstOrderLowPass(c.f, c.sampleRate);
    else if (c.form == "fhp") b.setFirstOrderHighPass(c.f, c.sampleRate);
    else FAIL() << "unknown form " << c.form;
}

// The first-order rows carry q and gainDb as unused zeros, with b2 and a2 at 0. Later tests index
// rows 8 and 9 directly, so reordering the table breaks them.
const std::vector<DesignCase> designCases = {
    {"lp", 1000, 0.7071067811865476, 0, 48000, {0.003916126660547485, 0.00783225332109497, 0.003916126660547485, -1.8153410827045677, 0.8310055893467576}},
    {"hp", 22.28, 0.5411961, 0, 44100, {0.9970733406910597, -1.9941466813821194, 0.9970733406910597, -1.9941416578316598, 0.9941517049325789}},
    {"bp", 3537.11, 0.7071, 0, 96000, {0.13959312766772716, 0.0, -0.13959312766772716, -1.6749068641147826, 0.7208137446645457}},
    {"ap", 155, 0.35, 0, 48000, {0.9436668143498025, -1.943266761301705, 1.0, -1.943266761301705, 0.9436668143498025}},
    {"pk", 60, 1.2, -4.5, 48000, {0.9982928132625053, -1.9914942180747677, 0.9932628290788041, -1.9914942180747677, 0.9915556423413094}},
    {"ls", 90, 0.7071, 6, 44100, {1.0031521545102389, -1.984684558641964, 0.9817629016170493, -1.9847420461861123, 0.9848575685831401}},
    {"hs", 1500, 0.7071067811865476, 4, 48000, {1.5351828863637502, -2.691804030199196, 1.198426263333146, -1.6906995865986896, 0.7325047060963897}},
    {"lss", 155, 0.8, 9, 48000, {1.0085222409498942, -1.974752434397085, 0.9669127335367942, -1.9749726172606465, 0.9752147916231266}},
    {"flp", 400, 0.0, 0.0, 48000, {0.02551771664256012, 0.02551771664256012, 0.0, -0.9489645667148798, 0.0}},
    {"fhp", 22.28, 0.0, 0.0, 96000, {0.9992714197919331, -0.9992714197919331, 0.0, -0.9985428395838664, 0.0}},
};
} // namespace

TEST(Biquad, DesignsEqualTheCookbookFormulas)
{
    for (const auto& c : designCases)
    {
        SCOPED_TRACE(c.form);
        Biquad b;
        design(b, c);
        const double got[5] = {b.b0, b.b1, b.b2, b.a1, b.a2};
        // The tolerance is relative to the coefficient's size, with a floor of 1e-12 for
        // coefficients near zero such as the band-pass b1.
        for (int k = 0; k < 5; ++k)
            EXPECT_NEAR(got[k], c.expected[k], 1e-12 * std::max(1.0, std::abs(c.expected[k]))) << "coefficient " << k;
    }
}

TEST(Biquad, FirstOrderRecordMatchesTheFirstOrderForms)
{
    FirstOrder lp, hp;
    lp.setLowPass(400.0, 48000.0);
    hp.setHighPass(22.28, 96000.0);
    // Row 8 is the "flp" case and row 9 the "fhp" case, designed with the same frequencies and
    // rates as here.
    EXPECT_DOUBLE_EQ(lp.b0, designCases[8].expected[0]);
    EXPECT_DOUBLE_EQ(lp.a1, designCases[8].expected[3]);
    EXPECT_DOUBLE_EQ(hp.b1, designCases[9].expected[1]);
    EXPECT_DOUBLE_EQ(hp.a1, designCases[9].expected[3]);

    // The record and the first-order biquad produce the same samples.
    Biquad asBiquad;
    asBiquad.setFirstOrderLowPass(400.0, 48000.0);
    // A fixed seed makes any failing sample reproducible.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    for (int n = 0; n < 1000; ++n)
    {
        const double x = noise(rng);
        // ASSERT_DOUBLE_EQ allows a few units in the last place, and ASSERT stops at the first
        // mismatch instead of reporting up to 1000 failures.
        ASSERT_DOUBLE_EQ(lp.process(x), asBiquad.process(x));
    }
}

TEST(Biquad, NewSectionsAndZeroGainDesignsPassEveryInputUnchanged)
{
    // Default-constructed sections must already pass input through, and the checks below compare
    // exactly, not within a tolerance.
    Biquad fresh;
    FirstOrder freshFirst;
    Biquad peak, lowShelf, highShelf;
    peak.setPeak(1000.0, 0.7, 0.0, 48000.0);
    lowShelf.setLowShelf(100.0, 0.7, 0.0, 48000.0);
    highShelf.setHighShelf(8000.0, 0.7, 0.0, 48000.0);
    // At 0 dB the numerator coefficients equal the denominator's, so H(z) is exactly 1.
    EXPECT_EQ(peak.b0, 1.0);
    EXPECT_EQ(peak.b1, peak.a1);
    EXPECT_EQ(lowShelf.b2, lowShelf.a2);

    std::mt19937 rng(3);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    for (int n = 0; n < 4096; ++n)
    {
        const double x = noise(rng);
        ASSERT_EQ(fresh.process(x), x);
        ASSERT_EQ(freshFirst.process(x), x);
        ASSERT_EQ(peak.process(x), x);
        ASSERT_EQ(lowShelf.process(x), x);
        ASSERT_EQ(highShelf.process(x), x);
    }
    // The state stays exactly zero, so a zero-gain section carries no memory that a later redesign
    // could turn into a jump.
    EXPECT_EQ(peak.z1, 0.0);
    EXPECT_EQ(highShelf.z2, 0.0);
}

TEST(Biquad, AllPassHasUnitMagnitudeEverywhere)
{
    for (const double f : {20.0, 155.0, 1000.0, 15000.0})
        for (const double q : {0.3, 0.7071, 4.0})
        {
            Biquad b;
            b.setAllPass(f, q, 48000.0);
            // The all-pass numerator is the denominator reversed: b0 = a2, b1 = a1 and b2 = 1, as
            // the "ap" table row also shows.
            EXPECT_EQ(b.b2, 1.0);
            // Probes grow by a factor of 1.7 from 10 Hz, so about 16 points cover the band up to
            // Nyquist at 24000 Hz.
            for (double probe = 10.0; probe < 24000.0; probe *= 1.7)
                EXPECT_NEAR(std::abs(response(b, probe, 48000.0)), 1.0, 1e-9);
        }
}

TEST(Biquad, MeasuredMagnitudesOnSines)
{
    const double fs = 48000.0;
    const double q = 0.7071067811865476;
    struct Case
    {
        const char* what;
        Biquad filter;
        double f, expectedDb, toleranceDb;
    };
    // This builds a default Biquad, hands it to the designer lambda and returns the designed
    // section for the case list.
    auto make = [](auto&& designer) {
        Biquad b;
        designer(b);
        return b;
    };
    const std::vector<Case> cases = {
        {"low-pass at DC", make([&](Biquad& b) { b.setLowPass(1000, q, fs); }), 1.0, 0.0, 0.001},
        {"low-pass at f", make([&](Biquad& b) { b.setLowPass(1000, q, fs); }), 1000.0, -3.0103, 0.002},
        {"high-pass near Nyquist", make([&](Biquad& b) { b.setHighPass(1000, q, fs); }), 23999.0, 0.0, 0.001},
        {"band-pass at f, narrow", make([&](Biquad& b) { b.setBandPass(3537.11, 4.0, fs); }), 3537.11, 0.0, 0.001},
        {"band-pass at f, wide", make([&](Biquad& b) { b.setBandPass(3537.11, 0.4, fs); }), 3537.11, 0.0, 0.001},
        {"low shelf at DC", make([&](Biquad& b) { b.setLowShelf(200, q, 6, fs); }), 1.0, 6.0, 0.001},
        {"low shelf at f", make([&](Biquad& b) { b.setLowShelf(200, q, 6, fs); }), 200.0, 3.0, 0.002},
        {"low shelf near Nyquist", make([&](Biquad& b) { b.setLowShelf(200, q, 6, fs); }), 23999.0, 0.0, 0.001},
        {"high shelf near Nyquist", make([&](Biquad& b) { b.setHighShelf(4000, q, 6, fs); }), 23999.0, 6.0, 0.001},
        {"high shelf at f", make([&](Biquad& b) { b.setHighShelf(4000, q, 6, fs); }), 4000.0, 3.0, 0.002},
        {"high shelf at DC", make([&](Biquad& b) { b.setHighShelf(4000, q, 6, fs); }), 1.0, 0.0, 0.001},
        {"peak at f", make([&](Biquad& b) { b.setPeak(1000, 1.0, -4.5, fs); }), 1000.0, -4.5, 0.002},
        {"first-order low-pass at f", make([&](Biquad& b) { b.setFirstOrderLowPass(400, fs); }), 400.0, -3.0103, 0.002},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(toDb(measuredGain(c.filter, c.f, fs)), c.expectedDb, c.toleranceDb);
    }

    // The first-order sections' zeros: at Nyquist for the low-pass, at DC for the high-pass.
    Biquad lp, hp;
    lp.setFirstOrderLowPass(400, fs);
    hp.setFirstOrderHighPass(400, fs);
    // The low-pass has b0 = b1 and b2 = 0, so at z1 = -1 the numerator is b0 - b1 = 0. The
    // high-pass has b1 = -b0, which cancels at z1 = 1.
    EXPECT_NEAR(std::abs(response(lp, fs / 2, fs)), 0.0, 1e-12);
    EXPECT_NEAR(std::abs(response(hp, 0.0, fs)), 0.0, 1e-12);
}

TEST(Biquad, RedesignKeepsTheStateSoARunningFilterDoesNotJump)
{
    Biquad b;
    // Processing sin(0.1·n) leaves nonzero state for the redesign to carry over.
    b.setPeak(1000.0, 1.0, 3.0, 48000.0);
    for (int n = 0; n < 100; ++n)
        b.process(std::sin(0.1 * n));
    const double z1 = b.z1, z2 = b.z2;
    // The redesign changes only the gain by 0.1 dB, and z1 and z2 must come through unchanged.
    // Only reset() zeroes them.
    b.setPeak(1000.0, 1.0, 3.1, 48000.0);
    EXPECT_EQ(b.z1, z1);
    EXPECT_EQ(b.z2, z2);
    b.reset();
    EXPECT_EQ(b.z1, 0.0);
    EXPECT_EQ(b.z2, 0.0);
}

TEST(Biquad, DesignsStayStableFrom8kTo384kEvenAtOrAboveNyquist)
{
    const double rates[] = {8000.0, 11025.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0, 384000.0};
    // 24000 Hz equals Nyquist at 48000, and 40000 Hz lies above Nyquist at every rate up to 48000,
    // yet the designs are still expected to give stable coefficients.
    const double frequencies[] = {20.0, 3537.11, 4000.0, 5512.5, 16000.0, 21600.0, 24000.0, 40000.0};
    for (const double fs : rates)
        for (const double f : frequencies)
        {
            Biquad forms[8];
            forms[0].setLowPass(f, 0.7071, fs);
            forms[1].setHighPass(f, 0.7071, fs);
            forms[2].setBandPass(f, 0.7071, fs);
            forms[3].setAllPass(f, 0.7071, fs);
            forms[4].setPeak(f, 0.7071, 6.0, fs);
            forms[5].setHighShelf(f, 0.7071, 6.0, fs);
            forms[6].setLowShelfWithSlope(f, 1.0, 6.0, fs);
            forms[7].setFirstOrderHighPass(f, fs);
            for (auto& b : forms)
            {
                // Poles strictly inside the unit circle: |a2| < 1 and |a1| < 1 + a2.
                EXPECT_LT(std::abs(b.a2), 1.0) << fs << " Hz rate, " << f << " Hz";
                // This is the stability triangle for 1 + a1·z^-1 + a2·z^-2. For example, the 1000
                // Hz low-pass has a2 = 0.831 and |a1| = 1.815 < 1.831. For the first-order
                // high-pass, a2 = 0, so the checks reduce to |a1| < 1.
                EXPECT_LT(std::abs(b.a1), 1.0 + b.a2) << fs << " Hz rate, " << f << " Hz";
            }
        }
}
