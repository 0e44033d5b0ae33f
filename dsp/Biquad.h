#pragma once

#include <algorithm>
#include <cmath>

namespace vimbrel::dsp
{

// A second-order section in transposed direct form II, double precision.
//
// The coefficients are normalised by a0. A design writes only the five coefficients and never the
// state, so a running section can be re-designed (a new gain every 16 samples, a parameter change)
// without a click. `reset` clears the state; stages call it when they are prepared.
//
// Design frequencies at or above the limit of `maxDesignFraction` x sampleRate are held just below
// Nyquist, so that a design asked for at a low sample rate stays stable instead of blowing up. No
// design of the chain comes near that limit at 44.1 kHz and above.
struct Biquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0;
    double a1 = 0.0, a2 = 0.0;
    double z1 = 0.0, z2 = 0.0;

    static constexpr double maxDesignFraction = 0.49;

    static double limitFrequency(double f, double sampleRate) noexcept
    {
        return std::min(f, maxDesignFraction * sampleRate);
    }

    double process(double input) noexcept
    {
        const double y = b0 * input + z1;
        z1 = b1 * input - a1 * y + z2;
        z2 = b2 * input - a2 * y;
        return y;
    }

    void reset() noexcept { z1 = z2 = 0.0; }

    void setLowPass(double f, double q, double sampleRate) noexcept
    {
        const auto [s, c] = sinCos(f, sampleRate);
        const double alpha = s / (2.0 * q);
        setNormalised((1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
    }

    void setHighPass(double f, double q, double sampleRate) noexcept
    {
        const auto [s, c] = sinCos(f, sampleRate);
        const double alpha = s / (2.0 * q);
        setNormalised((1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
    }

    // Constant 0 dB peak gain at f.
    void setBandPass(double f, double q, double sampleRate) noexcept
    {
        const auto [s, c] = sinCos(f, sampleRate);
        const double alpha = s / (2.0 * q);
        setNormalised(alpha, 0.0, -alpha, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
    }

    void setAllPass(double f, double q, double sampleRate) noexcept
    {
        const auto [s, c] = sinCos(f, sampleRate);
        const double alpha = s / (2.0 * q);
        setNormalised(1.0 - alpha, -2.0 * c, 1.0 + alpha, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
    }

    void setPeak(double f, double q, double gainDb, double sampleRate) noexcept
    {
        const auto [s, c] = sinCos(f, sampleRate);
        const double alpha = s / (2.0 * q);
        const double a = std::pow(10.0, gainDb / 40.0);
        setNormalised(1.0 + alpha * a, -2.0 * c, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * c, 1.0 - alpha / a);
    }

    void setLowShelf(double f, double q, double gainDb, double sampleRate) noexcept
    {
        const auto [s, c] = sinCos(f, sampleRate);
        setLowShelfFromAlpha(s / (2.0 * q), c, gainDb);
    }

    void setHighShelf(double f, double q, double gainDb, double sampleRate) noexcept
    {
        const auto [s, c] = sinCos(f, sampleRate);
        const double alpha = s / (2.0 * q);
        const double a = std::pow(10.0, gainDb / 40.0);
        const double g = 2.0 * std::sqrt(a) * alpha;
        setNormalised(a * ((a + 1.0) + (a - 1.0) * c + g), -2.0 * a * ((a - 1.0) + (a + 1.0) * c),
                      a * ((a + 1.0) + (a - 1.0) * c - g), (a + 1.0) - (a - 1.0) * c + g,
                      2.0 * ((a - 1.0) - (a + 1.0) * c), (a + 1.0) - (a - 1.0) * c - g);
    }

    // Low shelf with the shelf slope S in place of Q (S = 1 is the steepest monotonic shelf).
    void setLowShelfWithSlope(double f, double slope, double gainDb, double sampleRate) noexcept
    {
        const auto [s, c] = sinCos(f, sampleRate);
        const double a = std::pow(10.0, gainDb / 40.0);
        const double alpha = (s / 2.0) * std::sqrt((a + 1.0 / a) * (1.0 / slope - 1.0) + 2.0);
        setLowShelfFromAlpha(alpha, c, gainDb);
    }

    void setFirstOrderLowPass(double f, double sampleRate) noexcept
    {
        const double k = prewarp(f, sampleRate);
        b0 = b1 = k / (1.0 + k);
        b2 = 0.0;
        a1 = (k - 1.0) / (k + 1.0);
        a2 = 0.0;
    }

    void setFirstOrderHighPass(double f, double sampleRate) noexcept
    {
        const double k = prewarp(f, sampleRate);
        b0 = 1.0 / (1.0 + k);
        b1 = -1.0 / (1.0 + k);
        b2 = 0.0;
        a1 = (k - 1.0) / (k + 1.0);
        a2 = 0.0;
    }

    // sin and cos of w0 = 2 pi f / sampleRate, from one evaluation where the compiler fuses them.
    struct SinCos
    {
        double s, c;
    };

    static SinCos sinCos(double f, double sampleRate) noexcept
    {
        const double w0 = (2.0 * 3.141592653589793 * limitFrequency(f, sampleRate)) / sampleRate;
        return {std::sin(w0), std::cos(w0)};
    }

    // tan(pi f / sampleRate) for the first-order bilinear designs.
    static double prewarp(double f, double sampleRate) noexcept
    {
        return std::tan((3.141592653589793 * limitFrequency(f, sampleRate)) / sampleRate);
    }

private:
    void setNormalised(double nb0, double nb1, double nb2, double na0, double na1, double na2) noexcept
    {
        b0 = nb0 / na0;
        b1 = nb1 / na0;
        b2 = nb2 / na0;
        a1 = na1 / na0;
        a2 = na2 / na0;
    }

    void setLowShelfFromAlpha(double alpha, double c, double gainDb) noexcept
    {
        const double a = std::pow(10.0, gainDb / 40.0);
        const double g = 2.0 * std::sqrt(a) * alpha;
        setNormalised(a * ((a + 1.0) - (a - 1.0) * c + g), 2.0 * a * ((a - 1.0) - (a + 1.0) * c),
                      a * ((a + 1.0) - (a - 1.0) * c - g), (a + 1.0) + (a - 1.0) * c + g,
                      -2.0 * ((a - 1.0) + (a + 1.0) * c), (a + 1.0) + (a - 1.0) * c - g);
    }
};

// A first-order section kept apart from the biquads; same bilinear designs as the first-order forms
// of `Biquad`.
struct FirstOrder
{
    double b0 = 1.0, b1 = 0.0, a1 = 0.0;
    double z1 = 0.0;

    double process(double input) noexcept
    {
        const double y = b0 * input + z1;
        z1 = b1 * input - a1 * y;
        return y;
    }

    void reset() noexcept { z1 = 0.0; }

    void setLowPass(double f, double sampleRate) noexcept
    {
        const double k = Biquad::prewarp(f, sampleRate);
        b0 = b1 = k / (1.0 + k);
        a1 = (k - 1.0) / (k + 1.0);
    }

    void setHighPass(double f, double sampleRate) noexcept
    {
        const double k = Biquad::prewarp(f, sampleRate);
        b0 = 1.0 / (1.0 + k);
        b1 = -1.0 / (1.0 + k);
        a1 = (k - 1.0) / (k + 1.0);
    }
};

} // namespace vimbrel::dsp
