#include "ToneTestSupport.h"

#include <atomic>
#include <chrono>
#include <thread>

using vimbrel::VimbrelProcessor;
using namespace vimbrel::tonetest;

namespace
{
class ToneKnobTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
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
                ASSERT_TRUE(waitForToneDesigns(live));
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
