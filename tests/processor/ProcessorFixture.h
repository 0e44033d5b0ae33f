/*
 * Shared scaffolding for processor tests: a probe that reads private state and calls private
 * hooks, and a fixture that sets parameters by real value, prepares the processor and streams
 * signals through it in blocks. Tests set parameters, then call prepare, then run or runStereo.
 * The run helpers never reset the processor, so runs without a prepare in between continue one
 * stream, as the silence steps of the level-match test rely on.
 */
#pragma once

#include "processor/VimbrelProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vimbrel
{
// Reaches the processor's private members for tests.
struct ProcessorProbe
{
    static bool lowLatencyActive(const VimbrelProcessor& p) { return p.lowLatencyActive; }
    static int historyPosition(const VimbrelProcessor& p) { return p.inputHistoryPosition; }
    static const juce::AudioBuffer<float>& history(const VimbrelProcessor& p) { return p.inputHistory; }
    static double dryBlend(const VimbrelProcessor& p) { return p.dryBlend; }
    static double matchDb(const VimbrelProcessor& p) { return p.matchDb; }
    static int switchState(const VimbrelProcessor& p) { return p.switchState.load(); }
    static int switchPolls(const VimbrelProcessor& p) { return p.switchPolls; }
    static int switchHold(const VimbrelProcessor& p) { return p.switchHold; }
    // Calls the timer callback directly, so tests can step the processor's timer-driven work
    // themselves.
    static void tick(VimbrelProcessor& p) { p.timerCallback(); }
    static std::optional<dsp::AutoPushMeter::Analysis> analyseInput(VimbrelProcessor& p)
    {
        return p.inputMeter.analyse();
    }
    static double matchGain(const VimbrelProcessor& p) { return p.matchGain; }
    static bool toneDesignsCaughtUp(const VimbrelProcessor& p) { return p.toneDesigner.caughtUp(); }
    static double listen(const VimbrelProcessor& p, int row, int column) { return p.listenMatrix[row][column]; }

    // The raw value pointers the processor reads, in the processor's own order rather than host
    // order; push_clipping is not among them.
    static std::vector<std::atomic<float>*> rawPointers(const VimbrelProcessor& p)
    {
        return {p.inputParam, p.autoInputParam, p.lowLatencyParam, p.outputParam, p.autoGainParam,
                p.ceilingParam, p.listenParam, p.mixParam, p.timingShiftOnParam, p.timingShiftParam,
                p.timingFrequencyParam, p.bassOnParam, p.bassParam, p.bassNoteParam, p.roundnessParam,
                p.toneOnParam, p.weightParam, p.presenceParam, p.airParam, p.liftOnParam,
                p.stereoImageOnParam, p.stereoImageParam, p.liftParam, p.punchParam, p.kickOnParam,
                p.kickThumpParam, p.kickTailParam, p.pushOnParam, p.glueOnParam, p.glueDensityParam,
                p.glueSpeedParam, p.glueLowHoldParam, p.glueSteadyMidsParam, p.pushParam,
                p.pushSoftnessParam, p.pushSmoothParam, p.pushAttackParam, p.pushReleaseParam,
                p.pushClipParam, p.bloomOnParam, p.bloomParam, p.bloomCurveParam, p.loudOnParam,
                p.loudParam, p.loudOpenParam, p.loudBassShelfParam, p.loudDensityTrimParam, p.gritOnParam,
                p.gritParam, p.gritFocusParam, p.gritFadeParam};
    }

    // The latency the stages report, summed independently of the processor's own bookkeeping.
    static int stageLatencySum(const VimbrelProcessor& p)
    {
        return p.tone.latency() + p.kick.latency() + p.bloom.latency() + p.grit.latency() + p.loud.latency +
               p.push.latency() + p.glue.latency() + p.truePeak.latency();
    }

    // The tone designs made in place or handed to the design worker since the last preparation.
    static std::uint64_t toneDesigns(const VimbrelProcessor& p) { return p.toneDesigner.designs(); }
};
} // namespace vimbrel

class ProcessorTest : public ::testing::Test
{
protected:
    // Declared before the processor, so JUCE is set up before the processor is built and torn down
    // after it.
    juce::ScopedJuceInitialiser_GUI juce;
    vimbrel::VimbrelProcessor processor;

    void set(const char* id, float value) { set(processor, id, value); }

    // Static so a test can drive a second processor. The value is in real units and is normalised
    // before being set. On an unknown ID the ASSERT returns only from this helper, so the calling
    // test keeps running.
    static void set(vimbrel::VimbrelProcessor& p, const char* id, float value)
    {
        auto* parameter = p.parameters.getParameter(id);
        ASSERT_NE(parameter, nullptr) << id;
        parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
    }

    // Every section that colours or limits the sound switched off, Auto Level off, unity input gain.
    void switchEverythingOff()
    {
        // Setting 0 turns each of these boolean switches off.
        for (const char* id : {"auto_input", "timing_shift_on", "bass_on", "tone_on", "lift_on", "stereo_image_on",
                               "grit_on", "glue_on", "kick_on", "bloom_on", "loud_on", "push_on"})
            set(id, 0.0f);
        set("input", 0.0f);
    }

    void prepare(double sampleRate = 48000.0, int blockSize = 512) { prepare(processor, sampleRate, blockSize); }

    // The rate and block size are recorded before prepareToPlay, so getSampleRate and getBlockSize
    // report what the processor was prepared with.
    static void prepare(vimbrel::VimbrelProcessor& p, double sampleRate = 48000.0, int blockSize = 512)
    {
        p.setRateAndBufferSizeDetails(sampleRate, blockSize);
        p.prepareToPlay(sampleRate, blockSize);
    }

    struct Stereo
    {
        std::vector<float> left, right;
    };

    // Runs a stereo signal through in blocks, by processBlock or processBlockBypassed.
    Stereo runStereo(const std::vector<float>& left, const std::vector<float>& right, bool bypassed = false,
                     int blockSize = 512)
    {
        // Starts as a copy of the input, so the output has the right length before every sample is
        // overwritten.
        Stereo output{left, right};
        juce::AudioBuffer<float> buffer(2, blockSize);
        juce::MidiBuffer midi;
        for (size_t start = 0; start < left.size(); start += static_cast<size_t>(blockSize))
        {
            const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(blockSize), left.size() - start));
            // The last block may be shorter than blockSize. setSize reuses the allocation and
            // keeps no old content, and the two copies below fill it.
            buffer.setSize(2, n, false, false, true);
            buffer.copyFrom(0, 0, left.data() + start, n);
            buffer.copyFrom(1, 0, right.data() + start, n);
            // processBlockBypassed runs the processor's bypass path, which the bypass crossfade
            // test reads.
            if (bypassed)
                processor.processBlockBypassed(buffer, midi);
            else
                processor.processBlock(buffer, midi);
            std::copy(buffer.getReadPointer(0), buffer.getReadPointer(0) + n, output.left.begin() + static_cast<long>(start));
            std::copy(buffer.getReadPointer(1), buffer.getReadPointer(1) + n, output.right.begin() + static_cast<long>(start));
        }
        return output;
    }

    // Runs a mono signal through both channels in blocks and returns the left output.
    std::vector<float> run(const std::vector<float>& input, int blockSize = 512)
    {
        return run(processor, input, blockSize);
    }

    // Static so a second processor can be driven. Each block puts the same samples on both
    // channels and keeps only the left output, so a stereo processor sees a mono signal.
    static std::vector<float> run(vimbrel::VimbrelProcessor& processor, const std::vector<float>& input,
                                  int blockSize = 512)
    {
        std::vector<float> output(input.size());
        juce::AudioBuffer<float> buffer(2, blockSize);
        juce::MidiBuffer midi;
        for (size_t start = 0; start < input.size(); start += static_cast<size_t>(blockSize))
        {
            const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(blockSize), input.size() - start));
            buffer.setSize(2, n, false, false, true);
            for (int i = 0; i < n; ++i)
                buffer.setSample(0, i, input[start + static_cast<size_t>(i)]),
                    buffer.setSample(1, i, input[start + static_cast<size_t>(i)]);
            processor.processBlock(buffer, midi);
            for (int i = 0; i < n; ++i)
                output[start + static_cast<size_t>(i)] = buffer.getSample(0, i);
        }
        return output;
    }
};
