/*
 * Tests the mid/side tone stage in both of its modes. The kernels are checked against a slow
 * frequency-sampling design computed here. The realised responses come from impulse responses read
 * through a direct DTFT. The tests also cover bypass delay, latency, the dirty flag, the crossfade
 * after a settings change, and the low-latency biquad cascades. Every stage is built by prepare,
 * then setSettings, then design, and `impulseResponse` skips the fade-in that follows preparation.
 */
#include "dsp/ToneStage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <string>
#include <vector>

using vimbrel::dsp::Fft;
using vimbrel::dsp::ToneStage;

namespace
{
constexpr double pi = 3.141592653589793;

// Settings as the stage receives them: weight = "weight" x 0.2, air = "air" x 0.1, width = "stereo_image" x 0.2.
struct Settings
{
    std::string name;
    bool enabled;
    // Values in the units `setSettings` takes; the literal design turns weight, presence and air
    // into gain scales of weight / 20, presence / 100 and air / 10, and clamps lift to 0 .. 100.
    double weight, presence, air, lift, width;
};

// Built once on first use; tests pick rows by position (2 = everything, 3 = toneOffLiftWidth, 4 =
// middle), so the order of the rows must not change.
const std::vector<Settings>& settingsTable()
{
    static const std::vector<Settings> table = {
        {"toneOnOnly", true, 0.0, 0.0, 0.0, 0.0, 0.0},
        {"fullWeight", true, 20.0, 0.0, 0.0, 0.0, 0.0},
        {"everything", true, 20.0, 70.0, 10.0, 60.0, 12.0},
        {"toneOffLiftWidth", false, 0.0, 0.0, 0.0, 100.0, 20.0},
        {"middle", true, 9.0, 35.0, 4.5, 25.0, 8.0},
    };
    return table;
}

void apply(ToneStage& stage, const Settings& s)
{
    // `design` follows every `setSettings` so the new values reach the kernels; the settings test
    // shows that `design` clears the dirty flag.
    stage.setSettings(s.enabled, s.weight, s.presence, s.air, s.lift, s.width);
    stage.design();
}

ToneStage preparedStage(double sampleRate, bool lowLatency, const Settings& s)
{
    ToneStage stage;
    // Preparation comes first because the sample rate sets the kernel length the design fills; the
    // stage is returned by value and copied freely by the tests.
    stage.prepare(sampleRate, lowLatency);
    apply(stage, s);
    return stage;
}

// ---- The literal frequency-sampling design, evaluated the slow way: dB sums of the complex analogue
// prototypes at every bin, one M-point inverse transform per kernel. ------------------------------------
struct Shape
{
    // Selects the prototype in `shapeDb`: 0 is a peaking bell, 1 a low shelf and 2 a high shelf,
    // in the cookbook analogue forms.
    int type;
    double frequency, gainDb, q;
};

// Magnitude in dB of one analogue section at f, with s = j f / frequency and the shape's dB gain
// multiplied by `scale` first; at f = frequency the bell gives h = (a / q) / (1 / (a q)) = a
// squared, so it returns exactly scale x gainDb, and a scale of 0 makes a = 1 and the response
// flat 0 dB.
double shapeDb(const Shape& shape, double scale, double f)
{
    const double a = std::pow(10.0, scale * shape.gainDb / 40.0);
    const std::complex<double> s(0.0, f / shape.frequency);
    const double q = shape.q, r = std::sqrt(a);
    std::complex<double> h;
    if (shape.type == 0)
        h = (s * s + (a / q) * s + 1.0) / (s * s + s / (a * q) + 1.0);
    else if (shape.type == 1)
        h = a * (s * s + (r / q) * s + a) / (a * s * s + (r / q) * s + 1.0);
    else
        h = a * (a * s * s + (r / q) * s + 1.0) / (s * s + (r / q) * s + a);
    return 20.0 * std::log10(std::abs(h));
}

double liftDb(double l)
{
    // Piecewise-linear broadband lift in dB, from lift values in xs to gains in ys.
    const double xs[] = {0.0, 25.0, 40.6, 50.0, 75.0, 100.0};
    const double ys[] = {0.0, 0.216, 0.801, 1.326, 0.858, 1.485};
    int i = 1;
    // Finds the segment with xs[i-1] < l <= xs[i], stopping at the last one; l = 60 ends at i = 4
    // and gives 1.326 + (0.858 - 1.326) x 10 / 25 = 1.1388 dB, while l = 25 gives exactly 0.216.
    while (i < 5 && l > xs[i])
        ++i;
    return ys[i - 1] + (ys[i] - ys[i - 1]) * (l - xs[i - 1]) / (xs[i] - xs[i - 1]);
}

struct Kernels
{
    // Each holds n taps, with the zero-time tap at index n / 2.
    std::vector<double> mid, side;
};

// The kernels a stage should hold for these settings: a dB sum of analogue sections sampled on an
// 8n-point grid, inverse transformed, centred and cut to n taps under a Blackman window.
Kernels literalKernels(const Settings& s, double sampleRate)
{
    // Applied at full scale whenever the tone is enabled, even with every control at zero; this is
    // the fixed curve of the first row of the response test.
    const Shape presence[] = {{0, 4980.376, 1.0503, 1.3581}, {0, 1119.582, 0.1971, 0.4454}};
    // Weight scales these three, a low shelf, a bell and a high shelf, by weight / 20, so 20 gives
    // their full gains.
    const Shape body[] = {{1, 53.6296, -1.9202, 0.9978}, {0, 292.1876, 1.8334, 0.2705}, {2, 1230.5889, -2.0084, 0.9331}};
    const Shape focus[] = {{0, 3669.6687, 2.2673, 1.2583}, {0, 1882.6618, 3.3439, 0.9013}};
    // Air scales these by air / 10, presence scales the focus bells by presence / 100.
    const Shape high[] = {{2, 7702.9068, 6.514, 0.5903}, {0, 6183.9444, 3.2898, 0.7391}};
    const double l = std::clamp(s.lift, 0.0, 100.0);
    // The lift bells grow as powers of the clamped lift: at 100, liftA is 0.001314 x 1000 = +1.314
    // dB and liftB about -0.000691 x 1585 = -1.095 dB.
    const Shape liftA{0, 1175.0, 0.001314 * std::pow(l, 1.5), 0.55};
    const Shape liftB{0, 56.0, -0.000691 * std::pow(l, 1.6), 0.3};
    // Width gain in dB, zero for zero or negative width; widthB cuts by 0.7505 of it.
    const double x = s.width > 0.0 ? 0.3899 * std::pow(s.width, 0.9949) : 0.0;
    const Shape widthA{0, 3908.977, x, 0.1341};
    const Shape widthB{0, 15454.489, -0.7505 * x, 0.9464};

    // Smallest power of two not below 0.0853 x rate: 3761.7 at 44100 and 4094.4 at 48000 both give
    // 4096, 8188.8 at 96000 gives 8192, as the latency test expects.
    std::size_t n = 1;
    while (0.0853 * sampleRate > static_cast<double>(n))
        n *= 2;
    // The grid is eight times the kernel length, 32768 points at 48000 Hz, so bins sit about 1.46
    // Hz apart.
    const std::size_t m = 8 * n;
    Fft fft;
    fft.prepare(m);
    std::vector<std::complex<double>> spectrum(m);

    Kernels result;
    // Pass 0 builds the mid kernel; pass 1 builds the side kernel, which adds the width bells to
    // the same sum.
    for (int pass = 0; pass < 2; ++pass)
    {
        std::vector<double> kernel(n, 0.0);
        // With nothing to shape, both kernels are a unit tap at the centre, a pure delay of n / 2;
        // this branch tests the unclamped lift.
        if (!s.enabled && s.lift <= 0.0 && s.width <= 0.0)
        {
            kernel[n / 2] = 1.0;
        }
        else
        {
            // Only bins 0 .. m / 2 are evaluated; mirroring them makes the spectrum real and even,
            // so the kernel is real and zero-phase before it is centred.
            for (std::size_t k = 0; k <= m / 2; ++k)
            {
                // Bin 0 is evaluated at 0.001 Hz rather than exactly 0 Hz.
                const double f = std::max(0.001, static_cast<double>(k) * sampleRate / static_cast<double>(m));
                double sum = 0.0;
                // Only the tone sections depend on `enabled`; lift and width still apply when the
                // tone is off, as the toneOffLiftWidth row requires.
                if (s.enabled)
                {
                    for (const auto& shape : presence)
                        sum += shapeDb(shape, 1.0, f);
                    // A zero control would add exactly 0 dB anyway, since a = 1 makes every
                    // prototype flat, so skipping the group changes nothing but rounding.
                    if (s.weight != 0.0)
                        for (const auto& shape : body)
                            sum += shapeDb(shape, s.weight / 20.0, f);
                    if (s.presence != 0.0)
                        for (const auto& shape : focus)
                            sum += shapeDb(shape, s.presence / 100.0, f);
                    if (s.air != 0.0)
                        for (const auto& shape : high)
                            sum += shapeDb(shape, s.air / 10.0, f);
                }
                // The flat lift gain and the two lift bells come in together, all from the clamped
                // value.
                if (s.lift > 0.0)
                    sum += liftDb(l) + shapeDb(liftA, 1.0, f) + shapeDb(liftB, 1.0, f);
                if (pass == 1 && s.width > 0.0)
                    sum += shapeDb(widthA, 1.0, f) + shapeDb(widthB, 1.0, f);
                // Zero phase: the magnitude goes in as a real value.
                spectrum[k] = {std::pow(10.0, sum / 20.0), 0.0};
                // Bins 0 and m / 2 are their own mirrors and are written once.
                if (k > 0 && k < m / 2)
                    spectrum[m - k] = spectrum[k];
            }
            fft.inverse(spectrum.data());
            for (std::size_t i = 0; i < n; ++i)
            {
                // Blackman window over the n taps; it is 0.42 - 0.5 + 0.08 = 0 at both ends.
                const double w = 0.42 - 0.5 * std::cos(2.0 * pi * i / (n - 1.0)) + 0.08 * std::cos(4.0 * pi * i / (n - 1.0));
                // Rotates zero time to tap n / 2: at i = n / 2 the index is m % m = 0, and earlier
                // taps read the end of the buffer, which holds negative times.
                kernel[i] = spectrum[(i + m - n / 2) % m].real() * w;
            }
        }
        (pass == 0 ? result.mid : result.side) = kernel;
    }
    return result;
}

// Largest magnitude, 0 for an empty vector; used to scale the kernel tolerances.
double maxAbs(const std::vector<double>& v)
{
    double peak = 0.0;
    for (double x : v)
        peak = std::max(peak, std::abs(x));
    return peak;
}

// ---- Measuring the running stage. ---------------------------------------------------------------------
enum class Input
{
    mid,
    side
};

// The stage's response to a unit impulse on mid or side (prediction 0), read on the same signal, after
// the fade-in that follows preparation.
std::vector<double> impulseResponse(ToneStage stage, Input input, std::size_t length)
{
    // 512 silent samples carry the stage past the fade-in over samples 256 .. 511, so the impulse
    // meets fully active kernels and the response starts at the impulse.
    for (int i = 0; i < 512; ++i)
    {
        double mid = 0.0, side = 0.0;
        stage.process(mid, side, 0.0);
    }
    std::vector<double> response(length);
    for (std::size_t t = 0; t < length; ++t)
    {
        // The impulse goes to one channel only and that same channel is read back, so
        // cross-channel leakage is not measured here.
        double mid = t == 0 && input == Input::mid ? 1.0 : 0.0;
        double side = t == 0 && input == Input::side ? 1.0 : 0.0;
        stage.process(mid, side, 0.0);
        response[t] = input == Input::mid ? mid : side;
    }
    return response;
}

// DTFT of a response at f, with the delay of `delay` samples removed.
std::complex<double> responseAt(const std::vector<double>& h, double f, double sampleRate, int delay = 0)
{
    // Direct DTFT: each sample is rotated by e^(-j 2 pi f (t - delay) / rate); callers here leave
    // delay at 0, so only magnitudes or zero-latency complex values are compared.
    std::complex<double> sum = 0.0;
    for (std::size_t t = 0; t < h.size(); ++t)
        sum += h[t] * std::polar(1.0, -2.0 * pi * f * (static_cast<double>(t) - delay) / sampleRate);
    return sum;
}

// A zero gain gives minus infinity.
double toDb(double gain) { return 20.0 * std::log10(gain); }

// Includes the centres of the presence bell and the two width bells, where the response peaks.
const std::array<double, 12> testFrequencies = {50.0,     100.0,    150.0,     300.0,     1000.0, 2000.0,
                                                3908.977, 4980.376, 8000.0, 12000.0, 15454.489, 20000.0};

struct ResponseCase
{
    int setting; // index into settingsTable()
    Input input;
    // One target per entry of testFrequencies, in the same order.
    std::array<double, 12> values;
};

} // namespace

// ---- FIR design --------------------------------------------------------------------------------------------

TEST(ToneStageDesign, KernelsEqualTheLiteralFrequencySamplingDesign)
{
    for (double sampleRate : {44100.0, 48000.0, 96000.0})
        for (const auto& s : settingsTable())
        {
            SCOPED_TRACE(s.name + " at " + std::to_string(sampleRate));
            // The stage is designed by its own code and compared with the literal design at each
            // rate and setting.
            const ToneStage stage = preparedStage(sampleRate, false, s);
            const Kernels reference = literalKernels(s, sampleRate);
            ASSERT_EQ(stage.fir.midKernel.size(), reference.mid.size());

            // Relative to the largest tap: the far taps are many orders below it.
            const double midTolerance = 1e-9 * maxAbs(reference.mid);
            // The side tolerance scales with the largest side tap, which can differ from the mid
            // one when width is set.
            const double sideTolerance = 1e-9 * maxAbs(reference.side);
            double midError = 0.0, sideError = 0.0;
            for (std::size_t i = 0; i < reference.mid.size(); ++i)
            {
                midError = std::max(midError, std::abs(stage.fir.midKernel[i] - reference.mid[i]));
                sideError = std::max(sideError, std::abs(stage.fir.sideKernel[i] - reference.side[i]));
                // The correction taps must equal side minus mid bit for bit, not just within the
                // tolerance.
                ASSERT_EQ(stage.fir.correctionKernel[i], stage.fir.sideKernel[i] - stage.fir.midKernel[i]);
            }
            EXPECT_LE(midError, midTolerance);
            EXPECT_LE(sideError, sideTolerance);
        }
}

TEST(ToneStageFir, RealisedResponseFollowsTheTargetCurveTightlyAbove100Hz)
{
    // Target in dB: the sum of the analogue shape magnitudes plus the broadband lift, computed
    // independently (numpy) at testFrequencies. The first row holds the +1.0937 dB at 4980.376 Hz and the
    // +0.0020 dB at 50 Hz of the fixed curve alone.
    const std::vector<ResponseCase> cases = {
        {0, Input::mid, {0.0020273456872, 0.00796901515928, 0.0174256854205, 0.0603901389427, 0.219520324711, 0.268095344495, 0.793326992246, 1.09372600931, 0.395652216253, 0.134616266374, 0.0740826754154, 0.0418256799217}},
        {1, Input::mid, {-0.670095735704, 1.3903598831, 1.72436198736, 1.96890737152, 0.928992650697, -1.35162863543, -1.15297963441, -0.878163657879, -1.5990878374, -1.86777090401, -1.93070207237, -1.96441910402}},
        {2, Input::mid, {-0.00627619557434, 2.12873951803, 2.59326160532, 3.18766310354, 3.88118819174, 3.83227314898, 5.58195651413, 6.3182105989, 6.31254075983, 6.02807075445, 5.9224649756, 5.84004268321}},
        {2, Input::side, {0.0372853972236, 2.29793188986, 2.95648843203, 4.35627268534, 7.56964732344, 8.21090840324, 9.93501964767, 10.472349597, 9.48304054232, 7.27915726719, 6.14158264818, 6.26116389534}},
        {3, Input::mid, {0.402790352582, 0.551790681562, 0.813906387333, 1.42363015497, 2.72124448493, 2.4301161129, 1.83147585206, 1.70867561758, 1.57577820375, 1.52600517206, 1.5098500861, 1.49988486813}},
        {3, Input::side, {0.481073997313, 0.853789740576, 1.45592520245, 3.42225730285, 8.79312056458, 9.68267771659, 9.05165805392, 8.5893633575, 6.80542351418, 3.5805312714, 1.81576852867, 2.17612914922}},
        {4, Input::mid, {-0.202044568374, 0.751059734424, 0.942125380702, 1.18181767041, 1.51785120438, 1.62728177853, 2.73086499125, 3.19216889932, 2.77941417821, 2.50521203305, 2.41816631666, 2.35871058697}},
        {4, Input::side, {-0.173663134464, 0.861518000295, 1.17997373833, 1.95514290474, 3.98964456775, 4.55566105604, 5.6409340729, 5.97047213232, 4.90262141948, 3.34418751891, 2.57213186669, 2.64330039488}},
    };
    // The window smooths the curve over a few bins of sampleRate / N (about 12 Hz), which shows below
    // 150 Hz where the low shelf and the low bells bend.
    auto toleranceDb = [](double f) { return f >= 300.0 ? 0.001 : f >= 150.0 ? 0.005 : f >= 100.0 ? 0.025 : 0.3; };

    for (double sampleRate : {44100.0, 48000.0, 96000.0})
        for (const auto& c : cases)
        {
            const Settings& s = settingsTable()[static_cast<std::size_t>(c.setting)];
            SCOPED_TRACE(s.name + (c.input == Input::mid ? " mid" : " side") + " at " + std::to_string(sampleRate));
            const ToneStage stage = preparedStage(sampleRate, false, s);
            // firLength + 256 samples hold the whole kernel: its centre lies at latency = n / 2 +
            // 256, so its last tap falls at n + 255; only magnitudes are compared, so that delay
            // drops out.
            const auto h = impulseResponse(stage, c.input, stage.firLength + 256);
            for (std::size_t i = 0; i < testFrequencies.size(); ++i)
            {
                const double f = testFrequencies[i];
                EXPECT_NEAR(toDb(std::abs(responseAt(h, f, sampleRate))), c.values[i], toleranceDb(f)) << f << " Hz";
            }
        }
}

TEST(ToneStageFir, SideCorrelatedWithTheMidTakesTheMidCurveInBothModes)
{
    // With the prediction equal to the side, the side output is the side through the mid curve: the
    // same as the mid output for the same input, although the width shaping is strong.
    for (bool lowLatency : {false, true})
    {
        SCOPED_TRACE(lowLatency ? "low latency" : "normal");
        // Tone off with lift 100 and width 20, so the side kernel differs strongly from the mid
        // one.
        ToneStage stage = preparedStage(48000.0, lowLatency, settingsTable()[3]);
        std::mt19937 random(7);
        std::uniform_real_distribution<double> noise(-1.0, 1.0);
        double worst = 0.0, level = 0.0;
        for (int t = 0; t < 20000; ++t)
        {
            const double x = noise(random);
            double mid = x, side = x;
            // The prediction equals the side, which makes the side output follow the mid curve
            // exactly.
            stage.process(mid, side, x);
            worst = std::max(worst, std::abs(side - mid));
            level = std::max(level, std::abs(mid));
        }
        // Keeps the test from passing on silence: the first 256 outputs are zero on both channels.
        EXPECT_GT(level, 0.5);
        EXPECT_LE(worst, 1e-12);
    }
}

// ---- Bypass and latency ----------------------------------------------------------------------------------

TEST(ToneStageBypass, NormalModeDelaysBothSignalsByTheLatencyWhateverThePrediction)
{
    // All off, so both kernels are the centre impulse and normal mode is a pure delay.
    const Settings off{"off", false, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (double sampleRate : {44100.0, 48000.0, 96000.0})
    {
        SCOPED_TRACE(sampleRate);
        ToneStage stage = preparedStage(sampleRate, false, off);
        const auto delay = static_cast<std::size_t>(stage.latency());
        std::mt19937 random(3);
        std::uniform_real_distribution<double> noise(-1.0, 1.0);
        std::vector<double> mids, sides;
        double worst = 0.0;
        for (std::size_t t = 0; t < delay + 20000; ++t)
        {
            double mid = noise(random), side = noise(random);
            mids.push_back(mid);
            sides.push_back(side);
            // A random prediction must have no effect on the output when both curves are flat.
            stage.process(mid, side, noise(random));
            // The kernels fade in from silence over samples 256 .. 511 after preparation.
            if (t >= delay + 512)
            {
                // Checked only once the fade-in is over, 512 samples after the delay.
                worst = std::max(worst, std::abs(mid - mids[t - delay]));
                worst = std::max(worst, std::abs(side - sides[t - delay]));
            }
            else if (t < 256)
            {
                // Before the fade-in starts the outputs are exactly zero.
                ASSERT_EQ(mid, 0.0);
                ASSERT_EQ(side, 0.0);
            }
        }
        // Exact up to the rounding of the convolvers' 512-point transforms.
        EXPECT_LE(worst, 1e-14);
    }
}

TEST(ToneStageBypass, LowLatencyModePassesMidUnchangedAndSideUpToRounding)
{
    ToneStage stage = preparedStage(48000.0, true, {"off", false, 0.0, 0.0, 0.0, 0.0, 0.0});
    std::mt19937 random(5);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    for (int t = 0; t < 10000; ++t)
    {
        const double inMid = noise(random), inSide = noise(random), prediction = noise(random);
        double mid = inMid, side = inSide;
        stage.process(mid, side, prediction);
        // The mid is passed through untouched, bit for bit.
        ASSERT_EQ(mid, inMid);
        // The side travels as (side - prediction) + prediction: two roundings at most.
        ASSERT_LE(std::abs(side - inSide), 2.3e-16 * (std::abs(inSide) + 2.0 * std::abs(prediction)));
    }
}

TEST(ToneStageLatency, IsHalfTheKernelPlusOneConvolverBlockInNormalModeAndZeroInLowLatency)
{
    struct Case
    {
        double sampleRate;
        std::size_t firLength;
        int latency;
    };
    // Latency is firLength / 2 + 256, for example 2048 / 2 + 256 = 1280 at 22050 Hz.
    const Case cases[] = {{22050.0, 2048, 1280}, {44100.0, 4096, 2304}, {48000.0, 4096, 2304},
                          {88200.0, 8192, 4352}, {96000.0, 8192, 4352}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sampleRate);
        ToneStage normal = preparedStage(c.sampleRate, false, settingsTable()[2]);
        EXPECT_EQ(normal.firLength, c.firLength);
        EXPECT_EQ(normal.latency(), c.latency);

        // The linear-phase kernel's centre, its largest tap, arrives exactly `latency` samples late.
        const auto h = impulseResponse(normal, Input::mid, c.firLength + 256);
        // Largest absolute tap; on ties the first one wins.
        const auto peak = std::max_element(h.begin(), h.end(), [](double a, double b) { return std::abs(a) < std::abs(b); });
        // The index counts from the impulse, because `impulseResponse` drops its 512 warm-up
        // samples.
        EXPECT_EQ(peak - h.begin(), c.latency);

        const ToneStage low = preparedStage(c.sampleRate, true, settingsTable()[2]);
        EXPECT_EQ(low.latency(), 0);
    }
}

// ---- Settings changes ------------------------------------------------------------------------------------

TEST(ToneStageSettings, OnlyAChangedValueMarksTheDesignDirty)
{
    ToneStage stage = preparedStage(48000.0, false, settingsTable()[4]);
    EXPECT_FALSE(stage.dirty);
    apply(stage, settingsTable()[4]);
    // The same values again, with no `design` in between, must leave the flag clear.
    stage.setSettings(true, 9.0, 35.0, 4.5, 25.0, 8.0);
    EXPECT_FALSE(stage.dirty);
    // A change of 1e-6 in width is enough to set the flag.
    stage.setSettings(true, 9.0, 35.0, 4.5, 25.0, 8.000001);
    EXPECT_TRUE(stage.dirty);
    stage.design();
    EXPECT_FALSE(stage.dirty);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN never compares equal, so repeating the same NaN presence counts as a change and sets the
    // flag again.
    stage.setSettings(true, 9.0, nan, 4.5, 25.0, 8.0);
    stage.design();
    stage.setSettings(true, 9.0, nan, 4.5, 25.0, 8.0);
    EXPECT_TRUE(stage.dirty);
}

TEST(ToneStageFade, ChangedSettingCrossfadesOverTheNextConvolverBlockWithoutAClick)
{
    // Three stages see the same input: one keeps the old settings, one has the new ones from the start,
    // and one changes at a block start that is not a convolver boundary, calling `design` before every
    // sample as the render routine does.
    const double sampleRate = 48000.0;
    const Settings& before = settingsTable()[2];
    const Settings& after = settingsTable()[1];
    ToneStage oldStage = preparedStage(sampleRate, false, before);
    ToneStage newStage = preparedStage(sampleRate, false, after);
    ToneStage stage = preparedStage(sampleRate, false, before);

    const int change = 9000; // the fade takes the convolver block that starts at 9216
    // The next multiple of 256 after the change: (9000 / 256 + 1) x 256 = 36 x 256 = 9216.
    const int fadeStart = (change / 256 + 1) * 256;
    double worst = 0.0, maxStep = 0.0, maxReferenceStep = 0.0, maxDifference = 0.0;
    double last[3] = {0.0, 0.0, 0.0};
    for (int t = 0; t < 16000; ++t)
    {
        const double x = std::sin(2.0 * pi * 997.0 * t / sampleRate) + 0.5 * std::sin(2.0 * pi * 7919.0 * t / sampleRate);
        const double y = 0.6 * std::sin(2.0 * pi * 3001.0 * t / sampleRate + 1.0);
        if (t == change)
            stage.setSettings(after.enabled, after.weight, after.presence, after.air, after.lift, after.width);
        // `design` runs before every sample, also while nothing has changed.
        stage.design();

        double m[3] = {x, x, x}, s[3] = {y, y, y};
        stage.process(m[0], s[0], 0.3 * y);
        oldStage.process(m[1], s[1], 0.3 * y);
        newStage.process(m[2], s[2], 0.3 * y);
        // The first 1024 samples only seed the step history; this covers the fade-in after
        // preparation.
        if (t < 1024)
        {
            for (int i = 0; i < 3; ++i)
                last[i] = s[i];
            continue;
        }

        // The weight is taken at mid-sample, from 0.5 / 256 up to 255.5 / 256 across the block,
        // and the old and new stages must mix exactly by it.
        const double w = t < fadeStart ? 0.0 : t >= fadeStart + 256 ? 1.0 : (t - fadeStart + 0.5) / 256.0;
        worst = std::max(worst, std::abs(m[0] - ((1.0 - w) * m[1] + w * m[2])));
        worst = std::max(worst, std::abs(s[0] - ((1.0 - w) * s[1] + w * s[2])));

        maxStep = std::max(maxStep, std::abs(s[0] - last[0]));
        maxReferenceStep = std::max({maxReferenceStep, std::abs(s[1] - last[1]), std::abs(s[2] - last[2])});
        // Shows that the two settings really differ, so the step bound below tests something.
        maxDifference = std::max(maxDifference, std::abs(s[2] - s[1]));
        for (int i = 0; i < 3; ++i)
            last[i] = s[i];
    }
    EXPECT_LE(worst, 1e-12);
    // A linear crossfade can add at most the difference of the two outputs divided by 256 to a step.
    EXPECT_GT(maxDifference, 0.01);
    // The changing stage may step at most as far as the references do plus the crossfade's extra
    // share.
    EXPECT_LE(maxStep, maxReferenceStep + maxDifference / 256.0 + 1e-12);
}

// ---- Low-latency cascades --------------------------------------------------------------------------------

TEST(ToneStageLowLatency, CascadesMatchTheCookbookSectionsAndLiftGain)
{
    // Complex responses at testFrequencies, 48000 Hz, from an independent cookbook design (scipy freqz):
    // the 11 mid sections, or 13 for the side, times 10^(v / 20).
    struct Case
    {
        int setting;
        Input input;
        std::array<std::complex<double>, 12> values;
    };
    const Case cases[] = {
        {2, Input::mid, {{{0.94536566462853033, 0.32371111772919947}, {1.2363216360783305, 0.32227771674351091}, {1.3182866279543113, 0.28021179793565065}, {1.4245845030079947, 0.22789487749258427}, {1.5519816794666355, 0.12105991186425126}, {1.5175552804869001, 0.20629288453301095}, {1.7798691591117437, 0.44463135151108435}, {1.966399375453088, 0.36326175596496224}, {2.0084825206534154, 0.09858186920491098}, {1.9619063634821907, 0.032441343178034224}, {1.942715776925092, 0.0074784438460866248}, {1.9217834549113941, -0.002714745304667688}}}},
        {2, Input::side, {{{0.93289218939480734, 0.37128737279048624}, {1.2227788629697398, 0.44642363649666417}, {1.3199421062372383, 0.47552260801920987}, {1.5264959937063514, 0.60889647356921328}, {2.2857487147214375, 0.63962277508626986}, {2.4922983577531501, 0.5124576498607879}, {3.0363485661630936, 0.53892628884526972}, {3.3180830605398128, 0.1877560095276859}, {3.0408690601828043, -0.67118139658951803}, {2.2517666053484295, -0.91869807959137773}, {1.744753245865001, -0.4504916509455133}, {1.9633828217631168, -0.099752078534766961}}}},
        {4, Input::mid, {{{0.96591919867279585, 0.14669839414654159}, {1.0832745709647829, 0.12341171553003541}, {1.1097423762432941, 0.1028261144649697}, {1.1424791499792288, 0.082988100659778949}, {1.1870001260910508, 0.059325663784573664}, {1.19318092433951, 0.098940338874493189}, {1.3332114507475303, 0.17839907350609674}, {1.4176810836532587, 0.10225379102483868}, {1.3538160213462664, -0.018662927813123616}, {1.3172024212544358, -0.018591627425944827}, {1.3058127522623677, -0.015260859582579557}, {1.2971315364646712, -0.008114262030763663}}}},
        {4, Input::side, {{{0.96366149641097387, 0.17851836640748739}, {1.0864839213467596, 0.19393044086358555}, {1.1250472853023503, 0.20846499089667625}, {1.2183367107908198, 0.27317052021718574}, {1.5511112249191474, 0.2830988600869076}, {1.667548409288834, 0.21413778480052109}, {1.8959931382988948, 0.16529563282790025}, {1.9959763987674111, -0.023924145152034133}, {1.78163607762141, -0.34523075811945697}, {1.4604262454738237, -0.42726412856938178}, {1.2215093691447398, -0.22740052184443912}, {1.3152951015826215, -0.0518332428788024}}}},
    };
    const double sampleRate = 48000.0;
    for (const auto& c : cases)
    {
        const Settings& s = settingsTable()[static_cast<std::size_t>(c.setting)];
        SCOPED_TRACE(s.name + (c.input == Input::mid ? " mid" : " side"));
        // Low-latency mode reports latency 0, so the response is read from the first sample with
        // no warm-up and no delay removed.
        ToneStage stage = preparedStage(sampleRate, true, s);
        // One second: the slowest pole (near 17 Hz) has decayed far below the tolerance.
        std::vector<double> h(48000);
        for (std::size_t t = 0; t < h.size(); ++t)
        {
            double mid = t == 0 && c.input == Input::mid ? 1.0 : 0.0;
            double side = t == 0 && c.input == Input::side ? 1.0 : 0.0;
            stage.process(mid, side, 0.0);
            h[t] = c.input == Input::mid ? mid : side;
        }
        for (std::size_t i = 0; i < testFrequencies.size(); ++i)
            EXPECT_LE(std::abs(responseAt(h, testFrequencies[i], sampleRate) - c.values[i]), 1e-9)
                << testFrequencies[i] << " Hz";
    }
}

TEST(ToneStageLowLatency, NewCoefficientsApplyAtOnceAndKeepTheSectionStates)
{
    ToneStage stage = preparedStage(48000.0, true, settingsTable()[2]);
    for (int t = 0; t < 1000; ++t)
    {
        double mid = std::sin(0.05 * t), side = 0.5 * std::cos(0.03 * t);
        // Running a signal fills the section states with non-zero values before the settings
        // change.
        stage.process(mid, side, 0.1 * mid);
    }
    // A copy of the side sections, taken before the new design.
    const auto states = stage.sideChain;
    apply(stage, settingsTable()[4]);
    for (std::size_t i = 0; i < states.size(); ++i)
    {
        // The states must survive the redesign bit for bit, so the filters run on without a reset.
        EXPECT_EQ(stage.sideChain[i].z1, states[i].z1);
        EXPECT_EQ(stage.sideChain[i].z2, states[i].z2);
    }
    const ToneStage fresh = preparedStage(48000.0, true, settingsTable()[4]);
    for (std::size_t i = 0; i < states.size(); ++i)
    {
        // The coefficients must equal those of a stage designed fresh with the new settings.
        EXPECT_EQ(stage.sideChain[i].b0, fresh.sideChain[i].b0);
        EXPECT_EQ(stage.sideChain[i].a1, fresh.sideChain[i].a1);
    }
}
