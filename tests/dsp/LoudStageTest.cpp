/*
 * Tests the twelve-band ceiling stage by its outputs: its reported latency and per-band windows,
 * an exact delay while switched off, the band sum below the ceiling, the bass-shelf weights and
 * response, the peak ceiling on hot material, the shape of the cut around a single peak, and its
 * gain glide. The main check runs `LiteralLoud` beside the stage. `LiteralLoud` is a
 * sample-by-sample reimplementation that builds its own kernels and sections, borrows only the
 * stage's prepared sizes and ceiling gain, and must agree to about 1e-9. Other tests compare the
 * block form of `process` with the one-sample form over uneven block lengths. Every stage is set
 * up through `prepare` in the processor's order: prepare, then ceiling, switch and targets.
 */
#include "dsp/LoudStage.h"
#include "dsp/Biquad.h"
#include "dsp/Oversampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <iterator>
#include <random>
#include <vector>

namespace vimbrel::dsp
{
namespace
{
constexpr double pi = 3.14159265358979323846;

// Two channels of equal length; every generator below fills both to the same size.
struct Stereo
{
    std::vector<double> left, right;
};

// A stage prepared and given its first block of settings, as the processor does before audio starts.
struct Settings
{
    // Rate and mode go to `LoudStage::prepare`; the rest are applied after it.
    double sampleRate = 48000.0;
    bool lowLatency = false;
    // Ceiling in dBFS; -0.1 dB is a linear ceiling of about 0.9886.
    double ceilingDb = -0.1;
    // `loud` and `trim` are dB that add into one input gain; `independence` is a percentage, with
    // 100 the most per-band freedom; `bassShelf` is the dB boost on band 0.
    float loud = 0.0f, trim = 0.0f, independence = 0.0f, bassShelf = 0.0f;
    bool enabled = true;
};

// `setTargets` must follow `prepare`, because its first call after preparation takes the targets
// at once instead of gliding to them (see the last test).
void prepare(LoudStage& stage, const Settings& s)
{
    stage.prepare(s.sampleRate, s.lowLatency);
    stage.setCeiling(s.ceilingDb);
    stage.setEnabled(s.enabled);
    stage.setTargets(s.loud, s.trim, s.independence, s.bassShelf);
}

// Runs the signal through in place; collects the deepest cut after every sample.
std::vector<double> run(LoudStage& stage, Stereo& signal)
{
    // One entry per sample: the stage's `deepestCutDb` right after that sample, a positive dB
    // figure, 0 when nothing is cut.
    std::vector<double> deepest(signal.left.size());
    for (std::size_t n = 0; n < signal.left.size(); ++n)
    {
        stage.process(signal.left[n], signal.right[n]);
        deepest[n] = stage.deepestCutDb;
    }
    return deepest;
}

// Uniform noise with independent channels; the fixed seed gives every test the same material on
// every run.
Stereo noise(std::size_t length, double amplitude, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-amplitude, amplitude);
    Stereo s{std::vector<double>(length), std::vector<double>(length)};
    for (std::size_t n = 0; n < length; ++n)
    {
        s.left[n] = uniform(random);
        s.right[n] = uniform(random);
    }
    return s;
}

// Full-swing naive squares: 110 Hz on the left, 1234.5 Hz on the right. The fractional phase below
// one half gives +amplitude.
Stereo squares(std::size_t length, double amplitude, double sampleRate)
{
    Stereo s{std::vector<double>(length), std::vector<double>(length)};
    for (std::size_t n = 0; n < length; ++n)
    {
        const double t = static_cast<double>(n) / sampleRate;
        s.left[n] = std::fmod(t * 110.0, 1.0) < 0.5 ? amplitude : -amplitude;
        s.right[n] = std::fmod(t * 1234.5, 1.0) < 0.5 ? amplitude : -amplitude;
    }
    return s;
}

// Exponential sweep whose instantaneous frequency is 20·e^(t·ratio/duration) Hz, so 20 Hz at the
// start and 20 kHz at the end. The phase below is the integral of that frequency.
Stereo sweep(std::size_t length, double amplitude, double sampleRate)
{
    Stereo s{std::vector<double>(length), std::vector<double>(length)};
    const double duration = static_cast<double>(length) / sampleRate;
    const double ratio = std::log(20000.0 / 20.0);
    for (std::size_t n = 0; n < length; ++n)
    {
        const double t = static_cast<double>(n) / sampleRate;
        const double phase = 2.0 * pi * 20.0 * duration / ratio * (std::exp(t / duration * ratio) - 1.0);
        s.left[n] = amplitude * std::sin(phase);
        // The cosine puts the right channel in quadrature, so the stereo magnitude stays at
        // `amplitude` throughout the sweep.
        s.right[n] = amplitude * std::cos(phase);
    }
    return s;
}

// Kick-like bursts (a falling low sine) with noisy snare-like hits in between, every 250 ms.
Stereo drums(std::size_t length, double amplitude, double sampleRate)
{
    // Even 250 ms beats are kicks and odd beats are noise hits (12000 samples per beat at 48 kHz).
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Stereo s{std::vector<double>(length), std::vector<double>(length)};
    const auto beat = static_cast<std::size_t>(0.25 * sampleRate);
    for (std::size_t n = 0; n < length; ++n)
    {
        const double t = static_cast<double>(n % beat) / sampleRate;
        const bool kick = (n / beat) % 2 == 0;
        // Kick pitch is 50 + 1200·e^(-30t) Hz: it starts near 1250 Hz and falls towards 50 Hz
        // under an e^(-18t) decay.
        const double value =
            kick ? std::exp(-t * 18.0) * std::sin(2.0 * pi * (50.0 * t + 40.0 * (1.0 - std::exp(-t * 30.0))))
                 : std::exp(-t * 40.0) * uniform(random);
        s.left[n] = amplitude * value;
        // Kicks are identical on both channels. Snare hits draw a second uniform value for the
        // right side, so the two channels decorrelate on those beats.
        s.right[n] = amplitude * (kick ? value : std::exp(-t * 40.0) * uniform(random));
    }
    return s;
}

// Expected latency, FIR half-length and widest band window for one rate and mode.
struct LatencyCase
{
    double sampleRate;
    bool lowLatency;
    int latency, firDelay, longestWindow;
};

TEST(LoudStage, ReportsTheLatencyOfSplitLookaheadAndOversamplerAtCommonRates)
{
    // Normal latency is firDelay + 256 (convolver block) + 3·(window − 1) + 64 (oversampler round
    // trip). At 48 kHz: 1104 + 256 + 3·484 + 64 = 2876. Low latency leaves only the 16-sample
    // oversampler round trip.
    const LatencyCase cases[] = {
        {44100.0, false, 2666, 1014, 445}, {44100.0, true, 16, 1014, 445},
        {48000.0, false, 2876, 1104, 485}, {48000.0, true, 16, 1104, 485},
        {96000.0, false, 5435, 2208, 970}, {96000.0, true, 16, 2208, 970},
    };
    for (const auto& c : cases)
    {
        LoudStage stage;
        stage.prepare(c.sampleRate, c.lowLatency);
        EXPECT_EQ(stage.latency, c.latency) << c.sampleRate << " Hz, low latency " << c.lowLatency;
        EXPECT_EQ(stage.firDelay, c.firDelay) << c.sampleRate;
        EXPECT_EQ(stage.window, c.longestWindow) << c.sampleRate;
    }
}

TEST(LoudStage, BandWindowsAreHalfAPeriodOfTheBandCentreButAtLeastThreeMilliseconds)
{
    LoudStage stage;
    stage.prepare(48000.0, false);
    // At 48 kHz, 3 ms is 144 samples. Band 1's centre √(70·140) ≈ 99 Hz has a half period of 242
    // samples. Band 2's centre ≈ 187 Hz would give 128, which is below 144, so band 2 and above
    // are raised to 144. Band 0's 485 is half a period of about 49.5 Hz.
    const std::array<int, 12> at48k = {485, 242, 144, 144, 144, 144, 144, 144, 144, 144, 144, 144};
    EXPECT_EQ(stage.bandWindows, at48k);

    stage.prepare(44100.0, true);
    // At 44.1 kHz the floor is 132 samples (3 ms) and band 1 rounds to 223. The windows do not
    // depend on the mode.
    const std::array<int, 12> at44k = {445, 223, 132, 132, 132, 132, 132, 132, 132, 132, 132, 132};
    EXPECT_EQ(stage.bandWindows, at44k);
}

TEST(LoudStage, SwitchedOffIsAnExactDelayOfItsLatencyWhileTheStageKeepsRunning)
{
    for (const bool lowLatency : {false, true})
    {
        LoudStage stage;
        Settings settings;
        settings.lowLatency = lowLatency;
        // Heavy settings and noise far above the ceiling, so any leak of processing would show in
        // the exact comparison below.
        settings.loud = 12.0f;
        settings.independence = 60.0f;
        settings.bassShelf = 6.0f;
        settings.enabled = false;
        prepare(stage, settings);

        const Stereo input = noise(12000, 4.0, 1);
        Stereo output = input;
        run(stage, output);

        // The delay must be exact to the bit, which is why the checks below use `ASSERT_EQ` rather
        // than a tolerance.
        const auto latency = static_cast<std::size_t>(stage.latency);
        for (std::size_t n = 0; n < input.left.size(); ++n)
        {
            const double expectedLeft = n < latency ? 0.0 : input.left[n - latency];
            const double expectedRight = n < latency ? 0.0 : input.right[n - latency];
            ASSERT_EQ(output.left[n], expectedLeft) << "sample " << n << ", low latency " << lowLatency;
            ASSERT_EQ(output.right[n], expectedRight) << "sample " << n << ", low latency " << lowLatency;
        }
    }
}

// Below the ceiling nothing is cut, so the output is the band sum through the four-times clip: the input
// delayed by the split and the lookahead, then through an oversampler round trip.
TEST(LoudStage, BandsSumToTheDelayedInputWhenNothingOvershoots)
{
    for (const bool lowLatency : {false, true})
    {
        LoudStage stage;
        Settings settings;
        settings.lowLatency = lowLatency;
        prepare(stage, settings);

        // An amplitude of 0.25 is about 12 dB under the ceiling, and no gain or shelf is set, so
        // no pass has anything to cut.
        const Stereo input = noise(8000, 0.25, 2);
        Stereo output = input;
        const std::vector<double> deepest = run(stage, output);

        // Fresh oversamplers in the stage's mode reproduce its final clip; they start delay
        // samples late and are fed zeros until then.
        std::array<Oversampler, 2> reference;
        for (auto& oversampler : reference)
            oversampler.setLowLatency(lowLatency);
        // The stage's latency minus the oversampler round trip is the delay before the clip.
        // Normal mode at 48 kHz: 2876 − 64 = 2812.
        const auto delay = static_cast<std::size_t>(stage.latency - reference[0].roundTripLatency());
        const double g = stage.ceilingGain;
        // Each of the four upsampled values is clamped, then the downsampled value is clamped
        // again, since the down filter can ring past the ceiling.
        auto clip = [g](Oversampler& o, double x)
        {
            std::array<double, 4> up;
            o.up(x, up);
            for (double& v : up)
                v = std::clamp(v, -g, g);
            return std::clamp(o.down(up), -g, g);
        };

        for (std::size_t n = 0; n < input.left.size(); ++n)
        {
            const double left = clip(reference[0], n < delay ? 0.0 : input.left[n - delay]);
            const double right = clip(reference[1], n < delay ? 0.0 : input.right[n - delay]);
            ASSERT_NEAR(output.left[n], left, 1e-13) << "sample " << n << ", low latency " << lowLatency;
            ASSERT_NEAR(output.right[n], right, 1e-13) << "sample " << n << ", low latency " << lowLatency;
            // Headroom is min(0, ·), so below the ceiling every cut is exactly 0 dB, not merely
            // small.
            ASSERT_EQ(deepest[n], 0.0) << "sample " << n;
        }
    }
}

TEST(LoudStage, BassShelfWeightsTheLowBandsBySmoothstepShares)
{
    LoudStage stage;
    stage.prepare(48000.0, false);
    stage.setTargets(0.0f, 0.0f, 0.0f, 6.0f);
    // Band 1: t = (log2(99/150) + 1)/2 ≈ 0.200, smoothstep ≈ 0.104, so 6·(1 − 0.104) ≈ 5.375 dB.
    // Band 2 (≈187 Hz): t ≈ 0.659, giving ≈ 1.614 dB. Band 3 (≈316 Hz) clamps t to 1 and gets 0
    // dB.
    const double expectedDb[12] = {6.0, 5.374662157859357, 1.6143449070532214, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t k = 0; k < 12; ++k)
    {
        EXPECT_NEAR(20.0 * std::log10(stage.bandTrims[k]), expectedDb[k], 1e-12) << "band " << k;
        if (k >= 3)
        {
            // Bands with a zero share must be exactly unity, with no rounding from pow.
            EXPECT_EQ(stage.bandTrims[k], 1.0) << "band " << k;
        }
    }
}

// The gain of a steady sine through the stage with a 6 dB bass shelf, relative to the stage without it:
// the weighted sum of the band responses. References from the kernels and cookbook sections evaluated with
// numpy/scipy at 48 kHz.
TEST(LoudStage, BassShelfFollowsTheBandSplitResponseInBothModes)
{
    struct Case
    {
        // Expected magnitude ratio, shelf on over shelf off, in each mode.
        double frequency, normalGain, lowLatencyGain;
    };
    const Case cases[] = {
        {30.0, 1.995208769599976, 1.9570896441316723},   {80.0, 1.8953864529006423, 1.6928569560794127},
        {150.0, 1.3873607724186887, 1.210155023883879},  {250.0, 1.102009998428157, 0.9116546206429291},
        {500.0, 1.0000053735417893, 0.9161114169836969}, {2000.0, 1.0000009008048814, 0.9935814768164474},
    };
    // The tone frequencies times 0.2 s are all whole numbers (6 to 400 periods), so the
    // correlation below has no leakage. 8192 samples let the filters and glides settle first.
    const std::size_t settle = 8192, length = 9600; // 0.2 s holds a whole number of periods of each tone

    // Correlating the left output with e^(−i·phase) over whole periods gives its complex amplitude
    // at the tone. At 0.2 peak nothing is cut, so the ratio of two runs cancels the stage's delay
    // and common filtering.
    auto toneAt = [&](bool lowLatency, float shelf, double frequency)
    {
        LoudStage stage;
        Settings settings;
        settings.lowLatency = lowLatency;
        settings.bassShelf = shelf;
        prepare(stage, settings);
        std::complex<double> sum;
        for (std::size_t n = 0; n < settle + length; ++n)
        {
            const double phase = 2.0 * pi * frequency * static_cast<double>(n) / 48000.0;
            double left = 0.2 * std::sin(phase), right = 0.1 * std::sin(phase);
            stage.process(left, right);
            if (n >= settle)
                sum += left * std::polar(1.0, -phase);
        }
        return sum;
    };

    for (const auto& c : cases)
        for (const bool lowLatency : {false, true})
        {
            const double gain =
                std::abs(toneAt(lowLatency, 6.0f, c.frequency) / toneAt(lowLatency, 0.0f, c.frequency));
            // Low-latency references differ from the normal ones, and even fall below 1 around
            // 250–500 Hz, because their bands come from biquad low-passes rather than linear-phase
            // kernels. The shelved sum is then not phase-aligned.
            EXPECT_NEAR(gain, lowLatency ? c.lowLatencyGain : c.normalGain, 1e-9)
                << c.frequency << " Hz, low latency " << lowLatency;
        }
}

TEST(LoudStage, OutputNeverExceedsTheCeilingOnHotMaterial)
{
    const double sampleRate = 48000.0;
    const std::size_t length = 24000;
    // 20·log10(10) = 20 dB, and the +12 dB loud setting below drives it further.
    const double overdrive = 10.0; // 20 dB over full scale
    const std::vector<std::pair<const char*, Stereo>> signals = {
        {"noise", noise(length, overdrive, 3)},
        {"squares", squares(length, overdrive, sampleRate)},
        {"sweep", sweep(length, overdrive, sampleRate)},
        {"drums", drums(length, overdrive, sampleRate)},
    };

    for (const auto& [name, input] : signals)
        for (const bool lowLatency : {false, true})
            for (const double ceilingDb : {-0.1, -3.0})
                for (const float independence : {0.0f, 100.0f})
                {
                    LoudStage stage;
                    Settings settings;
                    settings.lowLatency = lowLatency;
                    settings.ceilingDb = ceilingDb;
                    settings.loud = 12.0f;
                    settings.independence = independence;
                    settings.bassShelf = 6.0f;
                    prepare(stage, settings);

                    Stereo output = input;
                    const std::vector<double> deepest = run(stage, output);
                    // Linear ceiling: −0.1 dB ≈ 0.9886, −3 dB ≈ 0.7079.
                    const double ceiling = std::pow(10.0, ceilingDb / 20.0);
                    double peak = 0.0, deepestCut = 0.0;
                    for (std::size_t n = 0; n < length; ++n)
                    {
                        ASSERT_TRUE(std::isfinite(output.left[n]) && std::isfinite(output.right[n])) << name;
                        peak = std::max({peak, std::abs(output.left[n]), std::abs(output.right[n])});
                        deepestCut = std::max(deepestCut, deepest[n]);
                    }
                    // Peak above half the ceiling rules out meeting the limit by muting. A cut
                    // deeper than 20 dB confirms the passes did the work rather than only the
                    // clip.
                    EXPECT_LE(peak, ceiling) << name << ", low latency " << lowLatency << ", " << ceilingDb;
                    EXPECT_GT(peak, 0.5 * ceiling) << name << ", low latency " << lowLatency;
                    EXPECT_GT(deepestCut, 20.0) << name << ", low latency " << lowLatency;
                }
}

// One peak of amplitude 2 (6.12 dB above a -0.1 dB ceiling) in silence. Every band receives the same cut,
// a triangle of 2 w_k - 1 samples; the widest (band 0, w_0 = W) is the deepest at every instant.
TEST(LoudStage, AnIsolatedPeakGivesATriangleOfCutCentredOnItInNormalMode)
{
    LoudStage stage;
    Settings settings;
    prepare(stage, settings);
    // 6000 samples after the peak cover the stage's latency and the whole triangle at 48 kHz.
    const std::size_t at = 3000, length = at + 6000;
    Stereo signal{std::vector<double>(length), std::vector<double>(length)};
    signal.left[at] = 2.0;
    const std::vector<double> deepest = run(stage, signal);

    // 20·log10(2) + 0.1 ≈ 6.12 dB. The 1e-12 matches the guard inside the stage's headroom.
    const double depth = 20.0 * std::log10(2.0 + 1e-12) - settings.ceilingDb;
    const auto width = static_cast<double>(stage.bandWindows[0]);
    // The cut reaches its tip as the peak enters the four-times clip, one oversampler round trip before
    // the peak leaves the stage.
    const auto tip = static_cast<double>(at + static_cast<std::size_t>(stage.latency) - 64);
    for (std::size_t n = 0; n < length; ++n)
    {
        const double distance = std::abs(static_cast<double>(n) - tip);
        // Linear fall from the tip: one sample away the cut is depth·484/485.
        const double expected = depth * std::max(0.0, width - distance) / width;
        ASSERT_NEAR(deepest[n], expected, 1e-9) << "sample " << n;
    }
    // The peak leaves at exactly `at + latency`, cut close to the ceiling but not below 90 % of
    // it.
    EXPECT_LE(std::abs(signal.left[at + static_cast<std::size_t>(stage.latency)]), stage.ceilingGain);
    EXPECT_GT(std::abs(signal.left[at + static_cast<std::size_t>(stage.latency)]), 0.9 * stage.ceilingGain);
}

// Without lookahead the full cut arrives with the peak, holds for the window and then releases along the
// moving average.
TEST(LoudStage, AnIsolatedPeakIsCutFromItsOwnSampleInLowLatencyMode)
{
    LoudStage stage;
    Settings settings;
    settings.lowLatency = true;
    prepare(stage, settings);
    const std::size_t at = 500, length = 3000;
    Stereo signal{std::vector<double>(length), std::vector<double>(length)};
    signal.right[at] = -2.0;
    const std::vector<double> deepest = run(stage, signal);

    const double depth = 20.0 * std::log10(2.0 + 1e-12) - settings.ceilingDb;
    // At 48 kHz this is 485: full depth on samples 500 to 984, then a fall by depth/485 per sample
    // that reaches zero at 1469.
    const auto width = static_cast<std::size_t>(stage.bandWindows[0]);
    for (std::size_t n = 0; n < length; ++n)
    {
        double expected = 0.0;
        if (n >= at && n < at + width)
            expected = depth;
        else if (n >= at + width && n < at + 2 * width - 1)
            expected = depth * static_cast<double>(at + 2 * width - 1 - n) / static_cast<double>(width);
        ASSERT_NEAR(deepest[n], expected, 1e-9) << "sample " << n;
    }
}

// The stage written out literally: every band's pass runs, every gain is a power of ten, the normal-mode
// low-passes are direct convolutions with Kaiser kernels built from the library's Bessel function, faded in
// as the convolver does over its first block. The input gain, the independence and the bass-shelf weights
// come from the raw settings and glide on their own 20 ms one-poles.
class LiteralLoud
{
public:
    // Builds 11 Kaiser-windowed sinc low-passes (β = 6, 2·firDelay + 1 taps, each normalised to
    // unit DC gain) for normal mode. It also builds matching Q = 1/√2 biquads, one per edge per
    // channel, for low-latency mode. The stage is held by reference and only its prepared sizes
    // and ceiling gain are read.
    LiteralLoud(const LoudStage& prepared, const Settings& s)
        : stage(prepared), settings(s), smoothing(std::exp(-1.0 / (0.02 * s.sampleRate)))
    {
        const int d = stage.firDelay;
        for (int k = 0; k < 11; ++k)
        {
            // Cutoff as a fraction of Nyquist: 70 Hz at 48 kHz gives u ≈ 0.00292.
            const double u = 2.0 * edges[k] / s.sampleRate;
            std::vector<double> h(static_cast<std::size_t>(2 * d + 1));
            double sum = 0.0;
            for (int i = 0; i <= 2 * d; ++i)
            {
                const double x = i - d;
                const double t = static_cast<double>(i) / d - 1.0;
                const double sinc = x == 0.0 ? 1.0 : std::sin(pi * u * x) / (pi * u * x);
                h[static_cast<std::size_t>(i)] =
                    sinc * u * std::cyl_bessel_i(0.0, 6.0 * std::sqrt(std::max(0.0, 1.0 - t * t))) /
                    std::cyl_bessel_i(0.0, 6.0);
                sum += h[static_cast<std::size_t>(i)];
            }
            for (double& tap : h)
                tap /= sum;
            kernels.push_back(h);
            for (auto& section : sections[k])
                section.setLowPass(edges[k], 0.7071067811865476, s.sampleRate);
        }
        // w is the widest window (band 0). Every ring below is sized from it, so all bands come
        // out aligned to the same lookahead.
        const auto w = static_cast<std::size_t>(stage.window);
        for (std::size_t k = 0; k < 12; ++k)
        {
            const auto wk = static_cast<std::size_t>(stage.bandWindows[k]);
            // Low latency uses a trailing window of w_k samples; normal mode uses a centred window
            // of 2w_k − 1 (969 for band 0 at 48 kHz).
            maxima[k].prepare(s.lowLatency ? wk : 2 * wk - 1);
            // Delays band k's level by w − w_k so that its centred window has the same centre as
            // band 0's.
            levels[k].assign(w - wk + 1);
            spreads[k].prepare(wk, w - wk);
            residuals[k].prepare(wk, w - wk);
            cuts[k].assign(w);
        }
        headrooms.assign(w);
        // Holds band pairs for up to 3·(w − 1) samples, the deepest delay the second pass reads.
        history.assign(3 * (w - 1) + 1);
        for (auto& o : oversamplers)
            o.setLowLatency(s.lowLatency);
    }

    // The raw values of "loud", "loud_density_trim", "loud_open" and "loud_bass_shelf"; the first call after
    // preparation takes them at once.
    void setTargets(float loud, float trim, float independence, float bassShelf)
    {
        // Loud and trim add in dB: 9 + (−1.5) = 7.5 dB is a linear gain of about 2.37.
        targetGain = std::pow(10.0, static_cast<double>(loud + trim) / 20.0);
        // Independence 70 gives openness 0.44, and 100 gives 0.2. A negative value gives full
        // openness, so every band takes the whole headroom.
        targetOpenness = independence < 0.0f ? 1.0 : 1.0 - std::min(static_cast<double>(independence), 100.0) * 0.8 / 100.0;
        // The full shelf on band 0, a smoothstep share of it by the band's centre around 150 Hz above.
        const double shelf = static_cast<double>(bassShelf);
        targetTrims[0] = std::pow(10.0, shelf / 20.0);
        for (std::size_t j = 1; j < 12; ++j)
        {
            // Each band's centre is the geometric mean of its edges; the top band uses 16 kHz as
            // its upper edge.
            const double centre = std::sqrt(edges[j - 1] * (j < 11 ? edges[j] : 16000.0));
            const double t = std::clamp((std::log2(centre / 150.0) + 1.0) * 0.5, 0.0, 1.0);
            targetTrims[j] = std::pow(10.0, (1.0 - t * t * (3.0 - 2.0 * t)) * shelf / 20.0);
        }
        // Only the first call after construction jumps to the targets; later calls set targets for
        // the glide in `process`.
        if (first)
        {
            gain = targetGain;
            openness = targetOpenness;
            trims = targetTrims;
            first = false;
        }
    }

    // Output pair and deepest cut for the next input sample.
    std::array<double, 3> process(double left, double right)
    {
        // One-pole glide with a 20 ms time constant, applied before the sample is scaled. After
        // 960 samples at 48 kHz it has covered 1 − e^(−1) of the step.
        gain = targetGain + (gain - targetGain) * smoothing;
        openness = targetOpenness + (openness - targetOpenness) * smoothing;
        for (std::size_t k = 0; k < 12; ++k)
            trims[k] = targetTrims[k] + (trims[k] - targetTrims[k]) * smoothing;
        // The whole scaled input is kept, since the direct convolution below reads up to 256 +
        // 2·firDelay samples back.
        xl.push_back(left * gain);
        xr.push_back(right * gain);
        const std::size_t n = xl.size() - 1;

        LoudStage::BandPairs b;
        std::array<double, 11> yl{}, yr{};
        // In low-latency mode the top band's reference is the current sample itself.
        double topL = xl[n], topR = xr[n];
        if (settings.lowLatency)
        {
            for (std::size_t k = 0; k < 11; ++k)
            {
                yl[k] = sections[k][0].process(xl[n]);
                yr[k] = sections[k][1].process(xr[n]);
            }
        }
        else
        {
            // The convolver: the linear convolution delayed by 256, faded in over outputs 256 .. 511.
            const std::size_t lag = 256, d = static_cast<std::size_t>(stage.firDelay);
            // The fade is zero for the first 256 outputs, then ramps: output 256 gets 0.5/256 and
            // output 511 gets 255.5/256.
            const double fade = n < lag       ? 0.0
                                : n < 2 * lag ? (static_cast<double>(n - lag) + 0.5) / 256.0
                                              : 1.0;
            for (std::size_t k = 0; k < 11; ++k)
                for (std::size_t i = 0; i < kernels[k].size() && i + lag <= n; ++i)
                {
                    yl[k] += fade * kernels[k][i] * xl[n - lag - i];
                    yr[k] += fade * kernels[k][i] * xr[n - lag - i];
                }
            // The top reference is delayed by firDelay + 256 to sit at the centre of the
            // linear-phase kernels.
            topL = n >= d + lag ? xl[n - d - lag] : 0.0;
            topR = n >= d + lag ? xr[n - d - lag] : 0.0;
        }
        // Each band is the difference of adjacent low-passes, so the twelve bands telescope back
        // to exactly the top reference.
        b[0] = {yl[0], yr[0]};
        for (std::size_t k = 1; k < 11; ++k)
            b[k] = {yl[k] - yl[k - 1], yr[k] - yr[k - 1]};
        b[11] = {topL - yl[10], topR - yr[10]};

        // Headroom in dB, never positive: a stereo peak of 2 against −0.1 dB gives −6.12, and
        // anything under the ceiling gives 0.
        auto headroom = [this](double l, double r) {
            return std::min(0.0, settings.ceilingDb -
                                     20.0 * std::log10(std::max(std::abs(l), std::abs(r)) + 1e-12));
        };
        auto peak = [](const std::array<double, 2>& p) { return std::max(std::abs(p[0]), std::abs(p[1])); };

        double sumL = 0, sumR = 0;
        for (const auto& p : b)
        {
            sumL += p[0];
            sumR += p[1];
        }
        // a is the lookahead step, one less than the widest window (484 at 48 kHz).
        const std::size_t a = static_cast<std::size_t>(stage.window) - 1;
        std::array<double, 12> m{}, c{};
        double big = 1e-12, outL = 0, outR = 0, firstL = 0, firstR = 0, deepest = 0;
        // The first headroom is measured on the unweighted band sum, before the trims.
        double h = headroom(sumL, sumR);
        const LoudStage::BandPairs* b2 = &b;
        const LoudStage::BandPairs* b3 = &b;
        // Normal mode chains three a-sample delays: the headroom by a, the first pass's bands by
        // 2a, and the second pass's bands by 3a. Each cut is thus fully formed before the samples
        // it acts on arrive.
        if (!settings.lowLatency)
        {
            headrooms.push(h);
            h = headrooms.delayed(a);
            history.push(b);
            b2 = &history.delayed(2 * a);
            b3 = &history.delayed(3 * a);
        }
        for (std::size_t k = 0; k < 12; ++k)
        {
            if (settings.lowLatency)
                m[k] = maxima[k].push(peak(b[k]));
            else
            {
                levels[k].push(peak(b[k]));
                m[k] = maxima[k].push(
                    levels[k].delayed(static_cast<std::size_t>(stage.window - stage.bandWindows[k])));
            }
            // Starts at 1e-12 so that silence never divides by zero below.
            big = std::max(big, m[k]);
        }
        for (std::size_t k = 0; k < 12; ++k)
        {
            // Band k's share of the headroom is (m_k/big)·(1 − openness) + openness. With openness
            // 0.2 the loudest band takes all of h and a silent band a fifth of it. The pass then
            // spreads that cut over the band's window.
            c[k] = spreads[k].process(((m[k] / big) * (1.0 - openness) + openness) * h, settings.lowLatency);
            const double g = std::pow(10.0, c[k] / 20.0) * trims[k];
            firstL += g * (*b2)[k][0];
            firstR += g * (*b2)[k][1];
        }
        // Headroom left after the first pass's cuts and trims; the residual pass takes it up.
        const double h2 = headroom(firstL, firstR);
        for (std::size_t k = 0; k < 12; ++k)
        {
            double t;
            if (settings.lowLatency)
                t = c[k] + residuals[k].process(h2, true);
            else
            {
                cuts[k].push(c[k]);
                // The first-pass cut is delayed by a so that it lines up with the band pairs read
                // 3a back.
                t = cuts[k].delayed(a) + residuals[k].process(h2, false);
            }
            // Tracks the most negative total cut across the bands; it is returned negated to match
            // the stage's positive `deepestCutDb`.
            deepest = std::min(deepest, t);
            const double g = std::pow(10.0, t / 20.0) * trims[k];
            outL += g * (*b3)[k][0];
            outR += g * (*b3)[k][1];
        }
        const double ceiling = stage.ceilingGain;
        // The same oversampled clip as the reference in the band-sum test, one oversampler per
        // channel.
        auto clip = [ceiling](Oversampler& o, double x)
        {
            std::array<double, 4> up;
            o.up(x, up);
            for (double& v : up)
                v = v < -ceiling ? -ceiling : std::min(ceiling, v);
            const double y = o.down(up);
            return y < -ceiling ? -ceiling : std::min(ceiling, y);
        };
        return {clip(oversamplers[0], outL), clip(oversamplers[1], outR), -deepest};
    }

private:
    // Eleven crossover edges in Hz split the spectrum into twelve bands.
    static constexpr double edges[11] = {70, 140, 250, 400, 630, 1000, 1600, 2500, 4000, 6300, 10000};
    const LoudStage& stage;
    Settings settings;
    double smoothing;
    bool first = true;
    double gain = 1.0, targetGain = 1.0, openness = 1.0, targetOpenness = 1.0;
    std::array<double, 12> trims{}, targetTrims{};
    std::vector<double> xl, xr; // the scaled input so far
    std::vector<std::vector<double>> kernels;
    Biquad sections[11][2];
    std::array<LoudStage::SlidingMax, 12> maxima;
    std::array<LoudStage::Ring<double>, 12> levels, cuts;
    std::array<LoudStage::Pass, 12> spreads, residuals;
    LoudStage::Ring<double> headrooms;
    LoudStage::Ring<LoudStage::BandPairs> history;
    Oversampler oversamplers[2];
};

struct LiteralComparison
{
    // `worstOutput` and `worstCutDb` are the maxima of absolute differences over the run;
    // `deepestCutDb` is the deepest cut the stage itself reported.
    double worstOutput = 0.0; // largest output difference, either channel
    double worstCutDb = 0.0;  // largest difference of the reported deepest cut
    double deepestCutDb = 0.0;
};

// Runs the stage over the input and its literal form beside it, both given the settings' raw values;
// `beforeSample(n)` may change them in both.
template <typename BeforeSample>
LiteralComparison runAgainstLiteral(LoudStage& stage, LiteralLoud& literal, const Settings& settings,
                                    const Stereo& input, BeforeSample beforeSample)
{
    // The stage already took these targets in `prepare`; this first call makes the literal form
    // start from the same values without a glide.
    literal.setTargets(settings.loud, settings.trim, settings.independence, settings.bassShelf);
    LiteralComparison result;
    for (std::size_t n = 0; n < input.left.size(); ++n)
    {
        beforeSample(n);
        double left = input.left[n], right = input.right[n];
        stage.process(left, right);
        // The literal form gets the raw input and applies its own gain, so gain handling is
        // compared as well.
        const auto expected = literal.process(input.left[n], input.right[n]);
        result.worstOutput =
            std::max({result.worstOutput, std::abs(left - expected[0]), std::abs(right - expected[1])});
        result.worstCutDb = std::max(result.worstCutDb, std::abs(stage.deepestCutDb - expected[2]));
        result.deepestCutDb = std::max(result.deepestCutDb, stage.deepestCutDb);
    }
    return result;
}

// Hot drums over noise with a change of every setting half way: the stage against its literal form,
// within rounding of the FFT convolution.
TEST(LoudStage, MatchesTheLiteralComputationOnHotMaterialInBothModes)
{
    for (const bool lowLatency : {false, true})
    {
        LoudStage stage;
        Settings settings;
        settings.lowLatency = lowLatency;
        settings.loud = 9.0f;
        settings.trim = -1.5f;
        settings.independence = 70.0f;
        settings.bassShelf = 4.0f;
        prepare(stage, settings);
        LiteralLoud literal(stage, settings);

        // The settings change exactly half way, and both forms receive it before the same sample.
        const std::size_t length = lowLatency ? 12000 : 7000, change = length / 2;
        Stereo input = drums(length, 3.0, settings.sampleRate);
        const Stereo hiss = noise(length, 0.5, 9);
        for (std::size_t n = 0; n < length; ++n)
        {
            input.left[n] += hiss.left[n];
            input.right[n] += hiss.right[n];
        }

        const auto result = runAgainstLiteral(stage, literal, settings, input, [&](std::size_t n) {
            if (n == change)
            {
                stage.setTargets(3.0f, -4.0f, 10.0f, 0.5f);
                literal.setTargets(3.0f, -4.0f, 10.0f, 0.5f);
            }
        });
        // A cut deeper than 12 dB confirms that the hot drums reach both passes, so the comparison
        // is not trivially of an idle stage.
        EXPECT_GT(result.deepestCutDb, 12.0) << "the material must drive every pass";
        EXPECT_LT(result.worstOutput, 1e-9) << "low latency " << lowLatency;
        EXPECT_LT(result.worstCutDb, 1e-9) << "low latency " << lowLatency;
    }
}

// The block form against the one-sample form on hot drums, in blocks of uneven lengths (shorter and longer
// than the stage's internal runs) with a change of every setting and of the power switch between blocks:
// the same output and cuts to rounding of the clip's sums, the block's deepest cut returned, `deepestCutDb`
// left at the block's last sample, and while switched off the same exact delay.
TEST(LoudStage, BlockProcessMatchesTheOneSampleProcessWhateverTheBlockLengths)
{
    for (const bool lowLatency : {false, true})
    {
        Settings settings;
        settings.lowLatency = lowLatency;
        settings.loud = 9.0f;
        settings.trim = -1.0f;
        settings.independence = 60.0f;
        settings.bassShelf = 3.0f;
        LoudStage single, blocks;
        prepare(single, settings);
        prepare(blocks, settings);

        const std::size_t length = 9000;
        Stereo input = drums(length, 3.0, settings.sampleRate);
        const Stereo hiss = noise(length, 0.4, 5);
        for (std::size_t n = 0; n < length; ++n)
        {
            input.left[n] += hiss.left[n];
            input.right[n] += hiss.right[n];
        }
        Stereo expected = input, actual = input;
        std::vector<double> expectedCuts(length), actualCuts(length);

        // Eleven lengths taken in turn, from 1 to 500, so block boundaries fall at ever-changing
        // offsets.
        const std::size_t lengths[] = {1, 31, 32, 33, 4, 100, 7, 256, 65, 3, 500};
        double worstOutput = 0.0, worstCut = 0.0, deepest = 0.0;
        std::size_t start = 0;
        for (std::size_t b = 0; start < length; ++b)
        {
            const std::size_t count = std::min(lengths[b % std::size(lengths)], length - start);
            // Every seventh block (b = 5, 12, …) runs switched off, so both on-to-off and
            // off-to-on transitions land between blocks.
            const bool on = b % 7 != 5;
            for (LoudStage* stage : {&single, &blocks})
            {
                // Every third block lowers the ceiling to −1.5 dB; other blocks change the loud
                // amount or the independence.
                stage->setCeiling(b % 3 == 2 ? -1.5 : -0.1);
                stage->setEnabled(on);
                stage->setTargets(b % 4 == 3 ? 4.0f : 9.0f, -1.0f, b % 5 == 1 ? 100.0f : 60.0f, 3.0f);
            }
            double blockDeepest = 0.0;
            for (std::size_t n = start; n < start + count; ++n)
            {
                single.process(expected.left[n], expected.right[n]);
                expectedCuts[n] = single.deepestCutDb;
                blockDeepest = std::max(blockDeepest, single.deepestCutDb);
            }
            // The block form writes one cut per sample into `actualCuts` and returns the deepest
            // of the block.
            const double returned = blocks.process(actual.left.data() + start, actual.right.data() + start, count,
                                                   actualCuts.data() + start);
            ASSERT_NEAR(returned, blockDeepest, 1e-9) << "block " << b << ", low latency " << lowLatency;
            // Exact equality: after a block, `deepestCutDb` must be the value written for its
            // final sample.
            ASSERT_EQ(blocks.deepestCutDb, actualCuts[start + count - 1]) << "block " << b;
            for (std::size_t n = start; n < start + count; ++n)
            {
                if (!on)
                {
                    ASSERT_EQ(actual.left[n], expected.left[n]) << "sample " << n << ", switched off";
                    ASSERT_EQ(actual.right[n], expected.right[n]) << "sample " << n << ", switched off";
                }
                worstOutput = std::max({worstOutput, std::abs(actual.left[n] - expected.left[n]),
                                        std::abs(actual.right[n] - expected.right[n])});
                worstCut = std::max(worstCut, std::abs(actualCuts[n] - expectedCuts[n]));
                // Both forms must agree on which samples were cut at all, not only on the amounts.
                ASSERT_EQ(actualCuts[n] == 0.0, expectedCuts[n] == 0.0) << "sample " << n;
            }
            deepest = std::max(deepest, blockDeepest);
            start += count;
        }
        EXPECT_GT(deepest, 12.0) << "the material must drive every pass";
        EXPECT_LT(worstOutput, 1e-13) << "low latency " << lowLatency;
        EXPECT_LT(worstCut, 1e-9) << "low latency " << lowLatency;
    }
}

// In low-latency mode the block form takes the sliding windows four samples per vector and the one-sample
// form one at a time. At low rates the windows are only a few samples long, so that runs cross many window
// blocks and vectors straddle their ends; with hot noise and a change of settings between blocks, both
// forms must give the same output and cuts (to rounding) and the same samples cut.
TEST(LoudStage, LowLatencyBlockFormMatchesTheOneSampleFormWithShortWindows)
{
    // At low rates the windows shrink to a few samples, so the vectorised low-latency runs cross
    // many window ends.
    for (const double sampleRate : {200.0, 1000.0, 2000.0, 8000.0, 44100.0})
    {
        Settings settings;
        settings.sampleRate = sampleRate;
        settings.lowLatency = true;
        settings.loud = 10.0f;
        settings.independence = 80.0f;
        settings.bassShelf = 2.0f;
        LoudStage single, blocks;
        prepare(single, settings);
        prepare(blocks, settings);

        const std::size_t length = 6000;
        Stereo expected = noise(length, 1.5, 23), actual = expected;
        std::vector<double> expectedCuts(length), actualCuts(length);
        // Lengths around and between multiples of four, so vectors start at every offset within a
        // window.
        const std::size_t lengths[] = {1, 3, 4, 5, 7, 33, 64, 2, 100, 9};
        double deepest = 0.0;
        std::size_t start = 0;
        for (std::size_t b = 0; start < length; ++b)
        {
            const std::size_t count = std::min(lengths[b % std::size(lengths)], length - start);
            for (LoudStage* stage : {&single, &blocks})
                stage->setTargets(b % 6 == 5 ? 4.0f : 10.0f, 0.0f, b % 4 == 1 ? 20.0f : 80.0f, 2.0f);
            for (std::size_t n = start; n < start + count; ++n)
            {
                single.process(expected.left[n], expected.right[n]);
                expectedCuts[n] = single.deepestCutDb;
            }
            blocks.process(actual.left.data() + start, actual.right.data() + start, count, actualCuts.data() + start);
            start += count;
        }
        for (std::size_t n = 0; n < length; ++n)
        {
            ASSERT_NEAR(actual.left[n], expected.left[n], 1e-13) << sampleRate << " Hz, sample " << n;
            ASSERT_NEAR(actual.right[n], expected.right[n], 1e-13) << sampleRate << " Hz, sample " << n;
            ASSERT_NEAR(actualCuts[n], expectedCuts[n], 1e-9) << sampleRate << " Hz, sample " << n;
            ASSERT_EQ(actualCuts[n] == 0.0, expectedCuts[n] == 0.0) << sampleRate << " Hz, sample " << n;
            deepest = std::max(deepest, expectedCuts[n]);
        }
        EXPECT_GT(deepest, 6.0) << sampleRate << " Hz: the material must drive every pass";
    }
}

// Bands of equal window run together; the grouping depends on the rate (at 200 Hz bands 1 .. 11 share the
// shortest window, elsewhere bands 2 .. 11). Hot noise against the literal form at such rates.
TEST(LoudStage, MatchesTheLiteralComputationWhateverTheGroupingOfEqualWindows)
{
    struct Case
    {
        double sampleRate;
        bool lowLatency;
        std::size_t length;
    };
    // 200 Hz in both modes gives the grouping of bands 1 to 11; the common rates give bands 2 to
    // 11.
    const Case cases[] = {{200.0, false, 3000}, {200.0, true, 3000}, {44100.0, true, 9000}, {96000.0, false, 9000}};
    for (const auto& c : cases)
    {
        LoudStage stage;
        Settings settings;
        settings.sampleRate = c.sampleRate;
        settings.lowLatency = c.lowLatency;
        settings.loud = 12.0f;
        settings.independence = 85.0f;
        settings.bassShelf = 2.0f;
        prepare(stage, settings);
        LiteralLoud literal(stage, settings);

        const auto result =
            runAgainstLiteral(stage, literal, settings, noise(c.length, 2.0, 17), [](std::size_t) {});
        EXPECT_GT(result.deepestCutDb, 12.0) << c.sampleRate << " Hz: the material must drive every pass";
        EXPECT_LT(result.worstOutput, 1e-9) << c.sampleRate << " Hz, low latency " << c.lowLatency;
        EXPECT_LT(result.worstCutDb, 1e-9) << c.sampleRate << " Hz, low latency " << c.lowLatency;
    }
}

TEST(LoudStage, GainJumpsOnTheFirstBlockAndGlidesWithATwentyMillisecondConstantAfterwards)
{
    LoudStage stage;
    stage.prepare(48000.0, true);
    // 3 + (−1) = 2 dB; the first call after `prepare` sets the gain exactly, with no glide.
    stage.setTargets(3.0f, -1.0f, 0.0f, 0.0f);
    EXPECT_EQ(stage.gain, std::pow(10.0, 2.0 / 20.0));

    double left = 0.0, right = 0.0;
    // One sample is processed first, so the next `setTargets` is no longer the first and glides
    // instead.
    stage.process(left, right);
    stage.setTargets(9.0f, -1.0f, 0.0f, 0.0f);
    const double from = stage.gain, to = std::pow(10.0, 8.0 / 20.0);
    for (int n = 0; n < 960; ++n)
        stage.process(left, right);
    // 960 samples are 20 ms at 48 kHz, one time constant, so the gain has covered 1 − e^(−1) ≈
    // 63.2 % of the step from 2 dB to 8 dB.
    EXPECT_NEAR((stage.gain - from) / (to - from), 1.0 - std::exp(-1.0), 1e-12);
}

} // namespace
} // namespace vimbrel::dsp
