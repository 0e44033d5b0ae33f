/*
 * Checks the fixed layout of the editor that the `EditorTest` fixture builds: its size, the header
 * rows, the two rows of section panels, the settings drawer and the flow line with its sparks.
 * Most expectations are exact pixel rectangles or point lists, so any change to spacing or order
 * shows up as a failure here. The drawer tests call `clickSettings`, which resizes the editor. The
 * tests that follow then check that every panel and header rectangle stays the same at 584 and at
 * 794 pixels high. The parameter test binds each parameter to a widget only by watching which
 * widget's displayed value changes.
 */
#include "EditorTestSupport.h"

#include "ui/FlowLine.h"

#include <map>
#include <set>

using namespace vimbrel;
using namespace vimbrel::ui;
using namespace vimbrel::ui::test;

namespace
{
using EditorLayoutTest = EditorTest;

// Maps the child's own bounds into the editor's coordinate space through `getLocalArea`, so nested
// controls can be compared with editor-level rectangles.
juce::Rectangle<int> inEditor(const juce::Component& child, const juce::Component& editor)
{
    return editor.getLocalArea(&child, child.getLocalBounds());
}

// The vertices of a polyline, in order.
std::vector<juce::Point<float>> vertices(const juce::Path& path)
{
    std::vector<juce::Point<float>> points;
    // Only subpath starts and straight line ends become vertices; any curve or close elements are
    // skipped, so the result fits polylines only.
    for (juce::Path::Iterator it(path); it.next();)
        if (it.elementType == juce::Path::Iterator::startNewSubPath ||
            it.elementType == juce::Path::Iterator::lineTo)
            points.emplace_back(it.x1, it.y1);
    return points;
}
} // namespace

// The editor comes from the fixture, which builds the system's own editor, not a generic one.
TEST_F(EditorLayoutTest, CreateEditorMakesTheSystemsOwnEditorAt1100By584)
{
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->getWidth(), 1100);
    EXPECT_EQ(editor->getHeight(), 584);
    EXPECT_FALSE(editor->isResizable());
    // The editor and its first section's main area share the editor's own look-and-feel object,
    // which shows that children pick it up from the editor.
    EXPECT_EQ(&editor->getLookAndFeel(), &editor->lookAndFeel);
    EXPECT_EQ(&editor->sections.front()->main.getLookAndFeel(), &editor->lookAndFeel);
}

TEST_F(EditorLayoutTest, EveryParameterIsBoundToExactlyOneWidget)
{
    // Each probe reads the text a widget shows, and `name` is "panel/caption"; 52 probes means no
    // parameter can hide behind an unprobed widget.
    auto probes = probeWidgets(*editor);
    ASSERT_EQ(probes.size(), 52u) << "41 controls and 11 power buttons";

    std::map<juce::String, juce::String> boundTo;
    for (auto* p : processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p);
        ASSERT_NE(ranged, nullptr);
        const auto id = ranged->getParameterID();

        // Snapshot every widget before the change so a widget that was moved can be found by
        // comparison.
        std::vector<juce::String> before;
        for (auto& probe : probes)
            before.push_back(probe.read());

        const float old = ranged->getValue();
        // Moves the parameter to the far end of its range: a value below 0.5 goes to 1, any other
        // value goes to 0, so a bound widget must show something different.
        ranged->setValueNotifyingHost(old < 0.5f ? 1.0f : 0.0f);

        std::vector<juce::String> moved;
        for (size_t i = 0; i < probes.size(); ++i)
            if (probes[i].read() != before[i])
                moved.push_back(probes[i].name);
        // Restore before asserting so a failed assertion still leaves the next parameter starting
        // from the original state.
        ranged->setValueNotifyingHost(old);

        // More than one moved widget means two widgets show one parameter; none means the
        // parameter has no widget.
        ASSERT_EQ(moved.size(), 1u) << id << " moves " << moved.size() << " widgets";
        boundTo[id] = moved.front();
    }

    std::set<juce::String> widgets;
    for (auto& [id, widget] : boundTo)
        widgets.insert(widget);
    // Parameter IDs are unique map keys and each widget name is counted once in the set, so 52 of
    // each makes the binding one to one.
    EXPECT_EQ(boundTo.size(), 52u);
    EXPECT_EQ(widgets.size(), 52u) << "no widget serves two parameters";

    // Spot checks that tie particular IDs to particular captions; the count checks above cannot
    // catch two swapped bindings.
    const std::pair<const char*, const char*> samples[] = {
        {"input", "input/Input"},
        {"listen", "output/Listen"},
        {"timing_shift_on", "Timing/power"},
        {"bass_note", "Bass/Note"},
        {"loud_bass_shelf", "Bass settings/Bass Shelf"},
        {"push_clipping", "Limit/Clipping"},
        {"loud_density_trim", "Loud settings/Auto Level Trim"},
        {"push", "Limit/Limiter"},
        {"glue_density", "Glue/Amount"},
        {"lift", "Enhance/Enhance"},
    };
    for (auto [id, widget] : samples)
        EXPECT_EQ(boundTo[id], widget) << id;
}

TEST_F(EditorLayoutTest, HeaderControlsSitInTwoRowsOfFourEach88Wide)
{
    // Each row is 352 wide, four controls of 88; the energy display sits in the 154-pixel gap
    // between the rows (576 to 730), inset by 14 on each side.
    EXPECT_EQ(editor->inputRow.getBounds(), juce::Rectangle<int>(224, 18, 352, 96));
    EXPECT_EQ(editor->outputRow.getBounds(), juce::Rectangle<int>(730, 18, 352, 96));
    EXPECT_EQ(editor->energyDisplay.getBounds(), juce::Rectangle<int>(590, 32, 126, 68));

    const struct
    {
        ControlRow& row;
        int x;
        const char* captions[4];
    } rows[] = {
        {editor->inputRow, 224, {"Input", "Auto Level", "Mix", "Low Latency"}},
        {editor->outputRow, 730, {"Level Match", "Listen", "Output", "Ceiling"}},
    };
    for (const auto& r : rows)
    {
        ASSERT_EQ(r.row.controls.size(), 4u);
        for (int i = 0; i < 4; ++i)
        {
            auto& control = *r.row.controls[size_t(i)];
            EXPECT_EQ(control.label, r.captions[i]);
            // Control i starts 88·i to the right of its row, e.g. "Output" (i = 2) in the output
            // row is at x = 730 + 176 = 906.
            EXPECT_EQ(inEditor(control, *editor), juce::Rectangle<int>(r.x + 88 * i, 18, 88, 96))
                << r.captions[i];
        }
    }

    // "Auto Level" is a toggle switch and "Listen" a choice box whose box carries the
    // `warnUnlessFirst` property, marking every choice but the first for a warning look.
    EXPECT_NE(dynamic_cast<Switch*>(editor->inputRow.controls[1].get()), nullptr);
    auto* listen = dynamic_cast<Choice*>(editor->outputRow.controls[1].get());
    ASSERT_NE(listen, nullptr);
    EXPECT_TRUE(static_cast<bool>(listen->box.getProperties()[VimbrelLookAndFeel::warnUnlessFirst]));
}

TEST_F(EditorLayoutTest, PanelsFillTwoRowsInProportionToTheirMainControlsAtBothHeights)
{
    const std::pair<const char*, juce::Rectangle<int>> expected[] = {
        {"Timing", {18, 128, 144, 212}},        {"Bass", {176, 128, 206, 212}},
        {"Tone", {396, 128, 309, 212}},         {"Enhance", {718, 128, 206, 212}},
        {"Stereo Image", {938, 128, 144, 212}}, {"Grit", {18, 354, 168, 212}},
        {"Glue", {200, 354, 118, 212}},         {"Kick", {332, 354, 168, 212}},
        {"Bloom", {515, 354, 168, 212}},        {"Loud", {697, 354, 118, 212}},
        {"Limit", {829, 354, 253, 212}},
    };

    // Run once with the drawer closed and once open, to show that opening the drawer moves no
    // panel and no header control.
    auto check = [&](const char* when)
    {
        ASSERT_EQ(editor->sections.size(), 11u);
        for (size_t i = 0; i < 11; ++i)
        {
            EXPECT_EQ(editor->sections[i]->title, expected[i].first);
            EXPECT_EQ(editor->sections[i]->getBounds(), expected[i].second)
                << expected[i].first << " " << when;
        }
        // The flow line's component covers the whole editor, so its path can run through the gaps
        // between panels.
        EXPECT_EQ(editor->flowLine.getBounds(), editor->getLocalBounds()) << when;
        EXPECT_EQ(editor->inputRow.getBounds(), juce::Rectangle<int>(224, 18, 352, 96)) << when;
        EXPECT_EQ(editor->energyDisplay.getBounds(), juce::Rectangle<int>(590, 32, 126, 68)) << when;
        EXPECT_EQ(editor->outputRow.getBounds(), juce::Rectangle<int>(730, 18, 352, 96)) << when;
    };

    check("closed");
    // When closed, the drawer has zero height at y = 566, directly under the bottom row of panels.
    EXPECT_EQ(editor->drawer.getBounds(), juce::Rectangle<int>(18, 566, 1064, 0));
    EXPECT_FALSE(editor->drawer.isVisible());

    clickSettings("Limit");
    // Opening adds 210 pixels: the drawer runs from 580 to 776, which leaves the same 18-pixel
    // margin below it (794 − 776).
    ASSERT_EQ(editor->getHeight(), 794);
    check("open");
    EXPECT_EQ(editor->drawer.getBounds(), juce::Rectangle<int>(18, 580, 1064, 196));
    EXPECT_TRUE(editor->drawer.isVisible());

    const std::vector<Section*> top{&section("Timing"), &section("Bass"), &section("Tone"),
                                    &section("Enhance"), &section("Stereo Image")};
    const std::vector<Section*> bottom{&section("Grit"),  &section("Glue"), &section("Kick"),
                                       &section("Bloom"), &section("Loud"), &section("Limit")};
    // `topRow` and `bottomRow` must hold the sections in this order; the flow line follows the
    // same order.
    EXPECT_EQ(editor->topRow, top);
    EXPECT_EQ(editor->bottomRow, bottom);
}

TEST_F(EditorLayoutTest, SettingsButtonsOpenMoveAndCloseTheDrawerAndResizeTheEditor)
{
    // Only six sections have settings, so only they show a settings button.
    for (const char* title : {"Tone", "Enhance", "Stereo Image", "Kick", "Bloom"})
        EXPECT_FALSE(section(title).settingsButton.isVisible()) << title;
    for (const char* title : {"Timing", "Bass", "Grit", "Glue", "Loud", "Limit"})
        EXPECT_TRUE(section(title).settingsButton.isVisible()) << title;

    auto& limit = section("Limit");
    auto& glue = section("Glue");

    clickSettings("Limit");
    EXPECT_EQ(editor->getBounds(), juce::Rectangle<int>(0, 0, 1100, 794));
    EXPECT_EQ(editor->drawer.open, &limit);
    EXPECT_TRUE(limit.settingsButton.getToggleState());
    EXPECT_EQ(limit.settings.getParentComponent(), &editor->drawer);
    EXPECT_TRUE(limit.settings.isVisible());
    // The drawer content is centred in the drawer's 1064 width: (1064 − 520) / 2 = 272 for four
    // controls of 130.
    EXPECT_EQ(limit.settings.getBounds(), juce::Rectangle<int>(272, 32, 520, 156))
        << "four controls, centred";
    EXPECT_EQ(editor->drawer.getTitle(), "Limit Settings");

    clickSettings("Glue");
    EXPECT_EQ(editor->getHeight(), 794) << "moving to another section keeps the drawer open";
    EXPECT_EQ(editor->drawer.open, &glue);
    EXPECT_FALSE(limit.settingsButton.getToggleState());
    EXPECT_TRUE(glue.settingsButton.getToggleState());
    // Switching sections detaches the old settings from the drawer rather than only hiding them.
    EXPECT_EQ(limit.settings.getParentComponent(), nullptr);
    EXPECT_EQ(glue.settings.getParentComponent(), &editor->drawer);
    // Glue's three controls: (1064 − 390) / 2 = 337; Timing's single control below gives (1064 −
    // 130) / 2 = 467.
    EXPECT_EQ(glue.settings.getBounds(), juce::Rectangle<int>(337, 32, 390, 156));

    clickSettings("Timing");
    EXPECT_EQ(section("Timing").settings.getBounds(), juce::Rectangle<int>(467, 32, 130, 156));

    // A second click on the open section's own button closes the drawer and returns the editor to
    // 584.
    clickSettings("Timing");
    EXPECT_EQ(editor->getHeight(), 584);
    EXPECT_EQ(editor->drawer.open, nullptr);
    EXPECT_FALSE(editor->drawer.isVisible());
    EXPECT_FALSE(section("Timing").settingsButton.getToggleState());
    EXPECT_EQ(editor->drawer.getNumChildComponents(), 0);
}

TEST_F(EditorLayoutTest, SectionsThatAreOffShowTheirRowsDimmedFromTheStart)
{
    // Kick is turned off before the second editor is built, so its dimmed look must come from
    // construction, not from a later change notification.
    setParameter("kick_on", 0.0f);
    auto second = makeEditor();
    for (auto& s : second->sections)
    {
        // An off section's main and settings areas both draw at an alpha that rounds to 97 of 255;
        // an on section draws fully opaque.
        const int expected = s->power.getToggleState() ? 255 : 97;
        EXPECT_EQ(juce::roundToInt(s->main.getAlpha() * 255.0f), expected) << s->title;
        EXPECT_EQ(juce::roundToInt(s->settings.getAlpha() * 255.0f), expected) << s->title;
    }
    // Grit starts off, so the loop above covers two off sections: Kick and Grit.
    EXPECT_FALSE(second->gritSection->power.getToggleState()) << "Grit is off by default";
}

TEST_F(EditorLayoutTest, ActivityKnobsAndSectionShortcutsPointAtTheirControls)
{
    const struct
    {
        Knob* knob;
        const char* section;
        const char* caption;
        int style;
    } cases[] = {
        {editor->gritKnob, "Grit", "Grit", Knob::halo},
        {editor->bloomKnob, "Bloom", "Bloom", Knob::halo},
        {editor->glueKnob, "Glue", "Amount", Knob::ring},
        {editor->loudKnob, "Loud", "Loud", Knob::ring},
        {editor->limitKnob, "Limit", "Limiter", Knob::ring},
    };
    for (const auto& c : cases)
    {
        ASSERT_NE(c.knob, nullptr) << c.caption;
        EXPECT_EQ(c.knob->label, c.caption);
        EXPECT_EQ(c.knob->activityStyle, c.style) << c.caption;
        EXPECT_EQ(c.knob->getParentComponent(), &section(c.section).main) << c.caption;
    }
    EXPECT_EQ(editor->gritSection, &section("Grit"));
    EXPECT_EQ(editor->bloomSection, &section("Bloom"));
    EXPECT_EQ(editor->loudSection, &section("Loud"));
}

TEST_F(EditorLayoutTest, FlowLineConnectsThePanelsInProcessingOrder)
{
    using P = juce::Point<float>;
    const struct
    {
        std::vector<P> points;
        const char* leaves;
    } expected[] = {
        {{{9, 146}, {18, 146}}, nullptr},
        {{{162, 146}, {176, 146}}, "Timing"},
        {{{382, 146}, {396, 146}}, "Bass"},
        {{{705, 146}, {718, 146}}, "Tone"},
        {{{924, 146}, {938, 146}}, "Enhance"},
        {{{1082, 146}, {1091, 146}, {1091, 347}, {9, 347}, {9, 372}, {18, 372}}, "Stereo Image"},
        {{{186, 372}, {200, 372}}, "Grit"},
        {{{318, 372}, {332, 372}}, "Glue"},
        {{{500, 372}, {515, 372}}, "Kick"},
        {{{683, 372}, {697, 372}}, "Bloom"},
        {{{815, 372}, {829, 372}}, "Loud"},
        {{{1082, 372}, {1091, 372}}, "Limit"},
    };

    for (int height : {584, 794})
    {
        // The same points are expected at both heights because panel positions do not depend on
        // the drawer.
        editor->setSize(1100, height);
        const auto& segments = editor->flowLine.segments;
        ASSERT_EQ(segments.size(), 12u);
        for (size_t i = 0; i < 12; ++i)
        {
            EXPECT_EQ(vertices(segments[i].path), expected[i].points) << "segment " << i + 1;
            EXPECT_EQ(segments[i].section, expected[i].leaves ? &section(expected[i].leaves) : nullptr)
                << "segment " << i + 1;
        }
        EXPECT_EQ(vertices(editor->flowLine.whole),
                  (std::vector<P>{{9, 146}, {1091, 146}, {1091, 347}, {9, 347}, {9, 372}, {1091, 372}}));
        // The sum of the runs along `whole`: 1082 + 201 + 1082 + 25 + 1082 = 3472.
        EXPECT_EQ(editor->flowLine.length, 3472.0f);
    }
}

TEST_F(EditorLayoutTest, SparksSitASeventhOfTheLineApartShiftedByThePhaseAndWrap)
{
    auto& line = editor->flowLine;
    // Full energy, which lies above the threshold tested further down, so all seven sparks are
    // drawn.
    line.energy = 1.0f;

    using P = juce::Point<float>;
    // 3472 / 7 = 496 pixels apart; corners at 1082 (right end), 1283 (bottom of the drop), 2365 (left
    // end of the return), 2390 (start of the bottom run).
    const struct
    {
        float phase;
        std::vector<P> sparks;
    } cases[] = {
        {0.0f, {{9, 146}, {505, 146}, {1001, 146}, {886, 347}, {390, 347}, {99, 372}, {595, 372}}},
        {100.0f, {{109, 146}, {605, 146}, {1091, 156}, {786, 347}, {290, 347}, {199, 372}, {695, 372}}},
        {3400.0f, {{1019, 372}, {433, 146}, {929, 146}, {958, 347}, {462, 347}, {27, 372}, {523, 372}}},
    };
    for (const auto& c : cases)
    {
        // At phase 100 the third spark lies at 100 + 992 = 1092, which is 10 past the corner at
        // 1082, so it is (1091, 156) on the drop; at phase 3400 the first spark is 1010 into the
        // bottom run, at x = 1019, and the second wraps to 424 and lands at x = 433.
        line.phase = c.phase;
        const auto sparks = line.sparks();
        ASSERT_EQ(sparks.size(), 7u);
        for (size_t i = 0; i < 7; ++i)
        {
            EXPECT_NEAR(sparks[i].x, c.sparks[i].x, 1e-3f) << "phase " << c.phase << " spark " << i;
            EXPECT_NEAR(sparks[i].y, c.sparks[i].y, 1e-3f) << "phase " << c.phase << " spark " << i;
        }
    }

    line.energy = 0.019f;
    // Sparks appear only from an energy of 0.02 upward; 0.019 gives none.
    EXPECT_TRUE(line.sparks().empty());
    line.energy = 0.02f;
    EXPECT_EQ(line.sparks().size(), 7u);

    // A line that has never been laid out has no path length, so it cannot place sparks.
    FlowLine unlaid;
    unlaid.energy = 1.0f;
    EXPECT_TRUE(unlaid.sparks().empty()) << "no sparks before the first layout";
}
