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

/** 1/3 + z/5 + z^2/7 + ... + z^10/23, the atanh series of `explog::log10`, in Estrin's order. */
inline __attribute__((always_inline)) double atanhSeries(double z) noexcept
{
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
    return p810 * z8 + p07;
}

/** e^x; arguments beyond +-700 (and NaN) go to the library. */
inline double exp(double x) noexcept
{
    return explog::expWith(x, [](double r, double& result) { expm1Reduced(r, result); });
}

/** e^x for -700 <= x <= 700, without the range check (and so without a library call in the caller's code). */
inline __attribute__((always_inline)) double expInRange(double x) noexcept
{
    return explog::expInRangeWith(x, [](double r, double& result) { expm1Reduced(r, result); });
}

/** log10(x); arguments that are not positive normal numbers (and NaN) go to the library. */
inline double log10(double x) noexcept
{
    return explog::log10With(x, [](double z) { return atanhSeries(z); });
}

/** log10(x) for a positive normal x, without the range check (and so without a library call in the caller's
    code). */
inline __attribute__((always_inline)) double log10OfNormal(double x) noexcept
{
    return explog::log10OfNormalWith(x, [](double z) { return atanhSeries(z); });
}

} // namespace vimbrel::dsp::shortexplog
