// The first render call after a preparation against the call after it, with default parameters and 64-sample
// device blocks: the stream starts with that call, so a first call that does work the preparation could
// have done (a design of the tone filters) overruns the device period at every start (1333 us at 48 kHz,
// 333 us at 192 kHz). Each iteration starts a new processor, as the application does, prepares it and
// times the two calls in the thread's CPU time, so that a preemption does not count.

#include "bench/ThreadTime.h"
#include "processor/VimbrelProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace
{
constexpr int blockSize = 64;

void firstCallAfterPreparation(benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const double sampleRate = static_cast<double>(state.range(0));

    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    juce::AudioBuffer<float> input(2, 2 * blockSize);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < input.getNumSamples(); ++i)
            input.setSample(channel, i, noise(rng));

    juce::AudioBuffer<float> block(2, blockSize);
    juce::MidiBuffer midi;
    auto timedCall = [&](vimbrel::VimbrelProcessor& processor, int index) {
        block.copyFrom(0, 0, input, 0, index * blockSize, blockSize);
        block.copyFrom(1, 0, input, 1, index * blockSize, blockSize);
        const double start = vimbrel::bench::threadMicroseconds();
        processor.processBlock(block, midi);
        const double end = vimbrel::bench::threadMicroseconds();
        benchmark::DoNotOptimize(block.getReadPointer(0));
        return end - start;
    };

    std::vector<double> first, second, ratio;
    for (auto _ : state)
    {
        vimbrel::VimbrelProcessor processor;
        processor.setRateAndBufferSizeDetails(sampleRate, blockSize);
        processor.prepareToPlay(sampleRate, blockSize);
        first.push_back(timedCall(processor, 0));
        second.push_back(timedCall(processor, 1));
        ratio.push_back(first.back() / second.back());
        state.SetIterationTime(first.back() * 1e-6);
    }
    auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
        return values[values.size() / 2];
    };
    state.counters["first us"] = median(first);
    state.counters["second us"] = median(second);
    state.counters["ratio"] = median(ratio);
    state.SetLabel("default parameters, calls of " + std::to_string(blockSize));
}
} // namespace

BENCHMARK(firstCallAfterPreparation)
    ->ArgName("sampleRate")
    ->Arg(48000)
    ->Arg(96000)
    ->Arg(192000)
    ->UseManualTime()
    ->Iterations(21)
    ->Unit(benchmark::kMicrosecond);
