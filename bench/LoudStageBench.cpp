#include "dsp/LoudStage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;

// One second of hot stereo material: a kick-like low sine every 250 ms over noise, peaking well above full
// scale, so that every band is cut most of the time.
struct Material
{
    std::vector<double> left, right;

    Material() : left(static_cast<std::size_t>(sampleRate)), right(left.size())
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

void prepareStage(vimbrel::dsp::LoudStage& stage, bool lowLatency)
{
    stage.prepare(sampleRate, lowLatency);
    stage.setCeiling(-0.1);
    stage.setEnabled(true);
}

// Reports the CPU time per second of 48 kHz stereo audio: the iteration time is one second of audio.
void loudStage(benchmark::State& state)
{
    static const Material material;
    vimbrel::dsp::LoudStage stage;
    prepareStage(stage, state.range(0) != 0);

    for (auto _ : state)
    {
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
    static const Material material;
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
            const std::size_t length = std::min(blockLength, material.left.size() - start);
            std::copy_n(material.left.begin() + static_cast<std::ptrdiff_t>(start), length, left.begin());
            std::copy_n(material.right.begin() + static_cast<std::ptrdiff_t>(start), length, right.begin());
            peak = std::max(peak, stage.process(left.data(), right.data(), length));
        }
        benchmark::DoNotOptimize(peak);
        benchmark::DoNotOptimize(left.data());
    }
}
} // namespace

BENCHMARK(loudStage)->ArgName("lowLatency")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(loudStageBlocks)->ArgName("lowLatency")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
