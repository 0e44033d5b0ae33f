#include "ProcessorFixture.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

using vimbrel::ProcessorProbe;
using vimbrel::VimbrelProcessor;

namespace
{
void set(VimbrelProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.parameters.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

// Every section on, "weight" away from the tone stage's initial settings (so the first block re-designs),
// and the output section's realtime-only parts (listen matrix, level match) neutral, so that a live and
// an offline processor compute the same chain.
void setUp(VimbrelProcessor& processor, double sampleRate, int blockSize)
{
    for (const char* id : {"timing_shift_on", "bass_on", "tone_on", "lift_on", "stereo_image_on", "grit_on",
                           "glue_on", "kick_on", "bloom_on", "loud_on", "push_on"})
        set(processor, id, 1.0f);
    set(processor, "auto_gain", 0.0f);
    set(processor, "listen", 0.0f);
    set(processor, "weight", 60.0f);
    processor.setRateAndBufferSizeDetails(sampleRate, blockSize);
    processor.prepareToPlay(sampleRate, blockSize);
}

void waitForToneDesigns(const VimbrelProcessor& processor)
{
    while (!ProcessorProbe::toneDesignsCaughtUp(processor))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

class ToneKnobTest : public ::testing::Test
{
protected:
    static constexpr int blockSize = 256;

    juce::ScopedJuceInitialiser_GUI juce;

    // Block `index` of a fixed stereo noise through the processor; returns the output, left then right.
    static std::vector<float> renderBlock(VimbrelProcessor& processor, int index)
    {
        std::mt19937 rng(static_cast<unsigned>(index) + 1u);
        std::normal_distribution<float> noise(0.0f, 0.2f);
        juce::AudioBuffer<float> buffer(2, blockSize);
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample(channel, i, noise(rng));
        juce::MidiBuffer midi;
        processor.processBlock(buffer, midi);
        std::vector<float> output(buffer.getReadPointer(0), buffer.getReadPointer(0) + blockSize);
        output.insert(output.end(), buffer.getReadPointer(1), buffer.getReadPointer(1) + blockSize);
        return output;
    }
};
} // namespace

TEST_F(ToneKnobTest, AKnobTurnedLiveSoundsAsIfDesignedInPlaceInTheBlockAfterItsDesignFinished)
{
    // Offline the filters are re-designed in the block that brings the change, as ever. Live the block
    // posts the change and the design runs off the audio thread; once it is finished, the next block hands
    // the kernels over, so the live output equals an offline one whose change came one block later, bit for
    // bit, from the first block after preparation on.
    const std::pair<const char*, float> knobs[] = {{"weight", 0.0f}, {"presence", 100.0f}, {"air", 100.0f}};
    for (const auto& [id, value] : knobs)
    {
        SCOPED_TRACE(id);
        VimbrelProcessor live, offline, still;
        offline.setNonRealtime(true);
        for (VimbrelProcessor* processor : {&live, &offline, &still})
            setUp(*processor, 48000.0, blockSize);

        const int change = 5;
        bool heard = false;
        for (int block = 0; block < 60; ++block)
        {
            if (block == change)
                set(live, id, value);
            if (block == change + 1)
            {
                waitForToneDesigns(live);
                set(offline, id, value);
            }
            const auto liveOutput = renderBlock(live, block);
            ASSERT_EQ(liveOutput, renderBlock(offline, block)) << "block " << block;
            const auto stillOutput = renderBlock(still, block);
            heard = heard || liveOutput != stillOutput;
        }
        EXPECT_TRUE(heard);
    }
}

TEST_F(ToneKnobTest, KnobsTurnedWhileAudioRunsAreRaceFree)
{
    // The host turns the Tone, Enhance and Stereo Image knobs from its own thread while the audio thread
    // renders 64-sample blocks at 96 kHz and the worker designs; then the processor is prepared again and
    // destroyed with designs possibly in progress.
    VimbrelProcessor processor;
    setUp(processor, 96000.0, 64);
    std::atomic<bool> running{true};
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        int block = 0;
        while (running.load())
        {
            for (float x : renderBlock(processor, block++ % 64))
                if (!std::isfinite(x))
                    finite.store(false);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    static constexpr const char* knobs[] = {"weight", "presence", "air", "lift", "stereo_image"};
    for (int turn = 0; turn < 300; ++turn)
    {
        set(processor, knobs[turn % 5], static_cast<float>(50.0 + 45.0 * std::sin(0.1 * turn)));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    running.store(false);
    audio.join();
    EXPECT_TRUE(finite.load());

    set(processor, "weight", 5.0f);
    renderBlock(processor, 0);
    processor.prepareToPlay(96000.0, 64);
    set(processor, "air", 5.0f);
    renderBlock(processor, 1);
    renderBlock(processor, 2);
}
