#pragma once

#include "dsp/Biquad.h"

#include <array>
#include <cmath>

namespace vimbrel::dsp
{

// Estimates, sample by sample, the part of the side that is a copy of the mid (for instance a source
// panned off centre, whose side is its mid times a constant). Mid and side are each split into four
// complementary bands (below about 400 Hz, 400 to 1500 Hz, 1500 to 5000 Hz, above); per band the
// least-squares gain from the mid band to the side band is tracked over 5 ms and limited to -1 .. 1,
// and the prediction is the sum of the mid bands scaled by those gains. The tone stage gives the
// prediction the mid curve, so width shaping leaves panned mono content alone.
//
// No parameter, no latency. Real-time: `prepare` only designs (nothing is allocated anywhere);
// `process` is six biquad steps, eight one-pole updates and four divisions.
struct CorrelationStage
{
    static constexpr int splits = 3;
    static constexpr int bands = splits + 1;

    // Band edges of the splitters, Hz, and their Q (Butterworth, divisor 2Q = sqrt 2).
    static constexpr double splitFrequencies[splits] = {400.0, 1500.0, 5000.0};
    static constexpr double splitQ = 0.7071067811865476;
    static constexpr double smoothingTime = 0.005; // seconds, time constant of the regression

    // Keeps the gain finite where a mid band is silent: the gain is then 0.
    static constexpr double powerFloor = 1e-20;

    std::array<Biquad, splits> midSplit{};
    std::array<Biquad, splits> sideSplit{};
    std::array<double, bands> cross{}; // smoothed side band x mid band
    std::array<double, bands> power{}; // smoothed mid band squared
    double smoothing = 0.0;            // one-pole step k, used as y += k (x - y)

    void prepare(double sampleRate) noexcept
    {
        for (int i = 0; i < splits; ++i)
        {
            midSplit[i].setLowPass(splitFrequencies[i], splitQ, sampleRate);
            sideSplit[i] = midSplit[i];
        }
        smoothing = 1.0 - std::exp(-1.0 / (smoothingTime * sampleRate));
        reset();
    }

    // Clears the filter states and the smoothed products; coefficients stay.
    void reset() noexcept
    {
        for (int i = 0; i < splits; ++i)
        {
            midSplit[i].reset();
            sideSplit[i].reset();
        }
        cross.fill(0.0);
        power.fill(0.0);
    }

    // One sample of mid = (L + R) / 2 and side = (L - R) / 2; returns the mid-correlated part of the side.
    double process(double mid, double side) noexcept
    {
        std::array<double, bands> m;
        std::array<double, bands> s;
        split(midSplit, mid, m);
        split(sideSplit, side, s);

        double prediction = 0.0;
        for (int i = 0; i < bands; ++i)
        {
            cross[i] += smoothing * (s[i] * m[i] - cross[i]);
            power[i] += smoothing * (m[i] * m[i] - power[i]);
            const double k = cross[i] / (power[i] + powerFloor);
            prediction += limitGain(k) * m[i];
        }
        return prediction;
    }

private:
    // Successive subtraction: the four bands add up to the input.
    static void split(std::array<Biquad, splits>& sections, double x, std::array<double, bands>& out) noexcept
    {
        double rest = x;
        for (int i = 0; i < splits; ++i)
        {
            out[i] = sections[i].process(rest);
            rest -= out[i];
        }
        out[splits] = rest;
    }

    // -1 .. 1; anything not below 1 (a NaN included) becomes 1.
    static double limitGain(double k) noexcept
    {
        if (k < -1.0)
            return -1.0;
        return k < 1.0 ? k : 1.0;
    }
};

} // namespace vimbrel::dsp
