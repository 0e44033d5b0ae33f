#include "dsp/Biquad.h"
#include "dsp/Oversampler.h"
#include "dsp/PushStage.h"
#include "tests/dsp/LimitTestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <deque>
#include <random>
#include <vector>

using namespace vimbrel::dsp;
using namespace vimbrel::dsp::testing;

namespace
{
constexpr double pi = 3.141592653589793;

double dbToGain(double db)
{
    return std::pow(10.0, db / 20.0);
}

struct Settings
{
    double ceilingDb = -1.0;
    double softnessPercent = 40.0;
    double smoothPercent = 0.0;
    double clipDb = 0.0;
    double limiterDb = 0.0;
    double attackMs = 93.0;
    double releaseMs = 230.0;
};

// In the processor's order, the ceiling last.
void apply(PushStage& stage, const Settings& s, bool enabled = true)
{
    stage.setEnabled(enabled);
    stage.setLimiterDb(s.limiterDb);
    stage.setSoftness(s.softnessPercent);
    stage.setSmooth(s.smoothPercent);
    stage.setAttackRelease(s.attackMs, s.releaseMs);
    stage.setClipDb(s.clipDb);
    stage.setCeiling(s.ceilingDb);
}

Stereo sine(double frequency, double amplitude, double sampleRate, std::size_t length)
{
    Stereo s{std::vector<double>(length), std::vector<double>(length)};
    for (std::size_t i = 0; i < length; ++i)
    {
        s.left[i] = amplitude * std::sin(2.0 * pi * frequency * static_cast<double>(i) / sampleRate);
        s.right[i] = s.left[i];
    }
    return s;
}

Stereo noise(double amplitude, std::size_t length, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-amplitude, amplitude);
    Stereo s{std::vector<double>(length), std::vector<double>(length)};
    for (std::size_t i = 0; i < length; ++i)
    {
        s.left[i] = uniform(random);
        s.right[i] = uniform(random);
    }
    return s;
}

double peakFrom(const std::vector<double>& x, std::size_t from)
{
    double peak = 0.0;
    for (std::size_t i = from; i < x.size(); ++i)
        peak = std::max(peak, std::abs(x[i]));
    return peak;
}

// Amplitude of the component at `frequency` over samples [from, end), by least squares on a sine and
// a cosine (the range holds whole periods).
double amplitudeAt(const std::vector<double>& x, double frequency, double sampleRate, std::size_t from)
{
    double c = 0.0, s = 0.0;
    for (std::size_t i = from; i < x.size(); ++i)
    {
        const double phase = 2.0 * pi * frequency * static_cast<double>(i) / sampleRate;
        c += x[i] * std::cos(phase);
        s += x[i] * std::sin(phase);
    }
    const double n = static_cast<double>(x.size() - from);
    return 2.0 * std::hypot(c, s) / n;
}

// The minimum of the last `window` values pushed, by looking at all of them.
struct PlainWindowMinimum
{
    std::size_t window;
    std::deque<double> recent;

    double push(double value)
    {
        recent.push_back(value);
        if (recent.size() > window)
            recent.pop_front();
        return *std::min_element(recent.begin(), recent.end());
    }
};

// A delay line as the section's rings work: write the new value, advance, read at the new position, so that a
// ring of n values returns the value written n - 1 pushes ago (a ring of one, the value just written).
struct Ring
{
    explicit Ring(std::size_t length) : values(length, 0.0) {}

    double push(double value)
    {
        values[at] = value;
        at = (at + 1) % values.size();
        return values[at];
    }

    std::vector<double> values;
    std::size_t at = 0;
};

// The Limit section written out literally, one sample at a time, with the section on: the split by a direct
// convolution with its Kaiser-windowed sinc (delayed by the convolver's block) or by the cookbook low-pass,
// the softening, the three clip passes and the last one through single-channel oversamplers, every sliding
// minimum over all the values of its window, every level in dB by log10 and every gain by a power of ten.
// Its settings come from the raw parameter values, converted here.
class LiteralPush
{
public:
    LiteralPush(double rate, bool lowLatencyMode)
        : sampleRate(rate), lowLatency(lowLatencyMode), firDelay(roundToInt(0.023 * rate)),
          delay(lowLatencyMode ? 0 : roundToInt(0.001 * rate)),
          lookahead(roundToInt((lowLatencyMode ? 0.0005 : 0.005) * rate)),
          averageLength(std::clamp(roundToInt(0.005 * rate), 1, lookahead)),
          smoothRelease(std::exp(-1.0 / (0.02 * rate))), fastRelease(std::exp(-1.0 / (0.0001 * rate))),
          smoothingMinimum{static_cast<std::size_t>(delay) + 1, {}},
          fullMinimum{static_cast<std::size_t>(averageLength) + 1, {}},
          filteredMinimum{static_cast<std::size_t>(averageLength) + 1, {}},
          slowMinimum{static_cast<std::size_t>(roundToInt(0.025 * rate)) + 1, {}},
          fullAverages(static_cast<std::size_t>(averageLength) + 1, 0.0),
          filteredAverages(static_cast<std::size_t>(averageLength) + 1, 0.0),
          gainDelay(static_cast<std::size_t>(lookahead - averageLength) + 1)
    {
        const int length = 2 * firDelay + 1;
        const double u = 240.0 / rate;
        double sum = 0.0;
        for (int i = 0; i < length; ++i)
        {
            const double x = (i - firDelay) * u * pi;
            const double t = 2.0 * i / (length - 1) - 1.0;
            const double window = std::cyl_bessel_i(0.0, 6.0 * std::sqrt(std::max(0.0, 1.0 - t * t)))
                                  / std::cyl_bessel_i(0.0, 6.0);
            kernel.push_back((x == 0.0 ? 1.0 : std::sin(x) / x) * u * window);
            sum += kernel.back();
        }
        for (double& tap : kernel)
            tap /= sum;
        const std::size_t splitLag = lowLatency ? 0 : static_cast<std::size_t>(firDelay) + 256;
        for (int c = 0; c < 2; ++c)
        {
            splitLowPass[c].setLowPass(120.0, 1.0 / std::sqrt(2.0), rate);
            smoothLowPass[c].setLowPass(4000.0, 1.0 / std::sqrt(2.0), rate);
            detectorHighPass[c].setHighPass(120.0, 1.0 / std::sqrt(2.0), rate);
            align.emplace_back(splitLag + 1);
            smoothLow.emplace_back(static_cast<std::size_t>(delay) + 1);
            smoothHigh.emplace_back(static_cast<std::size_t>(delay) + 1);
            smoothUpper.emplace_back(static_cast<std::size_t>(delay) + 1);
            limiterDelay.emplace_back(static_cast<std::size_t>(lookahead) + 1);
        }
        for (auto& o : oversamplers)
            o.setLowLatency(lowLatency);
    }

    // The block settings, from the raw values of "ceiling", "push_softness", "push_smooth", "push_clip",
    // "push", "push_attack" and "push_release".
    void set(const Settings& s)
    {
        ceilingDb = s.ceilingDb;
        ceilingGain = std::pow(10.0, s.ceilingDb / 20.0);
        softness = s.softnessPercent < 0.0 ? 0.0 : std::min(s.softnessPercent / 100.0, 1.0);
        smooth = s.smoothPercent < 0.0 ? 0.0 : std::min(s.smoothPercent / 100.0, 1.0);
        clipDb = std::max(s.clipDb, 0.0);
        limiterDb = s.limiterDb;
        attackCoefficient = std::exp(-1.0 / (std::max(s.attackMs, 0.1) * 0.001 * sampleRate));
        releaseCoefficient = std::exp(-1.0 / (std::max(s.releaseMs, 0.1) * 0.001 * sampleRate));
    }

    void process(double& left, double& right)
    {
        // Split at 120 Hz; the high band is the aligned input less the low band.
        const double in[2] = {left, right};
        double low[2], high[2];
        for (int c = 0; c < 2; ++c)
        {
            inputs[c].push_back(in[c]);
            low[c] = 0.0;
            if (lowLatency)
                low[c] = splitLowPass[c].process(in[c]);
            else
                for (std::size_t i = 0, n = inputs[c].size() - 1; i < kernel.size() && i + 256 <= n; ++i)
                    low[c] += kernel[i] * inputs[c][n - 256 - i];
            high[c] = align[c].push(in[c]) - low[c];
        }

        // Softening of the high band above 4 kHz, from the driven high band's peak over the lookahead.
        const double drive = std::pow(10.0, clipDb / 20.0);
        const double m = smoothingMinimum.push(-std::max(std::abs(high[0]), std::abs(high[1])) * drive);
        const double level = 20.0 * std::log10(1e-12 - m);
        double t = std::min(1.0, (level - (ceilingDb - 12.0)) / 12.0);
        if (t < 0.0)
            t = 0.0;
        const double target = smooth * 6.0 * t;
        smoothReductionDb =
            target > smoothReductionDb ? target : target + (smoothReductionDb - target) * smoothRelease;
        const double g = std::pow(10.0, smoothReductionDb / -20.0);

        // The clip stages: the high band at the full drive, the low band at half of it in dB, each clipped at
        // four times the rate, then their sum clipped once more.
        const double lowDrive = std::pow(10.0, clipDb / 40.0);
        double clipped[2];
        for (int c = 0; c < 2; ++c)
        {
            const double lowDelayed = smoothLow[c].push(low[c]);
            const double highDelayed = smoothHigh[c].push(high[c]);
            const double upperDelayed = smoothUpper[c].push(high[c] - smoothLowPass[c].process(high[c]));
            const double h = highDelayed - upperDelayed * (1.0 - g);
            const double sum = clipPass(oversamplers[c], h * drive) + clipPass(oversamplers[2 + c], lowDelayed * lowDrive);
            clipped[c] = clipPass(oversamplers[4 + c], sum);
            inputPeak = std::max(inputPeak, std::abs(h * drive + lowDelayed * lowDrive));
        }
        outputPeak = std::max({outputPeak, std::abs(clipped[0]), std::abs(clipped[1])});

        // The limiter: the wanted reduction of the full band and of the band above 120 Hz, each the minimum
        // over the lookahead and then averaged; the fast envelope follows the full band, the slow one the
        // upper band held for 25 ms.
        const double p = std::pow(10.0, limiterDb / 20.0);
        const auto wanted = [&](double l, double r) {
            return std::min(0.0, ceilingDb - 20.0 * std::log10(std::max(std::abs(l), std::abs(r)) * p + 1e-12));
        };
        const double m1 = fullMinimum.push(wanted(clipped[0], clipped[1]));
        const double filteredL = detectorHighPass[0].process(clipped[0]);
        const double filteredR = detectorHighPass[1].process(clipped[1]);
        const double m2 = filteredMinimum.push(wanted(filteredL, filteredR));
        double gainDb = 0.0;
        if (warmup < averageLength)
            ++warmup;
        else
        {
            fullSum += m1 - fullAverages[averageIndex];
            fullAverages[averageIndex] = m1;
            filteredSum += m2 - filteredAverages[averageIndex];
            filteredAverages[averageIndex] = m2;
            averageIndex = (averageIndex + 1) % fullAverages.size();
            const double a1 = fullSum / static_cast<double>(averageLength + 1);
            const double a2 = filteredSum / static_cast<double>(averageLength + 1);
            const double m3 = slowMinimum.push(a2);
            fastEnvelopeDb = fastEnvelopeDb > a1 ? a1 : a1 + (fastEnvelopeDb - a1) * fastRelease;
            slowEnvelopeDb = slowEnvelopeDb > m3 ? slowEnvelopeDb + (1.0 - attackCoefficient) * (m3 - slowEnvelopeDb)
                                                 : m3 + (slowEnvelopeDb - m3) * releaseCoefficient;
            gainDb = slowEnvelopeDb < fastEnvelopeDb ? slowEnvelopeDb : fastEnvelopeDb;
            slowSamples += slowEnvelopeDb < fastEnvelopeDb - 0.5 ? 1 : 0;
        }
        deepestGainDb = std::min(deepestGainDb, gainDb);
        deepestSmoothingDb = std::max(deepestSmoothingDb, smoothReductionDb);
        const double delayedGain = std::pow(10.0, gainDelay.push(gainDb) / 20.0);

        // The last clip at four times the rate and the clamp, at the ceiling.
        double* const out[2] = {&left, &right};
        for (int c = 0; c < 2; ++c)
        {
            const double wet = limiterDelay[c].push(clipped[c]) * p * delayedGain;
            std::array<double, 4> up;
            oversamplers[6 + c].up(wet, up);
            for (double& v : up)
                v = std::min(ceilingGain, std::max(-ceilingGain, v));
            *out[c] = std::min(ceilingGain, std::max(-ceilingGain, oversamplers[6 + c].down(up)));
        }
    }

    double inputPeak = 0.0, outputPeak = 0.0;
    // How hard the material drove the section: the deepest limiter gain and softening in dB, and the samples
    // on which the slow envelope reduced by at least 0.5 dB more than the fast one.
    double deepestGainDb = 0.0, deepestSmoothingDb = 0.0;
    long slowSamples = 0;

private:
    static int roundToInt(double value) { return static_cast<int>(std::lround(value)); }

    // Up, the clip curve on the four values, down.
    double clipPass(Oversampler& oversampler, double x) const
    {
        std::array<double, 4> up;
        oversampler.up(x, up);
        const double knee = (1.0 - softness) * ceilingGain;
        const double range = ceilingGain - knee;
        for (double& v : up)
        {
            if (softness <= 0.0)
                v = std::min(ceilingGain, std::max(-ceilingGain, v));
            else if (std::abs(v) > knee)
                v = (v < 0.0 ? -1.0 : 1.0) * (std::tanh((std::abs(v) - knee) / range) * range + knee);
        }
        return oversampler.down(up);
    }

    double sampleRate;
    bool lowLatency;
    int firDelay, delay, lookahead, averageLength;
    double smoothRelease, fastRelease;
    double ceilingDb = 0.0, ceilingGain = 1.0, softness = 0.0, smooth = 0.0, clipDb = 0.0, limiterDb = 0.0;
    double attackCoefficient = 0.0, releaseCoefficient = 0.0;
    std::vector<double> kernel;
    std::vector<double> inputs[2];
    Biquad splitLowPass[2], smoothLowPass[2], detectorHighPass[2];
    std::vector<Ring> align, smoothLow, smoothHigh, smoothUpper, limiterDelay;
    PlainWindowMinimum smoothingMinimum, fullMinimum, filteredMinimum, slowMinimum;
    std::vector<double> fullAverages, filteredAverages;
    std::size_t averageIndex = 0;
    double fullSum = 0.0, filteredSum = 0.0;
    Ring gainDelay;
    Oversampler oversamplers[8];
    double smoothReductionDb = 0.0, fastEnvelopeDb = 0.0, slowEnvelopeDb = 0.0;
    int warmup = 0;
};

// ---- Sliding minimum ----------------------------------------------------------------------------

TEST(PushStageSlidingMin, ReturnsTheMinimumOfTheLastWindowValues)
{
    PushStage::SlidingMin one;
    one.prepare(1);
    EXPECT_EQ(one.push(3.0), 3.0);
    EXPECT_EQ(one.push(5.0), 5.0);

    PushStage::SlidingMin two;
    two.prepare(2);
    EXPECT_EQ(two.push(3.0), 3.0);
    EXPECT_EQ(two.push(1.0), 1.0);
    EXPECT_EQ(two.push(2.0), 1.0);
    EXPECT_EQ(two.push(4.0), 2.0);

    // Against a brute-force minimum, with repeated values and many ring wraps.
    std::mt19937 random(3);
    std::uniform_int_distribution<int> values(-20, 20);
    for (const std::size_t window : {1u, 2u, 3u, 7u, 64u, 241u, 1201u})
    {
        PushStage::SlidingMin minimum;
        minimum.prepare(window);
        PlainWindowMinimum plain{window, {}};
        for (int i = 0; i < 20000; ++i)
        {
            // Slow drifts make long monotonic runs that fill the queue to its window.
            const double value = (i / 3000) % 2 == 0 ? static_cast<double>(values(random)) : static_cast<double>(i % 1500);
            ASSERT_EQ(minimum.push(value), plain.push(value)) << "window " << window << ", push " << i;
        }
    }
}

// ---- Latency and the switched-off road ----------------------------------------------------------

struct LatencyCase
{
    double sampleRate;
    bool lowLatency;
    int firDelay, delay, lookahead, averageLength, latency;
};

class PushStageLatency : public ::testing::TestWithParam<LatencyCase>
{
};

TEST_P(PushStageLatency, SwitchedOffIsAnExactDelayOfItsLatency)
{
    const auto& c = GetParam();
    PushStage stage;
    stage.prepare(c.sampleRate, c.lowLatency);
    EXPECT_EQ(stage.firDelay, c.firDelay);
    EXPECT_EQ(stage.delay, c.delay);
    EXPECT_EQ(stage.lookahead, c.lookahead);
    EXPECT_EQ(stage.averageLength, c.averageLength);
    EXPECT_EQ(stage.latency(), c.latency);

    Settings hot;
    hot.clipDb = 12.0;
    hot.smoothPercent = 100.0;
    apply(stage, hot, false);
    Stereo in = noise(3.0, 12000, 11);
    Stereo out = in;
    run(stage, out);
    for (std::size_t i = 0; i < in.left.size(); ++i)
    {
        const bool delayed = i >= static_cast<std::size_t>(c.latency);
        const std::size_t source = i - static_cast<std::size_t>(c.latency);
        ASSERT_EQ(out.left[i], delayed ? in.left[source] : 0.0) << "sample " << i;
        ASSERT_EQ(out.right[i], delayed ? in.right[source] : 0.0) << "sample " << i;
    }
    EXPECT_EQ(stage.inputPeak, 0.0);
    EXPECT_EQ(stage.outputPeak, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, PushStageLatency,
                         ::testing::Values(LatencyCase{44100.0, false, 1014, 44, 221, 221, 1727},
                                           LatencyCase{44100.0, true, 1014, 0, 22, 22, 70},
                                           LatencyCase{48000.0, false, 1104, 48, 240, 240, 1840},
                                           LatencyCase{48000.0, true, 1104, 0, 24, 24, 72},
                                           LatencyCase{96000.0, false, 2208, 96, 480, 480, 3232},
                                           LatencyCase{96000.0, true, 2208, 0, 48, 48, 96}));

// ---- Quiet material: only the oversampling passes act -------------------------------------------

class PushStageModes : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override { stage.prepare(48000.0, GetParam()); }

    PushStage stage; // at 48 kHz, in the mode under test
};

TEST_P(PushStageModes, QuietMaterialIsDelayedAndFilteredOnlyByTheThreeOversamplingPasses)
{
    // Noise 20 dB below the ceiling with no drive: the bands sum back exactly, nothing clips and
    // the limiter does nothing, so the output is the input delayed by S + D + A and passed through
    // three up-and-down round trips.
    const bool lowLatency = GetParam();
    apply(stage, Settings{});
    Stereo in = noise(dbToGain(-21.0), 12000, 5);
    Stereo out = in;
    run(stage, out);

    const int roundTrip = lowLatency ? 16 : 64;
    const int wetDelay = stage.latency() - 3 * roundTrip; // the split, smoothing and limiter lookaheads
    std::array<Oversampler, 3> passes;
    for (auto& pass : passes)
        pass.setLowLatency(lowLatency);
    double worst = 0.0;
    for (std::size_t i = 0; i < in.left.size(); ++i)
    {
        double x = i >= static_cast<std::size_t>(wetDelay) ? in.left[i - static_cast<std::size_t>(wetDelay)] : 0.0;
        for (auto& pass : passes)
        {
            std::array<double, 4> block;
            pass.up(x, block);
            x = pass.down(block);
        }
        worst = std::max(worst, std::abs(out.left[i] - x));
    }
    EXPECT_LT(worst, 1e-12);
}

// ---- The clip curve -----------------------------------------------------------------------------

struct ClipCase
{
    double softnessPercent;
    double amplitude; // of a 1 kHz sine, relative to the ceiling's gain
};

class PushStageClipCurve : public ::testing::TestWithParam<ClipCase>
{
};

TEST_P(PushStageClipCurve, ShapesASinesPeakByTheKneeTwice)
{
    // The high band (a 1 kHz sine is all high band) is clipped alone and then as part of the sum, so
    // its peak passes the curve twice: linear up to the knee k = (1 - softness) x ceiling, then a tanh
    // toward the ceiling; with no softness a hard clip, which leaves a sine under the ceiling alone.
    const auto& c = GetParam();
    const double ceilingDb = -1.0;
    const double ceiling = dbToGain(ceilingDb);
    const double softness = c.softnessPercent / 100.0;
    const auto curve = [&](double v)
    {
        if (softness <= 0.0)
            return std::min(v, ceiling);
        const double knee = (1.0 - softness) * ceiling;
        const double range = ceiling - knee;
        return v <= knee ? v : knee + std::tanh((v - knee) / range) * range;
    };
    const double expected = curve(curve(c.amplitude * ceiling));

    for (const bool lowLatency : {false, true})
    {
        PushStage stage;
        stage.prepare(48000.0, lowLatency);
        Settings settings;
        settings.ceilingDb = ceilingDb;
        settings.softnessPercent = c.softnessPercent;
        apply(stage, settings);
        Stereo s = sine(1000.0, c.amplitude * ceiling, 48000.0, 24000);
        run(stage, s);
        const double peak = peakFrom(s.left, 12000);
        // The down-sampling removes the shaped wave's harmonics above Nyquist: within 1 %.
        EXPECT_NEAR(peak, expected, 0.01 * expected) << (lowLatency ? "low latency" : "normal");
        EXPECT_LE(peak, ceiling);
    }
}

INSTANTIATE_TEST_SUITE_P(Knees, PushStageClipCurve,
                         ::testing::Values(ClipCase{0.0, 0.9}, ClipCase{40.0, 0.5},
                                           ClipCase{40.0, 0.8}, ClipCase{100.0, 0.5}, ClipCase{100.0, 1.0}));

// ---- Clipper Smooth -----------------------------------------------------------------------------

struct SmoothCase
{
    double levelDb; // peak of a 10 kHz sine relative to the ceiling
    double smoothPercent;
    double reductionDb; // expected softening of the part above 4 kHz
};

class PushStageSmooth : public ::testing::TestWithParam<SmoothCase>
{
};

TEST_P(PushStageSmooth, SoftensThePartAbove4kHzByHowCloseTheHighBandComesToTheCeiling)
{
    // At 10 kHz the output is the input times g + H(1 - g), where H is the 4 kHz low-pass and g the
    // softening gain: the reduction reaches 6 dB x smooth at the ceiling and falls to 0 at 12 dB
    // below it. A 10 kHz sine at 48 kHz hits its peak exactly on a sample every 24 samples.
    const auto& c = GetParam();
    const double sampleRate = 48000.0;
    const double frequency = 10000.0;
    const double ceilingDb = -1.0;

    // Cookbook low-pass at 4 kHz, Q 1/sqrt(2), evaluated on the unit circle.
    const double w0 = 2.0 * pi * 4000.0 / sampleRate;
    const double alpha = std::sin(w0) / (2.0 * std::sqrt(0.5));
    const double cw = std::cos(w0);
    const std::complex<double> z1 = std::polar(1.0, -2.0 * pi * frequency / sampleRate);
    const std::complex<double> lowPass = ((1.0 - cw) / 2.0 * (1.0 + 2.0 * z1 + z1 * z1))
                                         / ((1.0 + alpha) - 2.0 * cw * z1 + (1.0 - alpha) * z1 * z1);
    const double g = dbToGain(-c.reductionDb);
    const double expected = dbToGain(ceilingDb + c.levelDb) * std::abs(g + lowPass * (1.0 - g));

    for (const bool lowLatency : {false, true})
    {
        PushStage stage;
        stage.prepare(sampleRate, lowLatency);
        Settings settings;
        settings.ceilingDb = ceilingDb;
        settings.softnessPercent = 0.0; // a hard clip at the ceiling, which the softened sine stays under
        settings.smoothPercent = c.smoothPercent;
        apply(stage, settings);
        Stereo s = sine(frequency, dbToGain(ceilingDb + c.levelDb), sampleRate, 24000);
        run(stage, s);
        const double amplitude = amplitudeAt(s.left, frequency, sampleRate, 12000);
        EXPECT_NEAR(20.0 * std::log10(amplitude / expected), 0.0, 0.02) << (lowLatency ? "low latency" : "normal");
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, PushStageSmooth,
                         ::testing::Values(SmoothCase{1.0, 100.0, 6.0}, SmoothCase{-6.0, 100.0, 3.0},
                                           SmoothCase{-6.0, 50.0, 1.5}, SmoothCase{-3.0, 0.0, 0.0},
                                           SmoothCase{-13.0, 100.0, 0.0}));

// ---- Limiter ------------------------------------------------------------------------------------

TEST_P(PushStageModes, TheLimiterAmountDrivesQuietMaterialUpAndLoudMaterialToTheCeiling)
{
    const bool lowLatency = GetParam();
    const double ceilingDb = -1.0;
    struct Case
    {
        double levelDb, limiterDb, lowestDb, highestDb; // output sine peak relative to the ceiling
    };
    for (const Case c : {Case{-20.0, 6.0, -14.01, -13.99}, Case{-10.0, 20.0, -0.5, 1e-9}})
    {
        stage.prepare(48000.0, lowLatency); // afresh for each case
        Settings settings;
        settings.ceilingDb = ceilingDb;
        settings.limiterDb = c.limiterDb;
        apply(stage, settings);
        Stereo s = sine(1000.0, dbToGain(ceilingDb + c.levelDb), 48000.0, 48000);
        run(stage, s);
        const double peak = peakFrom(s.left, 24000);
        const double peakDb = 20.0 * std::log10(peak) - ceilingDb;
        EXPECT_GE(peakDb, c.lowestDb) << "limiter " << c.limiterDb;
        EXPECT_LE(peakDb, c.highestDb) << "limiter " << c.limiterDb;
    }
}

// ---- Peaks for the clipping display -------------------------------------------------------------

TEST_P(PushStageModes, ReportsTheDrivenInputPeakAndTheClippedOutputPeakWhileOn)
{
    Settings settings;
    settings.ceilingDb = 0.0;
    settings.clipDb = 6.0;
    apply(stage, settings);
    // The owner reads and clears the peaks every block; the first block holds the split's start-up.
    // 9600 samples are whole periods, so the second block continues the sine.
    Stereo s = sine(1000.0, 0.5, 48000.0, 9600);
    Stereo next = s;
    run(stage, s);
    stage.inputPeak = stage.outputPeak = 0.0;
    run(stage, next);
    // The 1 kHz sine lies in the high band, which gets the full drive.
    EXPECT_NEAR(stage.inputPeak, 0.5 * dbToGain(6.0), 0.01);
    EXPECT_GT(stage.outputPeak, 0.6);
    EXPECT_LT(stage.outputPeak, 1.0);
}

// ---- Switching the section back on --------------------------------------------------------------

TEST_P(PushStageModes, SwitchedBackOnItContinuesAsIfItHadNeverBeenOff)
{
    // While the section is off its clipper and limiter keep running on the present input, so switching
    // it back on neither replays what they held nor starts them from silence (a gap of several ms while
    // the lookahead fills): from the first sample on, the output is exactly that of a stage that was
    // never switched off. A steady hot signal in quadrature on the two sides never comes near silence,
    // so any gap shows as a sample far below it. The section goes off and on in the middle of runs.
    const bool lowLatency = GetParam();
    const double sampleRate = 48000.0;
    Settings settings;
    settings.clipDb = 6.0;
    settings.limiterDb = 6.0;
    settings.smoothPercent = 50.0;
    settings.releaseMs = 1000.0;

    const std::size_t length = 96000;
    Stereo input{std::vector<double>(length), std::vector<double>(length)};
    for (std::size_t i = 0; i < length; ++i)
    {
        const double phase = 2.0 * pi * 220.0 * static_cast<double>(i) / sampleRate;
        input.left[i] = 1.5 * std::sin(phase) + 0.2 * std::sin(7.1 * phase);
        input.right[i] = 1.5 * std::cos(phase) + 0.2 * std::cos(5.3 * phase);
    }
    const std::size_t off = 30011, on = off + 24000; // half a second off

    PushStage switched, always;
    switched.prepare(sampleRate, lowLatency);
    always.prepare(sampleRate, lowLatency);
    apply(switched, settings, true);
    apply(always, settings, true);
    Stereo switchedOut = input, alwaysOut = input;
    for (std::size_t start = 0; start < length;)
    {
        const std::size_t next = std::min({start + 64, length, start < off ? off : start < on ? on : length});
        switched.setEnabled(start < off || start >= on);
        switched.process(switchedOut.left.data() + start, switchedOut.right.data() + start, next - start);
        always.process(alwaysOut.left.data() + start, alwaysOut.right.data() + start, next - start);
        start = next;
    }

    const auto latency = static_cast<std::size_t>(switched.latency());
    for (std::size_t i = 0; i < length; ++i)
    {
        if (i >= off && i < on)
        {
            ASSERT_EQ(switchedOut.left[i], input.left[i - latency]) << "sample " << i;
            ASSERT_EQ(switchedOut.right[i], input.right[i - latency]) << "sample " << i;
            continue;
        }
        if (i >= latency)
        {
            ASSERT_GT(std::max(std::abs(switchedOut.left[i]), std::abs(switchedOut.right[i])), 0.1)
                << "sample " << i;
        }
        ASSERT_EQ(switchedOut.left[i], alwaysOut.left[i]) << "sample " << i;
        ASSERT_EQ(switchedOut.right[i], alwaysOut.right[i]) << "sample " << i;
    }
}

TEST_P(PushStageModes, ReportsItsInputAsItLeavesItsDelayOnOrOff)
{
    // The input delayed by exactly `latency()`, what the stage outputs while off, over runs of any length up
    // to 64, whether the section is on or off.
    Settings settings;
    settings.clipDb = 6.0;
    const Stereo input = noise(2.0, 12000, 6);
    Stereo reported = input, work = input;
    const std::size_t lengths[] = {64, 1, 33, 64, 7};
    for (std::size_t start = 0, k = 0; start < input.left.size(); ++k)
    {
        apply(stage, settings, k % 3 != 1);
        const std::size_t count = std::min(lengths[k % 5], input.left.size() - start);
        stage.process(work.left.data() + start, work.right.data() + start, count);
        stage.delayedInput(reported.left.data() + start, reported.right.data() + start, count);
        start += count;
    }
    const auto latency = static_cast<std::size_t>(stage.latency());
    for (std::size_t i = 0; i < input.left.size(); ++i)
    {
        ASSERT_EQ(reported.left[i], i >= latency ? input.left[i - latency] : 0.0) << "sample " << i;
        ASSERT_EQ(reported.right[i], i >= latency ? input.right[i - latency] : 0.0) << "sample " << i;
    }
}

// ---- Runs ---------------------------------------------------------------------------------------

TEST_P(PushStageModes, RunsOfAnyLengthGiveWhatSingleSamplesGive)
{
    // The stage works through a call's samples in runs, keeping its filters' histories between them;
    // runs of uneven lengths, longer and shorter than its own, must join up with no trace. Hot noise
    // keeps the clips and the limiter busy, and the section is switched off and on again on the way.
    // Only the rounding of fused multiply-adds may differ between the paths for whole and partial
    // vectors.
    const bool lowLatency = GetParam();
    Settings settings;
    settings.clipDb = 6.0;
    settings.limiterDb = 6.0;
    settings.smoothPercent = 60.0;
    PushStage single, runs;
    single.prepare(48000.0, lowLatency);
    runs.prepare(48000.0, lowLatency);

    const Stereo input = noise(3.0, 24000, 5);
    Stereo bySample = input, byRun = input;
    const std::size_t lengths[] = {1, 7, 64, 100, 65, 19, 256, 3, 128};
    runSinglesAndRuns(single, runs, bySample, byRun, lengths,
                      [&](PushStage& each, std::size_t k) { apply(each, settings, (k / 12) % 3 != 2); });
    expectSamplesNear(byRun, bySample, 1e-12);
    EXPECT_NEAR(runs.inputPeak, single.inputPeak, 1e-12);
    EXPECT_NEAR(runs.outputPeak, single.outputPeak, 1e-12);
}

// ---- Against the literal form ------------------------------------------------------------------

class PushStageLiteral : public ::testing::TestWithParam<HotCase>
{
};

TEST_P(PushStageLiteral, MatchesTheLiteralComputationOnHotVariedMaterial)
{
    // Drums, noise, squares and a sweep, from just under to well over the ceiling and hot from the first
    // sample, in blocks of uneven lengths, with each setting changed on the way (attack and release each
    // alone): every output sample and every block's peaks as the literal form gives them, to the rounding of
    // the split's FFT convolution and of the envelopes' recursions.
    const bool lowLatency = GetParam().lowLatency;
    const double sampleRate = GetParam().sampleRate;
    Settings settings;
    settings.smoothPercent = 70.0;
    settings.clipDb = 6.0;
    settings.limiterDb = 6.0;
    const std::vector<void (*)(Settings&)> changes = {
        [](Settings& s) { s.attackMs = 20.0; },
        [](Settings& s) { s.releaseMs = 600.0; s.softnessPercent = 0.0; },
        [](Settings& s) { s.clipDb = 9.0; s.smoothPercent = 100.0; s.ceilingDb = -0.3; },
        [](Settings& s) { s.softnessPercent = 100.0; s.limiterDb = 3.0; },
        [](Settings& s) { s.clipDb = 3.0; s.smoothPercent = 30.0; s.attackMs = 200.0; s.ceilingDb = -2.0; },
        [](Settings& s) { s.limiterDb = 9.0; s.releaseMs = 60.0; s.softnessPercent = 60.0; },
        // Raw values beyond the ranges: each is limited as the conversions say.
        [](Settings& s) { s.clipDb = -3.0; s.smoothPercent = -10.0; s.softnessPercent = 150.0; s.attackMs = 0.0; },
    };

    Stereo input;
    const std::pair<Material, double> parts[] = {
        {Material::drums, 10.0}, {Material::noise, -8.0}, {Material::squares, 4.0}, {Material::sweep, 8.0}};
    for (const auto& [material, overDb] : parts)
    {
        Stereo part = makeMaterial(material, sampleRate, 0.3);
        scaleAboveCeiling(part, settings.ceilingDb, overDb);
        input.left.insert(input.left.end(), part.left.begin(), part.left.end());
        input.right.insert(input.right.end(), part.right.begin(), part.right.end());
    }

    PushStage stage;
    stage.prepare(sampleRate, lowLatency);
    LiteralPush literal(sampleRate, lowLatency);
    Stereo output = input;
    const std::size_t lengths[] = {64, 37, 512, 1, 100, 256, 9};
    const auto changeEvery = static_cast<std::size_t>(0.15 * sampleRate);
    double worst = 0.0, worstPeak = 0.0;
    std::size_t applied = 0;
    for (std::size_t start = 0, block = 0; start < input.left.size(); ++block)
    {
        const std::size_t count = std::min(lengths[block % std::size(lengths)], input.left.size() - start);
        for (; applied < changes.size() && start >= (applied + 1) * changeEvery; ++applied)
            changes[applied](settings);
        apply(stage, settings);
        literal.set(settings);
        stage.process(output.left.data() + start, output.right.data() + start, count);
        for (std::size_t n = start; n < start + count; ++n)
        {
            double left = input.left[n], right = input.right[n];
            literal.process(left, right);
            worst = std::max({worst, std::abs(output.left[n] - left), std::abs(output.right[n] - right)});
        }
        worstPeak = std::max({worstPeak, std::abs(stage.inputPeak - literal.inputPeak),
                              std::abs(stage.outputPeak - literal.outputPeak)});
        stage.inputPeak = stage.outputPeak = literal.inputPeak = literal.outputPeak = 0.0;
        start += count;
    }
    EXPECT_LT(literal.deepestGainDb, -6.0) << "the limiter must be driven";
    EXPECT_GT(literal.deepestSmoothingDb, 3.0) << "the softening must be driven";
    EXPECT_GT(literal.slowSamples, 2000) << "the slow envelope must lead for a while";
    EXPECT_LT(worst, 1e-9);
    EXPECT_LT(worstPeak, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(RatesAndModes, PushStageLiteral, hotCases());

INSTANTIATE_TEST_SUITE_P(BothModes, PushStageModes, ::testing::Bool(), modeName);

// ---- Hot material -------------------------------------------------------------------------------

class PushStageOnHotMaterial : public ::testing::TestWithParam<HotCase>
{
};

TEST_P(PushStageOnHotMaterial, NeverLetsASampleExceedTheCeiling)
{
    // Noise, squares, a sweep and drum-like bursts 20 dB over the ceiling, at several ceilings with
    // the default settings and at -1 dB with hard and soft extremes. The final clip and clamp guarantee the sample peak. The true peak is not guaranteed
    // by this stage (the true-peak stage that follows handles it); its worst case is recorded.
    const auto& c = GetParam();
    Settings gentle;
    Settings hard;
    hard.softnessPercent = 0.0;
    hard.clipDb = 6.0;
    hard.limiterDb = 6.0;
    hard.smoothPercent = 100.0;
    hard.attackMs = 0.1;
    hard.releaseMs = 1.0;
    Settings soft;
    soft.softnessPercent = 100.0;
    soft.smoothPercent = 50.0;
    soft.attackMs = 300.0;
    soft.releaseMs = 1000.0;

    double worstTruePeakDb = -100.0;
    for (const double ceilingDb : {-0.1, -1.0, -6.0})
        for (const auto material : {Material::noise, Material::squares, Material::sweep, Material::drums})
            for (Settings settings : {gentle, hard, soft})
            {
                if (ceilingDb != -1.0 && (settings.softnessPercent != gentle.softnessPercent))
                    continue;
                settings.ceilingDb = ceilingDb;
                PushStage stage;
                stage.prepare(c.sampleRate, c.lowLatency);
                apply(stage, settings);
                Stereo s = makeMaterial(material, c.sampleRate, 0.6);
                scaleAboveCeiling(s, ceilingDb, 20.0);
                run(stage, s);
                ASSERT_LE(samplePeak(s), dbToGain(ceilingDb))
                    << materialName(material) << " at ceiling " << ceilingDb;
                worstTruePeakDb = std::max(worstTruePeakDb, ebur128TruePeakDb(s, c.sampleRate) - ceilingDb);
            }
    if (!std::isnan(worstTruePeakDb))
        RecordProperty("worstTruePeakOverCeilingDb", std::to_string(worstTruePeakDb));
}

INSTANTIATE_TEST_SUITE_P(RatesAndModes, PushStageOnHotMaterial, hotCases());

} // namespace
