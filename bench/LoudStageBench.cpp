/*
 * Measures the CPU cost of the Loud stage on one second of the shared kick-over-noise material per
 * iteration, once a sample at a time and once in 256-sample blocks, each in normal and low-latency
 * mode. Both benchmarks prepare the stage through prepareStage, set its targets at the start of
 * every iteration, and keep a running maximum taken from the stage so the work is not optimised
 * away.
 */
#include "dsp/LoudStage.h"
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;

void prepareStage(vimbrel::dsp::LoudStage& stage, bool lowLatency)
{
    stage.prepare(sampleRate, lowLatency);
    stage.setCeiling(-0.1);
    stage.setEnabled(true);
}

// Reports the CPU time per second of 48 kHz stereo audio: the iteration time is one second of audio.
void loudStage(benchmark::State& state)
{
    const auto& material = vimbrel::bench::KickOverNoise::get();
    vimbrel::dsp::LoudStage stage;
    prepareStage(stage, state.range(0) != 0);

    for (auto _ : state)
    {
        // Called inside the timed loop, so its cost is part of every iteration's time.
        stage.setTargets(9.0f, -1.0f, 50.0f, 3.0f);
        double peak = 0.0;
        for (std::size_t n = 0; n < material.left.size(); ++n)
        {
            double left = material.left[n], right = material.right[n];
            stage.process(left, right);
            peak = std::max(peak, stage.deepestCutDb);
        }
        benchmark::DoNotOptimize(peak);
    }
}

// The same through the block `process`, in blocks of 256 samples as a host might deliver them.
void loudStageBlocks(benchmark::State& state)
{
    const auto& material = vimbrel::bench::KickOverNoise::get();
    vimbrel::dsp::LoudStage stage;
    prepareStage(stage, state.range(0) != 0);

    constexpr std::size_t blockLength = 256;
    std::vector<double> left(blockLength), right(blockLength);
    for (auto _ : state)
    {
        stage.setTargets(9.0f, -1.0f, 50.0f, 3.0f);
        double peak = 0.0;
        for (std::size_t start = 0; start < material.left.size(); start += blockLength)
        {
            // The material's 48000 samples make 187 full blocks and a last one of 128.
            const std::size_t length = std::min(blockLength, material.left.size() - start);
            std::copy_n(material.left.begin() + static_cast<std::ptrdiff_t>(start), length, left.begin());
            std::copy_n(material.right.begin() + static_cast<std::ptrdiff_t>(start), length, right.begin());
            peak = std::max(peak, stage.process(left.data(), right.data(), length));
        }
        benchmark::DoNotOptimize(peak);
        // Lets the processed buffer escape, so the writes into it are kept.
        benchmark::DoNotOptimize(left.data());
    }
}
} // namespace

BENCHMARK(loudStage)->ArgName("lowLatency")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(loudStageBlocks)->ArgName("lowLatency")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
