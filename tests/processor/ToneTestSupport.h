#pragma once

// Set-up and rendering shared by the tests of the Tone stage's designs in the processor.

#include "ProcessorFixture.h"

#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace vimbrel::tonetest
{
constexpr int blockSize = 256;

inline void set(VimbrelProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.parameters.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

// Every section on, "weight" at 60, and the output section's realtime-only parts (listen matrix, level
// match) neutral, so that a live and an offline processor compute the same chain; then prepared.
inline void setUp(VimbrelProcessor& processor, double sampleRate, int blockSizeToUse = blockSize)
{
    for (const char* id : {"timing_shift_on", "bass_on", "tone_on", "lift_on", "stereo_image_on", "grit_on",
                           "glue_on", "kick_on", "bloom_on", "loud_on", "push_on"})
        set(processor, id, 1.0f);
    set(processor, "auto_gain", 0.0f);
    set(processor, "listen", 0.0f);
    set(processor, "weight", 60.0f);
    processor.setRateAndBufferSizeDetails(sampleRate, blockSizeToUse);
    processor.prepareToPlay(sampleRate, blockSizeToUse);
}

// Waits until the processor's design worker has designed every request posted; false if it has not within
// 20 s (a lost wake: the worker sleeps with a request waiting).
inline bool waitForToneDesigns(const VimbrelProcessor& processor)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ProcessorProbe::toneDesignsCaughtUp(processor))
    {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Block `index` of a fixed stereo noise through the processor; returns the output, left then right.
inline std::vector<float> renderBlock(VimbrelProcessor& processor, int index, int length = blockSize)
{
    std::mt19937 rng(static_cast<unsigned>(index) + 1u);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    juce::AudioBuffer<float> buffer(2, length);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < length; ++i)
            buffer.setSample(channel, i, noise(rng));
    juce::MidiBuffer midi;
    processor.processBlock(buffer, midi);
    std::vector<float> output(buffer.getReadPointer(0), buffer.getReadPointer(0) + length);
    output.insert(output.end(), buffer.getReadPointer(1), buffer.getReadPointer(1) + length);
    return output;
}
} // namespace vimbrel::tonetest
