#pragma once

#include "dsp/AutoPushMeter.h"
#include "dsp/Biquad.h"
#include "dsp/BloomStage.h"
#include "dsp/GritStage.h"
#include "dsp/KickStage.h"
#include "dsp/LoudStage.h"
#include "dsp/LowStage.h"
#include "dsp/MultibandStage.h"
#include "dsp/PushStage.h"
#include "dsp/TimingStage.h"
#include "dsp/ToneDesignWorker.h"
#include "dsp/ToneStage.h"
#include "dsp/TruePeakStage.h"
#include "processor/CorrelationStage.h"
#include "processor/ImageStage.h"
#include "processor/PunchStage.h"
#include "processor/StageLevels.h"
#include "processor/TimedCallback.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace vimbrel
{

// The one audio processor: owns the parameter state and every stage, prepares them for a sample rate,
// and runs the chain sample by sample in double precision.
class VimbrelProcessor : public juce::AudioProcessor, private juce::Timer
{
public:
    VimbrelProcessor();
    ~VimbrelProcessor() override;

    const juce::String getName() const override { return "Vimbrel"; }
    void prepareToPlay(double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { render(buffer, false); }
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        render(buffer, true);
    }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // The audio-thread routine behind processBlock and processBlockBypassed.
    void render(juce::AudioBuffer<float>& buffer, bool bypassed);

    // Re-designs the wet timing pair when "timing_shift", "timing_frequency" or "bass_note" changed:
    // at once while preparing (nothing plays), otherwise run in and crossfaded while they play.
    void updateTiming(bool atOnce);

    juce::AudioProcessorValueTreeState parameters;

    // Display values for the editor: raised by render with an atomic maximum, taken by exchange.
    std::atomic<float> gritEnvelope{0.0f};
    std::atomic<float> bloomGainDb{-100.0f};
    std::atomic<float> loudReductionDb{0.0f};
    std::atomic<float> limitDriveDb{0.0f};
    std::atomic<float> glueReductionDb{-100.0f};
    std::atomic<float> outputPeak{0.0f};

    // Raises `value` to `candidate` if the candidate is larger; never lowers it.
    static void raise(std::atomic<float>& value, float candidate) noexcept;

private:
    void timerCallback() override;
    void startSwitchIfDue();
    void pollSwitch();
    void replayHistory();
    void updateClippingDisplay();
    void runAutomaticLevels();
    void follow(dsp::AutoPushMeter& meter, const char* parameterId, std::atomic<float>* rawValue, bool onlyLower);
    static void setAsGesture(juce::RangedAudioParameter& parameter, float value);

    std::atomic<float>* inputParam = nullptr;
    std::atomic<float>* autoInputParam = nullptr;
    std::atomic<float>* lowLatencyParam = nullptr;

public:
    // The clipper's peak pair: raised by render, exchanged with 0 by the timer.
    std::atomic<float> clipperInputPeak{0.0f};
    std::atomic<float> clipperOutputPeak{0.0f};

private:
    float clippingHistory[12] = {};
    size_t clippingHistoryIndex = 0;

    bool lowLatencyActive = false;
    std::atomic<int> switchState{0};
    double switchGain = 1.0;
    double switchStep = 0.001;
    int switchPolls = 0;
    int switchHold = 0;

    juce::AudioBuffer<float> inputHistory;
    int inputHistoryPosition = 0;
    bool priming = false;
    TimedCallback switchPoll;

    std::atomic<float>* outputParam = nullptr;
    std::atomic<float>* autoGainParam = nullptr;
    std::atomic<float>* ceilingParam = nullptr;
    std::atomic<float>* listenParam = nullptr;
    std::atomic<float>* mixParam = nullptr;
    std::atomic<float>* timingShiftOnParam = nullptr;
    std::atomic<float>* timingShiftParam = nullptr;
    std::atomic<float>* timingFrequencyParam = nullptr;
    std::atomic<float>* bassOnParam = nullptr;
    std::atomic<float>* bassParam = nullptr;
    std::atomic<float>* bassNoteParam = nullptr;
    std::atomic<float>* roundnessParam = nullptr;
    std::atomic<float>* toneOnParam = nullptr;
    std::atomic<float>* weightParam = nullptr;
    std::atomic<float>* presenceParam = nullptr;
    std::atomic<float>* airParam = nullptr;
    std::atomic<float>* liftOnParam = nullptr;
    std::atomic<float>* stereoImageOnParam = nullptr;
    std::atomic<float>* stereoImageParam = nullptr;
    std::atomic<float>* liftParam = nullptr;
    std::atomic<float>* punchParam = nullptr;
    std::atomic<float>* kickOnParam = nullptr;
    std::atomic<float>* kickThumpParam = nullptr;
    std::atomic<float>* kickTailParam = nullptr;
    std::atomic<float>* pushOnParam = nullptr;
    std::atomic<float>* glueOnParam = nullptr;
    std::atomic<float>* glueDensityParam = nullptr;
    std::atomic<float>* glueSpeedParam = nullptr;
    std::atomic<float>* glueLowHoldParam = nullptr;
    std::atomic<float>* glueSteadyMidsParam = nullptr;
    std::atomic<float>* pushParam = nullptr;
    std::atomic<float>* pushSoftnessParam = nullptr;
    std::atomic<float>* pushSmoothParam = nullptr;
    std::atomic<float>* pushAttackParam = nullptr;
    std::atomic<float>* pushReleaseParam = nullptr;
    std::atomic<float>* pushClipParam = nullptr;
    std::atomic<float>* bloomOnParam = nullptr;
    std::atomic<float>* bloomParam = nullptr;
    std::atomic<float>* bloomCurveParam = nullptr;
    std::atomic<float>* loudOnParam = nullptr;
    std::atomic<float>* loudParam = nullptr;
    std::atomic<float>* loudOpenParam = nullptr;
    std::atomic<float>* loudBassShelfParam = nullptr;
    std::atomic<float>* loudDensityTrimParam = nullptr;
    std::atomic<float>* gritOnParam = nullptr;
    std::atomic<float>* gritParam = nullptr;
    std::atomic<float>* gritFocusParam = nullptr;
    std::atomic<float>* gritFadeParam = nullptr;

    // The wet timing pair. The dry path needs the same phase shift of the same gained input, from
    // identically designed sections with identical history, so it takes this pair's output.
    dsp::TimingStage timingLeft, timingRight;
    float lastTimingShift = -1.0f, lastTimingFrequency = -1.0f, lastBassNote = -1.0f;
    dsp::LowStage low;
    dsp::LowStage::Settings lowSettings{55.0, 0.5, 0.5};
    dsp::ToneStage tone;
    dsp::ToneDesignWorker toneDesigner; // re-designs the tone filters off the audio thread
    dsp::CorrelationStage correlation;
    dsp::ImageStage image;
    dsp::PunchStage punch;
    dsp::KickStage kick;
    dsp::BloomStage bloom;
    dsp::LoudStage loud;
    dsp::AutoPushMeter inputMeter;
    dsp::AutoPushMeter trimMeter;
    std::mutex meterMutex; // held by the analysis and by preparation, never by the audio thread

    // The input gain each recent sample was given: the meters divide a sample by the gain it entered the
    // chain with, which for a delayed signal is not the current gain.
    std::vector<double> gainHistory;
    size_t gainHistoryIndex = 0;
    size_t inputMeterDelay = 0, trimMeterDelay = 0;
    dsp::PushStage push;
    dsp::MultibandStage glue;
    dsp::GritStage grit;
    dsp::TruePeakStage truePeak;
    dsp::MultibandStage::Phase phase;
    StageLevels stageLevels; // for the Bloom, Glue and Limit display values

    std::vector<double> dryDelayLeft, dryDelayRight;
    size_t dryDelayIndex = 0;
    double mixSmoothed = 1.0;
    double dryBlend = 0.0;
    std::vector<double> rawDelayLeft, rawDelayRight;
    size_t rawDelayIndex = 0;
    double bypassRamp = 0.0;
    double rampStep = 0.0;
    double inputGain = 1.0, outputGain = 1.0;
    double smoothing = 0.0;
    dsp::Biquad matchFilters[8];
    double matchPowerCoefficient = 0.0, matchGainCoefficient = 0.0;
    double referencePower = 0.0, outputPower = 0.0;
    double matchDb = 0.0, matchDbSmoothed = 0.0;
    double matchGain = 1.0;
    double listenMatrix[2][2] = {{1.0, 0.0}, {0.0, 1.0}};

    // Per-block targets of the output section.
    struct OutputTargets
    {
        double outputGain = 1.0;
        double mix = 1.0;
        double listen[2][2] = {{1.0, 0.0}, {0.0, 1.0}};
        bool levelMatch = false;
        bool bypassed = false;
    };

    OutputTargets outputTargets(bool bypassed) const;
    dsp::LowStage::Settings currentLowSettings() const noexcept;
    void applyBlockSettings() noexcept;
    void setToneSettings() noexcept; // from the parameters into the tone stage's cached settings
    void delayDry(double& dL, double& dR) noexcept;

    // The input gain given to the sample `delay` samples before the one in slot `gainHistoryIndex - back`
    // (`back` is 0 while that sample is being entered, and counts back over the run once the history has
    // moved on); until the chain has run that long after preparation, `current`, that sample's own gain.
    double gainAgo(size_t delay, size_t back, double current) const noexcept
    {
        const size_t size = gainHistory.size();
        const double gain = gainHistory[(gainHistoryIndex + 2 * size - back - delay) % size];
        return gain > 0.0 ? gain : current;
    }
    void setListenMatrix(double (&matrix)[2][2]) const;
    void prepareLevelMatch(double sampleRate);

    // The end of the chain: raw delay, mix and output gain, level match, bypass, listen and switch fade.
    // `gain` is the input gain the sample entered the chain with (the raw signal is returned at it).
    void outputSection(const OutputTargets& targets, double wL, double wR, double xL, double xR, double dL,
                       double dR, double gain, double& outL, double& outR) noexcept;

    // One run of the render loop: what the sample-by-sample stages before the Loud stage hand on to it and
    // to the stages after it.
    static constexpr int runLength = 64;
    struct Run
    {
        alignas(32) double inputLeft[runLength];
        alignas(32) double inputRight[runLength];
        alignas(32) double dryLeft[runLength];
        alignas(32) double dryRight[runLength];
        alignas(32) double wetLeft[runLength];
        alignas(32) double wetRight[runLength];
        alignas(32) double inputGain[runLength];
        // A stage's input as it leaves the stage's delay, for its display value.
        alignas(32) double stageInputLeft[runLength];
        alignas(32) double stageInputRight[runLength];
    };
    Run run{};

    friend struct ProcessorProbe;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VimbrelProcessor)
};

// Decibels to gain with the chain's floor: at or below -100 dB the gain is 0.
inline double decibelsToGain(double db) noexcept
{
    return db > -100.0 ? std::pow(10.0, db / 20.0) : 0.0;
}

} // namespace vimbrel
