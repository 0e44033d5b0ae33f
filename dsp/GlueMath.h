#pragma once

#include "dsp/ExpLog.h"
#include "dsp/VectorMath.h"

#include <cmath>
#include <cstdint>

// The two transcendental steps on the Glue gain computers' per-sample path, from small tables instead of
// long series, and without a division: both lie on the path from a sample to its output.
//
// `log`: ln x for positive normal x, on two lanes. x = 2^k m with m in [sqrt(1/2), sqrt(2)); the top
// seven bits of m pick one of 129 intervals, whose centre c gives ln m = ln c + ln(1 + r) with
// r = m / c - 1, |r| < 0.004, from a series of degree six (first omitted term below 3e-18). Within
// 1.5 x 2^-52 x max(1, |ln x|) of the exact value: an absolute error near x = 1, which is what a
// difference of two levels in nepers carries into a factor.
//
// `exp`: e^x for |x| < 44 (no checks). x = (32 k + j) ln 2 / 32 + r with |r| <= ln 2 / 64, and
// e^x = 2^k 2^(j/32) e^r with e^r from a series of degree six (first omitted term below 2e-18 relative).
// Within two units in the last place.
namespace vimbrel::dsp::gluemath
{

namespace detail
{
using simd::Bits2;
using simd::Double2;

constexpr std::uint64_t sqrtHalfBits = 0x3fe6a09e00000000ULL; // m's bits start at those of sqrt(1/2)
constexpr int indexShift = 45;                                // 52 - 7 bits of the mantissa
constexpr std::uint64_t firstIndex = sqrtHalfBits >> indexShift;

constexpr double shifter = 6755399441055744.0; // 1.5 x 2^52: adding it rounds to a whole number
constexpr std::uint64_t shifterBits = 0x4338000000000000ULL;
constexpr double stepsPerNeper = 32.0 / 0.6931471805599453; // 32 / ln 2
constexpr double stepHigh = explog::ln2High / 32.0;         // n x this is exact for |n| < 2048
constexpr double stepLow = explog::ln2Low / 32.0;

struct Tables
{
    alignas(16) double logarithms[129][2]; // per interval: 1 / centre and ln(centre)
    double powers[32];                     // 2^(j / 32)
    // The constants of `log`, each in both lanes. Set at run time, so that the compiler reads them
    // as memory operands instead of building each vector from an immediate.
    Bits2 offset, mantissa, sqrtHalf, exponentAsDouble, indexBase;
    Double2 exponentBias, one, ln2High, ln2Low, minusHalf, a3, a4, a5, a6;

    Tables() noexcept
    {
        const auto bits = [](std::uint64_t v) { return Bits2{v, v}; };
        const auto lanes = [](double v) { return Double2{v, v}; };
        offset = bits(0x3ff0000000000000ULL - sqrtHalfBits); // moves sqrt(1/2) to 1
        mantissa = bits(0x000fffffffffffffULL);
        sqrtHalf = bits(sqrtHalfBits);
        exponentAsDouble = bits(0x4330000000000000ULL); // the biased exponent e as the double 2^52 + e
        indexBase = bits(firstIndex);
        exponentBias = lanes(4503599627371519.0); // 2^52 + 1023
        one = lanes(1.0);
        ln2High = lanes(explog::ln2High); // k x this is exact
        ln2Low = lanes(explog::ln2Low);
        a3 = lanes(1.0 / 3.0);
        a4 = lanes(-1.0 / 4.0);
        a5 = lanes(1.0 / 5.0);
        a6 = lanes(-1.0 / 6.0);
        minusHalf = lanes(-0.5);
        for (std::uint64_t j = 0; j < 129; ++j)
        {
            const std::uint64_t lowBits = (firstIndex + j) << indexShift;
            const std::uint64_t highBits = (firstIndex + j + 1) << indexShift;
            double low, high;
            __builtin_memcpy(&low, &lowBits, sizeof low);
            __builtin_memcpy(&high, &highBits, sizeof high);
            const double inverse = 2.0 / (low + high);
            logarithms[j][0] = inverse;
            logarithms[j][1] = static_cast<double>(-std::log(static_cast<long double>(inverse)));
        }
        for (int j = 0; j < 32; ++j)
            powers[j] = static_cast<double>(std::exp2(static_cast<long double>(j) / 32.0L));
    }
};

inline const Tables tables;
} // namespace detail

inline __attribute__((always_inline)) void log(const simd::Double2& x, simd::Double2& result) noexcept
{
    using namespace detail;
    const Tables& t = tables;
    const Bits2 shifted = (Bits2)x + t.offset;
    const Bits2 mBits = (shifted & t.mantissa) + t.sqrtHalf;
    const Double2 k = (Double2)((shifted >> 52) | t.exponentAsDouble) - t.exponentBias;
    const Bits2 index = (mBits >> indexShift) - t.indexBase;
    const double* const e0 = t.logarithms[index[0]];
    const double* const e1 = t.logarithms[index[1]];
    const Double2 inverse = {e0[0], e1[0]};
    const Double2 centre = {e0[1], e1[1]};
    const Double2 r = (Double2)mBits * inverse - t.one;
    const Double2 r2 = r * r;
    const Double2 r4 = r2 * r2;
    const Double2 low = t.minusHalf + r * t.a3;
    const Double2 high = (t.a4 + r * t.a5) + r2 * t.a6;
    const Double2 series = r + (r2 * low + r4 * high);
    result = (k * t.ln2High + centre) + (series + k * t.ln2Low);
}

// The same on four lanes (two samples of the two lanes above), lane by lane the same arithmetic.
inline __attribute__((always_inline)) void log(const simd::Double4& x, simd::Double4& result) noexcept
{
    using namespace detail;
    using simd::Bits4;
    using simd::Double4;
    const Tables& t = tables;
    const Bits4 shifted = (Bits4)x + (Bits4{} + t.offset[0]);
    const Bits4 mBits = (shifted & (Bits4{} + t.mantissa[0])) + (Bits4{} + t.sqrtHalf[0]);
    const Double4 k = (Double4)((shifted >> 52) | (Bits4{} + t.exponentAsDouble[0])) - (Double4{} + t.exponentBias[0]);
    const Bits4 index = (mBits >> indexShift) - (Bits4{} + t.indexBase[0]);
    const double* const e0 = t.logarithms[index[0]];
    const double* const e1 = t.logarithms[index[1]];
    const double* const e2 = t.logarithms[index[2]];
    const double* const e3 = t.logarithms[index[3]];
    const Double4 inverse = {e0[0], e1[0], e2[0], e3[0]};
    const Double4 centre = {e0[1], e1[1], e2[1], e3[1]};
    const Double4 r = (Double4)mBits * inverse - (Double4{} + t.one[0]);
    const Double4 r2 = r * r;
    const Double4 r4 = r2 * r2;
    const Double4 low = (Double4{} + t.minusHalf[0]) + r * (Double4{} + t.a3[0]);
    const Double4 high = ((Double4{} + t.a4[0]) + r * (Double4{} + t.a5[0])) + r2 * (Double4{} + t.a6[0]);
    const Double4 series = r + (r2 * low + r4 * high);
    result = (k * (Double4{} + t.ln2High[0]) + centre) + (series + k * (Double4{} + t.ln2Low[0]));
}

inline __attribute__((always_inline)) double exp(double x) noexcept
{
    using namespace detail;
    const double shifted = x * stepsPerNeper + shifter;
    const double n = shifted - shifter;
    const double r = (x - n * stepHigh) - n * stepLow;
    std::uint64_t bits;
    __builtin_memcpy(&bits, &shifted, sizeof bits);
    // The low bits of `shifted` hold n = 32 k + j.
    const std::uint64_t scaleBits = ((bits >> 5) - (shifterBits >> 5) + 1023) << 52;
    double scale;
    __builtin_memcpy(&scale, &scaleBits, sizeof scale);
    const double r2 = r * r;
    const double r4 = r2 * r2;
    const double p =
        r + (r2 * (0.5 + r * (1.0 / 6.0)) + r4 * ((1.0 / 24.0 + r * (1.0 / 120.0)) + r2 * (1.0 / 720.0)));
    const double power = tables.powers[bits & 31] * scale;
    return power + power * p;
}

} // namespace vimbrel::dsp::gluemath
