#include "ProcessorFixture.h"

#include <atomic>
#include <thread>

using vimbrel::ProcessorProbe;

namespace
{
// Plays the audio device: calls the processor block by block, in real time, under its callback lock,
// and outputs silence while processing is suspended, as JUCE's player does.
class AudioDevice
{
public:
    explicit AudioDevice(vimbrel::VimbrelProcessor& p) : processor(p) {}
    ~AudioDevice() { stop(); }

    void start()
    {
        running = true;
        thread = std::thread([this] { run(); });
    }

    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }

    std::vector<float> output; // left channel, read after stop()
    std::vector<float> input;

    // Samples played so far, for waiting on the device's progress rather than on the clock.
    long played() const { return samplesPlayed.load(); }

private:
    void run()
    {
        juce::AudioBuffer<float> buffer(2, blockSize);
        juce::MidiBuffer midi;
        auto next = std::chrono::steady_clock::now();
        while (running)
        {
            for (int i = 0; i < blockSize; ++i, ++clock)
            {
                const float x = 0.3f * std::sin(0.0131f * static_cast<float>(clock)) +
                                0.1f * std::sin(0.0029f * static_cast<float>(clock));
                buffer.setSample(0, i, x);
                buffer.setSample(1, i, x);
                input.push_back(x);
            }
            {
                const juce::ScopedLock lock(processor.getCallbackLock());
                if (processor.isSuspended())
                    buffer.clear();
                else
                    processor.processBlock(buffer, midi);
            }
            output.insert(output.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + blockSize);
            samplesPlayed += blockSize;
            next += std::chrono::microseconds(blockSize * 1000000 / 48000);
            std::this_thread::sleep_until(next);
        }
    }

    static constexpr int blockSize = 256;
    vimbrel::VimbrelProcessor& processor;
    std::atomic<bool> running{false};
    std::atomic<long> samplesPlayed{0};
    std::thread thread;
    long clock = 0;
};

double largestStep(const std::vector<float>& x, size_t from, size_t to)
{
    double largest = 0.0;
    for (size_t i = std::max<size_t>(from, 1); i < to; ++i)
        largest = std::max(largest, static_cast<double>(std::abs(x[i] - x[i - 1])));
    return largest;
}
} // namespace

class LowLatencySwitchTest : public ProcessorTest
{
protected:
    void pump(int milliseconds) { juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds); }

    // Runs the message loop until the switch has been carried out. The bound only ends a test whose switch
    // never comes; a loaded machine merely takes longer.
    void waitForSwitch(bool lowLatency)
    {
        for (int i = 0; i < 3000; ++i)
        {
            pump(20);
            if (ProcessorProbe::lowLatencyActive(processor) == lowLatency && ProcessorProbe::switchState(processor) == 0)
                return;
        }
        FAIL() << "the switch did not complete";
    }

    // Runs the message loop until the device has played `samples` more samples, however long that takes.
    void waitForPlayed(const AudioDevice& device, long samples)
    {
        const long target = device.played() + samples;
        for (int i = 0; i < 6000 && device.played() < target; ++i)
            pump(10);
        ASSERT_GE(device.played(), target) << "the device stopped playing";
    }
};

TEST_F(LowLatencySwitchTest, SwitchesBothWaysWithoutAClick)
{
    prepare(48000.0, 256);
    AudioDevice device(processor);
    device.start();
    // The steady output measured below lies within the first 28800 samples.
    waitForPlayed(device, 28800);

    set("low_latency", 1.0f);
    waitForSwitch(true);
    EXPECT_EQ(processor.getLatencySamples(), 168);
    EXPECT_LE(ProcessorProbe::switchHold(processor), 168 + 96);
    waitForPlayed(device, 28800);

    set("low_latency", 0.0f);
    waitForSwitch(false);
    EXPECT_EQ(processor.getLatencySamples(), 9274);
    // The silence of the new latency and the 2 ms after it, the 3 ms fade-in and the 4800 samples of signal
    // checked at the end.
    waitForPlayed(device, 9274 + 96 + 144 + 4800 + 4096);
    device.stop();

    const auto& y = device.output;
    ASSERT_GT(y.size(), 48000u);

    // The steady output before the first switch tells how large a step the signal itself makes.
    const double signalStep = largestStep(y, 20000, 28000);
    ASSERT_GT(signalStep, 0.0);
    // A 3 ms fade (144 samples at 48 kHz) may add its own slope, at most the signal's peak over 144 per
    // sample, and into normal mode the long linear-phase filters still ring faintly with the seam of the
    // suspended blocks when the fade starts. A click, from the seam heard at full gain or from a state
    // reset, steps by several times this bound.
    double peak = 0.0;
    for (size_t i = 20000; i < 28000; ++i)
        peak = std::max(peak, static_cast<double>(std::abs(y[i])));
    const double allowed = 1.25 * (signalStep + peak / 144.0);
    for (size_t i = 20001; i < y.size(); ++i)
        ASSERT_LE(std::abs(y[i] - y[i - 1]), allowed) << "at sample " << i;

    // Into normal mode the output holds silent for at least the new latency before it fades in.
    size_t longestSilence = 0, run = 0;
    for (size_t i = 20000; i < y.size(); ++i)
    {
        run = y[i] == 0.0f ? run + 1 : 0;
        longestSilence = std::max(longestSilence, run);
    }
    EXPECT_GE(longestSilence, 9274u);

    // And it comes back: the end of the run carries signal again.
    double tail = 0.0;
    for (size_t i = y.size() - 4800; i < y.size(); ++i)
        tail = std::max(tail, static_cast<double>(std::abs(y[i])));
    EXPECT_GT(tail, 0.05);
}

TEST_F(LowLatencySwitchTest, WithNoAudioRunningTheSwitchGoesAheadAfterTheLastPoll)
{
    prepare(48000.0, 512);
    set("low_latency", 1.0f);
    ProcessorProbe::tick(processor);
    EXPECT_EQ(ProcessorProbe::switchState(processor), 1);
    waitForSwitch(true);
    EXPECT_EQ(ProcessorProbe::switchPolls(processor), 40);
    EXPECT_EQ(processor.getLatencySamples(), 168);
    EXPECT_FALSE(processor.isSuspended());
}

TEST_F(LowLatencySwitchTest, TheReplayLeavesTheInputHistoryAsItWas)
{
    // A ramp of 15000 distinct samples fills the quarter-second history (12000 samples) and wraps its
    // position to 3000, where the oldest sample now sits. Replaying it into the new low-latency chain must
    // neither record the replayed audio nor move the position: recorded, the history would be overwritten
    // out of order, and a later switch would prime its chain with that jumble.
    prepare(48000.0, 512);
    constexpr int length = 15000, historyLength = 12000;
    std::vector<float> ramp(length);
    for (int i = 0; i < length; ++i)
        ramp[static_cast<size_t>(i)] = 0.5f * static_cast<float>(i + 1) / length;
    run(ramp);
    const auto& history = ProcessorProbe::history(processor);
    ASSERT_EQ(history.getNumSamples(), historyLength);
    ASSERT_EQ(ProcessorProbe::historyPosition(processor), length - historyLength);
    for (int k = 0; k < historyLength; ++k)
        for (int channel = 0; channel < 2; ++channel)
            ASSERT_EQ(history.getSample(channel, (length - historyLength + k) % historyLength),
                      ramp[static_cast<size_t>(length - historyLength + k)])
                << "channel " << channel << ", sample " << k;
    const juce::AudioBuffer<float> before(history);

    set("low_latency", 1.0f);
    waitForSwitch(true);

    EXPECT_EQ(ProcessorProbe::historyPosition(processor), length - historyLength);
    ASSERT_EQ(history.getNumSamples(), historyLength);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < historyLength; ++i)
            ASSERT_EQ(history.getSample(channel, i), before.getSample(channel, i))
                << "channel " << channel << ", index " << i;
}

TEST_F(LowLatencySwitchTest, AChangeBackWithinOneTickStartsNoSwitch)
{
    prepare(48000.0, 512);
    set("low_latency", 1.0f);
    set("low_latency", 0.0f);
    ProcessorProbe::tick(processor);
    EXPECT_EQ(ProcessorProbe::switchState(processor), 0);

    // No sample rate yet: nothing to switch.
    juce::ScopedJuceInitialiser_GUI again;
    vimbrel::VimbrelProcessor unprepared;
    unprepared.parameters.getParameter("low_latency")->setValueNotifyingHost(1.0f);
    ProcessorProbe::tick(unprepared);
    EXPECT_EQ(ProcessorProbe::switchState(unprepared), 0);
}

TEST_F(LowLatencySwitchTest, ClippingShowsTheLargestOfTheLastTwelveTicksInHalfDecibels)
{
    auto clipping = [this] { return processor.parameters.getRawParameterValue("push_clipping")->load(); };
    auto tickWith = [this](float in, float out) {
        processor.clipperInputPeak = in;
        processor.clipperOutputPeak = out;
        ProcessorProbe::tick(processor);
    };

    tickWith(2.0f, 1.0f); // 6.02 dB
    EXPECT_EQ(clipping(), 6.0f);
    tickWith(std::pow(10.0f, 6.25f / 20.0f), 1.0f); // 6.25 dB rounds away from zero
    EXPECT_EQ(clipping(), 6.5f);
    for (int i = 0; i < 10; ++i)
        tickWith(1.0f, 1.0f);
    EXPECT_EQ(clipping(), 6.5f);
    tickWith(0.0005f, 0.0001f); // no signal: the history does not advance
    EXPECT_EQ(clipping(), 6.5f);
    tickWith(1.0f, 1.0f); // the 6.02 dB entry leaves the window
    EXPECT_EQ(clipping(), 6.5f);
    tickWith(1.0f, 1.0f); // and now the 6.25 dB one
    EXPECT_EQ(clipping(), 0.0f);
    EXPECT_EQ(processor.clipperInputPeak.load(), 0.0f);

    set("push_on", 0.0f);
    tickWith(4.0f, 1.0f);
    EXPECT_EQ(clipping(), 0.0f);
}

TEST_F(LowLatencySwitchTest, RepeatedSwitchesWhileAudioRunsAreRaceFree)
{
    prepare(48000.0, 256);
    AudioDevice device(processor);
    device.start();
    for (int i = 0; i < 4; ++i)
    {
        const bool lowLatency = i % 2 == 0;
        set("low_latency", lowLatency ? 1.0f : 0.0f);
        waitForSwitch(lowLatency);
        pump(50);
    }
    device.stop();
    EXPECT_FALSE(processor.isSuspended());
    for (float x : device.output)
        ASSERT_TRUE(std::isfinite(x));
}
