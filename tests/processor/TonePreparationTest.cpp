#include "ToneTestSupport.h"

#include <string>

using vimbrel::ProcessorProbe;
using vimbrel::VimbrelProcessor;
using namespace vimbrel::tonetest;

namespace
{
class TonePreparationTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
};
} // namespace

TEST_F(TonePreparationTest, PreparationDesignsForTheSettingsInForceSoTheFirstBlockDesignsNothing)
{
    // The stream starts with the first block: a design there (milliseconds at high rates) overruns the
    // device period. Only a change made after the preparation is left for that block to design.
    struct Case
    {
        const char* name;
        double sampleRate;
        bool everySection;
        bool lowLatency;
        bool changeAfterPreparation;
        std::uint64_t firstBlockDesigns;
    };
    const Case cases[] = {{"defaults at 48 kHz", 48000.0, false, false, false, 0},
                          {"defaults at 96 kHz", 96000.0, false, false, false, 0},
                          {"defaults at 192 kHz", 192000.0, false, false, false, 0},
                          {"every section on", 48000.0, true, false, false, 0},
                          {"every section on, low latency", 48000.0, true, true, false, 0},
                          {"a change after the preparation", 48000.0, true, false, true, 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        VimbrelProcessor processor;
        set(processor, "low_latency", c.lowLatency ? 1.0f : 0.0f);
        if (c.everySection)
            setUp(processor, c.sampleRate, 64);
        else
        {
            processor.setRateAndBufferSizeDetails(c.sampleRate, 64);
            processor.prepareToPlay(c.sampleRate, 64);
        }
        if (c.changeAfterPreparation)
            set(processor, "air", 80.0f);
        renderBlock(processor, 0, 64);
        EXPECT_EQ(ProcessorProbe::toneDesigns(processor), c.firstBlockDesigns);
    }
}

TEST_F(TonePreparationTest, APreparationAfterAToneChangeWhileStoppedPlaysTheNewSettingsFromTheFirstBlock)
{
    // The device stops, a Tone, Enhance or Stereo Image setting changes, the device starts again: live
    // output equals offline output bit for bit from the first block, whether the change came before the
    // preparation or between it and the first block (a host restoring a session, say).
    const std::pair<const char*, float> knobs[] = {
        {"weight", 0.0f}, {"lift", 100.0f}, {"stereo_image", 90.0f}};
    for (const auto& [id, value] : knobs)
        for (bool beforePreparation : {true, false})
        {
            SCOPED_TRACE(std::string(id) + (beforePreparation ? ", before the preparation" : ", after it"));
            VimbrelProcessor live, offline, still;
            offline.setNonRealtime(true);
            for (VimbrelProcessor* processor : {&live, &offline, &still})
                setUp(*processor, 48000.0);
            for (int block = 0; block < 8; ++block)
            {
                const auto liveOutput = renderBlock(live, block);
                ASSERT_EQ(liveOutput, renderBlock(offline, block)) << "block " << block;
                renderBlock(still, block);
            }

            for (VimbrelProcessor* processor : {&live, &offline, &still})
                processor->releaseResources();
            for (VimbrelProcessor* processor : {&live, &offline})
                if (beforePreparation)
                    set(*processor, id, value);
            for (VimbrelProcessor* processor : {&live, &offline, &still})
                processor->prepareToPlay(48000.0, blockSize);
            for (VimbrelProcessor* processor : {&live, &offline})
                if (!beforePreparation)
                    set(*processor, id, value);

            bool heard = false;
            for (int block = 8; block < 58; ++block)
            {
                const auto liveOutput = renderBlock(live, block);
                ASSERT_EQ(liveOutput, renderBlock(offline, block)) << "block " << block;
                heard = heard || liveOutput != renderBlock(still, block);
            }
            EXPECT_TRUE(heard);
        }
}

TEST_F(TonePreparationTest, AToneChangePostedJustBeforeOfflineRenderingIsAppliedOffline)
{
    // A live block posts "weight" 60 -> 0 to the design worker; then the host renders offline without
    // preparing again. Offline output follows the settings in force: it equals that of a processor that was
    // offline throughout and took the change in the same block, bit for bit. The live block is empty, so
    // that it posts the change without moving the convolvers: whether the worker has finished by the next
    // block does not matter to the comparison.
    VimbrelProcessor switched, offline, still;
    offline.setNonRealtime(true);
    for (VimbrelProcessor* processor : {&switched, &offline, &still})
        setUp(*processor, 48000.0);
    const int change = 5;
    for (int block = 0; block < change; ++block)
    {
        const auto output = renderBlock(switched, block);
        ASSERT_EQ(output, renderBlock(offline, block)) << "block " << block;
        renderBlock(still, block);
    }

    set(switched, "weight", 0.0f);
    renderBlock(switched, change, 0);
    switched.setNonRealtime(true);
    set(offline, "weight", 0.0f);

    bool heard = false;
    for (int block = change; block < 60; ++block)
    {
        const auto output = renderBlock(switched, block);
        ASSERT_EQ(output, renderBlock(offline, block)) << "block " << block;
        heard = heard || output != renderBlock(still, block);
    }
    EXPECT_TRUE(heard);
}
