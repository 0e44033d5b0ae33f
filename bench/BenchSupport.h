#pragma once

// Input material and counters shared by the building-block benchmarks.

#include "tests/dsp/TestSignals.h"

#include <benchmark/benchmark.h>

#include <cstddef>

namespace vimbrel::bench
{

// n values uniform in [-1, 1), the same sequence for the same seed: the tests' material.
using dsp::testing::randomVector;

/** Reports the time per processed sample as "ns/sample", for samplesPerIteration samples per iteration. */
inline void setNsPerSample(benchmark::State& state, std::size_t samplesPerIteration)
{
    state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(state.iterations() * samplesPerIteration),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace vimbrel::bench
