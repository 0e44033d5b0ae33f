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

void runGlue(benchmark::State& state, bool lowLatency, bool enabled, double steadyMids)
{
    vimbrel::dsp::MultibandStage stage;
    stage.prepare(sampleRate, lowLatency);
    stage.enabled = enabled;
    stage.steadyMids = steadyMids;
    const auto left = programme(1);
    const auto right = programme(2);
    for (auto _ : state)
    {
        double sum = 0.0;
        for (int n = 0; n < sampleRate; ++n)
        {
            double l = left[n], r = right[n];
            stage.process(l, r);
            sum += l + r;
        }
        benchmark::DoNotOptimize(sum);
    }
}

// The same with the block form, in runs of 64 samples as the processor's render loop makes them.
void runGlueBlocks(benchmark::State& state, bool lowLatency, bool enabled, double steadyMids)
{
    constexpr int run = 64;
    vimbrel::dsp::MultibandStage stage;
    stage.prepare(sampleRate, lowLatency);
    stage.enabled = enabled;
    stage.steadyMids = steadyMids;
    const auto left = programme(1);
    const auto right = programme(2);
    double l[run], r[run];
    for (auto _ : state)
    {
        double sum = 0.0;
        for (int start = 0; start < sampleRate; start += run)
        {
            const int length = std::min(run, sampleRate - start);
            std::copy_n(left.begin() + start, length, l);
            std::copy_n(right.begin() + start, length, r);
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
void GlueBlocksNormal(benchmark::State& state) { runGlueBlocks(state, false, true, 0.0); }
void GlueBlocksNormalSteadyMids(benchmark::State& state) { runGlueBlocks(state, false, true, 1.0); }
void GlueBlocksNormalSteadyMidsHalf(benchmark::State& state) { runGlueBlocks(state, false, true, 0.5); }
void GlueBlocksLowLatency(benchmark::State& state) { runGlueBlocks(state, true, true, 0.0); }
void GlueBlocksOff(benchmark::State& state) { runGlueBlocks(state, false, false, 0.0); }

// The programme of the combined Grit, Kick and Bloom benchmarks: noise with a slow level swing under a kick
// (55 Hz body and a 4 kHz click) every 0.5 s.
struct ChainProgramme
{
    std::vector<double> left, right;
};

ChainProgramme chainProgramme()
{
    std::mt19937 generator(5);
    std::normal_distribution<double> gauss(0.0, 0.1);
    ChainProgramme p;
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

// Bass, Grit, Glue, Kick and Bloom in the order of the chain, all on, normal or low-latency mode, as the
// combined benchmark BassGritGlueKickBloom runs them, but in runs of 64 samples with Glue's block form:
// Bass and Grit over the run, Glue on the whole run, then Kick and Bloom over it.
void BassGritGlueBlocksKickBloom(benchmark::State& state)
{
    constexpr int run = 64;
    const bool lowLatency = state.range(0) != 0;
    vimbrel::dsp::LowStage bass;
    bass.prepare(sampleRate, lowLatency);
    bass.set(vimbrel::dsp::LowStage::settingsFromParameters(1.0f, 60.0f, 9.0f, 50.0f));
    vimbrel::dsp::GritStage grit;
    grit.prepare(sampleRate, lowLatency);
    grit.enabled = true;
    vimbrel::dsp::MultibandStage glue;
    glue.prepare(sampleRate, lowLatency);
    glue.enabled = true;
    glue.steadyMids = 0.5;
    glue.applySettings();
    vimbrel::dsp::KickStage kick;
    kick.prepare(sampleRate, lowLatency);
    vimbrel::dsp::BloomStage bloom;
    bloom.prepare(sampleRate, lowLatency);
    bloom.setEnabled(true);
    bloom.setAmounts(60.0f, 30.0f);

    const auto input = chainProgramme();
    double left[run], right[run];
    for (auto _ : state)
    {
        double sum = 0.0;
        for (int start = 0; start < sampleRate; start += run)
        {
            const int length = std::min(run, sampleRate - start);
            for (int n = 0; n < length; ++n)
            {
                double l = input.left[start + n], r = input.right[start + n];
                double mid = (l + r) * 0.5;
                const double side = (l - r) * 0.5;
                if (bass.active)
                    mid = bass.process(mid);
                l = mid + side;
                r = mid - side;
                grit.process(l, r);
                left[n] = l;
                right[n] = r;
            }
            glue.process(left, right, static_cast<std::size_t>(length));
            for (int n = 0; n < length; ++n)
            {
                double l = left[n], r = right[n];
                kick.process(l, r);
                bloom.process(l, r);
                sum += l + r;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
}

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
BENCHMARK(BassGritGlueBlocksKickBloom)->ArgName("lowLatency")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
