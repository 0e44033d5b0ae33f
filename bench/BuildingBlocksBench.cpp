#include "dsp/Convolver.h"
#include "dsp/Oversampler.h"
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

using namespace vimbrel::dsp;

namespace
{
using vimbrel::bench::noise;

constexpr std::size_t samplesPerIteration = 4096;

void perSample(benchmark::State& state)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samplesPerIteration));
    vimbrel::bench::setNsPerSample(state, samplesPerIteration);
}
} // namespace

// One convolver, one sample at a time, with a response of state.range(0) taps.
static void convolver(benchmark::State& state)
{
    const auto taps = static_cast<std::size_t>(state.range(0));
    Convolver c;
    c.prepare(taps);
    c.setFilter(noise(taps, 1), false);
    const auto input = noise(samplesPerIteration, 2);
    for (auto _ : state)
    {
        double sum = 0;
        for (const double x : input)
            sum += c.process(x);
        benchmark::DoNotOptimize(sum);
    }
    perSample(state);
}
BENCHMARK(convolver)->Arg(2048)->Arg(16384);

// One channel raised to four times the rate and brought back: `up` then `down` per base-rate sample.
static void oversamplerUpDown(benchmark::State& state)
{
    Oversampler o;
    o.setLowLatency(state.range(0) != 0);
    const auto input = noise(samplesPerIteration, 3);
    std::array<double, 4> block{};
    for (auto _ : state)
    {
        double sum = 0;
        for (const double x : input)
        {
            o.up(x, block);
            sum += o.down(block);
        }
        benchmark::DoNotOptimize(sum);
    }
    perSample(state);
}
BENCHMARK(oversamplerUpDown)->ArgName("lowLatency")->Arg(0)->Arg(1);
