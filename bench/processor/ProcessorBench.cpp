// The whole chain through the processor: ms of CPU per second of 48 kHz stereo audio.

#include "processor/VimbrelProcessor.h"

#include <benchmark/benchmark.h>

#include <random>

namespace
{
// Runs the processor on a fixed noise input; the first argument turns low latency on and the
// second also switches on grit and glue.
void processorChain(benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    vimbrel::VimbrelProcessor processor;
    const bool lowLatency = state.range(0) != 0;
    const bool everySection = state.range(1) != 0;
    // Converts a plain parameter value to the parameter's 0..1 range before setting it.
    auto set = [&processor](const char* id, float value) {
        auto* p = processor.parameters.getParameter(id);
        p->setValueNotifyingHost(p->convertTo0to1(value));
    };
    set("low_latency", lowLatency ? 1.0f : 0.0f);
    if (everySection)
    {
        set("grit_on", 1.0f);
        set("glue_on", 1.0f);
    }
    constexpr int blockSize = 512;
    processor.setRateAndBufferSizeDetails(48000.0, blockSize);
    processor.prepareToPlay(48000.0, blockSize);

    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    // One second of noise at 48 kHz with a fixed seed, so every run renders the same input.
    juce::AudioBuffer<float> input(2, 48000);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < 48000; ++i)
            input.setSample(channel, i, noise(rng));

    juce::AudioBuffer<float> block(2, blockSize);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        // One second of audio per iteration.
        for (int start = 0; start + blockSize <= 48000; start += blockSize)
        {
            // processBlock overwrites the block in place, so each call gets a fresh copy of the
            // input.
            block.copyFrom(0, 0, input, 0, start, blockSize);
            block.copyFrom(1, 0, input, 1, start, blockSize);
            processor.processBlock(block, midi);
        }
        benchmark::DoNotOptimize(block.getReadPointer(0));
    }
    state.SetLabel(std::string(lowLatency ? "low latency" : "normal") + (everySection ? ", every section on" : ", defaults"));
}
} // namespace

// The four argument pairs give four runs, timed as process CPU time, which counts every thread of
// the process.
BENCHMARK(processorChain)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
