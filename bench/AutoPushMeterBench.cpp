#include "dsp/AutoPushMeter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

// One iteration of `AutoPushMeterProcess` is one second of 48 kHz stereo, so the time per iteration in
// ms is the CPU cost in ms per second of audio (2.5 blocks complete per second).

namespace
{

constexpr int sampleRate = 48000;

// Noise under a level that swings every 0.25 s and a 100 Hz tone, so the peak window sees both rising
// and falling peaks and the histogram spreads over many bins.
void programme(std::vector<double>& left, std::vector<double>& right)
{
    std::mt19937 generator(11);
    std::normal_distribution<double> gauss(0.0, 0.1);
    for (int n = 0; n < sampleRate; ++n)
    {
        const double swing = n % 24000 < 12000 ? 1.0 : 0.05;
        const double tone = 0.3 * std::sin(2.0 * 3.141592653589793 * 100.0 * n / sampleRate);
        left.push_back(swing * (tone + gauss(generator)));
        right.push_back(swing * (tone + gauss(generator)));
    }
}

void AutoPushMeterProcess(benchmark::State& state)
{
    std::vector<double> left, right;
    programme(left, right);
    auto meter = std::make_unique<vimbrel::dsp::AutoPushMeter>();
    meter->prepare(sampleRate);
    for (auto _ : state)
    {
        for (int n = 0; n < sampleRate; ++n)
            meter->process(left[n], right[n]);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(meter->blocksWritten());
}

// One analysis over a full window of 1499 blocks (the message thread's cost per timer tick and meter).
void AutoPushMeterAnalyse(benchmark::State& state)
{
    std::vector<double> left, right;
    programme(left, right);
    auto meter = std::make_unique<vimbrel::dsp::AutoPushMeter>();
    meter->prepare(sampleRate);
    meter->quantile = 0.995;
    for (int second = 0; second < 610; ++second)
        for (int n = 0; n < sampleRate; ++n)
            meter->process(left[n], right[n]);
    for (auto _ : state)
        benchmark::DoNotOptimize(meter->analyse());
}

} // namespace

BENCHMARK(AutoPushMeterProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(AutoPushMeterAnalyse)->Unit(benchmark::kMillisecond);
