#pragma once

// exp, expm1 of a reduced argument and log10 with the series of `explog` (ExpLog.h) evaluated in Estrin's
// scheme instead of Horner's: the same polynomials, so the same accuracy (within a few ulps of the library
// functions; results differ from `explog`'s in the last bit or two), in about half the latency. For the
// per-sample gain computers whose logarithm and exponential lie on the path from a sample to its output.

#include "dsp/ExpLog.h"

namespace vimbrel::dsp::shortexplog
{

/** e^r - 1 for |r| <= ln 2 / 2: the Taylor series to r^13, as `explog::expm1Reduced`, for a double or a
    vector of them. */
template <typename T>
inline __attribute__((always_inline)) void expm1Reduced(const T& r, T& result) noexcept
{
    // r + r^2 (c0 + c1 r + ... + c11 r^11) with c_i = 1 / (i + 2)!.
    const T r2 = r * r;
    const T r4 = r2 * r2;
    const T r8 = r4 * r4;
    const T p01 = r * (1.0 / 6.0) + 0.5;
    const T p23 = r * (1.0 / 120.0) + 1.0 / 24.0;
    const T p45 = r * (1.0 / 5040.0) + 1.0 / 720.0;
    const T p67 = r * (1.0 / 362880.0) + 1.0 / 40320.0;
    const T p89 = r * (1.0 / 39916800.0) + 1.0 / 3628800.0;
    const T p1011 = r * (1.0 / 6227020800.0) + 1.0 / 479001600.0;
    const T p03 = p23 * r2 + p01;
    const T p47 = p67 * r2 + p45;
    const T p811 = p1011 * r2 + p89;
    const T p07 = p47 * r4 + p03;
    const T q = p811 * r8 + p07;
    result = r + r2 * q;
}

/** e^x; arguments beyond +-700 (and NaN) go to the library. */
inline double exp(double x) noexcept
{
    if (!(x >= -700.0 && x <= 700.0))
        return std::exp(x);

    double shifted, r, expm1r;
    explog::splitLn2(x, shifted, r);
    expm1Reduced(r, expm1r);
    const double twoToN = explog::fromBits((explog::toBits(shifted) + 1023) << 52);
    return twoToN + twoToN * expm1r;
}

/** log10(x); arguments that are not positive normal numbers (and NaN) go to the library. */
inline double log10(double x) noexcept
{
    constexpr double log10e = 0.43429448190325182765;
    constexpr double log10Of2High = 3.01029995663611771306e-01; // log10(2) split so that e x high is exact
    constexpr double log10Of2Low = 3.69423907715893078616e-13;
    constexpr double sqrtHalf = 0.70710678118654752440;
    if (!(x >= 2.2250738585072014e-308 && x <= 1.7976931348623157e308))
        return std::log10(x);

    // x = 2^e m with m in [sqrt(1/2), sqrt(2)).
    const std::uint64_t bits = explog::toBits(x);
    int e = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
    double m = explog::fromBits((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
    if (m >= 2.0 * sqrtHalf)
    {
        m *= 0.5;
        ++e;
    }

    // ln m = 2 atanh(s) = 2 (s + s^3 / 3 + s^5 / 5 + ... + s^23 / 23) with s = (m - 1) / (m + 1).
    const double f = m - 1.0; // exact
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double z2 = z * z;
    const double z4 = z2 * z2;
    const double z8 = z4 * z4;
    const double p01 = z * (1.0 / 5.0) + 1.0 / 3.0;
    const double p23 = z * (1.0 / 9.0) + 1.0 / 7.0;
    const double p45 = z * (1.0 / 13.0) + 1.0 / 11.0;
    const double p67 = z * (1.0 / 17.0) + 1.0 / 15.0;
    const double p89 = z * (1.0 / 21.0) + 1.0 / 19.0;
    const double p03 = p23 * z2 + p01;
    const double p47 = p67 * z2 + p45;
    const double p810 = z2 * (1.0 / 23.0) + p89;
    const double p07 = p47 * z4 + p03;
    const double q = p810 * z8 + p07;
    const double lnM = 2.0 * s + (2.0 * s) * (z * q);

    const double exponent = static_cast<double>(e);
    return exponent * log10Of2High + (lnM * log10e + exponent * log10Of2Low);
}

} // namespace vimbrel::dsp::shortexplog
