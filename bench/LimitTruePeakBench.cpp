// CPU cost of the Limit section and the true-peak stage: each iteration runs one second of 48 kHz
// stereo material, so the reported time per iteration is the cost in ms of CPU per second of audio.

#include "dsp/PushStage.h"
#include "dsp/TruePeakStage.h"
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr std::size_t secondOfAudio = 48000;

// Drum-like bursts over a bed of noise, peaking 6 dB over a -1 dB ceiling: the stages work hard.
struct Material
{
    std::vector<double> left, right;

    Material() : left(secondOfAudio), right(secondOfAudio)
    {
        std::mt19937 random(1);
        std::normal_distribution<double> gauss(0.0, 0.1);
        for (std::size_t i = 0; i < secondOfAudio; ++i)
        {
            const double t = static_cast<double>(i % 12000) / sampleRate;
            const double kick = std::sin(2.0 * 3.141592653589793 * 55.0 * t) * std::exp(-t / 0.1);
            left[i] = 1.7 * kick + gauss(random);
            right[i] = 1.7 * kick + gauss(random);
        }
    }
};

const Material& material()
{
    static const Material m;
    return m;
}

// Runs of 64 samples through the block `process`, as the processor drives the stages.
template <typename Stage>
void runSecondInRuns(benchmark::State& state, Stage& stage)
{
    constexpr std::size_t runLength = 64;
    const auto& m = material();
    std::vector<double> left(runLength), right(runLength);
    for (auto _ : state)
    {
        double sum = 0.0;
        for (std::size_t start = 0; start < secondOfAudio; start += runLength)
        {
            const std::size_t length = std::min(runLength, secondOfAudio - start);
            std::copy_n(m.left.begin() + static_cast<std::ptrdiff_t>(start), length, left.begin());
            std::copy_n(m.right.begin() + static_cast<std::ptrdiff_t>(start), length, right.begin());
            stage.process(left.data(), right.data(), length);
            for (std::size_t i = 0; i < length; ++i)
                sum += left[i] + right[i];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetLabel("time per iteration = CPU per second of 48 kHz stereo");
}

void limitSection(benchmark::State& state)
{
    vimbrel::dsp::PushStage stage;
    vimbrel::bench::prepareBusyLimit(stage, state.range(0) != 0, state.range(1) != 0, -1.0);
    runSecondInRuns(state, stage);
}

void truePeakStage(benchmark::State& state)
{
    vimbrel::dsp::TruePeakStage stage;
    stage.prepare(sampleRate, state.range(0) != 0);
    stage.setCeiling(-1.0);
    runSecondInRuns(state, stage);
}
} // namespace

// Arguments: low-latency mode (0 or 1), section on (0 or 1).
BENCHMARK(limitSection)->ArgNames({"lowLatency", "on"})->Args({0, 1})->Args({1, 1})->Args({0, 0})->Args({1, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(truePeakStage)->ArgNames({"lowLatency"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
