#include "dsp/KickStage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using vimbrel::dsp::KickStage;

namespace
{
constexpr double pi = 3.141592653589793;

struct Stereo
{
    std::vector<double> left, right;
};

// A steady 41.2 Hz bass line with a quiet 5 kHz tone above it (the rest of the mix), kicks at 0.5,
// 0.6, 1.0 and 1.13 s (a body gliding from 120 to 50 Hz plus a 4 kHz click), and at 1.6 s a 40 Hz
// sub-bass swell that rises by 12 dB over 30 ms without any click. The right side is 0.9 x left.
Stereo kicksOverBassLine(double sampleRate, long n)
{
    Stereo s;
    const long swell = std::lround(1.6 * sampleRate);
    for (long i = 0; i < n; ++i)
    {
        double x = 0.3 * std::sin(2.0 * pi * 41.2 * i / sampleRate) + 0.01 * std::sin(2.0 * pi * 5000.0 * i / sampleRate);
        for (const double startSeconds : {0.5, 0.6, 1.0, 1.13})
        {
            const long start = std::lround(startSeconds * sampleRate);
            if (i < start)
                continue;
            const double t = static_cast<double>(i - start) / sampleRate;
            const double phase = 2.0 * pi * (50.0 * t + (120.0 - 50.0) * 0.015 * (1.0 - std::exp(-t / 0.015)));
            x += 0.8 * std::sin(phase) * std::exp(-t / 0.06) + 0.3 * std::sin(2.0 * pi * 4000.0 * t) * std::exp(-t / 0.002);
        }
        if (i >= swell)
        {
            const double t = static_cast<double>(i - swell) / sampleRate;
            x += 0.3 * std::sin(2.0 * pi * 40.0 * t) * std::min(4.0, 1.0 + 3.0 * std::clamp(t / 0.03, 0.0, 1.0));
        }
        s.left.push_back(x);
        s.right.push_back(0.9 * x);
    }
    return s;
}

struct Run
{
    Stereo out;
    std::vector<long> detections; // samples at which an onset was detected
    double largestGainDb = 0.0;
    double largestPending = 0.0;
};

Run run(KickStage& kick, const Stereo& in)
{
    Run r;
    for (std::size_t i = 0; i < in.left.size(); ++i)
    {
        double l = in.left[i], rr = in.right[i];
        const auto before = kick.lastOnset;
        kick.process(l, rr);
        r.out.left.push_back(l);
        r.out.right.push_back(rr);
        if (kick.lastOnset != before)
            r.detections.push_back(static_cast<long>(i));
        r.largestGainDb = std::max(r.largestGainDb, kick.gainDb);
        r.largestPending = std::max(r.largestPending, static_cast<double>(kick.onsets.size()));
    }
    return r;
}

KickStage preparedStage(double sampleRate, bool lowLatency, double thump = 0.5, double tail = 0.5)
{
    KickStage kick;
    kick.prepare(sampleRate, lowLatency);
    kick.enabled = true;
    kick.thumpAmount = thump * 0.8;
    kick.thumpDepth = thump * 5.0;
    kick.tailAmount = tail * 1.2;
    kick.tailDepth = tail * 8.0;
    return kick;
}
} // namespace

TEST(KickStage, LatencyIsTheFirCentrePlusTheConvolverBlockNormallyAndNoneInLowLatency)
{
    struct Case
    {
        double rate;
        bool lowLatency;
        int expected;
    };
    for (const Case c : {Case{44100.0, false, 1014 + 256}, Case{48000.0, false, 1360}, Case{96000.0, false, 2208 + 256},
                         Case{44100.0, true, 0}, Case{48000.0, true, 0}, Case{96000.0, true, 0}})
    {
        KickStage kick;
        kick.prepare(c.rate, c.lowLatency);
        EXPECT_EQ(kick.latency(), c.expected) << c.rate << (c.lowLatency ? " low-latency" : " normal");
    }
}

TEST(KickStage, SwitchedOffIsAnExactDelayEvenWhileOnsetsAreDetected)
{
    for (const bool lowLatency : {false, true})
    {
        auto kick = preparedStage(48000.0, lowLatency, 1.0, 1.0);
        kick.enabled = false;
        const auto in = kicksOverBassLine(48000.0, 60000);
        const auto r = run(kick, in);
        EXPECT_EQ(r.detections.size(), 4u);
        const auto d = static_cast<std::size_t>(kick.latency());
        for (std::size_t i = 0; i < in.left.size(); ++i)
        {
            ASSERT_EQ(r.out.left[i], i >= d ? in.left[i - d] : 0.0) << i;
            ASSERT_EQ(r.out.right[i], i >= d ? in.right[i - d] : 0.0) << i;
        }
    }
}

// Reference values: tests/dsp/reference/kick_reference.py, an independent numpy and scipy model (detector
// filters on whole signals, the band FIR by direct convolution with the convolver's 256-sample delay and
// first-block fade-in, each envelope by age from its onset), thump and tail at 50 %. Normally an envelope
// starts 10 ms before its detection in the delayed output; in low-latency mode it starts at the detection with
// its full rise, so at the detected sample (24631) the boost has only just begun.
TEST(KickStage, FindsEachKickOverASteadyBassLineAndBoostsItsLowBandLikeTheReferenceModel)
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
         {{25360, -0.17633557568774827, -0.15870201811897344},
          {25560, -0.16711108217120468, -0.15039997395408422},
          {25960, 1.0087342954577856, 0.9078608659120069},
          {28360, 0.562060599037862, 0.5058545391340756},
          {34360, 0.38509759012204414, 0.3465878311098397},
          {55900, -1.0243520195231368, -0.9219168175708232},
          {60600, -0.14816692738218945, -0.1333502346439705}}},
        {true,
         {{24000, -0.17633557568774827, -0.15870201811897344},
          {24631, 0.8607787187149679, 0.7747008468434712},
          {24700, 0.7513574687198793, 0.6762217218478933},
          {25000, -0.5053764544289505, -0.4548388089860508},
          {27000, 0.5420834826235337, 0.4878751343611798},
          {33000, 0.39320840926424505, 0.3538875683378205},
          {54872, 0.9693533322358392, 0.8724179990122541},
          {55000, 0.605973015620197, 0.5453757140581625},
          {59240, -0.15363245982355442, -0.13826921384119875}}},
    };
    for (const auto& c : cases)
    {
        auto kick = preparedStage(48000.0, c.lowLatency);
        const auto r = run(kick, kicksOverBassLine(48000.0, std::lround(1.9 * 48000.0)));

        // The start of the bass line from silence is found at the end of the warm-up; the kicks at
        // 0.5, 1.0 and 1.13 s a few ms after they start; the kick at 0.6 s (100 ms after the one
        // before) and the clickless swell at 1.6 s not at all.
        EXPECT_EQ(r.detections, (std::vector<long>{2400, 24631, 48372, 54872}));
        EXPECT_LE(r.largestPending, 3.0);

        for (const auto& s : c.samples)
        {
            const auto i = static_cast<std::size_t>(s.index);
            EXPECT_NEAR(r.out.left[i], s.left, 1e-9 * std::abs(s.left)) << s.index;
            EXPECT_NEAR(r.out.right[i], s.right, 1e-9 * std::abs(s.right)) << s.index;
        }
    }
}

TEST(KickStage, NoOnsetIsDetectedWithinTheFirstHistoryLength)
{
    for (const double rate : {44100.0, 48000.0, 96000.0})
    {
        auto kick = preparedStage(rate, false);
        // A kick that starts 10 ms after preparation, long before the 50 ms histories are full.
        Stereo in;
        for (long i = 0; i < std::lround(0.2 * rate); ++i)
        {
            const double t = std::max(0.0, i / rate - 0.01);
            const double x = i / rate < 0.01 ? 0.0
                                             : 0.8 * std::sin(2.0 * pi * 60.0 * t) * std::exp(-t / 0.06)
                                                   + 0.3 * std::sin(2.0 * pi * 4000.0 * t) * std::exp(-t / 0.002);
            in.left.push_back(x);
            in.right.push_back(x);
        }
        const auto r = run(kick, in);
        ASSERT_FALSE(r.detections.empty()) << rate;
        EXPECT_EQ(r.detections.front(), kick.historyLength) << rate;
        EXPECT_EQ(kick.historyLength, std::lround(0.05 * rate));
    }
}

TEST(KickStage, EnvelopeRisesHoldsAndFallsByAge)
{
    KickStage kick;
    kick.prepare(48000.0, false);
    const int a = kick.attackLength, h = kick.holdLength, d = kick.decayLength;
    ASSERT_EQ(a, 240);
    ASSERT_EQ(h, 9600);
    ASSERT_EQ(d, 2400);
    struct Case
    {
        long long age;
        double expected;
    };
    for (const Case c : {Case{-1, 0.0}, Case{0, 1.0 / a}, Case{119, 120.0 / a}, Case{a - 1, 1.0}, Case{a, 1.0},
                         Case{a + h - 1, 1.0}, Case{a + h, 1.0 - 1.0 / d}, Case{a + h + 1199, 0.5},
                         Case{a + h + d - 2, 1.0 / d}, Case{a + h + d - 1, 0.0}, Case{a + h + d, 0.0}})
        EXPECT_NEAR(kick.envelopeAt(c.age), c.expected, 1e-15) << c.age;
}

TEST(KickStage, AnOnsetStaysPendingUntilItsEnvelopeHasEndedInTheReservedList)
{
    for (const bool lowLatency : {false, true})
    {
        auto kick = preparedStage(48000.0, lowLatency);
        const auto in = kicksOverBassLine(48000.0, 48000);
        const auto* storage = kick.onsets.data();
        const auto capacity = kick.onsets.capacity();
        ASSERT_GE(capacity, 16u);
        std::vector<std::size_t> pending;
        long detection = -1;
        for (std::size_t i = 0; i < in.left.size(); ++i)
        {
            double l = in.left[i], r = in.right[i];
            kick.process(l, r);
            pending.push_back(kick.onsets.size());
            if (i >= 24000 && detection < 0 && kick.lastOnset >= 24000)
                detection = static_cast<long>(i);
        }
        ASSERT_EQ(detection, 24631);
        // Pending from the detection for L - preRoll + total - 1 samples: 13119 at 48 kHz normally; in
        // low latency the envelope cannot lead the detection and runs its whole length from it.
        const long lead = std::min(kick.preRoll, kick.latency());
        const long span = kick.latency() - lead + kick.attackLength + kick.holdLength + kick.decayLength - 1;
        EXPECT_EQ(span, lowLatency ? 12239 : 13119);
        for (long i = detection; i < detection + span; ++i)
            ASSERT_EQ(pending[static_cast<std::size_t>(i)], 1u) << i - detection;
        EXPECT_EQ(pending[static_cast<std::size_t>(detection + span)], 0u);
        // The list was reserved at preparation and never reallocated.
        EXPECT_EQ(kick.onsets.data(), storage);
        EXPECT_EQ(kick.onsets.capacity(), capacity);
    }
}

TEST(KickStage, BoostsStayWithinTheirDepths)
{
    // Short kicks from near silence: the fast level leaps above the slow one at each attack and
    // falls far below it in the decay, so both limits are reached.
    Stereo in;
    for (long i = 0; i < 72000; ++i)
    {
        double x = 0.01 * std::sin(2.0 * pi * 5000.0 * i / 48000.0);
        for (const long start : {9600L, 28800L, 48000L})
            if (i >= start)
            {
                const double t = static_cast<double>(i - start) / 48000.0;
                x += 0.8 * std::sin(2.0 * pi * 60.0 * t) * std::exp(-t / 0.03)
                     + 0.3 * std::sin(2.0 * pi * 4000.0 * t) * std::exp(-t / 0.002);
            }
        in.left.push_back(x);
        in.right.push_back(x);
    }
    struct Case
    {
        double thump, tail;
        double limitDb;
    };
    for (const Case c : {Case{1.0, 0.0, 5.0}, Case{0.0, 1.0, 8.0}, Case{1.0, 1.0, 8.0}, Case{0.3, 0.0, 1.5}})
    {
        auto kick = preparedStage(48000.0, false, c.thump, c.tail);
        const auto r = run(kick, in);
        ASSERT_EQ(r.detections.size(), 4u); // the background tone's start, then the three kicks
        EXPECT_LE(r.largestGainDb, c.limitDb + 1e-12) << c.thump << " " << c.tail;
        EXPECT_GT(r.largestGainDb, c.limitDb - 0.05) << c.thump << " " << c.tail;
    }
}

TEST(KickStage, WithoutThumpAndTailTheOutputIsTheDrySignalExactly)
{
    auto kick = preparedStage(48000.0, false, 0.0, 0.0);
    const auto in = kicksOverBassLine(48000.0, 60000);
    const auto r = run(kick, in);
    ASSERT_EQ(r.detections.size(), 4u);
    for (std::size_t i = 1360; i < in.left.size(); ++i)
        ASSERT_EQ(r.out.left[i], in.left[i - 1360]) << i;
}

namespace
{
// The stage written out literally, sample by sample: the detector with its logarithms, the band FIR by direct
// convolution behind the convolver's block delay (silent for the first block, faded in over the second), the
// envelope of every pending onset and the level, gain and output steps. Normal mode only.
class LiteralKick
{
public:
    explicit LiteralKick(double rate) : fs(rate)
    {
        firDelay = static_cast<int>(std::floor(0.023 * fs + 0.5));
        history = static_cast<long>(std::floor(0.05 * fs + 0.5));
        minInterval = static_cast<long>(std::floor(0.12 * fs + 0.5));
        preRoll = static_cast<long>(std::floor(0.01 * fs + 0.5));
        attack = static_cast<long>(std::floor(0.005 * fs + 0.5));
        hold = static_cast<long>(std::floor(0.2 * fs + 0.5));
        decay = static_cast<long>(std::floor(0.05 * fs + 0.5));
        latency = firDelay + 256;

        const auto i0 = [](double z) {
            double term = 1.0, sum = 1.0;
            for (int k = 1; k < 60; ++k)
            {
                term *= (z / (2.0 * k)) * (z / (2.0 * k));
                sum += term;
            }
            return sum;
        };
        const int n = 2 * firDelay + 1;
        const double a = 280.0 / fs;
        double total = 0.0;
        for (int i = 0; i < n; ++i)
        {
            const double x = pi * a * (i - firDelay);
            const double r = 2.0 * i / (n - 1) - 1.0;
            taps.push_back(a * (i == firDelay ? 1.0 : std::sin(x) / x) * i0(6.0 * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0(6.0));
            total += taps.back();
        }
        for (auto& t : taps)
            t /= total;

        const double q = 1.4142135623730951 / 2.0;
        low[0].setHighPass(30.0, q, fs);
        low[2].setLowPass(140.0, q, fs);
        click[0].setHighPass(2000.0, q, fs);
        click[2].setLowPass(8000.0, q, fs);
        low[1] = low[0];
        low[3] = low[2];
        click[1] = click[0];
        click[3] = click[2];
    }

    // Runs the whole input; `set(i)` may change the amounts and the switch before sample i.
    template <typename Settings>
    Stereo run(const Stereo& in, Settings set)
    {
        const auto coefficient = [this](double seconds) { return std::exp(-1.0 / (seconds * fs)); };
        const auto followed = [](double y, double x, double up, double down) { return x + (x > y ? up : down) * (y - x); };
        const auto lowBand = [&](const std::vector<double>& x, long i) {
            const long m = i - 256; // the convolver's block delay; silent first block, fade over the second
            if (m < 0)
                return 0.0;
            double sum = 0.0;
            for (long k = 0; k < static_cast<long>(taps.size()) && k <= m; ++k)
                sum += taps[static_cast<std::size_t>(k)] * x[static_cast<std::size_t>(m - k)];
            return m < 256 ? sum * (m + 0.5) / 256.0 : sum;
        };
        std::vector<double> lowHistory(static_cast<std::size_t>(history), 0.0), clickHistory = lowHistory;
        std::vector<long> onsets;
        double lowEnvelope = 0.0, clickEnvelope = 0.0, fast = 0.0, slow = 0.0, gainDb = 0.0;
        long lastOnset = -minInterval;
        Stereo out;
        for (long i = 0; i < static_cast<long>(in.left.size()); ++i)
        {
            set(i, *this);
            const auto at = static_cast<std::size_t>(i);
            double lo = (in.left[at] + in.right[at]) * 0.5, hi = lo;
            for (int k = 0; k < 4; ++k)
            {
                lo = low[k].process(lo);
                hi = click[k].process(hi);
            }
            lowEnvelope = followed(lowEnvelope, std::abs(lo), coefficient(0.001), coefficient(0.04));
            clickEnvelope = followed(clickEnvelope, std::abs(hi), coefficient(0.0005), coefficient(0.02));
            const double dl = 20.0 * std::log10(lowEnvelope + 1e-9), dh = 20.0 * std::log10(clickEnvelope + 1e-9);
            const auto h = static_cast<std::size_t>(i % history);
            const double ol = lowHistory[h], oh = clickHistory[h];
            lowHistory[h] = dl;
            clickHistory[h] = dh;
            if (i >= history && dl - ol >= 6.0 && dh - oh >= 3.0 && i - lastOnset >= minInterval)
            {
                lastOnset = i;
                onsets.push_back(i - preRoll + latency);
            }

            double e = 0.0;
            for (const long start : onsets)
            {
                const long age = i - start;
                if (age >= 0 && age < attack + hold + decay)
                    e = std::max(e, age < attack          ? (age + 1.0) / attack
                                    : age < attack + hold ? 1.0
                                                          : 1.0 - (age - attack - hold + 1.0) / decay);
            }

            const double lowL = lowBand(in.left, i), lowR = lowBand(in.right, i);
            const double p = std::max(std::abs(lowL), std::abs(lowR));
            fast = followed(fast, p, coefficient(0.001), coefficient(0.04));
            slow = followed(slow, p, coefficient(0.025), coefficient(0.3));
            const double d = 20.0 * std::log10(fast + 1e-9) - 20.0 * std::log10(slow + 1e-9);
            const double g = std::clamp(thumpAmount * d, 0.0, thumpDepth) + std::clamp(-tailAmount * d, 0.0, tailDepth);
            gainDb = g + coefficient(0.008) * (gainDb - g);

            const double dryL = i >= latency ? in.left[at - static_cast<std::size_t>(latency)] : 0.0;
            const double dryR = i >= latency ? in.right[at - static_cast<std::size_t>(latency)] : 0.0;
            const double boost = enabled ? std::pow(10.0, e * gainDb / 20.0) - 1.0 : 0.0;
            out.left.push_back(dryL + boost * lowL);
            out.right.push_back(dryR + boost * lowR);
        }
        return out;
    }

    double thumpAmount = 0.0, thumpDepth = 0.0, tailAmount = 0.0, tailDepth = 0.0;
    bool enabled = true;

private:
    double fs;
    int firDelay;
    long history, minInterval, preRoll, attack, hold, decay, latency;
    std::vector<double> taps;
    vimbrel::dsp::Biquad low[4], click[4];
};
} // namespace

// The stage works out the gains of a whole block of the band filter at its start; amounts that change within
// a block, and the switch, must still take effect at the very sample they change.
TEST(KickStage, AmountsAndSwitchChangedAtAnySampleActLikeTheLiteralStage)
{
    for (const double rate : {44100.0, 48000.0})
    {
        const auto in = kicksOverBassLine(rate, std::lround(1.5 * rate));
        // New amounts every 97 samples (never at a block boundary for long), the switch off for a while.
        const auto set = [](long i, auto& stage) {
            if (i % 97 != 0)
                return;
            const double thump = static_cast<double>((i / 97) % 11) / 10.0, tail = static_cast<double>((i / 97) % 7) / 6.0;
            stage.thumpAmount = thump * 0.8;
            stage.thumpDepth = thump * 5.0;
            stage.tailAmount = tail * 1.2;
            stage.tailDepth = tail * 8.0;
            stage.enabled = (i / 97) % 13 != 5;
        };
        LiteralKick literal(rate);
        const auto expected = literal.run(in, set);

        KickStage kick;
        kick.prepare(rate, false);
        double peak = 0.0, largestDifference = 0.0, largestBoost = 0.0;
        for (std::size_t i = 0; i < in.left.size(); ++i)
        {
            set(static_cast<long>(i), kick);
            double l = in.left[i], r = in.right[i];
            kick.process(l, r);
            const double dry = i >= static_cast<std::size_t>(kick.latency()) ? in.left[i - static_cast<std::size_t>(kick.latency())] : 0.0;
            peak = std::max(peak, std::abs(expected.left[i]));
            largestBoost = std::max(largestBoost, std::abs(expected.left[i] - dry));
            largestDifference = std::max({largestDifference, std::abs(l - expected.left[i]), std::abs(r - expected.right[i])});
        }
        EXPECT_GT(largestBoost, 0.05 * peak) << rate; // the kicks are boosted audibly
        EXPECT_LT(largestDifference, 1e-9 * peak) << rate;
    }
}
