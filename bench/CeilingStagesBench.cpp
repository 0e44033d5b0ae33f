// CPU cost of the three stages that drive into the ceiling, one after another as the processor runs them:
// Loud, then the Limit section, then the true-peak stage, in runs of 64 samples. Each iteration runs one
// second of hot 48 kHz stereo material (the Loud benchmark's), so the reported time per iteration is the
// cost in ms of CPU per second of audio.

#include "dsp/LoudStage.h"
#include "dsp/PushStage.h"
#include "dsp/TruePeakStage.h"
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr std::size_t secondOfAudio = 48000;
constexpr std::size_t runLength = 64;

void ceilingStages(benchmark::State& state)
{
    const auto& material = vimbrel::bench::KickOverNoise::get();
    const bool lowLatency = state.range(0) != 0;

    vimbrel::dsp::LoudStage loud;
    loud.prepare(sampleRate, lowLatency);
    loud.setCeiling(-0.1);
    loud.setEnabled(true);
    vimbrel::dsp::PushStage limit;
    vimbrel::bench::prepareBusyLimit(limit, lowLatency, true, -0.1);
    vimbrel::dsp::TruePeakStage truePeak;
    truePeak.prepare(sampleRate, lowLatency);
    truePeak.setCeiling(-0.1);

    std::vector<double> left(runLength), right(runLength);
    for (auto _ : state)
    {
        loud.setTargets(9.0f, -1.0f, 50.0f, 3.0f);
        double sum = 0.0;
        for (std::size_t start = 0; start < secondOfAudio; start += runLength)
        {
            const std::size_t length = std::min(runLength, secondOfAudio - start);
            std::copy_n(material.left.begin() + static_cast<std::ptrdiff_t>(start), length, left.begin());
            std::copy_n(material.right.begin() + static_cast<std::ptrdiff_t>(start), length, right.begin());
            sum += loud.process(left.data(), right.data(), length);
            limit.process(left.data(), right.data(), length);
            truePeak.process(left.data(), right.data(), length);
            for (std::size_t i = 0; i < length; ++i)
                sum += left[i] + right[i];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetLabel("time per iteration = CPU per second of 48 kHz stereo");
}
} // namespace

// Argument: low-latency mode (0 or 1).
BENCHMARK(ceilingStages)->ArgName("lowLatency")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
