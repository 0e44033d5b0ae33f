#include "EditorTestSupport.h"

#include "ui/Fonts.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace vimbrel;
using namespace vimbrel::ui;
using namespace vimbrel::ui::test;

namespace
{
// Plays a sine through the processor on its own thread, block after block, as the audio device would:
// under the processor's callback lock.
class AudioThread
{
public:
    explicit AudioThread(VimbrelProcessor& p) : processor(p)
    {
        processor.prepareToPlay(48000.0, blockSize);
        thread = std::thread([this] { run(); });
    }

    ~AudioThread()
    {
        running = false;
        thread.join();
    }

    std::atomic<long> blocks{0};

private:
    static constexpr int blockSize = 256;

    void run()
    {
        juce::AudioBuffer<float> buffer(2, blockSize);
        juce::MidiBuffer midi;
        double phase = 0.0;
        while (running)
        {
            for (int i = 0; i < blockSize; ++i)
            {
                const auto v = static_cast<float>(0.5 * std::sin(phase));
                buffer.setSample(0, i, v);
                buffer.setSample(1, i, v);
                phase += 2.0 * juce::MathConstants<double>::pi * 220.0 / 48000.0;
            }
            {
                const juce::ScopedLock lock(processor.getCallbackLock());
                processor.processBlock(buffer, midi);
            }
            ++blocks;
            // About real time, so the message thread gets a fair share of a busy machine.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    VimbrelProcessor& processor;
    std::atomic<bool> running{true};
    std::thread thread;
};

// Bytes the program holds on the heap, where the C library can tell.
long heapInUse()
{
#if defined(__GLIBC__)
    return static_cast<long>(mallinfo2().uordblks);
#else
    return -1;
#endif
}

std::vector<float> parameterValues(VimbrelProcessor& processor)
{
    std::vector<float> values;
    for (auto* p : processor.getParameters())
        values.push_back(p->getValue());
    return values;
}

using EditorLifecycleTest = ProcessorTest;

// One editor's life as the window gives it: made through the processor, animated by its own timer
// until it has shown the output of the audio thread and `until` holds (within a generous deadline, for
// slow machines), perhaps with the drawer opened, then deleted. Returns the output level it showed.
float openAndClose(VimbrelProcessor& processor, bool withDrawer, std::function<bool()> until = {})
{
    auto* editor = dynamic_cast<VimbrelEditor*>(processor.createEditorIfNeeded());
    EXPECT_NE(editor, nullptr);
    if (editor == nullptr)
        return 0.0f;
    EXPECT_EQ(processor.getActiveEditor(), editor);
    if (withDrawer)
        editor->sections.back()->settingsButton.onClick();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    while (!(editor->outputLevel > 0.5f && (!until || until())) &&
           std::chrono::steady_clock::now() < deadline);

    const float shown = editor->outputLevel;
    delete editor;
    EXPECT_EQ(processor.getActiveEditor(), nullptr);
    return shown;
}
} // namespace

TEST_F(EditorLifecycleTest, OpeningAndClosingWhileAudioRunsLeavesProcessorAndMemoryAsTheyWere)
{
    AudioThread audio(processor);
    const auto parametersBefore = parameterValues(processor);

    // The first editor of a run makes the typefaces and the wordmark's outline, which stay.
    EXPECT_GT(openAndClose(processor, true), 0.5f);
    const int mediumReferences = medium()->getReferenceCount();
    const int semiBoldReferences = semiBold()->getReferenceCount();
    const long heapBefore = heapInUse();

    for (int i = 0; i < 12; ++i)
    {
        // The -6 dBFS sine shows as an output level of about 0.85.
        const long blocksBefore = audio.blocks.load();
        const float shown =
            openAndClose(processor, i % 2 == 1, [&] { return audio.blocks.load() > blocksBefore; });
        EXPECT_GT(audio.blocks.load(), blocksBefore)
            << "audio kept running while editor " << i << " was open";
        EXPECT_GT(shown, 0.5f) << "editor " << i << " took the output peaks from the audio thread";
    }

    EXPECT_EQ(medium()->getReferenceCount(), mediumReferences);
    EXPECT_EQ(semiBold()->getReferenceCount(), semiBoldReferences);
    EXPECT_EQ(parameterValues(processor), parametersBefore) << "the editor changes no parameter by itself";
    if (heapBefore >= 0)
    {
        // One editor holds about 230 kB (its noise texture alone is 64 kB); twelve cycles without a
        // leak move the heap by less than 20 kB (caches and the message queue).
        EXPECT_LT(heapInUse() - heapBefore, 100 * 1024);
    }
}

TEST_F(EditorLifecycleTest, EditorNeverWaitsForTheAudioCallback)
{
    processor.prepareToPlay(48000.0, 256);
    processor.outputPeak = 0.5f;
    openAndClose(processor, false);

    // Another thread holds the callback lock, as a long audio callback would, for up to ten seconds.
    std::atomic<bool> held{false}, done{false}, gaveUp{false};
    std::thread holder(
        [&]
        {
            const juce::ScopedLock lock(processor.getCallbackLock());
            held = true;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!done && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            gaveUp = !done;
        });
    while (!held)
        std::this_thread::yield();

    processor.outputPeak = 0.5f;
    EXPECT_GT(openAndClose(processor, true), 0.5f);
    done = true;
    holder.join();

    EXPECT_FALSE(gaveUp) << "an editor's whole life, display values included, passes while the lock is held";
}
