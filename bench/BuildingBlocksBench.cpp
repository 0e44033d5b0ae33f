#include "dsp/Convolver.h"
#include "dsp/Oversampler.h"
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

using namespace vimbrel::dsp;

namespace
{
using vimbrel::bench::randomVector;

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
    c.setFilter(randomVector(taps, 1), false);
    const auto input = randomVector(samplesPerIteration, 2);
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
    const auto input = randomVector(samplesPerIteration, 3);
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

namespace
{
// One stereo pass of the Limit section's oversampling: `up` of both channels, then `down` of the
// result, per base-rate sample, in the mode's fixed-kernel form and compiled as the stages compile it.
template <int Taps>
[[gnu::always_inline]] inline double pairPass(Oversampler::Pair& pair, const std::vector<double>& input) noexcept
{
    simd::Double4 sum = {};
    for (const double x : input)
    {
        simd::Double4 upLeft, upRight;
        pair.upFor<Taps, true>(x, -x, upLeft, upRight);
        double left, right;
        pair.downFor<Taps>(upLeft, upRight, left, right);
        sum[0] += left;
        sum[1] += right;
    }
    return sum[0] + sum[1];
}

VIMBREL_AVX2_FMA_CLONES double pairPasses(Oversampler::Pair& pair, const std::vector<double>& input,
                                          bool lowLatency) noexcept
{
    return lowLatency ? pairPass<Oversampler::lowLatencyTaps>(pair, input)
                      : pairPass<Oversampler::normalTaps>(pair, input);
}
} // namespace

// Two channels raised to four times the rate and brought back by one `Oversampler::Pair`.
static void oversamplerPairUpDown(benchmark::State& state)
{
    const bool lowLatency = state.range(0) != 0;
    Oversampler::Pair pair;
    pair.setLowLatency(lowLatency);
    const auto input = randomVector(samplesPerIteration, 4);
    for (auto _ : state)
        benchmark::DoNotOptimize(pairPasses(pair, input, lowLatency));
    perSample(state);
}
BENCHMARK(oversamplerPairUpDown)->ArgName("lowLatency")->Arg(0)->Arg(1);
