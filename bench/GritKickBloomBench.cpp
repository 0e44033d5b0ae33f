#include "dsp/BloomStage.h"
#include "dsp/GritStage.h"
#include "dsp/KickStage.h"
#include "dsp/LowStage.h"
#include "dsp/MultibandStage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

// One iteration is one second of 48 kHz stereo, so the reported time per iteration in ms is the CPU
// cost in ms per second of audio.

namespace
{

constexpr int sampleRate = 48000;

struct Programme
{
    std::vector<double> left, right;
};

// Noise with a slow level swing under a kick (55 Hz body and a 4 kHz click) every 0.5 s, so that the
// detectors fire and the envelopes, boosts and followers all move.
Programme programme()
{
    std::mt19937 generator(5);
    std::normal_distribution<double> gauss(0.0, 0.1);
    Programme p;
    for (int n = 0; n < sampleRate; ++n)
    {
        const double t = static_cast<double>(n % (sampleRate / 2)) / sampleRate;
        const double kick = 0.7 * std::sin(2.0 * 3.141592653589793 * 55.0 * t) * std::exp(-t / 0.08)
                            + 0.2 * std::sin(2.0 * 3.141592653589793 * 4000.0 * t) * std::exp(-t / 0.002);
        const double swing = n % 12000 < 6000 ? 1.0 : 0.2;
        p.left.push_back(kick + swing * gauss(generator));
        p.right.push_back(kick + swing * gauss(generator));
    }
    return p;
}

template <typename Stage>
void runStage(benchmark::State& state, Stage& stage)
{
    const auto input = programme();
    for (auto _ : state)
    {
        double sum = 0.0;
        for (int n = 0; n < sampleRate; ++n)
        {
            double l = input.left[n], r = input.right[n];
            stage.process(l, r);
            sum += l + r;
        }
        benchmark::DoNotOptimize(sum);
    }
}

void GritStage(benchmark::State& state)
{
    vimbrel::dsp::GritStage stage;
    stage.prepare(sampleRate, state.range(0) != 0);
    stage.enabled = state.range(1) != 0;
    stage.drive = 1.2;
    stage.fade = 0.3;
    runStage(state, stage);
}

void KickStage(benchmark::State& state)
{
    vimbrel::dsp::KickStage stage;
    stage.prepare(sampleRate, state.range(0) != 0);
    stage.enabled = state.range(1) != 0;
    runStage(state, stage);
}

void BloomStage(benchmark::State& state)
{
    vimbrel::dsp::BloomStage stage;
    stage.prepare(sampleRate, state.range(0) != 0);
    stage.setEnabled(state.range(1) != 0);
    stage.setAmounts(60.0f, 30.0f);
    runStage(state, stage);
}

// Bass, Grit, Glue, Kick and Bloom in the order of the chain, all on.
struct FiveStages
{
    explicit FiveStages(bool lowLatency)
    {
        bass.prepare(sampleRate, lowLatency);
        bass.set(vimbrel::dsp::LowStage::settingsFromParameters(1.0f, 60.0f, 9.0f, 50.0f));
        grit.prepare(sampleRate, lowLatency);
        grit.enabled = true;
        glue.prepare(sampleRate, lowLatency);
        glue.enabled = true;
        glue.steadyMids = 0.5;
        glue.applySettings();
        kick.prepare(sampleRate, lowLatency);
        bloom.prepare(sampleRate, lowLatency);
        bloom.setEnabled(true);
        bloom.setAmounts(60.0f, 30.0f);
    }

    void bassAndGrit(double& l, double& r) noexcept
    {
        double mid = (l + r) * 0.5;
        const double side = (l - r) * 0.5;
        if (bass.active)
            mid = bass.process(mid);
        l = mid + side;
        r = mid - side;
        grit.process(l, r);
    }

    vimbrel::dsp::LowStage bass;
    vimbrel::dsp::GritStage grit;
    vimbrel::dsp::MultibandStage glue;
    vimbrel::dsp::KickStage kick;
    vimbrel::dsp::BloomStage bloom;
};

// The five stages one sample at a time, normal or low-latency mode.
void BassGritGlueKickBloom(benchmark::State& state)
{
    FiveStages stages(state.range(0) != 0);
    const auto input = programme();
    for (auto _ : state)
    {
        double sum = 0.0;
        for (int n = 0; n < sampleRate; ++n)
        {
            double l = input.left[n], r = input.right[n];
            stages.bassAndGrit(l, r);
            stages.glue.process(l, r);
            stages.kick.process(l, r);
            stages.bloom.process(l, r);
            sum += l + r;
        }
        benchmark::DoNotOptimize(sum);
    }
}

// The same as the processor's render loop runs them: in runs of 64 samples, Bass and Grit over the run,
// Glue's block form on the whole run, then Kick and Bloom over it.
void BassGritGlueBlocksKickBloom(benchmark::State& state)
{
    constexpr int run = 64;
    FiveStages stages(state.range(0) != 0);
    const auto input = programme();
    double left[run], right[run];
    for (auto _ : state)
    {
        double sum = 0.0;
        for (int start = 0; start < sampleRate; start += run)
        {
            const int length = std::min(run, sampleRate - start);
            for (int n = 0; n < length; ++n)
            {
                left[n] = input.left[start + n];
                right[n] = input.right[start + n];
                stages.bassAndGrit(left[n], right[n]);
            }
            stages.glue.process(left, right, static_cast<std::size_t>(length));
            for (int n = 0; n < length; ++n)
            {
                stages.kick.process(left[n], right[n]);
                stages.bloom.process(left[n], right[n]);
                sum += left[n] + right[n];
            }
        }
        benchmark::DoNotOptimize(sum);
    }
}

} // namespace

BENCHMARK(GritStage)->ArgNames({"lowLatency", "on"})->Args({0, 1})->Args({1, 1})->Args({0, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(KickStage)->ArgNames({"lowLatency", "on"})->Args({0, 1})->Args({1, 1})->Args({0, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BloomStage)->ArgNames({"lowLatency", "on"})->Args({0, 1})->Args({1, 1})->Args({0, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BassGritGlueKickBloom)->ArgName("lowLatency")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BassGritGlueBlocksKickBloom)->ArgName("lowLatency")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
