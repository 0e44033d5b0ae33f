#pragma once

#include "dsp/ExpLog.h"
#include "dsp/Simd.h"

// Exponential, logarithm and hyperbolic tangent on two- or four-lane double vectors, for the per-sample
// detectors and waveshapers that need one of them on both channels (or on several bands) at once.
//
// Accuracy: within three units in the last place of the standard library's results (the test measures
// them). Domains are those of the callers: `exp` and `expm1` for |x| < 700, `log` for
// positive normal numbers, `tanh` for any finite x. All are branch-free and inline, so they compile
// for whatever the calling function is built for (SSE2, or AVX2 inside a clone). Results are written
// through a reference, so that no vector crosses a call boundary by value.

namespace vimbrel::dsp::simd
{

typedef double Double2 __attribute__((vector_size(16)));
typedef unsigned long long Bits2 __attribute__((vector_size(16)));
typedef unsigned long long Bits4 __attribute__((vector_size(32)));

template <typename V>
struct BitsOf;

template <>
struct BitsOf<Double2>
{
    using Type = Bits2;
};

template <>
struct BitsOf<Double4>
{
    using Type = Bits4;
};

namespace detail
{
// e^r - 1 for |r| <= 0.35 (ln 2 / 2 plus rounding): the Taylor terms of `explog::expm1Reduced` up to r^13,
// whose first omitted term is below 1e-17 relative there, but from r^2 on summed in Estrin's order (pairs,
// then pairs of pairs), which shortens the chain of dependent operations to a third of Horner's. The two
// orders round differently in the last bit, and each caller's results are kept as they are.
template <typename V>
inline __attribute__((always_inline)) void expm1Reduced(const V& r, V& result) noexcept
{
    const V r2 = r * r;
    const V r4 = r2 * r2;
    const V r8 = r4 * r4;
    const V p0 = 0.5 + r * (1.0 / 6.0);
    const V p1 = (1.0 / 24.0) + r * (1.0 / 120.0);
    const V p2 = (1.0 / 720.0) + r * (1.0 / 5040.0);
    const V p3 = (1.0 / 40320.0) + r * (1.0 / 362880.0);
    const V p4 = (1.0 / 3628800.0) + r * (1.0 / 39916800.0);
    const V p5 = (1.0 / 479001600.0) + r * (1.0 / 6227020800.0);
    const V q = (p0 + r2 * p1) + r4 * (p2 + r2 * p3) + r8 * (p4 + r2 * p5);
    result = r + r2 * q;
}

// Splits x into k ln 2 + r with integer k and |r| <= 0.35; returns r and sets `scale` to 2^k.
template <typename V>
inline __attribute__((always_inline)) void reduce(const V& x, V& r, V& scale) noexcept
{
    using Bits = typename BitsOf<V>::Type;
    // The steps of `explog::splitLn2`, written out so that 2^k is formed between them, the order these
    // callers have been compiled from.
    const V shifted = x * explog::log2e + explog::shifter;
    const V k = shifted - explog::shifter;
    // The low bits of `shifted` hold k; k + 1023 in the exponent field is 2^k.
    scale = (V)(((Bits)shifted + 1023) << 52);
    r = (x - k * explog::ln2High) - k * explog::ln2Low;
}
} // namespace detail

template <typename V>
inline __attribute__((always_inline)) void exp(const V& x, V& result) noexcept
{
    V r, scale, p;
    detail::reduce(x, r, scale);
    detail::expm1Reduced(r, p);
    result = scale + scale * p;
}

template <typename V>
inline __attribute__((always_inline)) void expm1(const V& x, V& result) noexcept
{
    V r, scale, p;
    detail::reduce(x, r, scale);
    detail::expm1Reduced(r, p);
    result = scale * p + (scale - 1.0);
}

template <typename V>
inline __attribute__((always_inline)) void log(const V& x, V& result) noexcept
{
    using Bits = typename BitsOf<V>::Type;
    // x = 2^k m with m in [sqrt(1/2), sqrt(2)); log(m) = log(1 + f) from s = f / (2 + f).
    const Bits shifted = (Bits)x + (0x3ff0000000000000ULL - 0x3fe6a09e00000000ULL);
    // The biased exponent 0 .. 2047 as the double 2^52 + e, less 2^52 + 1023.
    const V k = (V)((shifted >> 52) | 0x4330000000000000ULL) - 4503599627371519.0;
    const V m = (V)((shifted & 0x000fffffffffffffULL) + 0x3fe6a09e00000000ULL);
    const V f = m - 1.0;
    const V halfSquare = 0.5 * f * f;
    const V s = f / (2.0 + f);
    const V z = s * s;
    const V w = z * z;
    const V t1 = w * (3.999999999940941908e-01 + w * (2.222219843214978396e-01 + w * 1.531383769920937332e-01));
    const V t2 = z * (6.666666666666735130e-01
                      + w * (2.857142874366239149e-01 + w * (1.818357216161805012e-01 + w * 1.479819860511658591e-01)));
    const V r = t2 + t1;
    result = s * (halfSquare + r) + k * explog::ln2Low - halfSquare + f + k * explog::ln2High;
}

template <typename V>
inline __attribute__((always_inline)) void tanh(const V& x, V& result) noexcept
{
    using Bits = typename BitsOf<V>::Type;
    constexpr unsigned long long sign = 0x8000000000000000ULL;
    // tanh(a) = -t / (t + 2) with t = e^(-2a) - 1; beyond 20 the result rounds to 1 anyway.
    V a = (V)((Bits)x & ~sign);
    const V limit = V{} + 20.0;
    a = a < limit ? a : limit;
    V t;
    expm1(V(-2.0 * a), t);
    const V y = -t / (t + 2.0);
    result = (V)((Bits)y | ((Bits)x & sign));
}

} // namespace vimbrel::dsp::simd

