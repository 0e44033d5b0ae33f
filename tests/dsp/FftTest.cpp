/*
 * Checks the FFT in four ways. The complex forward transform is compared with a naive DFT in long
 * double. A forward and an inverse transform in a row must give back the input, for sizes from 2
 * to 65536. The real transform's packed output is compared with the complex transform's bins.
 * Finally, the inverse real transform must rebuild the signal, both in full and for its second
 * half alone. Every check needs `prepare(n)` before any transform of size n.
 */
#include "dsp/Fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

using vimbrel::dsp::Fft;

namespace
{
constexpr long double pi = 3.141592653589793238462643383279502884L;

std::vector<std::complex<double>> randomSignal(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<std::complex<double>> x(n);
    for (auto& v : x)
        v = {dist(rng), dist(rng)};
    return x;
}

// Naive DFT in long double, with exact angle reduction so the reference is far more accurate than the FFT.
std::vector<std::complex<double>> naiveDft(const std::vector<std::complex<double>>& x)
{
    const std::size_t n = x.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k)
    {
        long double re = 0, im = 0;
        for (std::size_t m = 0; m < n; ++m)
        {
            // Taking (k x m) mod n in integers reduces the angle exactly before it is scaled by
            // 2π. This keeps large products from losing precision.
            const long double angle = -2 * pi * static_cast<long double>((k * m) % n) / static_cast<long double>(n);
            const long double c = std::cos(angle), s = std::sin(angle);
            re += x[m].real() * c - x[m].imag() * s;
            im += x[m].real() * s + x[m].imag() * c;
        }
        // The sums stay in long double and are rounded to double only once, at the end.
        out[k] = {static_cast<double>(re), static_cast<double>(im)};
    }
    return out;
}

double maxAbs(const std::vector<std::complex<double>>& x)
{
    double m = 0;
    for (const auto& v : x)
        m = std::max(m, std::abs(v));
    return m;
}
} // namespace

TEST(Fft, ForwardMatchesANaiveDftAt512Points)
{
    const auto x = randomSignal(512, 1);
    const auto reference = naiveDft(x);

    Fft fft;
    fft.prepare(512);
    auto y = x;
    fft.forward(y.data());

    const double scale = maxAbs(reference);
    for (std::size_t k = 0; k < y.size(); ++k)
        ASSERT_NEAR(std::abs(y[k] - reference[k]) / scale, 0.0, 1e-14) << "bin " << k;
}

TEST(Fft, InverseAfterForwardReturnsTheInput)
{
    for (const std::size_t n : {std::size_t{2}, std::size_t{4}, std::size_t{512}, std::size_t{65536}})
    {
        const auto x = randomSignal(n, static_cast<unsigned>(n));
        Fft fft;
        fft.prepare(n);
        auto y = x;
        fft.forward(y.data());
        // Forward then inverse gives back the input with no further scaling, so the 1/n factor
        // belongs to `inverse`.
        fft.inverse(y.data());

        double worst = 0;
        for (std::size_t m = 0; m < n; ++m)
            worst = std::max(worst, std::abs(y[m] - x[m]));
        EXPECT_LT(worst, 1e-14) << "n = " << n;
    }
}

TEST(Fft, RealTransformMatchesTheComplexTransformInPackedPermutedForm)
{
    for (const std::size_t n : {std::size_t{8}, std::size_t{16}, std::size_t{32}, std::size_t{512}, std::size_t{4096}})
    {
        const auto signal = randomSignal(n, 7);
        std::vector<double> x(n);
        std::vector<std::complex<double>> complexX(n);
        for (std::size_t m = 0; m < n; ++m)
        {
            x[m] = signal[m].real();
            complexX[m] = x[m];
        }

        Fft fft;
        fft.prepare(n);
        fft.forward(complexX.data());
        std::vector<double> re(n / 2), im(n / 2);
        // n real samples go into n/2 real parts and n/2 imaginary parts.
        fft.forwardReal(x.data(), re.data(), im.data());

        const double tolerance = 1e-14 * maxAbs(complexX);
        EXPECT_NEAR(re[0], complexX[0].real(), tolerance) << "n = " << n;
        // For real input both the DC bin and the Nyquist bin are real. So position 0 holds DC in
        // `re` and bin n/2 in `im`.
        EXPECT_NEAR(im[0], complexX[n / 2].real(), tolerance) << "n = " << n;
        std::vector<bool> seen(n / 2, false);
        for (std::size_t q = 1; q < n / 2; ++q)
        {
            // `realBinAt` gives the bin stored at each packed position. The `seen` flags check
            // that positions 1 to n/2 - 1 map onto each bin from 1 to n/2 - 1 exactly once.
            const std::size_t k = fft.realBinAt(q);
            ASSERT_TRUE(k >= 1 && k < n / 2 && !seen[k]) << "n = " << n << ", position " << q;
            seen[k] = true;
            ASSERT_NEAR(re[q], complexX[k].real(), tolerance) << "n = " << n << ", bin " << k;
            ASSERT_NEAR(im[q], complexX[k].imag(), tolerance) << "n = " << n << ", bin " << k;
        }

        // The second-half check below must start from the same spectrum, so it gets copies.
        std::vector<double> reCopy = re, imCopy = im;
        std::vector<double> back(n);
        fft.inverseReal(re.data(), im.data(), back.data());
        for (std::size_t m = 0; m < n; ++m)
            ASSERT_NEAR(back[m], x[m], 1e-14) << "n = " << n << ", sample " << m;

        // The second half alone: sample n/2 + 2t at real position n/4 + t, n/2 + 2t + 1 at imaginary.
        if (n >= 16)
        {
            // The result is written into the upper halves of the two arrays. For n = 16, t = 0
            // reads x[8] from reCopy[4] and x[9] from imCopy[4].
            fft.inverseRealSecondHalf(reCopy.data(), imCopy.data());
            for (std::size_t t = 0; t < n / 4; ++t)
            {
                ASSERT_NEAR(reCopy[n / 4 + t], x[n / 2 + 2 * t], 1e-14) << "n = " << n << ", t = " << t;
                ASSERT_NEAR(imCopy[n / 4 + t], x[n / 2 + 2 * t + 1], 1e-14) << "n = " << n << ", t = " << t;
            }
        }
    }
}
