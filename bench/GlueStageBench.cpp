#include "dsp/MultibandStage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

// One iteration is one second of 48 kHz stereo, so the reported time per iteration in ms is the CPU
// cost in ms per second of audio.

namespace
{

constexpr int sampleRate = 48000;

std::vector<double> programme(unsigned seed)
{
    // Noise with a slow level swing, so that every band moves between reduction and release.
    std::mt19937 generator(seed);
    std::normal_distribution<double> gauss(0.0, 0.3);
    std::vector<double> x(sampleRate);
    for (int n = 0; n < sampleRate; ++n)
        x[n] = gauss(generator) * (n % 12000 < 6000 ? 1.0 : 0.1);
    return x;
}

// The stage on the programme in runs of `run` samples: one sample at a time through the one-sample form
// when `run` is 1, otherwise through the block form, as the processor's render loop makes the runs (64).
void runGlue(benchmark::State& state, bool lowLatency, bool enabled, double steadyMids, int run = 1)
{
    constexpr int longestRun = 64;
    vimbrel::dsp::MultibandStage stage;
    stage.prepare(sampleRate, lowLatency);
    stage.enabled = enabled;
    stage.steadyMids = steadyMids;
    const auto left = programme(1);
    const auto right = programme(2);
    double l[longestRun], r[longestRun];
    for (auto _ : state)
    {
        double sum = 0.0;
        for (int start = 0; start < sampleRate; start += run)
        {
            const int length = std::min(run, sampleRate - start);
            std::copy_n(left.begin() + start, length, l);
            std::copy_n(right.begin() + start, length, r);
            if (run == 1)
                stage.process(l[0], r[0]);
            else
                stage.process(l, r, static_cast<std::size_t>(length));
            for (int n = 0; n < length; ++n)
                sum += l[n] + r[n];
        }
        benchmark::DoNotOptimize(sum);
    }
}

void runPhase(benchmark::State& state)
{
    vimbrel::dsp::MultibandStage::Phase phase;
    phase.prepare(sampleRate, false);
    const auto left = programme(1);
    const auto right = programme(2);
    for (auto _ : state)
    {
        double sum = 0.0;
        for (int n = 0; n < sampleRate; ++n)
        {
            double l = left[n], r = right[n];
            phase.process(l, r, true);
            sum += l + r;
        }
        benchmark::DoNotOptimize(sum);
    }
}

void GlueStageNormal(benchmark::State& state) { runGlue(state, false, true, 0.0); }
void GlueStageNormalSteadyMids(benchmark::State& state) { runGlue(state, false, true, 1.0); }
// The processor's default Steady Mids setting, 50 %.
void GlueStageNormalSteadyMidsHalf(benchmark::State& state) { runGlue(state, false, true, 0.5); }
void GlueStageLowLatency(benchmark::State& state) { runGlue(state, true, true, 0.0); }
void GlueStageOff(benchmark::State& state) { runGlue(state, false, false, 0.0); }
void GluePhase(benchmark::State& state) { runPhase(state); }
void GlueBlocksNormal(benchmark::State& state) { runGlue(state, false, true, 0.0, 64); }
void GlueBlocksNormalSteadyMids(benchmark::State& state) { runGlue(state, false, true, 1.0, 64); }
void GlueBlocksNormalSteadyMidsHalf(benchmark::State& state) { runGlue(state, false, true, 0.5, 64); }
void GlueBlocksLowLatency(benchmark::State& state) { runGlue(state, true, true, 0.0, 64); }
void GlueBlocksOff(benchmark::State& state) { runGlue(state, false, false, 0.0, 64); }

} // namespace

BENCHMARK(GlueStageNormal)->Unit(benchmark::kMillisecond);
BENCHMARK(GlueStageNormalSteadyMids)->Unit(benchmark::kMillisecond);
BENCHMARK(GlueStageNormalSteadyMidsHalf)->Unit(benchmark::kMillisecond);
BENCHMARK(GlueStageLowLatency)->Unit(benchmark::kMillisecond);
BENCHMARK(GlueStageOff)->Unit(benchmark::kMillisecond);
BENCHMARK(GluePhase)->Unit(benchmark::kMillisecond);
BENCHMARK(GlueBlocksNormal)->Unit(benchmark::kMillisecond);
BENCHMARK(GlueBlocksNormalSteadyMids)->Unit(benchmark::kMillisecond);
BENCHMARK(GlueBlocksNormalSteadyMidsHalf)->Unit(benchmark::kMillisecond);
BENCHMARK(GlueBlocksLowLatency)->Unit(benchmark::kMillisecond);
BENCHMARK(GlueBlocksOff)->Unit(benchmark::kMillisecond);
