#include "processor/PunchStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

using vimbrel::dsp::Biquad;
using vimbrel::dsp::PunchStage;

namespace
{
constexpr double pi = 3.141592653589793;
constexpr double sampleRate = 48000.0;
constexpr double shelfScale = 0.945743;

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

double sine(double f, int n)
{
    return std::sin(2.0 * pi * f * n / sampleRate);
}

double decibels(double gain)
{
    return 20.0 * std::log10(gain);
}

// Gains of a section at 0 Hz and at half the sample rate; a high shelf of g dB has g dB at the latter.
double gainAtZero(const Biquad& s)
{
    return (s.b0 + s.b1 + s.b2) / (1.0 + s.a1 + s.a2);
}

double gainAtNyquist(const Biquad& s)
{
    return (s.b0 - s.b1 + s.b2) / (1.0 - s.a1 + s.a2);
}

PunchStage preparedStage(double lift = 35.1, double amount = 3.0, double rate = sampleRate)
{
    PunchStage stage;
    stage.setSettings(lift, amount);
    stage.prepare(rate);
    return stage;
}

// A trigger sets both envelopes to exactly 1 in the update of that sample; decay comes first.
bool triggered(const PunchStage& stage)
{
    return stage.shelfEnvelope == 1.0;
}

bool sameSection(const Biquad& a, const Biquad& b)
{
    return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2 && a.z1 == b.z1 &&
           a.z2 == b.z2;
}

bool sameState(const PunchStage& a, const PunchStage& b)
{
    return sameSection(a.bandPass[0], b.bandPass[0]) && sameSection(a.bandPass[1], b.bandPass[1]) &&
           sameSection(a.shelfLeft, b.shelfLeft) && sameSection(a.shelfRight, b.shelfRight) &&
           a.power == b.power && a.shelfEnvelope == b.shelfEnvelope && a.boostEnvelope == b.boostEnvelope &&
           a.boostGain == b.boostGain && a.history == b.history && a.historyIndex == b.historyIndex &&
           a.countdown == b.countdown;
}
} // namespace

TEST(PunchStage, DepthsFollowLiftAndAmount)
{
    // shelfDb and boostDb from the depth formulas evaluated independently; the last two columns are
    // the published rounded figures where there are any.
    struct Case
    {
        double lift, amount, shelfDb, boostDb;
    };
    const Case cases[] = {
        {35.1, 3.0, 1.0468597216033777, 0.22609890010718064}, // defaults: "lift" 35.1, "punch" 30
        {100.0, 10.0, 4.570882123420964, 0.6849102188547312},
        {0.0, 10.0, 0.4310624017707182, 0.12229231535780286},
        {0.0, 0.1, 0.016982854781027415, 0.004818032433415202},
        {100.0, 0.1, 0.1800821110919853, 0.026983867618866276},
        {50.0, 5.0, 1.8061574378111656, 0.35419893664450086},
    };
    for (const Case& c : cases)
    {
        PunchStage stage;
        stage.setSettings(c.lift, c.amount);
        EXPECT_TRUE(stage.active);
        EXPECT_NEAR(stage.shelfDb, c.shelfDb, 1e-12 * c.shelfDb) << c.lift << " " << c.amount;
        EXPECT_NEAR(stage.boostDb, c.boostDb, 1e-12 * c.boostDb) << c.lift << " " << c.amount;
    }
    const PunchStage defaults = preparedStage();
    EXPECT_NEAR(defaults.shelfDb, 1.0469, 5e-5);
    EXPECT_NEAR(defaults.boostDb, 0.2261, 5e-5);

    PunchStage off;
    off.setSettings(100.0, 0.0); // Enhance off, or "punch" 0
    EXPECT_FALSE(off.active);
    EXPECT_EQ(off.shelfDb, 0.0);
    EXPECT_EQ(off.boostDb, 0.0);
}

TEST(PunchStage, PrepareSizesTheHistoryAndSetsTheTimeConstants)
{
    const std::pair<double, std::size_t> sizes[] = {
        {44100.0, 28}, {48000.0, 31}, {88200.0, 56}, {96000.0, 61}, {192000.0, 121}};
    for (const auto& [rate, size] : sizes)
    {
        const PunchStage stage = preparedStage(35.1, 3.0, rate);
        ASSERT_EQ(stage.history.size(), size) << rate;
        for (double level : stage.history)
            EXPECT_EQ(level, -120.0);
    }

    const PunchStage stage = preparedStage();
    EXPECT_NEAR(stage.powerCoefficient, 0.99584200184511, 1e-15); // exp(-1 / (0.005 x 48000))
    EXPECT_NEAR(stage.shelfDecay, 0.9999884793078001, 1e-15);     // exp(-1 / (1.80833 x 48000))
    EXPECT_NEAR(stage.boostDecay, 0.9999486218848277, 1e-15);     // exp(-1 / (0.40548 x 48000))
    EXPECT_TRUE(sameSection(stage.shelfLeft, Biquad{}));
    EXPECT_TRUE(sameSection(stage.shelfRight, Biquad{}));
    EXPECT_EQ(stage.boostGain, 1.0);

    // The detector band: two band-passes at 4 kHz, Q 2/3, 0 dB at the centre. Analogue prototype
    // (s/Q) / (s^2 + s/Q + 1) at the frequency warped by the bilinear transform.
    for (double f : {500.0, 2000.0, 4000.0, 8000.0, 16000.0})
    {
        const double w = std::tan(pi * f / sampleRate) / std::tan(pi * 4000.0 / sampleRate);
        const double q = 2.0 / 3.0;
        const double expected = (w / q) / std::sqrt((1.0 - w * w) * (1.0 - w * w) + (w / q) * (w / q));
        const std::complex<double> z = std::polar(1.0, -2.0 * pi * f / sampleRate);
        for (const Biquad& s : stage.bandPass)
        {
            const double magnitude =
                std::abs((s.b0 + s.b1 * z + s.b2 * z * z) / (1.0 + s.a1 * z + s.a2 * z * z));
            EXPECT_NEAR(magnitude, expected, 1e-12) << f;
        }
    }
}

TEST(PunchStage, OutputMatchesAnIndependentReferenceThroughABedAndAHit)
{
    // L = 0.05 noise, R = 0.05 other noise, plus from sample 9600 a decaying noise hit
    // (0.5 x noise x exp(-(n - 9600) / 2400)) on L and 0.8 of it on R; defaults (lift 35.1, amount 3).
    // Output and trigger samples from a separate model of the block.
    struct Expected
    {
        int index;
        double left, right;
    };
    const Expected expected[] = {{0, -0.026199426501989365, -0.026121916016563773},
                                 {15, 0.03452268589753658, 0.027741730748675766},
                                 {16, -0.0029927266523187565, 0.03160477608020233},
                                 {100, -0.016838480849367853, -0.044226693172792306},
                                 {1000, -0.04649124624739234, 0.027157691496396155},
                                 {9600, -0.3062899045423118, -0.241637288338089},
                                 {9620, 0.17884392768180332, 0.09754936678191682},
                                 {9700, 0.28622207469823147, 0.13904054548964923},
                                 {12000, -0.014411124685633884, 0.008094644558093651},
                                 {23999, 0.013746549031297954, -0.02502942873922809}};
    std::vector<int> expectedTriggers;
    for (int n = 16; n <= 560; n += 16) // the bed rising out of the empty history
        expectedTriggers.push_back(n);
    for (int n = 9616; n <= 10128; n += 16) // the hit
        expectedTriggers.push_back(n);

    PunchStage stage = preparedStage();
    Noise a{5}, b{6}, c{7};
    std::vector<double> left, right;
    std::vector<int> triggers;
    for (int n = 0; n < 24000; ++n)
    {
        const double hit = n >= 9600 ? 0.5 * b() * std::exp(-(n - 9600) / 2400.0) : 0.0;
        double l = 0.05 * a() + hit;
        double r = 0.05 * c() + 0.8 * hit;
        stage.process(l, r);
        left.push_back(l);
        right.push_back(r);
        if (triggered(stage))
            triggers.push_back(n);
    }
    EXPECT_EQ(triggers, expectedTriggers);
    for (const Expected& e : expected)
    {
        EXPECT_NEAR(left[e.index], e.left, 1e-9 * std::abs(e.left)) << e.index;
        EXPECT_NEAR(right[e.index], e.right, 1e-9 * std::abs(e.right)) << e.index;
    }
}

TEST(PunchStage, HitOnASteadyBedOpensTheShelfAndBoostWhichThenDecay)
{
    // A 4 kHz bed at -26 dB; after the first triggers from the empty history it stays quiet. Then a hit
    // 20 dB louder. After every update the shelf stands at shelfDb x envelope x 0.945743 dB at half the
    // sample rate (0 dB at 0 Hz) and the boost at boostDb x envelope dB.
    PunchStage stage = preparedStage();
    const auto checkUpdate = [&stage](int n)
    {
        if (stage.countdown != 15)
            return;
        const double shelf = stage.shelfDb * stage.shelfEnvelope * shelfScale;
        ASSERT_NEAR(decibels(gainAtNyquist(stage.shelfLeft)), shelf, 1e-9) << n;
        ASSERT_NEAR(gainAtZero(stage.shelfLeft), 1.0, 1e-12) << n;
        ASSERT_NEAR(decibels(stage.boostGain), stage.boostDb * stage.boostEnvelope, 1e-12) << n;
        ASSERT_TRUE(stage.shelfRight.b0 == stage.shelfLeft.b0 && stage.shelfRight.a2 == stage.shelfLeft.a2);
    };

    int lastTrigger = -1;
    const int onset = 2 * 48000;
    for (int n = 0; n < onset; ++n)
    {
        double l = 0.05 * sine(4000.0, n), r = l;
        stage.process(l, r);
        checkUpdate(n);
        if (triggered(stage))
            lastTrigger = n;
    }
    ASSERT_GE(lastTrigger, 0);
    EXPECT_LT(lastTrigger, 4800) << "a steady signal triggers only while it rises out of the empty history";
    const int quiet = onset - 1 - lastTrigger;
    EXPECT_NEAR(stage.shelfEnvelope, std::exp(-quiet / (1.80833 * sampleRate)), 1e-9);
    EXPECT_NEAR(stage.boostEnvelope, std::exp(-quiet / (0.40548 * sampleRate)), 1e-9);

    int firstHitTrigger = -1;
    for (int n = onset; n < onset + 48000; ++n)
    {
        double l = 0.5 * sine(4000.0, n), r = l;
        stage.process(l, r);
        checkUpdate(n);
        if (triggered(stage))
        {
            if (firstHitTrigger < 0)
            {
                firstHitTrigger = n;
                EXPECT_NEAR(decibels(gainAtNyquist(stage.shelfLeft)), stage.shelfDb * shelfScale, 1e-9);
                EXPECT_NEAR(decibels(stage.boostGain), stage.boostDb, 1e-12);
            }
            lastTrigger = n;
        }
    }
    ASSERT_GE(firstHitTrigger, onset);
    EXPECT_LE(firstHitTrigger - onset, 48) << "one of the first updates after the onset triggers";
    const int sinceHit = onset + 48000 - 1 - lastTrigger;
    EXPECT_NEAR(stage.shelfEnvelope, std::exp(-sinceHit / (1.80833 * sampleRate)), 1e-9);
    EXPECT_NEAR(stage.boostEnvelope, std::exp(-sinceHit / (0.40548 * sampleRate)), 1e-9);
}

TEST(PunchStage, TriggersOnlyAboveMinus55dBInTheBandAround4kHz)
{
    // Tones switched on abruptly after 0.1 s of silence, 1 s long.
    struct Case
    {
        double frequency, amplitude;
        bool triggers;
    };
    const Case cases[] = {
        {4000.0, 0.0015, false}, // -56.5 dB: too quiet however sharp the rise
        {4000.0, 0.003, true},   // -50.5 dB
        {100.0, 0.5, false},     // far from the band: -55.6 dB in it
        {100.0, 1.0, true},      // -49.6 dB in the band
    };
    for (const Case& c : cases)
    {
        PunchStage stage = preparedStage();
        bool any = false;
        for (int n = 0; n < 52800; ++n)
        {
            double l = n < 4800 ? 0.0 : c.amplitude * sine(c.frequency, n - 4800);
            double r = l;
            stage.process(l, r);
            any = any || triggered(stage);
        }
        EXPECT_EQ(any, c.triggers) << c.frequency << " Hz at " << c.amplitude;
    }
}

TEST(PunchStage, NewDepthsReachTheShelfAtTheNextUpdate)
{
    PunchStage stage = preparedStage();
    Noise a{9};
    for (int n = 0; n < 1000; ++n) // triggers, so the envelopes are well above 0
    {
        double l = a(), r = l;
        stage.process(l, r);
    }
    stage.setSettings(100.0, 10.0);
    EXPECT_NEAR(stage.shelfDb, 4.570882123420964, 1e-12);
    for (int n = 0; n < 16; ++n)
    {
        double l = a(), r = l;
        stage.process(l, r);
        if (stage.countdown == 15)
        {
            EXPECT_NEAR(decibels(gainAtNyquist(stage.shelfLeft)),
                        4.570882123420964 * stage.shelfEnvelope * shelfScale, 1e-9);
            return;
        }
    }
    FAIL() << "no update within 16 samples";
}

TEST(PunchStage, WhileOffTheSignalPassesUntouchedAndTheStateRests)
{
    PunchStage stage = preparedStage();
    Noise a{13};
    for (int n = 0; n < 1003; ++n) // mid-way between updates, envelopes and shelf open
    {
        double l = a(), r = 0.7 * l;
        stage.process(l, r);
    }
    const PunchStage rested = stage;

    stage.setSettings(35.1, 0.0); // Enhance off, or "punch" 0
    ASSERT_FALSE(stage.active);
    for (int n = 0; n < 4800; ++n)
    {
        const double l0 = a(), r0 = -0.3 * l0;
        double l = l0, r = r0;
        stage.process(l, r);
        ASSERT_EQ(l, l0) << n;
        ASSERT_EQ(r, r0) << n;
    }
    EXPECT_TRUE(sameState(stage, rested));

    // On again: it carries on exactly where it stopped.
    stage.setSettings(35.1, 3.0);
    PunchStage reference = rested;
    Noise b{14};
    for (int n = 0; n < 4800; ++n)
    {
        double l1 = b(), r1 = 0.5 * l1;
        double l2 = l1, r2 = r1;
        stage.process(l1, r1);
        reference.process(l2, r2);
        ASSERT_EQ(l1, l2) << n;
        ASSERT_EQ(r1, r2) << n;
    }
}

TEST(PunchStage, PrepareStartsAgainFromACleanState)
{
    PunchStage used = preparedStage();
    Noise a{15};
    for (int n = 0; n < 1000; ++n)
    {
        double l = a(), r = l;
        used.process(l, r);
    }
    used.prepare(sampleRate);
    PunchStage fresh = preparedStage();
    EXPECT_TRUE(sameState(used, fresh));
    Noise b{16};
    for (int n = 0; n < 2000; ++n)
    {
        double l1 = b(), r1 = 0.5 * l1;
        double l2 = l1, r2 = r1;
        used.process(l1, r1);
        fresh.process(l2, r2);
        ASSERT_EQ(l1, l2) << n;
        ASSERT_EQ(r1, r2) << n;
    }
}
