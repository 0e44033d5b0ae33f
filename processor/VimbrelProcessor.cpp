/*
 * Runs a stereo or mono signal through a chain of processing stages and returns a mix of
 * processed, dry and raw input, with automatic level matching, a bypass crossfade and a listen
 * matrix. The constructor caches each parameter's atomic value. prepareToPlay sizes every stage
 * and the delay lines from the chain's total latency. render then moves each block through the
 * chain in runs, and outputSection finishes each sample. A 4 Hz message-thread timer drives the
 * automatic input levels, the clipping read-out and the low-latency switch. That switch shares
 * `switchState` with the audio thread, re-prepares with processing suspended and primes the new
 * chain by replaying the stored input.
 */
#include "processor/VimbrelProcessor.h"

#include "processor/ParameterIds.h"
#include "processor/ParameterLayout.h"
#include "processor/StateFormat.h"

#include "dsp/BassNote.h"

#include <cmath>

namespace vimbrel
{
namespace
{
// +120 dBFS: far above anything a converter, a file or a host delivers; a larger sample can only come from
// a corrupted buffer. The ceiling cannot hold such a sample: the dry side of the mix carries it too, and even
// at full mix the rounding of dry + (wet - dry) grows with the dry value, past full scale from about 1e16 on.
constexpr float largestInput = 1e6f;

// A sample that is not a finite number, or lies beyond `largestInput`, enters the chain as silence, so no
// filter, integrator or running sum can latch on it and the ceiling holds. The comparison is false for NaN.
inline double plausibleOrZero(float sample) noexcept
{
    // Example: 0.5f and 1e6f pass through widened to double; 1.5e6f, +infinity and -infinity all
    // become 0.0.
    return std::abs(sample) <= largestInput ? static_cast<double>(sample) : 0.0;
}

// Switch parameters hold 0 or 1, so the 0.5 threshold reads any value above one half as on. A
// relaxed load is enough because only this one value is used, with no ordering against other data.
inline bool isOn(const std::atomic<float>* parameter) noexcept
{
    return parameter->load(std::memory_order_relaxed) > 0.5f;
}

// Widens to double because the whole chain computes in double precision.
inline double valueOf(const std::atomic<float>* parameter) noexcept
{
    return static_cast<double>(parameter->load(std::memory_order_relaxed));
}
} // namespace

// Default layout is stereo in and stereo out. The parameter tree has no undo manager (nullptr).
// switchPoll's lambda only runs once startSwitchIfDue starts that timer.
VimbrelProcessor::VimbrelProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameters(*this, nullptr, "Vimbrel", createParameterLayout()),
      switchPoll([this] { pollSwitch(); })
{
    // getRawParameterValue gives a pointer to the parameter's real (not 0..1) value, or nullptr
    // for an unknown id. Every id below must therefore exist in the layout, because the pointers
    // are dereferenced without checks.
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

    // "Auto Level": the 99.5th percentile of the input's short peaks at -1 dB, by lowering the input.
    inputMeter.target = -1.0;
    inputMeter.quantile = 0.995;
    inputMeter.minValue = -24.0;
    inputMeter.maxValue = 0.0;
    inputMeter.mode = false;
    // "Auto Level Trim": the distance between those peaks and the mean level kept at 13.24 dB.
    trimMeter.target = 13.24;
    trimMeter.quantile = 0.995;
    trimMeter.minValue = -12.0;
    trimMeter.maxValue = 0.0;
    trimMeter.mode = true;

    // The processor's own timer fires four times a second on the message thread. It starts before
    // any preparation, which is why startSwitchIfDue checks for a sample rate above zero.
    startTimerHz(4);
}

// switchPoll stops its own timer when it is destroyed, so nothing more is needed here.
VimbrelProcessor::~VimbrelProcessor() = default;

// Accepts mono→mono and stereo→stereo only; stereo in with mono out, or any surround set, is
// rejected.
bool VimbrelProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto input = layouts.getMainInputChannelSet();
    if (input != juce::AudioChannelSet::mono() && input != juce::AudioChannelSet::stereo())
        return false;
    return layouts.getMainOutputChannelSet() == input;
}

// Lock-free maximum. On failure compare_exchange_weak reloads `current`, so the loop retries until
// the stored value is already at least `candidate` or the store succeeds. Example: stored 0.3,
// candidate 0.5 → 0.5; candidate 0.2 → no change. The message thread reads and clears these values
// with exchange(0).
void VimbrelProcessor::raise(std::atomic<float>& value, float candidate) noexcept
{
    float current = value.load();
    while (candidate > current && !value.compare_exchange_weak(current, candidate))
    {
    }
}

// ---- Preparation ---------------------------------------------------------------------------------

void VimbrelProcessor::releaseResources()
{
    // The device has stopped: the tone design worker's thread goes until the next preparation.
    toneDesigner.stop();
}

// The block size is unused. This also runs from pollSwitch, with processing suspended, when the
// latency mode changes.
void VimbrelProcessor::prepareToPlay(double sampleRate, int)
{
    timingLeft.prepare(sampleRate, false);
    timingRight.prepare(sampleRate, false);
    // -1 matches no parameter value, so updateTiming(true) always sees a change and sets both
    // timing stages outright.
    lastTimingShift = lastTimingFrequency = lastBassNote = -1.0f;
    updateTiming(true);

    // The latency mode is latched here; the stages only take it during preparation.
    // startSwitchIfDue compares the parameter against this value.
    lowLatencyActive = isOn(lowLatencyParam);
    const bool ll = lowLatencyActive;

    low.prepare(sampleRate, ll);

    tone.prepare(sampleRate, ll);
    correlation.prepare(sampleRate);
    image.prepare(sampleRate);
    {
        // The tone filters are designed here for the settings in force, so that the first block, which
        // starts the stream, has nothing to design; with denormals flushed as render flushes them, so
        // that they equal, bit for bit, the design a block would make.
        const juce::ScopedNoDenormals noDenormals;
        setToneSettings();
        tone.dirty = true;
        tone.design();
    }
    tone.reset();
    toneDesigner.prepare(sampleRate, ll);
    correlation.reset();
    image.reset();

    punch.prepare(sampleRate);

    kick.prepare(sampleRate, ll);
    {
        // follow() runs meter.analyse() under the same mutex on the message thread, so resizing
        // the meters here cannot overlap an analysis.
        const std::lock_guard<std::mutex> lock(meterMutex);
        inputMeter.prepare(sampleRate);
        trimMeter.prepare(sampleRate);
    }
    bloom.prepare(sampleRate, ll);
    loud.prepare(sampleRate, ll);
    push.prepare(sampleRate, ll);
    glue.prepare(sampleRate, ll);
    grit.prepare(sampleRate, ll);
    truePeak.prepare(sampleRate, ll);
    phase.prepare(sampleRate, ll);
    stageLevels.prepare(sampleRate);

    // The total latency reported to the host is the sum of the serial stages' lookaheads. The raw
    // delay line below has this length, so the raw input lines up with the wet output in
    // outputSection.
    const int latency = tone.latency() + kick.latency() + bloom.latency() + grit.latency() + loud.latency +
                        push.latency() + glue.latency() + truePeak.latency();

    // The input meter taps the signal after the tone stage, so it must divide by the input gain
    // applied tone.latency() samples earlier. The trim meter taps after Bloom, so its delay adds
    // the Grit, Glue, Kick and Bloom latencies.
    inputMeterDelay = static_cast<size_t>(tone.latency());
    trimMeterDelay = inputMeterDelay + static_cast<size_t>(grit.latency() + glue.latency() + kick.latency() +
                                                          bloom.latency());
    // Ring of per-sample input gains. Its length covers the trim meter's delay plus one whole run,
    // because that meter reads a run only after all of it has been written, plus one slot.
    gainHistory.assign(trimMeterDelay + runLength + 1, 0.0);
    gainHistoryIndex = 0;
    setLatencySamples(latency);

    // The minimum of 1 keeps the ring non-empty, so indexing stays valid when the latency is 0.
    const auto rawLength = static_cast<size_t>(std::max(latency, 1));
    rawDelayLeft.assign(rawLength, 0.0);
    rawDelayRight.assign(rawLength, 0.0);
    rawDelayIndex = 0;

    // The dry tap is shorter than the raw line by glue.lookahead. Example: latency 100 and
    // lookahead 40 give a 60-sample dry line.
    const auto dryLength = static_cast<size_t>(std::max(latency - glue.lookahead, 1));
    dryDelayLeft.assign(dryLength, 0.0);
    dryDelayRight.assign(dryLength, 0.0);
    dryDelayIndex = 0;

    // The mix starts at its target, so no ramp plays at the start. dryBlend starts at 1 only when
    // the mix is 0, so the dry side begins as the raw input rather than the processed dry tap.
    mixSmoothed = valueOf(mixParam) / 100.0;
    dryBlend = mixSmoothed <= 0.0 ? 1.0 : 0.0;
    // Linear ramps: 20 ms for bypass and dry blend, 3 ms for the switch fade. At 48 kHz that is
    // 1/960 and 1/144 per sample.
    rampStep = 1.0 / (0.02 * sampleRate);
    switchStep = 1.0 / (0.003 * sampleRate);

    // Kept across a preparation at the same rate: the low-latency switch replays it.
    const int historyLength = static_cast<int>(std::lround(0.25 * sampleRate));
    // The history is resized and cleared only when its length changes, that is on the first
    // preparation or a new rate. A re-preparation at the same rate keeps the last 0.25 s (12000
    // samples at 48 kHz) for replayHistory.
    if (inputHistory.getNumSamples() != historyLength || inputHistory.getNumChannels() != 2)
    {
        inputHistory.setSize(2, historyLength);
        inputHistory.clear();
        inputHistoryPosition = 0;
    }

    // One-pole coefficient with a 20 ms time constant, shared by every per-sample smoother; at 48
    // kHz it is exp(-1/960) ≈ 0.99896.
    smoothing = std::exp(-1.0 / (0.02 * sampleRate));
    prepareLevelMatch(sampleRate);

    // Gains and the listen matrix snap to their current targets, so the first samples do not glide
    // from stale values.
    inputGain = decibelsToGain(valueOf(inputParam));
    outputGain = decibelsToGain(valueOf(outputParam));
    setListenMatrix(listenMatrix);

    // Values no parameter produces, so the current settings are always applied.
    lowSettings = {0.0, -2.0, -1.0};
    const auto settings = currentLowSettings();
    if (settings != lowSettings)
    {
        lowSettings = settings;
        low.set(lowSettings);
    }
    // Clears the low stage's filter state after any new settings, so no state from the previous
    // stream carries over.
    low.reset();
}

// Reads the four bass parameters. LowStage turns them into settings that callers compare with
// `lowSettings`, so the stage is only set again when something changed.
dsp::LowStage::Settings VimbrelProcessor::currentLowSettings() const noexcept
{
    return dsp::LowStage::settingsFromParameters(bassOnParam->load(std::memory_order_relaxed),
                                                 bassParam->load(std::memory_order_relaxed),
                                                 bassNoteParam->load(std::memory_order_relaxed),
                                                 roundnessParam->load(std::memory_order_relaxed));
}

// Exact float comparison: when shift, frequency and bass note all equal the last applied values,
// nothing is done. Preparation passes atOnce=true and uses set; render passes false and uses
// retune, which keeps the running stages.
void VimbrelProcessor::updateTiming(bool atOnce)
{
    const float shift = timingShiftParam->load(std::memory_order_relaxed);
    const float frequency = timingFrequencyParam->load(std::memory_order_relaxed);
    const float note = bassNoteParam->load(std::memory_order_relaxed);
    if (shift == lastTimingShift && frequency == lastTimingFrequency && note == lastBassNote)
        return;

    lastTimingShift = shift;
    lastTimingFrequency = frequency;
    lastBassNote = note;
    // The bass note also tunes the timing stages, so a change of note alone re-tunes them.
    const double noteFrequency = static_cast<double>(dsp::bassNoteFrequency(note));
    for (auto* stage : {&timingLeft, &timingRight})
    {
        if (atOnce)
            stage->set(static_cast<double>(shift) / 100.0, static_cast<double>(frequency), noteFrequency);
        else
            stage->retune(static_cast<double>(shift) / 100.0, static_cast<double>(frequency), noteFrequency);
    }
}

// Eight filters as four pairs: reference L, reference R, output L, output R. Each pair is a 1500
// Hz high shelf (Q 1/√2) followed by a 38 Hz high-pass (Q 0.5). outputSection uses indices 0–3 for
// the reference and 4–7 for the output.
void VimbrelProcessor::prepareLevelMatch(double sampleRate)
{
    for (int channel = 0; channel < 4; ++channel)
    {
        matchFilters[2 * channel].setHighShelf(1500.0, 1.0 / std::sqrt(2.0), 4.0, sampleRate);
        matchFilters[2 * channel + 1].setHighPass(38.0, 0.5, sampleRate);
    }
    for (auto& filter : matchFilters)
        filter.reset();

    // Power integrators with a 3 s time constant; the dB target is smoothed with 50 ms.
    matchPowerCoefficient = std::exp(-1.0 / (3.0 * sampleRate));
    matchGainCoefficient = std::exp(-1.0 / (0.05 * sampleRate));
    // Cleared state: matchGain 1 means unity gain until enough reference power has been measured.
    referencePower = outputPower = matchDb = matchDbSmoothed = 0.0;
    matchGain = 1.0;
}

// Rounds the listen value: 1 selects mono, 2 selects side, anything else stereo. Offline renders
// always get stereo. Example: L=1, R=0 gives 0.5 on both outputs in mono and in side; L=R=1 gives
// 0 on both in side.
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
    // Per-block snapshot of the output targets. Level match is also forced off offline.
    OutputTargets targets;
    targets.outputGain = decibelsToGain(valueOf(outputParam));
    targets.mix = valueOf(mixParam) / 100.0;
    setListenMatrix(targets.listen);
    targets.levelMatch = isOn(autoGainParam) && !isNonRealtime();
    targets.bypassed = bypassed;
    return targets;
}

// Pushes all stage parameters into the stages once per block. The low, Glue and Grit-focus designs
// are only rebuilt when their inputs change; with lift off, punch gets amount 0.
void VimbrelProcessor::applyBlockSettings() noexcept
{
    const auto settings = currentLowSettings();
    if (settings != lowSettings)
    {
        lowSettings = settings;
        low.set(lowSettings);
    }

    punch.setSettings(valueOf(liftParam), isOn(liftOnParam) ? valueOf(punchParam) / 10.0 : 0.0);

    push.setEnabled(isOn(pushOnParam));
    push.setLimiterDb(valueOf(pushParam));
    push.setSoftness(valueOf(pushSoftnessParam));
    push.setSmooth(valueOf(pushSmoothParam));
    push.setAttackRelease(valueOf(pushAttackParam), valueOf(pushReleaseParam));
    push.setClipDb(valueOf(pushClipParam));

    bloom.setEnabled(isOn(bloomOnParam));
    bloom.setAmounts(bloomParam->load(std::memory_order_relaxed), bloomCurveParam->load(std::memory_order_relaxed));

    const double ceiling = valueOf(ceilingParam);
    loud.setCeiling(ceiling);
    push.setCeiling(ceiling);
    truePeak.setCeiling(ceiling);

    loud.setEnabled(isOn(loudOnParam));
    loud.setTargets(loudParam->load(std::memory_order_relaxed),
                    loudDensityTrimParam->load(std::memory_order_relaxed),
                    loudOpenParam->load(std::memory_order_relaxed),
                    loudBassShelfParam->load(std::memory_order_relaxed));

    kick.enabled = isOn(kickOnParam);
    const double thump = valueOf(kickThumpParam) / 100.0;
    const double tail = valueOf(kickTailParam) / 100.0;
    kick.thumpAmount = thump * 0.8;
    kick.thumpDepth = thump * 5.0;
    kick.tailAmount = tail * 1.2;
    kick.tailDepth = tail * 8.0;

    glue.enabled = isOn(glueOnParam);
    glue.steadyMids = valueOf(glueSteadyMidsParam) / 100.0;
    const double density = valueOf(glueDensityParam) / 100.0;
    const double speed = valueOf(glueSpeedParam) / 100.0;
    const double lowHold = valueOf(glueLowHoldParam) / 100.0;
    // The Glue stage is redesigned on its first use (designed false) or when density, speed or low
    // hold differ from the applied values.
    if (!glue.designed || !(density == glue.density) || !(speed == glue.speed) || !(lowHold == glue.lowHold))
    {
        glue.density = density;
        glue.speed = speed;
        glue.lowHold = lowHold;
        glue.applySettings();
    }

    // Grit is off when its amount is 0 even if the switch is on. The drive is amount/50, so 50 →
    // 1.0 and 100 → 2.0.
    grit.enabled = isOn(gritOnParam) && valueOf(gritParam) > 0.0;
    grit.drive = valueOf(gritParam) / 50.0;
    grit.fade = valueOf(gritFadeParam) / 100.0;
    const double focus = valueOf(gritFocusParam);
    if (!(focus == grit.focus))
    {
        grit.focus = focus;
        grit.updateFocus();
    }

    setToneSettings();
    // Offline and in the replay the filters are re-designed here, so that the output does not depend on
    // thread timing; live, off the audio thread, and the new kernels fade in a few blocks later.
    toneDesigner.update(tone, isNonRealtime() || priming);
}

// Scales for the tone stage: weight × 0.2, air × 0.1, image × 0.2; e.g. weight 5 → 1.0. Lift and
// image pass 0 when their switches are off, so the switch removes their share of the design.
void VimbrelProcessor::setToneSettings() noexcept
{
    const bool liftOn = isOn(liftOnParam);
    const bool imageOn = isOn(stereoImageOnParam);
    tone.setSettings(isOn(toneOnParam), valueOf(weightParam) * 0.2, valueOf(presenceParam),
                     valueOf(airParam) * 0.1, liftOn ? valueOf(liftParam) : 0.0,
                     imageOn ? valueOf(stereoImageParam) * 0.2 : 0.0);
}

// Called per block with the host buffer, and by replayHistory with `priming` set. All parameter
// reads and stage settings happen once here, then the samples go through in runs.
void VimbrelProcessor::render(juce::AudioBuffer<float>& buffer, bool bypassed)
{
    const juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();

    // Clears output channels that have no input; with the accepted layouts (same set in and out)
    // the range is empty.
    for (int channel = getTotalNumInputChannels();
         channel < std::min(getTotalNumOutputChannels(), numChannels); ++channel)
        buffer.clear(channel, 0, numSamples);

    // With zero channels `left` is null, so count below is 0; the peaks are still published at the
    // end.
    float* const left = numChannels > 0 ? buffer.getWritePointer(0) : nullptr;
    float* const right = numChannels > 1 ? buffer.getWritePointer(1) : nullptr;

    const int historyLength = inputHistory.getNumSamples();
    // Records the sanitised input for a later replay, except while priming, so a replay never
    // records itself. Mono input is copied to both history channels.
    if (!priming && historyLength > 0 && numSamples > 0 && left != nullptr)
    {
        float* const historyLeft = inputHistory.getWritePointer(0);
        float* const historyRight = inputHistory.getWritePointer(1);
        const float* const sourceRight = right != nullptr ? right : left;
        for (int i = 0; i < numSamples; ++i)
        {
            historyLeft[inputHistoryPosition] = static_cast<float>(plausibleOrZero(left[i]));
            historyRight[inputHistoryPosition] = static_cast<float>(plausibleOrZero(sourceRight[i]));
            if (++inputHistoryPosition == historyLength)
                inputHistoryPosition = 0;
        }
    }

    updateTiming(false);

    const double inputGainTarget = decibelsToGain(valueOf(inputParam));
    const bool timingOn = isOn(timingShiftOnParam);
    const bool glueOn = isOn(glueOnParam);
    const bool bloomOn = isOn(bloomOnParam);
    const bool loudOn = isOn(loudOnParam);
    const OutputTargets targets = outputTargets(bypassed);
    applyBlockSettings();

    // A meter that becomes active starts from nothing, so an analysis uses only what it measured since.
    const auto activate = [](dsp::AutoPushMeter& meter, bool on) {
        if (on && !meter.active)
            meter.reset();
        meter.active = on;
    };
    // The trim meter runs only when Loud and Auto Level are both on, the same condition
    // runAutomaticLevels uses before following it.
    activate(trimMeter, isOn(loudOnParam) && isOn(autoInputParam));
    activate(inputMeter, isOn(autoInputParam));

    double gritMaximum = 0.0;
    double loudMaximum = 0.0;
    double outputPeakOfBlock = 0.0;

    // The block runs through the chain in runs of up to `runLength` samples: the stages up to the Grit stage
    // one sample at a time, the Glue stage over the whole run, the stages up to the trim meter one sample at
    // a time, the Loud stage over the whole run (the block forms overlap the samples' work), then the
    // ceiling stages and the output section one sample at a time again.
    const int count = left != nullptr ? numSamples : 0;
    for (int start = 0; start < count; start += runLength)
    {
        // The last run may be shorter: with a run length of 64, a 100-sample block runs 64 then 36
        // samples.
        const int length = std::min(runLength, count - start);

        for (int j = 0; j < length; ++j)
        {
            const int i = start + j;
            const double xL = plausibleOrZero(left[i]);
            const double xR = right != nullptr ? plausibleOrZero(right[i]) : xL;

            // Per-sample one-pole glide of the input gain toward its target.
            inputGain = inputGainTarget + smoothing * (inputGain - inputGainTarget);

            double L = xL * inputGain;
            double R = xR * inputGain;
            // Written before the meter read, so a meter delay of 0 reads the gain of this very
            // sample.
            gainHistory[gainHistoryIndex] = inputGain;

            if (timingOn)
            {
                L = timingLeft.process(L);
                R = timingRight.process(R);
            }

            // The dry tap is taken after the timing shift, so the processed dry side carries that
            // shift and the phase stage.
            double dL = L, dR = R;
            phase.process(dL, dR, glueOn);
            delayDry(dL, dR);

            {
                // Only the mid signal passes the low stage; side is untouched, so the bass change
                // stays centred.
                double mid = (L + R) * 0.5;
                const double side = (L - R) * 0.5;
                if (low.active)
                    mid = low.process(mid);
                L = mid + side;
                R = mid - side;
            }

            {
                double mid = (L + R) * 0.5;
                double side = (L - R) * 0.5;
                // The correlation estimate feeds the tone stage, and the image stage uses the
                // width the tone stage computes.
                const double prediction = correlation.process(mid, side);
                tone.process(mid, side, prediction);
                image.process(mid, side, tone.width);
                L = mid + side;
                R = mid - side;
            }

            if (punch.active)
                punch.process(L, R);

            // The meters measure the signal as it would be at unity input gain ("input" is at least -24 dB).
            if (inputMeter.active)
            {
                const double gain = gainAgo(inputMeterDelay, 0, inputGain);
                inputMeter.process(L / gain, R / gain);
            }

            grit.process(L, R);
            gritMaximum = std::max(gritMaximum, grit.enabled ? grit.envelope : 0.0);

            // The index advances once per sample in this first pass only. In the second pass a
            // sample j is therefore length − j writes old, which the trim meter's lookback adds.
            if (++gainHistoryIndex == gainHistory.size())
                gainHistoryIndex = 0;

            // The run buffers carry each sample across the passes: the raw input for the raw
            // delay, the dry tap, the wet signal and the gain applied.
            run.inputLeft[j] = xL;
            run.inputRight[j] = xR;
            run.dryLeft[j] = dL;
            run.dryRight[j] = dR;
            run.wetLeft[j] = L;
            run.wetRight[j] = R;
            run.inputGain[j] = inputGain;
        }

        // Glue works in place on the whole run. delayedInput fills the stage-input buffers with
        // Glue's input delayed to match its output, so stageLevels compares level before and after
        // over the same samples.
        glue.process(run.wetLeft, run.wetRight, static_cast<size_t>(length));
        glue.delayedInput(run.stageInputLeft, run.stageInputRight, static_cast<size_t>(length));
        stageLevels.add(StageLevels::glue, run.stageInputLeft, run.stageInputRight, run.wetLeft, run.wetRight,
                        static_cast<size_t>(length));

        for (int j = 0; j < length; ++j)
        {
            double L = run.wetLeft[j];
            double R = run.wetRight[j];

            kick.process(L, R);

            bloom.process(L, R);
            // Bloom's delayed input is stored the same way, aligned with its output for the Bloom
            // level comparison.
            run.stageInputLeft[j] = bloom.delayedLeft;
            run.stageInputRight[j] = bloom.delayedRight;

            if (trimMeter.active)
            {
                const double gain = gainAgo(trimMeterDelay, static_cast<size_t>(length - j), run.inputGain[j]);
                trimMeter.process(L / gain, R / gain);
            }

            run.wetLeft[j] = L;
            run.wetRight[j] = R;
        }
        stageLevels.add(StageLevels::bloom, run.stageInputLeft, run.stageInputRight, run.wetLeft,
                        run.wetRight, static_cast<size_t>(length));

        // Loud processes the run in place; the largest of its returned values in the block is
        // published as loudReductionDb.
        loudMaximum = std::max(loudMaximum, loud.process(run.wetLeft, run.wetRight, static_cast<size_t>(length)));

        push.process(run.wetLeft, run.wetRight, static_cast<size_t>(length));
        push.delayedInput(run.stageInputLeft, run.stageInputRight, static_cast<size_t>(length));
        stageLevels.add(StageLevels::limit, run.stageInputLeft, run.stageInputRight, run.wetLeft,
                        run.wetRight, static_cast<size_t>(length));
        // Advances the level windows once, after all three stages have added this run.
        stageLevels.advance(static_cast<size_t>(length));
        truePeak.process(run.wetLeft, run.wetRight, static_cast<size_t>(length));

        for (int j = 0; j < length; ++j)
        {
            const int i = start + j;
            const double L = run.wetLeft[j];
            const double R = run.wetRight[j];

            // Per-sample glide of the output gain, used inside outputSection through the member.
            outputGain = targets.outputGain + smoothing * (outputGain - targets.outputGain);
            double outL = 0.0, outR = 0.0;
            outputSection(targets, L, R, run.inputLeft[j], run.inputRight[j], run.dryLeft[j], run.dryRight[j],
                          run.inputGain[j], outL, outR);
            outputPeakOfBlock = std::max(outputPeakOfBlock, std::max(std::abs(outL), std::abs(outR)));

            // With one channel, the written sample is the average of the two outputs.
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
    }

    // Clipper peaks are neither published nor cleared while priming.
    if (!priming)
    {
        raise(clipperInputPeak, static_cast<float>(push.inputPeak));
        raise(clipperOutputPeak, static_cast<float>(push.outputPeak));
        push.inputPeak = 0.0;
        push.outputPeak = 0.0;
    }

    // Each published value is a maximum held until the message thread reads and clears it, so
    // several blocks between reads keep the largest.
    raise(gritEnvelope, static_cast<float>(gritMaximum));
    // The Limit, Bloom and Glue values take the windows completed in this block; without one, nothing.
    if (const auto reduction = stageLevels.take(StageLevels::limit); reduction && isOn(pushOnParam))
        raise(limitDriveDb, static_cast<float>(std::max(0.0, *reduction + valueOf(pushParam))));
    if (const auto gain = stageLevels.take(StageLevels::bloom); gain && bloomOn)
        raise(bloomGainDb, static_cast<float>(*gain));
    if (const auto reduction = stageLevels.take(StageLevels::glue); reduction && glueOn)
        raise(glueReductionDb, static_cast<float>(*reduction));
    if (loudOn)
        raise(loudReductionDb, static_cast<float>(loudMaximum));
    raise(outputPeak, static_cast<float>(outputPeakOfBlock));
}

// Read before write, so a sample comes out exactly ring-length calls later; a 60-slot ring delays
// by 60 samples.
void VimbrelProcessor::delayDry(double& dL, double& dR) noexcept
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

void VimbrelProcessor::outputSection(const OutputTargets& targets, double wL, double wR, double xL, double xR,
                                     double dL, double dR, double gain, double& outL, double& outR) noexcept
{
    // The same ring technique with length equal to the latency, so rL and rR line up with the wet
    // samples.
    const double rL = rawDelayLeft[rawDelayIndex];
    const double rR = rawDelayRight[rawDelayIndex];
    rawDelayLeft[rawDelayIndex] = xL;
    rawDelayRight[rawDelayIndex] = xR;
    if (++rawDelayIndex == rawDelayLeft.size())
        rawDelayIndex = 0;

    mixSmoothed = targets.mix + (mixSmoothed - targets.mix) * smoothing;
    // dryBlend ramps to 1 over 20 ms when the mix is 0 and back to 0 otherwise. At 1 the dry side
    // is the raw input scaled by this sample's input gain; at 0 it is the processed dry tap.
    dryBlend = targets.mix <= 0.0 ? std::min(1.0, dryBlend + rampStep) : std::max(0.0, dryBlend - rampStep);
    const double sL = dL + (rL * gain - dL) * dryBlend;
    const double sR = dR + (rR * gain - dR) * dryBlend;

    // Linear dry/wet mix, then output gain; e.g. mix 0.5 gives (s + w)/2 × outputGain.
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
    // Below a reference power of 1e-5 (−50 dB) matchDb keeps its last value, so silence does not
    // move the gain. The clamp to −24..0 dB means the match only ever lowers the output. Example:
    // reference 0.01, output 0.04 → −6.02 dB → gain ≈ 0.5.
    if (referencePower > 1e-5)
    {
        const double d = 10.0 * std::log10(referencePower / (outputPower + 1e-20));
        matchDb = d < -24.0 ? -24.0 : std::min(0.0, d);
    }
    matchDbSmoothed = matchDb + (matchDbSmoothed - matchDb) * matchGainCoefficient;
    // With level match off the target is unity, and matchGain still glides over 20 ms, so toggling
    // it fades rather than jumps.
    const double matchTarget = targets.levelMatch ? std::pow(10.0, matchDbSmoothed / 20.0) : 1.0;
    matchGain = matchTarget + (matchGain - matchTarget) * smoothing;
    oL *= matchGain;
    oR *= matchGain;

    // Equal-power crossfade from the processed output to the raw delayed input over 20 ms.
    // Halfway, cos and sin are both about 0.707.
    bypassRamp = targets.bypassed ? std::min(1.0, bypassRamp + rampStep) : std::max(0.0, bypassRamp - rampStep);
    // At rest (no bypass) the crossfade is exactly 1 and 0: skip the two trigonometric calls.
    const double angle = bypassRamp * juce::MathConstants<double>::halfPi;
    const double c = bypassRamp > 0.0 ? std::cos(angle) : 1.0;
    const double s = bypassRamp > 0.0 ? std::sin(angle) : 0.0;
    const double eL = oL * c + rL * s;
    const double eR = oR * c + rR * s;

    // Each matrix element glides toward the target, so a change of listen mode crossfades over
    // about 20 ms.
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 2; ++column)
            listenMatrix[row][column] =
                targets.listen[row][column] + (listenMatrix[row][column] - targets.listen[row][column]) * smoothing;
    const double lL = listenMatrix[0][0] * eL + listenMatrix[0][1] * eR;
    const double lR = listenMatrix[1][0] * eL + listenMatrix[1][1] * eR;

    // State 1: a fade-out is requested; the gain falls to 0 over 3 ms, then state 2 tells
    // pollSwitch the output is silent. State 0: the hold counts down, then the gain rises over 3
    // ms. In state 2 the gain stays at 0. Priming leaves both gain and hold alone.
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

void VimbrelProcessor::timerCallback()
{
    // Each tick checks for a pending latency switch first, then follows the automatic levels, then
    // updates the clipping read-out.
    startSwitchIfDue();
    runAutomaticLevels();
    updateClippingDisplay();
}

// ---- Automatic levels ----------------------------------------------------------------------------

void VimbrelProcessor::runAutomaticLevels()
{
    const bool autoOn = isOn(autoInputParam);
    // Cleared by setStateInformation. The first tick after a load records the current Auto Level
    // state as the previous one, so a preset with Auto Level on does not reset the input.
    if (!inputMeter.synced.load())
    {
        // A state loaded with "Auto Level" on does not count as switching it on.
        inputMeter.autoWasOn = autoOn;
        inputMeter.synced.store(true);
    }

    if (autoOn)
    {
        // Switching Auto Level on first resets the input to its default as a host gesture; from
        // there follow may only lower it.
        if (!inputMeter.autoWasOn)
            if (auto* input = parameters.getParameter(ids::input))
                setAsGesture(*input, input->convertFrom0to1(input->getDefaultValue()));
        inputMeter.autoWasOn = true;
        follow(inputMeter, ids::input, inputParam, true);
    }
    else
    {
        inputMeter.autoWasOn = false;
    }

    if (isOn(autoInputParam) && isOn(loudOnParam))
        follow(trimMeter, ids::loudDensityTrim, loudDensityTrimParam, false);
}

// Runs the analysis under the meter mutex and does nothing when it yields no result. Example:
// current −3.0 and analysis −3.04 → skipped (under 0.05); analysis −5 → set. With onlyLower,
// analysis −1 → skipped.
void VimbrelProcessor::follow(dsp::AutoPushMeter& meter, const char* parameterId, std::atomic<float>* rawValue,
                              bool onlyLower)
{
    std::optional<dsp::AutoPushMeter::Analysis> analysis;
    {
        const std::lock_guard<std::mutex> lock(meterMutex);
        analysis = meter.analyse();
    }
    if (!analysis)
        return;

    const auto value = static_cast<float>(analysis->value);
    const float current = rawValue->load();
    if (std::abs(value - current) < 0.05f || (onlyLower && analysis->value > static_cast<double>(current)))
        return;
    if (auto* parameter = parameters.getParameter(parameterId))
        setAsGesture(*parameter, value);
}

// ---- Low-latency switch --------------------------------------------------------------------------
//
// The stages take the latency mode only when they are prepared. A change of "low_latency" is carried out
// by fading the output out on the audio thread, preparing again with processing suspended, priming a
// new low-latency chain with the last quarter second of input, and fading back in.

void VimbrelProcessor::startSwitchIfDue()
{
    // Nothing to do when the mode already matches, the processor has not been prepared (rate 0),
    // or a switch is already under way.
    if (isOn(lowLatencyParam) == lowLatencyActive || getSampleRate() <= 0.0 || switchState.load() != 0)
        return;
    // Polls every 5 ms for the audio thread's fade-out to finish.
    switchPolls = 0;
    switchState.store(1);
    switchPoll.startTimer(5);
}

void VimbrelProcessor::pollSwitch()
{
    // Waits through at most 39 polls for the fade-out; with no audio running it goes ahead on the 40th.
    if (switchState.load() == 1 && switchPolls++ < 39)
        return;

    // suspendProcessing keeps the audio callback from running render while prepareToPlay rebuilds
    // the stages. prepareToPlay re-latches lowLatencyActive and, at the same rate, keeps the input
    // history.
    switchPoll.stopTimer();
    suspendProcessing(true);
    prepareToPlay(getSampleRate(), getBlockSize());
    // Only a switch into low-latency mode replays the history.
    if (lowLatencyActive)
        replayHistory();
    // The output stays silent until the first input after the resume has passed through, in either
    // mode: the blocks that went by while processing was suspended are missing from the input, and that
    // seam must not be heard. The hold covers the latency and 2 ms for the filters' own delay around it;
    // into normal mode it also lets the new delay lines fill.
    switchGain = 0.0;
    // Example: latency 0 at 48 kHz → hold of 96 samples before the fade-in begins.
    switchHold = getLatencySamples() + static_cast<int>(std::lround(0.002 * getSampleRate()));
    // Back to state 0 before resuming: the audio thread counts the hold down and then fades in
    // over 3 ms.
    switchState.store(0);
    suspendProcessing(false);
}

void VimbrelProcessor::replayHistory()
{
    // Reads the ring oldest first, starting at inputHistoryPosition, the slot written next. At
    // least two channels, so render takes the right-channel path, and at least 64 samples a chunk.
    // While priming, render records no history, changes no switch gain and designs the tone
    // filters at once. The audio it writes into `work` is discarded.
    const int length = inputHistory.getNumSamples();
    const int channels = std::max(getTotalNumOutputChannels(), 2);
    const int chunk = std::max(getBlockSize(), 64);
    juce::AudioBuffer<float> work(channels, chunk);
    const float* const historyLeft = inputHistory.getReadPointer(0);
    const float* const historyRight = inputHistory.getReadPointer(1);

    priming = true;
    for (int start = 0; start < length; start += chunk)
    {
        work.clear();
        const int count = std::min(length - start, chunk);
        for (int channel = 0; channel < channels; ++channel)
        {
            const float* const source = channel == 0 ? historyLeft : historyRight;
            float* const destination = work.getWritePointer(channel);
            for (int k = 0; k < count; ++k)
                destination[k] = source[(inputHistoryPosition + start + k) % length];
        }
        // Wraps the first `count` samples of `work` without copying, so render sees a buffer of
        // exactly that length.
        juce::AudioBuffer<float> view(work.getArrayOfWritePointers(), channels, count);
        render(view, false);
    }
    priming = false;
}

// ---- Clipping read-out ---------------------------------------------------------------------------

void VimbrelProcessor::updateClippingDisplay()
{
    // Reads and clears both peaks. Below 0.001 (−60 dB) of input the history and display are left
    // as they are.
    const float in = clipperInputPeak.exchange(0.0f);
    const float out = clipperOutputPeak.exchange(0.0f);
    if (in < 0.001f)
        return;

    float clipping = 0.0f;
    // Clipping in dB is 20·log10(in/out); e.g. in 1.0 and out 0.5 → 6.02 dB. With Push off the
    // entry is 0.
    if (isOn(pushOnParam) && out > 0.0f)
        clipping = std::max(0.0f, 20.0f * std::log10(in / out));
    clippingHistory[clippingHistoryIndex] = clipping;
    clippingHistoryIndex = (clippingHistoryIndex + 1) % std::size(clippingHistory);

    // The display shows the largest recent value rounded to 0.5 dB (6.02 → 6.0, 1.3 → 1.5). It is
    // only set when it differs by more than 0.01 dB, so an unchanged value sends nothing to the
    // host.
    const float largest = *std::max_element(std::begin(clippingHistory), std::end(clippingHistory));
    const float shown = std::round(2.0f * largest) / 2.0f;
    if (auto* parameter = parameters.getParameter(ids::pushClipping))
        if (std::abs(parameter->convertFrom0to1(parameter->getValue()) - shown) > 0.01f)
            setAsGesture(*parameter, shown);
}

// A begin/end pair around the change, so the host records it as one gesture; the value is given in
// real units and converted to 0..1.
void VimbrelProcessor::setAsGesture(juce::RangedAudioParameter& parameter, float value)
{
    parameter.beginChangeGesture();
    parameter.setValueNotifyingHost(parameter.convertTo0to1(value));
    parameter.endChangeGesture();
}

void VimbrelProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    state::write(parameters, destData);
}

void VimbrelProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    // Unreadable data leaves the current state untouched. A readable state first marks the input
    // meter as unsynced, then is migrated and sanitised before it replaces the tree.
    auto xml = state::read(data, sizeInBytes, parameters.state.getType());
    if (xml == nullptr)
        return;
    inputMeter.synced.store(false);
    state::migrate(*xml);
    state::sanitise(*xml, parameters);
    parameters.replaceState(juce::ValueTree::fromXml(*xml));
}

} // namespace vimbrel

// JUCE's plug-in entry point; the wrapper takes ownership of the returned processor.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new vimbrel::VimbrelProcessor();
}
