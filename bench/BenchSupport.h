#pragma once

// Input material and counters shared by the benchmarks.

#include "dsp/PushStage.h"
#include "tests/dsp/TestSignals.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace vimbrel::bench
{

// n values uniform in [-1, 1), the same sequence for the same seed: the tests' material.
using dsp::testing::randomVector;

/** One second of hot 48 kHz stereo material: a kick-like low sine every 250 ms over noise, peaking well above
    full scale, so that the loudness and ceiling stages work most of the time. Built once. */
struct KickOverNoise
{
    static constexpr double sampleRate = 48000.0;
    std::vector<double> left, right;

    static const KickOverNoise& get()
    {
        static const KickOverNoise material;
        return material;
    }

private:
    KickOverNoise() : left(static_cast<std::size_t>(sampleRate)), right(left.size())
    {
        std::mt19937 random(11);
        std::normal_distribution<double> normal(0.0, 0.3);
        for (std::size_t n = 0; n < left.size(); ++n)
        {
            const double t = static_cast<double>(n % 12000) / sampleRate;
            const double kick = 2.0 * std::exp(-t * 12.0) * std::sin(2.0 * 3.141592653589793 * 55.0 * t);
            left[n] = kick + normal(random);
            right[n] = kick + normal(random);
        }
    }
};

/** The Limit section as the benchmarks drive it: prepared, switched as asked, at `ceilingDb`, with every
    other setting working hard enough that the clipper and limiter are busy. */
inline void prepareBusyLimit(dsp::PushStage& stage, bool lowLatency, bool enabled, double ceilingDb)
{
    stage.prepare(48000.0, lowLatency);
    stage.setEnabled(enabled);
    stage.setCeiling(ceilingDb);
    stage.setSoftness(40.0);
    stage.setSmooth(50.0);
    stage.setClipDb(3.0);
    stage.setLimiterDb(3.0);
    stage.setAttackRelease(93.0, 230.0);
}

/** Reports the time per processed sample as "ns/sample", for samplesPerIteration samples per iteration. */
inline void setNsPerSample(benchmark::State& state, std::size_t samplesPerIteration)
{
    state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(state.iterations() * samplesPerIteration),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace vimbrel::bench
