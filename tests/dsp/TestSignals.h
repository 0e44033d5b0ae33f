#pragma once

// Test material and references shared by the convolution tests.

#include <cstddef>
#include <random>
#include <vector>

namespace vimbrel::dsp::testing
{

/** n values uniform in [-1, 1), the same sequence for the same seed. */
inline std::vector<double> randomVector(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(n);
    for (auto& x : v)
        x = dist(rng);
    return v;
}

/** Linear convolution evaluated directly in long double: y[t] = sum over k of h[k] x[t - k], for the first
    x.size() outputs. */
inline std::vector<double> directConvolution(const std::vector<double>& x, const std::vector<double>& h)
{
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t t = 0; t < x.size(); ++t)
    {
        long double sum = 0;
        for (std::size_t k = 0; k < h.size() && k <= t; ++k)
            sum += static_cast<long double>(h[k]) * x[t - k];
        y[t] = static_cast<double>(sum);
    }
    return y;
}

} // namespace vimbrel::dsp::testing
