/*
 * Checks the processor's host-facing parameter layout against a hand-written table: order, IDs,
 * names, ranges, steps, defaults, automatability, units and the texts shown for values. The
 * fixture builds one processor after initialising JUCE and offers a lookup by ID and a helper that
 * turns a real value into its display text through the normalised range. A locale helper switches
 * the process to a decimal-comma locale, compiling it into a temporary folder when the system
 * lacks it. One test uses it to show that texts keep point notation and that note names made at
 * construction are unaffected.
 */
#include "processor/VimbrelProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <stdexcept>
#include <string>

namespace
{
// Which JUCE parameter class a table row must be, checked by dynamic_cast in the layout test.
enum class Kind
{
    floating,
    boolean,
    choice
};

// One row of the expected layout. start, end and interval are in the parameter's own units and
// must equal the NormalisableRange fields exactly. defaultValue is compared after mapping the
// normalised default back, and defaultText is the text shown at that default.
struct Expected
{
    const char* id;
    const char* name;
    Kind kind;
    float start, end, interval, defaultValue;
    bool automatable;
    const char* defaultText;
    const char* label;
};

// The fine step of many rows; EXPECT_EQ compares it exactly with the range's float interval, so it
// must be the same float value the layout uses.
constexpr float tenth = 0.1f;

// The host order, names, ranges, defaults and value texts of every parameter.
const Expected expectedParameters[] = {
    {"input", "Input", Kind::floating, -24, 24, tenth, -6, true, "-6.0 dB", "dB"},
    {"auto_input", "Auto Level", Kind::boolean, 0, 1, 1, 1, true, "On", ""},
    {"mix", "Mix", Kind::floating, 0, 100, 1, 100, true, "100%", "%"},
    {"low_latency", "Low Latency", Kind::boolean, 0, 1, 1, 0, false, "Off", ""},
    {"timing_shift_on", "Timing Shift Power", Kind::boolean, 0, 1, 1, 1, true, "On", ""},
    {"timing_shift", "Timing Shift", Kind::floating, 0, 150, 1, 100, true, "100%", "%"},
    {"timing_frequency", "Timing Frequency", Kind::floating, 40, 400, 1, 100, true, "100 Hz", "Hz"},
    {"bass_on", "Bass Power", Kind::boolean, 0, 1, 1, 1, true, "On", ""},
    {"bass", "Bass", Kind::floating, 0, 100, tenth, 50, true, "50%", "%"},
    {"bass_note", "Bass Note", Kind::choice, 0, 23, 1, 9, true, "A1, 55.0 Hz", ""},
    {"roundness", "Roundness", Kind::floating, 0, 100, 1, 50, true, "50%", "%"},
    {"loud_bass_shelf", "Bass Shelf", Kind::floating, 0, 6, tenth, 0, true, "0.0 dB", "dB"},
    {"tone_on", "Tone Power", Kind::boolean, 0, 1, 1, 1, true, "On", ""},
    {"weight", "Weight", Kind::floating, 0, 100, tenth, 35, true, "35%", "%"},
    {"presence", "Presence", Kind::floating, 0, 100, tenth, 35, true, "35%", "%"},
    {"air", "Air", Kind::floating, 0, 100, tenth, 30, true, "30%", "%"},
    {"lift_on", "Enhance Power", Kind::boolean, 0, 1, 1, 1, true, "On", ""},
    {"lift", "Enhance", Kind::floating, 0, 100, tenth, 35.1f, true, "35%", "%"},
    {"punch", "Punch", Kind::floating, 0, 100, tenth, 30, true, "30%", "%"},
    {"stereo_image_on", "Stereo Image Power", Kind::boolean, 0, 1, 1, 1, true, "On", ""},
    {"stereo_image", "Stereo Image", Kind::floating, 0, 100, tenth, 40, true, "40%", "%"},
    {"grit_on", "Grit Power", Kind::boolean, 0, 1, 1, 0, true, "Off", ""},
    {"grit", "Grit", Kind::floating, 0, 100, 1, 100, true, "100%", "%"},
    {"grit_focus", "Grit Frequency", Kind::floating, 60, 600, 1, 155, true, "155 Hz", "Hz"},
    {"grit_fade", "Grit Fade", Kind::floating, 0, 100, 1, 12, true, "12%", "%"},
    {"glue_on", "Glue Power", Kind::boolean, 0, 1, 1, 0, true, "Off", ""},
    {"glue_density", "Glue Amount", Kind::floating, 0, 100, 1, 25, true, "25%", "%"},
    {"glue_speed", "Speed", Kind::floating, 0, 100, 1, 50, true, "50%", "%"},
    {"glue_low_hold", "Low Hold", Kind::floating, 0, 100, 1, 50, true, "50%", "%"},
    {"glue_steady_mids", "Steady Mids", Kind::floating, 0, 100, 1, 50, true, "50%", "%"},
    {"kick_on", "Kick Power", Kind::boolean, 0, 1, 1, 1, true, "On", ""},
    {"kick_thump", "Thump", Kind::floating, 0, 100, 1, 50, true, "50%", "%"},
    {"kick_tail", "Tail", Kind::floating, 0, 100, 1, 50, true, "50%", "%"},
    {"bloom_on", "Bloom Power", Kind::boolean, 0, 1, 1, 1, true, "On", ""},
    {"bloom", "Bloom", Kind::floating, 0, 100, 1, 25, true, "25%", "%"},
    {"bloom_curve", "Bloom Curve", Kind::floating, -100, 100, 1, 0, true, "0%", "%"},
    {"loud_on", "Loud Power", Kind::boolean, 0, 1, 1, 1, true, "On", ""},
    {"loud", "Loud", Kind::floating, 0, 12, tenth, 0, true, "0.0 dB", "dB"},
    {"loud_open", "Independence", Kind::floating, 0, 100, 1, 0, true, "0%", "%"},
    {"loud_density_trim", "Auto Level Trim", Kind::floating, -12, 0, tenth, 0, true, "0.0 dB", "dB"},
    {"push_on", "Limit Power", Kind::boolean, 0, 1, 1, 1, true, "On", ""},
    {"push_clip", "Clipper", Kind::floating, 0, 36, tenth, 0, true, "0.0 dB", "dB"},
    {"push", "Limiter", Kind::floating, 0, 24, tenth, 3, true, "3.0 dB", "dB"},
    {"push_softness", "Clipper Softness", Kind::floating, 0, 100, 1, 40, true, "40%", "%"},
    {"push_smooth", "Clipper Smooth", Kind::floating, 0, 100, 1, 0, true, "0%", "%"},
    {"push_attack", "Limiter Attack", Kind::floating, 5, 300, 1, 93, true, "93 ms", "ms"},
    {"push_release", "Limiter Release", Kind::floating, 20, 1500, 10, 230, true, "230 ms", "ms"},
    {"auto_gain", "Level Match", Kind::boolean, 0, 1, 1, 0, true, "Off", ""},
    {"output", "Output", Kind::floating, -24, 0, tenth, 0, true, "0.0 dB", "dB"},
    {"ceiling", "Ceiling", Kind::floating, -3, -0.1f, tenth, -1, true, "-1.0 dB true peak", "dBTP"},
    {"listen", "Listen", Kind::choice, 0, 2, 1, 0, true, "Stereo", ""},
    {"push_clipping", "Clipping", Kind::floating, 0, 24, 0.5f, 0, false, "0.0 dB", "dB"},
};

class ParameterLayoutTest : public ::testing::Test
{
protected:
    // Declared before the processor, so JUCE is initialised before the processor is built and shut
    // down only after it is destroyed.
    juce::ScopedJuceInitialiser_GUI juce;
    vimbrel::VimbrelProcessor processor;

    // A missing ID is reported as a test failure that names the ID.
    juce::RangedAudioParameter& parameter(const char* id)
    {
        auto* p = processor.parameters.getParameter(id);
        EXPECT_NE(p, nullptr) << id;
        return *p;
    }

    // Converts the real value to normalised 0..1 and asks the parameter for its text, with a
    // 1024-character limit so no text is cut short; input at 12.3 gives "12.3 dB".
    juce::String textAt(const char* id, float value)
    {
        auto& p = parameter(id);
        return p.getText(p.convertTo0to1(value), 1024);
    }
};
} // namespace

// Walks the processor's parameters in host order alongside expectedParameters, so a reordered,
// added or removed parameter fails here.
TEST_F(ParameterLayoutTest, HasEveryParameterInHostOrderWithItsRangeDefaultAndText)
{
    const auto& all = processor.getParameters();
    // The count is asserted first so the index below never runs past the table.
    ASSERT_EQ(all.size(), static_cast<int>(std::size(expectedParameters)));

    for (int index = 0; index < all.size(); ++index)
    {
        const auto& e = expectedParameters[index];
        SCOPED_TRACE(e.id);
        // Every parameter must be ranged, or the range checks below could not run.
        auto* p = dynamic_cast<juce::RangedAudioParameter*>(all[index]);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->getParameterID(), e.id);
        EXPECT_EQ(p->getName(100), e.name);
        EXPECT_EQ(p->getVersionHint(), 1);
        EXPECT_EQ(p->isAutomatable(), e.automatable);
        EXPECT_EQ(p->getLabel(), e.label);
        EXPECT_EQ(p->getCurrentValueAsText(), e.defaultText);

        const auto& range = p->getNormalisableRange();
        EXPECT_EQ(range.start, e.start);
        EXPECT_EQ(range.end, e.end);
        EXPECT_EQ(range.interval, e.interval);
        // A linear range: no skew, so normalised and real values map proportionally.
        EXPECT_EQ(range.skew, 1.0f);
        EXPECT_FALSE(range.symmetricSkew);
        // getDefaultValue is normalised, so it is mapped back to real units first; FLOAT_EQ allows
        // rounding, as with lift's 35.1 default.
        EXPECT_FLOAT_EQ(range.convertFrom0to1(p->getDefaultValue()), e.defaultValue);

        switch (e.kind)
        {
            case Kind::floating: EXPECT_NE(dynamic_cast<juce::AudioParameterFloat*>(p), nullptr); break;
            case Kind::boolean: EXPECT_NE(dynamic_cast<juce::AudioParameterBool*>(p), nullptr); break;
            case Kind::choice: EXPECT_NE(dynamic_cast<juce::AudioParameterChoice*>(p), nullptr); break;
        }

        // The raw value the chain reads is the real value in the parameter's own units.
        EXPECT_FLOAT_EQ(processor.parameters.getRawParameterValue(e.id)->load(), e.defaultValue);
    }
}

TEST_F(ParameterLayoutTest, ValueTextsFollowTheirRules)
{
    struct Case
    {
        const char* id;
        float value;
        const char* text;
    };
    // dB values keep one decimal; percentages, Hz and ms are whole numbers; the ceiling adds "true
    // peak"; choices show their item names. The lift cases pin rounding at halves: 35.5 and 36.5
    // both read 36%, and 99.9 reads 100%.
    const Case cases[] = {
        {"input", 0.0f, "0.0 dB"},          {"input", -24.0f, "-24.0 dB"},
        {"input", 12.3f, "12.3 dB"},        {"bloom_curve", -40.0f, "-40%"},
        {"lift", 35.1f, "35%"},             {"lift", 35.5f, "36%"},
        {"lift", 36.5f, "36%"},             {"lift", 99.9f, "100%"},
        {"mix", 0.0f, "0%"},                {"timing_frequency", 400.0f, "400 Hz"},
        {"push_release", 1500.0f, "1500 ms"}, {"push_attack", 5.0f, "5 ms"},
        {"ceiling", -0.1f, "-0.1 dB true peak"}, {"ceiling", -3.0f, "-3.0 dB true peak"},
        {"push_clipping", 12.5f, "12.5 dB"}, {"listen", 1.0f, "Mono"},
        {"listen", 2.0f, "Side"},           {"bass_note", 0.0f, "C1, 32.7 Hz"},
        {"bass_note", 1.0f, "C sharp1, 34.6 Hz"}, {"bass_note", 23.0f, "B2, 123.5 Hz"},
        {"bass_note", 20.0f, "G sharp2, 103.8 Hz"}, {"grit_on", 1.0f, "On"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(textAt(c.id, c.value), c.text) << c.id << " at " << c.value;
}

// A German locale, which writes numbers with a decimal comma and groups thousands with full stops. A system
// with only the C locales installed (a fresh Debian, CI) gets it compiled from Debian's locale sources
// (package "locales") into a folder of its own that LOCPATH points to. Switched to on construction, both the
// C locale and the C++ global one; back to "C" and the folder removed on destruction.
class DecimalCommaLocale
{
public:
    // Uses the locale as installed when possible and builds it only when that fails.
    DecimalCommaLocale()
    {
        static constexpr const char* name = "de_DE.UTF-8";
        if (!tryToUse(name))
        {
            // mkdtemp replaces the XXXXXX in place and returns null on failure; then no folder is
            // kept and active stays false.
            char pattern[] = "/tmp/vimbrel-locale-XXXXXX";
            if (const char* made = mkdtemp(pattern))
            {
                folder = made;
                const std::string command = "localedef -i de_DE -f UTF-8 " + folder + "/" + name + " > /dev/null 2>&1";
                // localedef reports warnings of the locale sources through its exit status: whether the locale
                // can be used is what counts.
                (void) std::system(command.c_str());
                // The C library looks for named locales under LOCPATH, and overwrite flag 1
                // replaces any value already set, so the second tryToUse can find the compiled
                // locale.
                setenv("LOCPATH", folder.c_str(), 1);
                tryToUse(name);
            }
        }
    }

    // Restoring the classic locale also resets the C locale to "C". LOCPATH is unset and the
    // folder removed only when this object made them.
    ~DecimalCommaLocale()
    {
        std::locale::global(std::locale::classic());
        if (!folder.empty())
        {
            unsetenv("LOCPATH");
            std::filesystem::remove_all(folder);
        }
    }

    // True only when the switched locale really prints 6.5 as "6,5"; the test asserts on it before
    // checking any text.
    bool active = false;

private:
    // std::locale throws runtime_error for an unknown name. Because the locale is named,
    // std::locale::global also sets the C locale, so the snprintf below shows whether number
    // formatting really changed.
    bool tryToUse(const char* name)
    {
        try
        {
            std::locale::global(std::locale(name));
        }
        catch (const std::runtime_error&)
        {
            return false;
        }
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 6.5);
        active = std::string(text) == "6,5";
        return active;
    }

    std::string folder;
};

TEST_F(ParameterLayoutTest, TextsIgnoreTheUsersLocale)
{
    // Held for the whole test, so the comma locale stays in force until the end of scope.
    const DecimalCommaLocale locale;
    ASSERT_TRUE(locale.active) << "no locale with a decimal comma: the test needs Debian's locales package";
    // The fixture's processor was built before the switch, so these texts test formatting at the
    // moment of the call.
    EXPECT_EQ(textAt("input", -6.5f), "-6.5 dB");
    EXPECT_EQ(textAt("ceiling", -0.1f), "-0.1 dB true peak");
    EXPECT_EQ(textAt("bass_note", 9.0f), "A1, 55.0 Hz");
    EXPECT_EQ(textAt("push_release", 1500.0f), "1500 ms");
    EXPECT_EQ(textAt("push_clipping", 12.5f), "12.5 dB");

    // The note names are written when a processor is made.
    vimbrel::VimbrelProcessor madeUnderTheLocale;
    auto* note = madeUnderTheLocale.parameters.getParameter("bass_note");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->getText(note->convertTo0to1(9.0f), 1024), "A1, 55.0 Hz");
}

TEST_F(ParameterLayoutTest, BassNoteItemsAreTheTwentyFourNotesFromC1)
{
    const char* expected[] = {"C1, 32.7 Hz",  "C sharp1, 34.6 Hz", "D1, 36.7 Hz",  "D sharp1, 38.9 Hz",
                              "E1, 41.2 Hz",  "F1, 43.7 Hz",       "F sharp1, 46.2 Hz", "G1, 49.0 Hz",
                              "G sharp1, 51.9 Hz", "A1, 55.0 Hz",  "A sharp1, 58.3 Hz", "B1, 61.7 Hz",
                              "C2, 65.4 Hz",  "C sharp2, 69.3 Hz", "D2, 73.4 Hz",  "D sharp2, 77.8 Hz",
                              "E2, 82.4 Hz",  "F2, 87.3 Hz",       "F sharp2, 92.5 Hz", "G2, 98.0 Hz",
                              "G sharp2, 103.8 Hz", "A2, 110.0 Hz", "A sharp2, 116.5 Hz", "B2, 123.5 Hz"};
    // Besides the item texts, the count of 24 is asserted first so the loop never indexes past the
    // list. Index 9 is the default, A1, checked in the layout table.
    auto* choice = dynamic_cast<juce::AudioParameterChoice*>(&parameter("bass_note"));
    ASSERT_NE(choice, nullptr);
    ASSERT_EQ(choice->choices.size(), 24);
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(choice->choices[i], expected[i]);
}

TEST_F(ParameterLayoutTest, SteppedParametersSnapToTheirIntervals)
{
    // Off-grid values must snap. Release steps by 10 from 20, so 234 becomes 230 (214 / 10 = 21.4,
    // rounded to 21 steps); clipping steps by 0.5, so 3.3 becomes 3.5 (6.6 steps, rounded to 7).
    auto& release = parameter("push_release");
    release.setValueNotifyingHost(release.convertTo0to1(234.0f));
    EXPECT_EQ(release.convertFrom0to1(release.getValue()), 230.0f);

    auto& clipping = parameter("push_clipping");
    clipping.setValueNotifyingHost(clipping.convertTo0to1(3.3f));
    EXPECT_EQ(clipping.convertFrom0to1(clipping.getValue()), 3.5f);

    auto& ceiling = parameter("ceiling");
    // Both range ends must be reachable: normalised 1 and 0 give -0.1 and -3.0. FLOAT_EQ allows
    // the float rounding of the step arithmetic.
    ceiling.setValueNotifyingHost(1.0f);
    EXPECT_FLOAT_EQ(ceiling.convertFrom0to1(ceiling.getValue()), -0.1f);
    ceiling.setValueNotifyingHost(0.0f);
    EXPECT_FLOAT_EQ(ceiling.convertFrom0to1(ceiling.getValue()), -3.0f);
}

TEST_F(ParameterLayoutTest, TypedTextUsesTheDefaultConversion)
{
    // A bare number with no unit must parse to that value: "-3.5" gives -3.5 dB.
    auto& input = parameter("input");
    EXPECT_FLOAT_EQ(input.convertFrom0to1(input.getValueForText("-3.5")), -3.5f);
}
