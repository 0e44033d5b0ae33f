/*
 * Replaces the global new and delete with malloc-based versions that count allocations made on the
 * current thread while its thread-local flag is set. The test then renders stereo, mono and
 * bypassed blocks after each of many setting changes and expects no allocation. Counting pauses
 * while a setting is written, and it resumes only around rendering. Before the last counted block,
 * the test waits until the tone designs have caught up, so the block that takes over the new
 * kernels is counted as well.
 */
#include "ProcessorFixture.h"

#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>

// Counts the allocations made on a thread while it asks for them to be counted.
namespace
{
// thread_local keeps allocations made by other threads, such as the design work, out of the count.
thread_local bool counting = false;
thread_local long allocations = 0;

void* allocate(std::size_t size)
{
    if (counting)
        ++allocations;
    // A zero-size request is raised to 1 so a distinct non-null pointer comes back; a failed
    // malloc throws bad_alloc, as operator new must.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// Each delete pairs with the malloc in allocate, so all of them simply free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

TEST_F(ProcessorTest, RenderNeverAllocatesEvenWhileSettingsChange)
{
    set("grit_on", 1.0f);
    set("glue_on", 1.0f);
    prepare(48000.0, 512);

    std::mt19937 rng(17);
    std::uniform_real_distribution<float> noise(-0.8f, 0.8f);
    juce::AudioBuffer<float> stereo(2, 512), mono(1, 300);
    juce::MidiBuffer midi;
    // Blocks are at most 512 samples, so i % 4000 < 200 holds only for the first 200 samples: each
    // block starts with a burst of up to 0.8 and continues at a fifth of that.
    auto fill = [&](juce::AudioBuffer<float>& buffer) {
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample(channel, i, (i % 4000 < 200 ? 1.0f : 0.2f) * noise(rng));
    };

    // Every setting that triggers a re-design or a new filter somewhere in the chain.
    const std::vector<std::pair<const char*, float>> changes = {
        {"weight", 80.0f}, {"presence", 10.0f},  {"air", 70.0f},        {"lift", 90.0f},
        {"stereo_image", 100.0f}, {"bass", 90.0f}, {"bass_note", 20.0f}, {"roundness", 10.0f},
        {"timing_shift", 40.0f}, {"timing_frequency", 300.0f}, {"grit_focus", 400.0f},
        {"glue_density", 90.0f}, {"glue_speed", 10.0f}, {"glue_low_hold", 90.0f},
        {"push_attack", 10.0f}, {"push_release", 900.0f}, {"loud", 9.0f}, {"loud_bass_shelf", 4.0f},
        {"bloom_curve", -60.0f}, {"ceiling", -0.5f}, {"listen", 1.0f}, {"auto_gain", 1.0f}, {"mix", 30.0f},
        {"lift_on", 0.0f}, {"push_on", 0.0f}, {"push_on", 1.0f},
    };

    // Forty warm-up blocks let any first-use work happen before counting starts.
    for (int block = 0; block < 40; ++block)
    {
        fill(stereo);
        processor.processBlock(stereo, midi);
    }

    counting = true;
    for (const auto& [id, value] : changes)
    {
        // Writing the setting is not render work, so it is left uncounted.
        counting = false;
        set(id, value);
        counting = true;
        for (int block = 0; block < 8; ++block)
        {
            fill(stereo);
            processor.processBlock(stereo, midi);
            fill(mono);
            processor.processBlock(mono, midi);
            processor.processBlockBypassed(stereo, midi);
        }
        // The tone filters' new kernels, designed off the audio thread (whose allocations this thread does
        // not count), are handed over by the first block after their design.
        while (!vimbrel::ProcessorProbe::toneDesignsCaughtUp(processor))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // This block takes over the new kernels and must not allocate either.
        fill(stereo);
        processor.processBlock(stereo, midi);
        EXPECT_EQ(allocations, 0) << "after changing " << id;
    }
    counting = false;
}
