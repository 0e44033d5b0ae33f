#pragma once

// Hot stereo test material for the ceiling stages: each signal is scaled so that its largest sample
// sits a given number of dB above the ceiling. Also the rates and modes both stages are tested at.

#include "dsp/Biquad.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef VIMBREL_HAVE_EBUR128
#include <ebur128.h>
#endif

namespace vimbrel::dsp::testing
{

struct HotCase
{
    double sampleRate;
    bool lowLatency;
};

// Every common rate in both modes.
inline auto hotCases()
{
    return ::testing::Values(HotCase{44100.0, false}, HotCase{44100.0, true}, HotCase{48000.0, false},
                             HotCase{48000.0, true}, HotCase{96000.0, false}, HotCase{96000.0, true});
}

// Test names for a parameter that selects low-latency mode.
inline std::string modeName(const ::testing::TestParamInfo<bool>& mode)
{
    return mode.param ? "LowLatency" : "Normal";
}

struct Stereo
{
    std::vector<double> left, right;
};

enum class Material
{
    noise,
    squares,
    sweep,
    drums
};

inline std::string materialName(Material material)
{
    switch (material)
    {
        case Material::noise: return "noise";
        case Material::squares: return "squares";
        case Material::sweep: return "sweep";
        case Material::drums: return "drums";
    }
    return "?";
}

inline Stereo makeMaterial(Material material, double sampleRate, double seconds)
{
    constexpr double twoPi = 6.283185307179586;
    const auto n = static_cast<std::size_t>(seconds * sampleRate);
    Stereo s{std::vector<double>(n), std::vector<double>(n)};
    std::mt19937 random(1234);
    std::normal_distribution<double> gauss(0.0, 1.0);
    switch (material)
    {
        case Material::noise:
            for (std::size_t i = 0; i < n; ++i)
            {
                s.left[i] = gauss(random);
                s.right[i] = 0.5 * s.left[i] + gauss(random);
            }
            break;
        case Material::squares:
            // Naive (aliased) squares with sharp edges, a bass and a mid tone on each side.
            for (std::size_t i = 0; i < n; ++i)
            {
                const double t = static_cast<double>(i) / sampleRate;
                const auto square = [](double phase) { return phase - std::floor(phase) < 0.5 ? 1.0 : -1.0; };
                s.left[i] = square(997.0 * t) + 0.7 * square(61.0 * t);
                s.right[i] = square(3163.0 * t + 0.25) + 0.7 * square(43.0 * t);
            }
            break;
        case Material::sweep:
        {
            // Logarithmic sine sweep from 20 Hz to 20 kHz, the right channel in quadrature.
            const double rate = std::log(1000.0) / seconds;
            for (std::size_t i = 0; i < n; ++i)
            {
                const double t = static_cast<double>(i) / sampleRate;
                const double phase = twoPi * 20.0 * (std::exp(rate * t) - 1.0) / rate;
                s.left[i] = std::sin(phase);
                s.right[i] = std::cos(phase);
            }
            break;
        }
        case Material::drums:
        {
            // Kicks with a falling pitch and snare-like noise bursts, each with an instant attack.
            std::vector<double> noiseBurst(n);
            for (auto& v : noiseBurst)
                v = gauss(random);
            const auto period = static_cast<std::size_t>(0.25 * sampleRate);
            for (std::size_t i = 0; i < n; ++i)
            {
                const std::size_t beat = i / period;
                const double t = static_cast<double>(i % period) / sampleRate;
                double kick = 0.0, snare = 0.0;
                if (beat % 2 == 0)
                    kick = std::sin(twoPi * (50.0 * t + 60.0 * (1.0 - std::exp(-t / 0.03)) * 0.03 / 1.0 * 100.0 / 3.0))
                           * std::exp(-t / 0.12);
                else
                    snare = noiseBurst[i] * std::exp(-t / 0.05) + std::sin(twoPi * 190.0 * t) * std::exp(-t / 0.08);
                const double hat = (i % (period / 2)) < 64 ? noiseBurst[(i * 7) % n] * 0.3 : 0.0;
                s.left[i] = kick + 0.8 * snare + hat;
                s.right[i] = kick + 0.6 * snare - hat;
            }
            break;
        }
    }
    return s;
}

// Scales the material so that its largest absolute sample is `overDb` above `ceilingDb`.
inline void scaleAboveCeiling(Stereo& s, double ceilingDb, double overDb)
{
    double peak = 0.0;
    for (std::size_t i = 0; i < s.left.size(); ++i)
        peak = std::max({peak, std::abs(s.left[i]), std::abs(s.right[i])});
    const double gain = std::pow(10.0, (ceilingDb + overDb) / 20.0) / peak;
    for (std::size_t i = 0; i < s.left.size(); ++i)
    {
        s.left[i] *= gain;
        s.right[i] *= gain;
    }
}

// Runs a stage over the material in place.
template <typename Stage>
void run(Stage& stage, Stereo& s)
{
    for (std::size_t i = 0; i < s.left.size(); ++i)
        stage.process(s.left[i], s.right[i]);
}

// Runs `single` over `bySample` one sample at a time and `runs` over `byRun` through its block form, in runs
// of the given lengths taken in turn; before run k, settings(stage, k) is applied to both stages.
template <typename Stage, std::size_t Lengths, typename Settings>
void runSinglesAndRuns(Stage& single, Stage& runs, Stereo& bySample, Stereo& byRun,
                       const std::size_t (&lengths)[Lengths], Settings settings)
{
    std::size_t start = 0;
    for (std::size_t k = 0; start < bySample.left.size(); ++k)
    {
        settings(single, k);
        settings(runs, k);
        const std::size_t count = std::min(lengths[k % Lengths], bySample.left.size() - start);
        for (std::size_t i = start; i < start + count; ++i)
            single.process(bySample.left[i], bySample.right[i]);
        runs.process(byRun.left.data() + start, byRun.right.data() + start, count);
        start += count;
    }
}

// Every sample of `actual` within `tolerance` of `expected`.
inline void expectSamplesNear(const Stereo& actual, const Stereo& expected, double tolerance)
{
    ASSERT_EQ(actual.left.size(), expected.left.size());
    for (std::size_t i = 0; i < actual.left.size(); ++i)
    {
        ASSERT_NEAR(actual.left[i], expected.left[i], tolerance) << "sample " << i;
        ASSERT_NEAR(actual.right[i], expected.right[i], tolerance) << "sample " << i;
    }
}

inline double samplePeak(const Stereo& s)
{
    double peak = 0.0;
    for (std::size_t i = 0; i < s.left.size(); ++i)
        peak = std::max({peak, std::abs(s.left[i]), std::abs(s.right[i])});
    return peak;
}

// Removes the content above 0.375 x sampleRate (18 kHz at 48 kHz) with an eighth-order Butterworth
// low-pass, so that the material stays inside the band in which a four-times interpolator is exact.
inline void bandLimit(Stereo& s, double sampleRate)
{
    constexpr double butterworthQ[4] = {0.5097955791041592, 0.6013448869350453, 0.8999762231364156,
                                        2.5629154477415055};
    for (auto* channel : {&s.left, &s.right})
    {
        Biquad sections[4];
        for (int i = 0; i < 4; ++i)
            sections[i].setLowPass(0.375 * sampleRate, butterworthQ[i], sampleRate);
        for (auto& v : *channel)
            for (auto& section : sections)
                v = section.process(v);
    }
}

// Largest true peak of the two channels in dBTP, measured by libebur128 (ITU-R BS.1770), when the
// test binary links it; otherwise NaN.
inline double ebur128TruePeakDb(const Stereo& s, double sampleRate)
{
#ifdef VIMBREL_HAVE_EBUR128
    ebur128_state* state = ebur128_init(2, static_cast<unsigned long>(sampleRate), EBUR128_MODE_TRUE_PEAK);
    std::vector<double> frames(2 * s.left.size());
    for (std::size_t i = 0; i < s.left.size(); ++i)
    {
        frames[2 * i] = s.left[i];
        frames[2 * i + 1] = s.right[i];
    }
    ebur128_add_frames_double(state, frames.data(), s.left.size());
    double left = 0.0, right = 0.0;
    ebur128_true_peak(state, 0, &left);
    ebur128_true_peak(state, 1, &right);
    ebur128_destroy(&state);
    return 20.0 * std::log10(std::max(left, right));
#else
    (void) s;
    (void) sampleRate;
    return std::nan("");
#endif
}

} // namespace vimbrel::dsp::testing
