/*
 * Builds the host parameter list. Small factories wrap JUCE's float, bool and choice parameters
 * with fixed ranges, steps and unit suffixes, and createParameterLayout calls them once per ID in
 * the order ParameterIds.h lists them. Every displayed number passes through withDecimals or
 * rounded, so the text a host shows depends on the value alone and not on the process locale.
 * bassNoteItems generates the Bass Note labels from note numbers and equal-tempered frequencies.
 */
#include "processor/ParameterLayout.h"

#include "processor/ParameterIds.h"

#include <charconv>
#include <cmath>

namespace vimbrel
{
namespace
{
// Every number shown to users is independent of the locale. JUCE 7.0.5's juce::String(double, places) writes
// through a std::ostream that takes the global C++ locale (a host that sets a German one gets "6,5"), so the
// decimals come from std::to_chars, which never consults a locale.
juce::String withDecimals(double value, int places)
{
    char text[64];
    // to_chars writes no terminating null and returns the end of what it wrote in .ptr, hence the
    // explicit length below; the values formatted here have only a few digits, well within 64
    // characters.
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, places).ptr;
    return juce::String(text, static_cast<size_t>(end - text));
}

juce::String oneDecimal(float value) { return withDecimals(static_cast<double>(value), 1); }

// Nearest integer, halves to the even neighbour (the default floating-point rounding mode).
juce::String rounded(float value)
{
    // Whole numbers even for parameters stepped in 0.1: the Enhance default 35.1 shows as "35",
    // 34.5 as "34" and 35.5 as "36".
    return juce::String(static_cast<int>(std::nearbyint(static_cast<double>(value))));
}

juce::AudioParameterFloatAttributes decibels()
{
    // The lambda ignores its int argument, the maximum text length, so every dB value gets exactly
    // one decimal.
    return juce::AudioParameterFloatAttributes().withLabel("dB").withStringFromValueFunction(
        [](float value, int) { return oneDecimal(value) + " dB"; });
}

juce::AudioParameterFloatAttributes percent()
{
    return juce::AudioParameterFloatAttributes().withLabel("%").withStringFromValueFunction(
        [](float value, int) { return rounded(value) + "%"; });
}

juce::AudioParameterFloatAttributes hertz()
{
    return juce::AudioParameterFloatAttributes().withLabel("Hz").withStringFromValueFunction(
        [](float value, int) { return rounded(value) + " Hz"; });
}

juce::AudioParameterFloatAttributes milliseconds()
{
    return juce::AudioParameterFloatAttributes().withLabel("ms").withStringFromValueFunction(
        [](float value, int) { return rounded(value) + " ms"; });
}

std::unique_ptr<juce::AudioParameterFloat> floatParam(const char* id, const char* name, float min, float max,
                                                      float step, float defaultValue,
                                                      juce::AudioParameterFloatAttributes attributes)
{
    // Every parameter carries version 1 in its ParameterID; a skew of 1 makes the normalised
    // position linear in the value, and the step snaps values, for example 0.1 for dB or 0.5 for
    // Clipping.
    return std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{id, 1}, name,
                                                       juce::NormalisableRange<float>(min, max, step, 1.0f),
                                                       defaultValue, std::move(attributes));
}

std::unique_ptr<juce::AudioParameterFloat> dbParam(const char* id, const char* name, float min, float max,
                                                   float defaultValue)
{
    return floatParam(id, name, min, max, 0.1f, defaultValue, decibels());
}

std::unique_ptr<juce::AudioParameterFloat> percentParam(const char* id, const char* name, float defaultValue)
{
    return floatParam(id, name, 0.0f, 100.0f, 1.0f, defaultValue, percent());
}

std::unique_ptr<juce::AudioParameterFloat> amountParam(const char* id, const char* name, float defaultValue)
{
    // Same 0 to 100 range as percentParam but in 0.1 steps; the text still rounds to whole
    // percent, so neighbouring values can share a label.
    return floatParam(id, name, 0.0f, 100.0f, 0.1f, defaultValue, percent());
}

std::unique_ptr<juce::AudioParameterFloat> msParam(const char* id, const char* name, float min, float max,
                                                   float step, float defaultValue)
{
    return floatParam(id, name, min, max, step, defaultValue, milliseconds());
}

std::unique_ptr<juce::AudioParameterBool> boolParam(const char* id, const char* name, bool defaultValue,
                                                    bool automatable = true)
{
    // Automatable unless the caller passes false, which only Low Latency does.
    return std::make_unique<juce::AudioParameterBool>(
        juce::ParameterID{id, 1}, name, defaultValue,
        juce::AudioParameterBoolAttributes().withAutomatable(automatable));
}

std::unique_ptr<juce::AudioParameterChoice> choiceParam(const char* id, const char* name,
                                                        const juce::StringArray& items, int defaultIndex)
{
    // defaultIndex counts from 0 into items: Bass Note starts at index 9, Listen at 0 (Stereo).
    return std::make_unique<juce::AudioParameterChoice>(juce::ParameterID{id, 1}, name, items, defaultIndex);
}

const char* const* lowNoteNames()
{
    // Indexed by n % 12 with C at 0; sharps are written out as words.
    static const char* const names[12] = {"C",       "C sharp", "D",       "D sharp", "E",       "F",
                                          "F sharp", "G",       "G sharp", "A",       "A sharp", "B"};
    return names;
}
} // namespace

juce::StringArray bassNoteItems()
{
    juce::StringArray items;
    // 24 consecutive semitones, from note 24 (C1) to note 47 (B2).
    for (int i = 0; i < 24; ++i)
    {
        const int n = i + 24;
        // i - 45 equals n - 69, the distance in semitones from A4 at 440 Hz; for the default index
        // 9, n is 33 and the frequency is 440 x 2^-3 = 55.0 Hz, labelled "A1, 55.0 Hz".
        const float frequency = 440.0f * std::exp2(static_cast<float>(i - 45) / 12.0f);
        // The octave is n / 12 - 1, so note 24 gives "C1, 32.7 Hz".
        items.add(juce::String(lowNoteNames()[n % 12]) + juce::String(n / 12 - 1) + ", " +
                  withDecimals(static_cast<double>(frequency), 1) + " Hz");
    }
    return items;
}

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    const auto truePeakText = [](float value, int) { return oneDecimal(value) + " dB true peak"; };

    // The entries follow the IDs of ParameterIds.h one for one; ranges not covered by the helpers
    // are written inline, such as Timing Shift 0 to 150 % and Bloom Curve -100 to 100 % in whole
    // steps, and Clipping takes the dB text but is not automatable.
    return {
        dbParam(ids::input, "Input", -24.0f, 24.0f, -6.0f),
        boolParam(ids::autoInput, "Auto Level", true),
        percentParam(ids::mix, "Mix", 100.0f),
        boolParam(ids::lowLatency, "Low Latency", false, false),
        boolParam(ids::timingShiftOn, "Timing Shift Power", true),
        floatParam(ids::timingShift, "Timing Shift", 0.0f, 150.0f, 1.0f, 100.0f, percent()),
        floatParam(ids::timingFrequency, "Timing Frequency", 40.0f, 400.0f, 1.0f, 100.0f, hertz()),
        boolParam(ids::bassOn, "Bass Power", true),
        amountParam(ids::bass, "Bass", 50.0f),
        choiceParam(ids::bassNote, "Bass Note", bassNoteItems(), 9),
        percentParam(ids::roundness, "Roundness", 50.0f),
        dbParam(ids::loudBassShelf, "Bass Shelf", 0.0f, 6.0f, 0.0f),
        boolParam(ids::toneOn, "Tone Power", true),
        amountParam(ids::weight, "Weight", 35.0f),
        amountParam(ids::presence, "Presence", 35.0f),
        amountParam(ids::air, "Air", 30.0f),
        boolParam(ids::liftOn, "Enhance Power", true),
        amountParam(ids::lift, "Enhance", 35.1f),
        amountParam(ids::punch, "Punch", 30.0f),
        boolParam(ids::stereoImageOn, "Stereo Image Power", true),
        amountParam(ids::stereoImage, "Stereo Image", 40.0f),
        boolParam(ids::gritOn, "Grit Power", false),
        percentParam(ids::grit, "Grit", 100.0f),
        floatParam(ids::gritFocus, "Grit Frequency", 60.0f, 600.0f, 1.0f, 155.0f, hertz()),
        percentParam(ids::gritFade, "Grit Fade", 12.0f),
        boolParam(ids::glueOn, "Glue Power", false),
        percentParam(ids::glueDensity, "Glue Amount", 25.0f),
        percentParam(ids::glueSpeed, "Speed", 50.0f),
        percentParam(ids::glueLowHold, "Low Hold", 50.0f),
        percentParam(ids::glueSteadyMids, "Steady Mids", 50.0f),
        boolParam(ids::kickOn, "Kick Power", true),
        percentParam(ids::kickThump, "Thump", 50.0f),
        percentParam(ids::kickTail, "Tail", 50.0f),
        boolParam(ids::bloomOn, "Bloom Power", true),
        percentParam(ids::bloom, "Bloom", 25.0f),
        floatParam(ids::bloomCurve, "Bloom Curve", -100.0f, 100.0f, 1.0f, 0.0f, percent()),
        boolParam(ids::loudOn, "Loud Power", true),
        dbParam(ids::loud, "Loud", 0.0f, 12.0f, 0.0f),
        percentParam(ids::loudOpen, "Independence", 0.0f),
        dbParam(ids::loudDensityTrim, "Auto Level Trim", -12.0f, 0.0f, 0.0f),
        boolParam(ids::pushOn, "Limit Power", true),
        dbParam(ids::pushClip, "Clipper", 0.0f, 36.0f, 0.0f),
        dbParam(ids::push, "Limiter", 0.0f, 24.0f, 3.0f),
        percentParam(ids::pushSoftness, "Clipper Softness", 40.0f),
        percentParam(ids::pushSmooth, "Clipper Smooth", 0.0f),
        msParam(ids::pushAttack, "Limiter Attack", 5.0f, 300.0f, 1.0f, 93.0f),
        msParam(ids::pushRelease, "Limiter Release", 20.0f, 1500.0f, 10.0f, 230.0f),
        boolParam(ids::autoGain, "Level Match", false),
        dbParam(ids::output, "Output", -24.0f, 0.0f, 0.0f),
        floatParam(ids::ceiling, "Ceiling", -3.0f, -0.1f, 0.1f, -1.0f,
                   juce::AudioParameterFloatAttributes().withLabel("dBTP").withStringFromValueFunction(
                       truePeakText)),
        choiceParam(ids::listen, "Listen", {"Stereo", "Mono", "Side"}, 0),
        floatParam(ids::pushClipping, "Clipping", 0.0f, 24.0f, 0.5f, 0.0f, decibels().withAutomatable(false)),
    };
}

} // namespace vimbrel
