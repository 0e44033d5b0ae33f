#pragma once

// exp and log10 for the per-sample gain computers, inline so that they compile into the calling stage's
// per-sample code: within a few ulps of the library functions, at a fraction of the cost of a library call.

#include <cmath>
#include <cstdint>
#include <cstring>

namespace vimbrel::dsp::explog
{

inline double fromBits(std::uint64_t bits) noexcept
{
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline std::uint64_t toBits(double value) noexcept
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// ln 2 split so that n x ln2High is exact for whole numbers |n| < 2048.
constexpr double ln2High = 6.93147180369123816490e-01;
constexpr double ln2Low = 1.90821492927058770002e-10;
constexpr double log2e = 1.4426950408889634;
// 1.5 x 2^52: adding it rounds a double of magnitude below 2^51 to a whole number, held in the low
// mantissa bits.
constexpr double shifter = 6755399441055744.0;

/** Splits x (a double or a vector of them) into n ln 2 + r with a whole number n and |r| <= ln 2 / 2
    (plus rounding). `shifted` is n + 1.5 x 2^52, whose low mantissa bits hold n: adding 1023 to those
    and moving them into the exponent field gives 2^n. */
template <typename T>
inline __attribute__((always_inline)) void splitLn2(const T& x, T& shifted, T& r) noexcept
{
    shifted = x * log2e + shifter;
    const T n = shifted - shifter;
    r = (x - n * ln2High) - n * ln2Low;
}

/** e^r - 1 for |r| <= ln 2 / 2 by its Taylor series to r^13 in Horner's order (the first term left out
    is below 5e-18), for a double or a vector of them. */
template <typename T>
inline __attribute__((always_inline)) void expm1Reduced(const T& r, T& result) noexcept
{
    T q = r * (1.0 / 6227020800.0) + 1.0 / 479001600.0;
    q = q * r + 1.0 / 39916800.0;
    q = q * r + 1.0 / 3628800.0;
    q = q * r + 1.0 / 362880.0;
    q = q * r + 1.0 / 40320.0;
    q = q * r + 1.0 / 5040.0;
    q = q * r + 1.0 / 720.0;
    q = q * r + 1.0 / 120.0;
    q = q * r + 1.0 / 24.0;
    q = q * r + 1.0 / 6.0;
    q = q * r + 0.5;
    result = r + (r * r) * q;
}

/** e^x for -700 <= x <= 700 with the given series for e^r - 1 on the reduced argument
    (`expm1Series(r, result)`, |r| <= ln 2 / 2); no range check, for callers that know their range. */
template <typename Expm1Series>
inline __attribute__((always_inline)) double expInRangeWith(double x, Expm1Series expm1Series) noexcept
{
    // e^x = 2^n e^r.
    double shifted, r, expm1r;
    splitLn2(x, shifted, r);
    expm1Series(r, expm1r);
    const double twoToN = fromBits((toBits(shifted) + 1023) << 52);
    return twoToN + twoToN * expm1r;
}

/** e^x with the given series for e^r - 1 on the reduced argument (`expm1Series(r, result)`, |r| <= ln 2 / 2);
    arguments beyond +-700 (and NaN) go to the library. */
template <typename Expm1Series>
inline __attribute__((always_inline)) double expWith(double x, Expm1Series expm1Series) noexcept
{
    if (!(x >= -700.0 && x <= 700.0))
        return std::exp(x);
    return expInRangeWith(x, expm1Series);
}

/** log10(x) for a positive normal x (2^-1022 <= x <= the largest double) with the given series for the odd
    part of atanh: `atanhSeries(z)` returns q with atanh(s) = s + s z q, z = s^2, |s| <= 0.1716. No range
    check, for callers that know their range. */
template <typename AtanhSeries>
inline __attribute__((always_inline)) double log10OfNormalWith(double x, AtanhSeries atanhSeries) noexcept
{
    constexpr double log10e = 0.43429448190325182765;
    constexpr double log10Of2High = 3.01029995663611771306e-01; // log10(2) split so that e x high is exact
    constexpr double log10Of2Low = 3.69423907715893078616e-13;
    constexpr double sqrtTwo = 1.41421356237309504880;

    // x = 2^e m with m in [sqrt(1/2), sqrt(2)), picked without a branch.
    const std::uint64_t bits = toBits(x);
    const double rawM = fromBits((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
    const bool high = rawM >= sqrtTwo;
    const double m = high ? rawM * 0.5 : rawM;
    const double exponent = static_cast<double>(static_cast<int>((bits >> 52) & 0x7ff) - 1023 + (high ? 1 : 0));

    // ln m = 2 atanh(s) with s = (m - 1) / (m + 1).
    const double f = m - 1.0; // exact
    const double s = f / (2.0 + f);
    const double s2 = s * s;
    const double lnM = 2.0 * s + (2.0 * s) * (s2 * atanhSeries(s2));
    return exponent * log10Of2High + (lnM * log10e + exponent * log10Of2Low);
}

/** log10(x) with the given series for the odd part of atanh (see `log10OfNormalWith`). Arguments that are
    not positive normal numbers (and NaN) go to the library. */
template <typename AtanhSeries>
inline __attribute__((always_inline)) double log10With(double x, AtanhSeries atanhSeries) noexcept
{
    if (!(x >= 2.2250738585072014e-308 && x <= 1.7976931348623157e308))
        return std::log10(x);
    return log10OfNormalWith(x, atanhSeries);
}

/** e^x; arguments beyond +-700 (and NaN) go to the library. */
inline double exp(double x) noexcept
{
    return expWith(x, [](double r, double& result) { expm1Reduced(r, result); });
}

/** log10(x); arguments that are not positive normal numbers (and NaN) go to the library. */
inline double log10(double x) noexcept
{
    // 1/3 + z/5 + z^2/7 + ... + z^10/23 in Horner's order; the first term left out, s^25 / 25, is below
    // 1e-17 of the sum.
    return log10With(x, [](double z) {
        double q = z * (1.0 / 23.0) + 1.0 / 21.0;
        q = q * z + 1.0 / 19.0;
        q = q * z + 1.0 / 17.0;
        q = q * z + 1.0 / 15.0;
        q = q * z + 1.0 / 13.0;
        q = q * z + 1.0 / 11.0;
        q = q * z + 1.0 / 9.0;
        q = q * z + 1.0 / 7.0;
        q = q * z + 1.0 / 5.0;
        return q * z + 1.0 / 3.0;
    });
}

} // namespace vimbrel::dsp::explog
