// Render calls while the Tone stage's knobs turn, in the worst case a turning knob produces: with every
// section on and 64-sample device blocks, a knob moves at every call and a finished design of the tone
// filters is handed over in every call in which the convolvers process their block of 256 samples, so
// that the fade to the new kernels lands in the call that is already the slowest. The slowest call of a
// window of such calls is set against the slowest call of a window with every knob still; a device block
// overruns when it takes longer than its period (1333 us at 48 kHz, 333 us at 192 kHz).
//
// Times are the audio thread's own CPU time, so that a preemption by another process does not count, and
// each figure is the smallest over the runs: a run in which another process shared the caches says
// nothing about the chain.

#include "bench/ThreadTime.h"
#include "processor/VimbrelProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace vimbrel
{
// The processor lets a probe of this name see its private members: here, whether the tone design worker
// has finished every design posted to it.
struct ProcessorProbe
{
    static bool toneDesignsCaughtUp(const VimbrelProcessor& p) { return p.toneDesigner.caughtUp(); }
};
} // namespace vimbrel

namespace
{
constexpr int blockSize = 64;
constexpr int convolverBlock = 256; // the tone convolvers' block, from the preparation on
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
    long rendered = 0; // samples since the preparation
    int position = 0;
    auto slowestCall = [&](bool turning, long& turns) {
        static constexpr const char* knobs[] = {"weight", "presence", "air", "lift", "stereo_image"};
        double slowest = 0.0;
        for (int call = 0; call < windowCalls; ++call)
        {
            // A call that completes a convolver block takes the newest finished design: the worker is
            // waited for, off the clock. The wait spins, so that the thread keeps its core and its caches
            // as it does in the still window; sleeping would let it wake on another core.
            if (rendered % convolverBlock + blockSize >= convolverBlock)
                while (!vimbrel::ProcessorProbe::toneDesignsCaughtUp(processor))
                {
                }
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

            const double start = vimbrel::bench::threadMicroseconds();
            processor.processBlock(block, midi);
            const double end = vimbrel::bench::threadMicroseconds();
            benchmark::DoNotOptimize(block.getReadPointer(0));
            rendered += blockSize;
            slowest = std::max(slowest, end - start);
        }
        return slowest;
    };

    long turns = 0;
    slowestCall(false, turns); // the chain's first window: delay lines filling
    double still = 1e300, turning = 1e300;
    for (auto _ : state)
    {
        still = std::min(still, slowestCall(false, turns));
        const double slowestTurning = slowestCall(true, turns);
        turning = std::min(turning, slowestTurning);
        // Let the last change settle, so that the next still window starts still.
        slowestCall(false, turns);
        state.SetIterationTime(slowestTurning * 1e-6);
    }
    state.counters["still us"] = still;
    state.counters["turning us"] = turning;
    state.counters["ratio"] = turning / still;
    state.SetLabel("slowest of " + std::to_string(windowCalls) + " calls of " + std::to_string(blockSize)
                   + ", thread CPU time, smallest of the runs");
}
} // namespace

BENCHMARK(toneKnobsTurning)
    ->ArgName("sampleRate")
    ->Arg(48000)
    ->Arg(96000)
    ->Arg(192000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);
