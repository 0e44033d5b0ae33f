// Render calls while the Tone stage's knobs turn: with every section on and 64-sample device blocks, the
// slowest call of a window of calls with "weight", "presence", "air", "lift" and "stereo_image" changing,
// against the slowest call of a window with every knob still. A call that re-designs the tone filters on
// the audio thread stands out from its neighbours; a device block overruns when it takes longer than
// its period (1333 us at 48 kHz, 333 us at 192 kHz).

#include "processor/VimbrelProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

namespace
{
constexpr int blockSize = 64;
constexpr int windowCalls = 512;

void toneKnobsTurning(benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    vimbrel::VimbrelProcessor processor;
    auto set = [&processor](const char* id, float value) {
        auto* p = processor.parameters.getParameter(id);
        p->setValueNotifyingHost(p->convertTo0to1(value));
    };
    for (const char* id : {"timing_shift_on", "bass_on", "tone_on", "lift_on", "stereo_image_on", "grit_on",
                           "glue_on", "kick_on", "bloom_on", "loud_on", "push_on"})
        set(id, 1.0f);
    const double sampleRate = static_cast<double>(state.range(0));
    processor.setRateAndBufferSizeDetails(sampleRate, blockSize);
    processor.prepareToPlay(sampleRate, blockSize);

    const int length = static_cast<int>(sampleRate);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    juce::AudioBuffer<float> input(2, length);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < length; ++i)
            input.setSample(channel, i, noise(rng));

    juce::AudioBuffer<float> block(2, blockSize);
    juce::MidiBuffer midi;
    int position = 0;
    auto slowestCall = [&](bool turning, long& turns) {
        static constexpr const char* knobs[] = {"weight", "presence", "air", "lift", "stereo_image"};
        double slowest = 0.0;
        for (int call = 0; call < windowCalls; ++call)
        {
            // A knob moves by a step at every device block, as host automation or a fast drag does.
            if (turning)
            {
                ++turns;
                set(knobs[turns % 5], static_cast<float>(50.0 + 40.0 * std::sin(0.05 * static_cast<double>(turns))));
            }
            if (position + blockSize > length)
                position = 0;
            block.copyFrom(0, 0, input, 0, position, blockSize);
            block.copyFrom(1, 0, input, 1, position, blockSize);
            position += blockSize;

            const auto start = std::chrono::steady_clock::now();
            processor.processBlock(block, midi);
            const auto end = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(block.getReadPointer(0));
            slowest = std::max(slowest, std::chrono::duration<double, std::micro>(end - start).count());
        }
        return slowest;
    };

    long turns = 0;
    slowestCall(false, turns); // the chain's first second: every delay line filled
    std::vector<double> still, turning;
    for (auto _ : state)
    {
        still.push_back(slowestCall(false, turns));
        turning.push_back(slowestCall(true, turns));
        // Let the last change settle, so that the next still window starts still.
        slowestCall(false, turns);
        state.SetIterationTime(turning.back() * 1e-6);
    }
    // Medians over the windows: a window in which the system preempted the thread says nothing about the
    // chain.
    auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
        return values[values.size() / 2];
    };
    state.counters["still us"] = median(still);
    state.counters["turning us"] = median(turning);
    state.counters["ratio"] = median(turning) / median(still);
    state.SetLabel("slowest of " + std::to_string(windowCalls) + " calls of " + std::to_string(blockSize));
}
} // namespace

BENCHMARK(toneKnobsTurning)
    ->ArgName("sampleRate")
    ->Arg(48000)
    ->Arg(96000)
    ->Arg(192000)
    ->UseManualTime()
    ->Iterations(31)
    ->Unit(benchmark::kMicrosecond);
