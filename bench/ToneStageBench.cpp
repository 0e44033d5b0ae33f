#include "dsp/ToneStage.h"
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <vector>

using vimbrel::dsp::ToneStage;

namespace
{
constexpr std::size_t toneSamplesPerIteration = 4096;
} // namespace

// One re-design after a settings change, with every shape in use (Tone on, all amounts, lift, width):
// what the render routine pays on the first sample of a block whose Tone, Enhance or Stereo Image
// setting changed. Arguments: sample rate, low-latency mode.
static void toneRedesign(benchmark::State& state)
{
    ToneStage stage;
    stage.prepare(static_cast<double>(state.range(0)), state.range(1) != 0);
    bool flip = false;
    for (auto _ : state)
    {
        flip = !flip;
        stage.setSettings(true, flip ? 20.0 : 9.0, 70.0, 10.0, 60.0, flip ? 12.0 : 8.0);
        stage.design();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(toneRedesign)
    ->ArgNames({"sampleRate", "lowLatency"})
    ->Args({44100, 0})
    ->Args({48000, 0})
    ->Args({96000, 0})
    ->Args({48000, 1})
    ->Unit(benchmark::kMicrosecond);

// Mid, side and prediction through the stage, one sample at a time, with the `design` flag test the
// render routine makes before every sample. Arguments: sample rate, low-latency mode.
static void toneProcess(benchmark::State& state)
{
    ToneStage stage;
    stage.prepare(static_cast<double>(state.range(0)), state.range(1) != 0);
    stage.setSettings(true, 20.0, 70.0, 10.0, 60.0, 12.0);
    stage.design();
    const auto mids = vimbrel::bench::randomVector(toneSamplesPerIteration, 1);
    const auto sides = vimbrel::bench::randomVector(toneSamplesPerIteration, 2);
    for (auto _ : state)
    {
        double sum = 0.0;
        for (std::size_t i = 0; i < toneSamplesPerIteration; ++i)
        {
            double mid = mids[i], side = sides[i];
            stage.design();
            stage.process(mid, side, 0.3 * side);
            sum += mid + side;
        }
        benchmark::DoNotOptimize(sum);
    }
    vimbrel::bench::setNsPerSample(state, toneSamplesPerIteration);
}
BENCHMARK(toneProcess)
    ->ArgNames({"sampleRate", "lowLatency"})
    ->Args({48000, 0})
    ->Args({96000, 0})
    ->Args({48000, 1});
