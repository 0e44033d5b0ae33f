#include "processor/VimbrelProcessor.h"

#include "processor/ParameterIds.h"
#include "processor/ParameterLayout.h"

#include <cmath>

namespace vimbrel
{
namespace
{
// A sample that is not a finite number enters the chain as silence, so no filter, integrator or running
// sum can latch on it.
inline double finiteOrZero(float sample) noexcept
{
    return std::isfinite(sample) ? static_cast<double>(sample) : 0.0;
}

inline bool isOn(const std::atomic<float>* parameter) noexcept
{
    return parameter->load(std::memory_order_relaxed) > 0.5f;
}

inline double valueOf(const std::atomic<float>* parameter) noexcept
{
    return static_cast<double>(parameter->load(std::memory_order_relaxed));
}
} // namespace

VimbrelProcessor::VimbrelProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameters(*this, nullptr, "Vimbrel", createParameterLayout()),
      switchPoll([this] { pollSwitch(); })
{
    const auto raw = [this](const char* id) { return parameters.getRawParameterValue(id); };

    inputParam = raw(ids::input);
    autoInputParam = raw(ids::autoInput);
    lowLatencyParam = raw(ids::lowLatency);
    outputParam = raw(ids::output);
    autoGainParam = raw(ids::autoGain);
    ceilingParam = raw(ids::ceiling);
    listenParam = raw(ids::listen);
    mixParam = raw(ids::mix);
    timingShiftOnParam = raw(ids::timingShiftOn);
    timingShiftParam = raw(ids::timingShift);
    timingFrequencyParam = raw(ids::timingFrequency);
    bassOnParam = raw(ids::bassOn);
    bassParam = raw(ids::bass);
    bassNoteParam = raw(ids::bassNote);
    roundnessParam = raw(ids::roundness);
    toneOnParam = raw(ids::toneOn);
    weightParam = raw(ids::weight);
    presenceParam = raw(ids::presence);
    airParam = raw(ids::air);
    liftOnParam = raw(ids::liftOn);
    stereoImageOnParam = raw(ids::stereoImageOn);
    stereoImageParam = raw(ids::stereoImage);
    liftParam = raw(ids::lift);
    punchParam = raw(ids::punch);
    kickOnParam = raw(ids::kickOn);
    kickThumpParam = raw(ids::kickThump);
    kickTailParam = raw(ids::kickTail);
    pushOnParam = raw(ids::pushOn);
    glueOnParam = raw(ids::glueOn);
    glueDensityParam = raw(ids::glueDensity);
    glueSpeedParam = raw(ids::glueSpeed);
    glueLowHoldParam = raw(ids::glueLowHold);
    glueSteadyMidsParam = raw(ids::glueSteadyMids);
    pushParam = raw(ids::push);
    pushSoftnessParam = raw(ids::pushSoftness);
    pushSmoothParam = raw(ids::pushSmooth);
    pushAttackParam = raw(ids::pushAttack);
    pushReleaseParam = raw(ids::pushRelease);
    pushClipParam = raw(ids::pushClip);
    bloomOnParam = raw(ids::bloomOn);
    bloomParam = raw(ids::bloom);
    bloomCurveParam = raw(ids::bloomCurve);
    loudOnParam = raw(ids::loudOn);
    loudParam = raw(ids::loud);
    loudOpenParam = raw(ids::loudOpen);
    loudBassShelfParam = raw(ids::loudBassShelf);
    loudDensityTrimParam = raw(ids::loudDensityTrim);
    gritOnParam = raw(ids::gritOn);
    gritParam = raw(ids::grit);
    gritFocusParam = raw(ids::gritFocus);
    gritFadeParam = raw(ids::gritFade);

    startTimerHz(4);
}

VimbrelProcessor::~VimbrelProcessor() = default;

bool VimbrelProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto input = layouts.getMainInputChannelSet();
    if (input != juce::AudioChannelSet::mono() && input != juce::AudioChannelSet::stereo())
        return false;
    return layouts.getMainOutputChannelSet() == input;
}

void VimbrelProcessor::raise(std::atomic<float>& value, float candidate) noexcept
{
    float current = value.load();
    while (candidate > current && !value.compare_exchange_weak(current, candidate))
    {
    }
}

// ---- Preparation ---------------------------------------------------------------------------------

void VimbrelProcessor::prepareToPlay(double sampleRate, int)
{
    lowLatencyActive = isOn(lowLatencyParam);

    const int latency = 0;
    setLatencySamples(latency);

    const auto ringLength = static_cast<size_t>(std::max(latency, 1));
    rawDelayLeft.assign(ringLength, 0.0);
    rawDelayRight.assign(ringLength, 0.0);
    rawDelayIndex = 0;

    const auto dryLength = static_cast<size_t>(std::max(latency, 1));
    dryDelayLeft.assign(dryLength, 0.0);
    dryDelayRight.assign(dryLength, 0.0);
    dryDelayIndex = 0;

    mixSmoothed = valueOf(mixParam) / 100.0;
    dryBlend = mixSmoothed <= 0.0 ? 1.0 : 0.0;
    rampStep = 1.0 / (0.02 * sampleRate);
    switchStep = 1.0 / (0.003 * sampleRate);

    const int historyLength = static_cast<int>(std::lround(0.25 * sampleRate));
    if (inputHistory.getNumSamples() != historyLength || inputHistory.getNumChannels() != 2)
    {
        inputHistory.setSize(2, historyLength);
        inputHistory.clear();
        inputHistoryPosition = 0;
    }

    smoothing = std::exp(-1.0 / (0.02 * sampleRate));
    prepareLevelMatch(sampleRate);

    inputGain = decibelsToGain(valueOf(inputParam));
    outputGain = decibelsToGain(valueOf(outputParam));
    setListenMatrix(listenMatrix);
}

void VimbrelProcessor::prepareLevelMatch(double sampleRate)
{
    for (int channel = 0; channel < 4; ++channel)
    {
        matchFilters[2 * channel].setHighShelf(1500.0, 1.0 / std::sqrt(2.0), 4.0, sampleRate);
        matchFilters[2 * channel + 1].setHighPass(38.0, 0.5, sampleRate);
    }
    for (auto& filter : matchFilters)
        filter.reset();

    matchPowerCoefficient = std::exp(-1.0 / (3.0 * sampleRate));
    matchGainCoefficient = std::exp(-1.0 / (0.05 * sampleRate));
    referencePower = outputPower = matchDb = matchDbSmoothed = 0.0;
    matchGain = 1.0;
}

void VimbrelProcessor::setListenMatrix(double (&matrix)[2][2]) const
{
    static constexpr double stereo[2][2] = {{1.0, 0.0}, {0.0, 1.0}};
    static constexpr double mono[2][2] = {{0.5, 0.5}, {0.5, 0.5}};
    static constexpr double side[2][2] = {{0.5, -0.5}, {0.5, -0.5}};

    const double(*chosen)[2] = stereo;
    if (!isNonRealtime())
    {
        const auto choice = std::lround(valueOf(listenParam));
        chosen = choice == 1 ? mono : choice == 2 ? side : stereo;
    }
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 2; ++column)
            matrix[row][column] = chosen[row][column];
}

// ---- Render --------------------------------------------------------------------------------------

VimbrelProcessor::OutputTargets VimbrelProcessor::outputTargets(bool bypassed) const
{
    OutputTargets targets;
    targets.outputGain = decibelsToGain(valueOf(outputParam));
    targets.mix = valueOf(mixParam) / 100.0;
    setListenMatrix(targets.listen);
    targets.levelMatch = isOn(autoGainParam) && !isNonRealtime();
    targets.bypassed = bypassed;
    return targets;
}

void VimbrelProcessor::render(juce::AudioBuffer<float>& buffer, bool bypassed)
{
    const juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();

    for (int channel = getTotalNumInputChannels();
         channel < std::min(getTotalNumOutputChannels(), numChannels); ++channel)
        buffer.clear(channel, 0, numSamples);

    if (numChannels == 0)
        return;

    float* const left = buffer.getWritePointer(0);
    float* const right = numChannels > 1 ? buffer.getWritePointer(1) : nullptr;

    const int historyLength = inputHistory.getNumSamples();
    if (!priming && historyLength > 0 && numSamples > 0)
    {
        float* const historyLeft = inputHistory.getWritePointer(0);
        float* const historyRight = inputHistory.getWritePointer(1);
        const float* const sourceRight = right != nullptr ? right : left;
        for (int i = 0; i < numSamples; ++i)
        {
            historyLeft[inputHistoryPosition] = static_cast<float>(finiteOrZero(left[i]));
            historyRight[inputHistoryPosition] = static_cast<float>(finiteOrZero(sourceRight[i]));
            if (++inputHistoryPosition == historyLength)
                inputHistoryPosition = 0;
        }
    }

    updateTiming();

    const double inputGainTarget = decibelsToGain(valueOf(inputParam));
    const OutputTargets targets = outputTargets(bypassed);

    double outputPeakOfBlock = 0.0;

    for (int i = 0; i < numSamples; ++i)
    {
        const double xL = finiteOrZero(left[i]);
        const double xR = right != nullptr ? finiteOrZero(right[i]) : xL;

        inputGain = inputGainTarget + smoothing * (inputGain - inputGainTarget);
        outputGain = targets.outputGain + smoothing * (outputGain - targets.outputGain);

        double L = xL * inputGain;
        double R = xR * inputGain;

        // Dry path: delayed to line up with the wet signal.
        double dL = L, dR = R;
        {
            const double delayedL = dryDelayLeft[dryDelayIndex];
            const double delayedR = dryDelayRight[dryDelayIndex];
            dryDelayLeft[dryDelayIndex] = dL;
            dryDelayRight[dryDelayIndex] = dR;
            if (++dryDelayIndex == dryDelayLeft.size())
                dryDelayIndex = 0;
            dL = delayedL;
            dR = delayedR;
        }

        double outL = 0.0, outR = 0.0;
        outputSection(targets, L, R, xL, xR, dL, dR, outL, outR);

        outputPeakOfBlock = std::max(outputPeakOfBlock, std::max(std::abs(outL), std::abs(outR)));

        if (right != nullptr)
        {
            left[i] = static_cast<float>(outL);
            right[i] = static_cast<float>(outR);
        }
        else
        {
            left[i] = static_cast<float>((outL + outR) * 0.5);
        }
    }

    raise(outputPeak, static_cast<float>(outputPeakOfBlock));
}

void VimbrelProcessor::outputSection(const OutputTargets& targets, double wL, double wR, double xL, double xR,
                                     double dL, double dR, double& outL, double& outR) noexcept
{
    const double rL = rawDelayLeft[rawDelayIndex];
    const double rR = rawDelayRight[rawDelayIndex];
    rawDelayLeft[rawDelayIndex] = xL;
    rawDelayRight[rawDelayIndex] = xR;
    if (++rawDelayIndex == rawDelayLeft.size())
        rawDelayIndex = 0;

    mixSmoothed = targets.mix + (mixSmoothed - targets.mix) * smoothing;
    dryBlend = targets.mix <= 0.0 ? std::min(1.0, dryBlend + rampStep) : std::max(0.0, dryBlend - rampStep);
    const double sL = dL + (rL * inputGain - dL) * dryBlend;
    const double sR = dR + (rR * inputGain - dR) * dryBlend;

    double oL = (sL + (wL - sL) * mixSmoothed) * outputGain;
    double oR = (sR + (wR - sR) * mixSmoothed) * outputGain;

    // Level match: K-like weighting of the raw reference and of the output, 3 s power integrators.
    const double aL = matchFilters[1].process(matchFilters[0].process(rL));
    const double aR = matchFilters[3].process(matchFilters[2].process(rR));
    const double bL = matchFilters[5].process(matchFilters[4].process(oL));
    const double bR = matchFilters[7].process(matchFilters[6].process(oR));
    const double p = aL * aL + aR * aR;
    const double q = bL * bL + bR * bR;
    referencePower = p + (referencePower - p) * matchPowerCoefficient;
    outputPower = q + (outputPower - q) * matchPowerCoefficient;
    if (referencePower > 1e-5)
    {
        const double d = 10.0 * std::log10(referencePower / (outputPower + 1e-20));
        matchDb = d < -24.0 ? -24.0 : std::min(0.0, d);
    }
    matchDbSmoothed = matchDb + (matchDbSmoothed - matchDb) * matchGainCoefficient;
    const double matchTarget = targets.levelMatch ? std::pow(10.0, matchDbSmoothed / 20.0) : 1.0;
    matchGain = matchTarget + (matchGain - matchTarget) * smoothing;
    oL *= matchGain;
    oR *= matchGain;

    bypassRamp = targets.bypassed ? std::min(1.0, bypassRamp + rampStep) : std::max(0.0, bypassRamp - rampStep);
    const double angle = bypassRamp * juce::MathConstants<double>::halfPi;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double eL = oL * c + rL * s;
    const double eR = oR * c + rR * s;

    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 2; ++column)
            listenMatrix[row][column] =
                targets.listen[row][column] + (listenMatrix[row][column] - targets.listen[row][column]) * smoothing;
    const double lL = listenMatrix[0][0] * eL + listenMatrix[0][1] * eR;
    const double lR = listenMatrix[1][0] * eL + listenMatrix[1][1] * eR;

    if (!priming)
    {
        const int state = switchState.load(std::memory_order_acquire);
        if (state == 1)
        {
            switchGain = std::max(0.0, switchGain - switchStep);
            if (switchGain <= 0.0)
                switchState.store(2, std::memory_order_release);
        }
        else if (state == 0)
        {
            if (switchHold > 0)
                --switchHold;
            else
                switchGain = std::min(1.0, switchGain + switchStep);
        }
    }

    outL = lL * switchGain;
    outR = lR * switchGain;
}

// ---- Message thread ------------------------------------------------------------------------------

void VimbrelProcessor::timerCallback() {}

void VimbrelProcessor::pollSwitch() {}

void VimbrelProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    if (auto xml = parameters.copyState().createXml())
        copyXmlToBinary(*xml, destData);
}

void VimbrelProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    if (auto xml = getXmlFromBinary(data, sizeInBytes))
        if (xml->hasTagName(parameters.state.getType()))
            parameters.replaceState(juce::ValueTree::fromXml(*xml));
}

juce::AudioProcessorEditor* VimbrelProcessor::createEditor()
{
    return new juce::GenericAudioProcessorEditor(*this);
}

void VimbrelProcessor::updateTiming() {}

} // namespace vimbrel

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new vimbrel::VimbrelProcessor();
}
