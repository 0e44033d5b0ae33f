#pragma once

// Input material and counters shared by the building-block benchmarks.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

namespace vimbrel::bench
{

/** n values uniform in [-1, 1), the same sequence for the same seed. */
inline std::vector<double> noise(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(n);
    for (auto& x : v)
        x = dist(rng);
    return v;
}

/** Reports the time per processed sample as "ns/sample", for samplesPerIteration samples per iteration. */
inline void setNsPerSample(benchmark::State& state, std::size_t samplesPerIteration)
{
    state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(state.iterations() * samplesPerIteration),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace vimbrel::bench
