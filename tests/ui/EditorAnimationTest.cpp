/*
 * Tests VimbrelEditor::animate, the editor's per-step update. It reads the meter values the
 * processor publishes in atomics, resets them, and turns them into display levels. A level jumps
 * up to a new reading and otherwise falls by a fixed factor each step. Knobs, sections, the energy
 * display and the flow line take those levels and repaint only when a change is visible.
 * RepaintRecorder captures a component's repainted areas and whole repaints, so the tests can
 * check exactly what was invalidated.
 */
#include "EditorTestSupport.h"

#include <cmath>

using namespace vimbrel;
using namespace vimbrel::ui;
using namespace vimbrel::ui::test;

namespace
{
using EditorAnimationTest = EditorTest;

constexpr float tolerance = 1e-6f;

// Level of a peak on the output display: -40..0 dBFS over 0..1.
float outputLevelOf(float peak)
{
    // Turns a linear peak into dBFS and maps -40..0 onto 0..1 with clamping. A peak of 0.1 is -20
    // dBFS and gives 0.5. A peak of 0 gives minus infinity in dB and clamps to 0.
    return juce::jlimit(0.0f, 1.0f, (20.0f * std::log10(peak) + 40.0f) / 40.0f);
}
} // namespace

// Each case publishes raised and runs two steps. The first gives the larger of the mapped reading
// and before times decay, and the second just multiplies by decay, because the first step reset
// the atomic. Bloom maps 3 dB to 0.5 and caps 9 dB at 1, while grit passes 1.7 through unclamped.
// A section that is off ignores its reading and only falls, grit by 0.8 instead of 0.9, though the
// limiter follows its reading whatever push_on says.
TEST_F(EditorAnimationTest, EachLevelJumpsToItsDisplayValueAndFallsByItsOwnFactor)
{
    const struct
    {
        const char* name;
        // Member pointers pair each processor atomic with its editor level, so one loop covers
        // every meter.
        std::atomic<float> VimbrelProcessor::*value;
        float VimbrelEditor::*level;
        const char* power; // the section's power parameter, or null when the level ignores it
        bool on;
        float raised;
        float before; // the level before the step
        float after;  // the level after the step
        float decay;  // the factor of the next step, in which nothing is raised
    } cases[] = {
        {"grit", &VimbrelProcessor::gritEnvelope, &VimbrelEditor::gritLevel, "grit_on", true, 0.5f, 0, 0.5f,
         0.9f},
        {"grit unlimited", &VimbrelProcessor::gritEnvelope, &VimbrelEditor::gritLevel, "grit_on", true, 1.7f,
         0, 1.7f, 0.9f},
        {"grit below its fall", &VimbrelProcessor::gritEnvelope, &VimbrelEditor::gritLevel, "grit_on", true,
         0.2f, 0.5f, 0.45f, 0.9f},
        {"grit off", &VimbrelProcessor::gritEnvelope, &VimbrelEditor::gritLevel, "grit_on", false, 0.9f, 0.5f,
         0.4f, 0.8f},
        {"bloom 3 dB", &VimbrelProcessor::bloomGainDb, &VimbrelEditor::bloomLevel, "bloom_on", true, 3.0f, 0,
         0.5f, 0.86f},
        {"bloom 9 dB", &VimbrelProcessor::bloomGainDb, &VimbrelEditor::bloomLevel, "bloom_on", true, 9.0f, 0,
         1.0f, 0.86f},
        {"bloom off", &VimbrelProcessor::bloomGainDb, &VimbrelEditor::bloomLevel, "bloom_on", false, 6.0f,
         0.5f, 0.43f, 0.86f},
        {"loud 6 dB", &VimbrelProcessor::loudReductionDb, &VimbrelEditor::loudLevel, "loud_on", true, 6.0f, 0,
         0.5f, 0.86f},
        {"loud off", &VimbrelProcessor::loudReductionDb, &VimbrelEditor::loudLevel, "loud_on", false, 6.0f, 0,
         0.0f, 0.86f},
        {"limiter on", &VimbrelProcessor::limitDriveDb, &VimbrelEditor::limitLevel, "push_on", true, 6.0f, 0,
         0.5f, 0.86f},
        {"limiter off", &VimbrelProcessor::limitDriveDb, &VimbrelEditor::limitLevel, "push_on", false, 6.0f,
         0, 0.5f, 0.86f},
        {"limiter negative", &VimbrelProcessor::limitDriveDb, &VimbrelEditor::limitLevel, nullptr, true,
         -3.0f, 0, 0.0f, 0.86f},
        {"output -20 dB", &VimbrelProcessor::outputPeak, &VimbrelEditor::outputLevel, nullptr, true, 0.1f, 0,
         0.5f, 0.92f},
        {"output over full scale", &VimbrelProcessor::outputPeak, &VimbrelEditor::outputLevel, nullptr, true,
         2.0f, 0, 1.0f, 0.92f},
        {"output -50 dB", &VimbrelProcessor::outputPeak, &VimbrelEditor::outputLevel, nullptr, true,
         0.0031622776f, 0.5f, 0.46f, 0.92f},
    };

    for (const auto& c : cases)
    {
        if (c.power != nullptr)
            setParameter(c.power, c.on ? 1.0f : 0.0f);
        // A fresh editor for each case keeps levels from carrying over, and the case's starting
        // level is written in directly.
        auto e = makeEditor();
        (*e).*c.level = c.before;

        (processor.*c.value).store(c.raised);
        e->animate();
        EXPECT_NEAR((*e).*c.level, c.after, tolerance) << c.name;

        e->animate();
        EXPECT_NEAR((*e).*c.level, c.after * c.decay, tolerance) << c.name << ": the following fall";
    }
}

// One step returns every published value to its resting value: 0 for envelopes, drives, reductions
// and peaks, and -100 for the two dB values that mean nothing was reported. The output level has
// still taken the 0.7 peak read before the reset.
TEST_F(EditorAnimationTest, EachStepTakesTheDisplayValuesAndLeavesThemAtRest)
{
    processor.gritEnvelope = 0.3f;
    processor.bloomGainDb = 2.0f;
    processor.loudReductionDb = 4.0f;
    processor.limitDriveDb = 5.0f;
    processor.glueReductionDb = -3.0f;
    processor.outputPeak = 0.7f;

    editor->animate();

    EXPECT_EQ(processor.gritEnvelope.load(), 0.0f);
    EXPECT_EQ(processor.bloomGainDb.load(), -100.0f);
    EXPECT_EQ(processor.loudReductionDb.load(), 0.0f);
    EXPECT_EQ(processor.limitDriveDb.load(), 0.0f);
    EXPECT_EQ(processor.glueReductionDb.load(), -100.0f);
    EXPECT_EQ(processor.outputPeak.load(), 0.0f);
    EXPECT_NEAR(editor->outputLevel, outputLevelOf(0.7f), tolerance);
}

// The glue level shows how far the reduction sits above a baseline that moves 3 % of the way
// toward each report, divided by 6 dB. When that is lower, the level falls by 0.86 instead. From a
// baseline of -10, a report of -4 moves it to -10 + 6 x 0.03 = -9.82 and shows (-4 + 9.82) / 6 =
// 0.97.
TEST_F(EditorAnimationTest, GlueShowsChangesOfItsReductionAgainstASlowBaseline)
{
    auto step = [this](float reduction)
    {
        processor.glueReductionDb = reduction;
        editor->animate();
    };
    // No baseline exists before the first report.
    EXPECT_FALSE(editor->glueBaselineValid);

    step(-10.0f);
    EXPECT_TRUE(editor->glueBaselineValid);
    EXPECT_NEAR(editor->glueBaseline, -10.0f, tolerance) << "the first report starts the baseline";
    EXPECT_NEAR(editor->glueLevel, 0.0f, tolerance) << "a steady reduction shows nothing";

    step(-4.0f);
    EXPECT_NEAR(editor->glueBaseline, -9.82f, 1e-5f);
    EXPECT_NEAR(editor->glueLevel, 5.82f / 6.0f, 1e-5f);

    step(-4.0f);
    const float baseline = -9.82f + 5.82f * 0.03f;
    EXPECT_NEAR(editor->glueBaseline, baseline, 1e-5f);
    EXPECT_NEAR(editor->glueLevel, juce::jmax(0.86f * 5.82f / 6.0f, (-4.0f - baseline) / 6.0f), 1e-5f);
    const float held = editor->glueLevel;

    // -100 means nothing was reported: the baseline is dropped and the level only decays.
    processor.glueReductionDb = -100.0f;
    editor->glueLevel = held;
    editor->animate();
    EXPECT_FALSE(editor->glueBaselineValid) << "nothing reported";
    EXPECT_NEAR(editor->glueLevel, 0.86f * held, tolerance);

    // After a gap the baseline restarts at the report itself, which then adds nothing, so the
    // level keeps decaying to 0.86 squared times held.
    step(-20.0f);
    EXPECT_NEAR(editor->glueBaseline, -20.0f, tolerance) << "the baseline starts again";
    EXPECT_NEAR(editor->glueLevel, 0.86f * 0.86f * held, 1e-5f);

    // With glue_on off the level still follows the reports: -18 against a baseline of -20 + 2 x
    // 0.03 shows 1.94 / 6.
    setParameter("glue_on", 0.0f);
    editor->glueLevel = 0.0f;
    step(-18.0f);
    EXPECT_NEAR(editor->glueLevel, (-18.0f - (-20.0f + 2.0f * 0.03f)) / 6.0f, 1e-5f)
        << "the Glue section's power is not consulted";

    // Anything from -99 dB up is a report; below it, nothing was reported.
    step(-99.0f);
    EXPECT_TRUE(editor->glueBaselineValid);
    step(-99.01f);
    EXPECT_FALSE(editor->glueBaselineValid);
}

// The knob's activity is the limiter level capped at 1. It is taken only when it moves by more
// than 0.0039 from the activity shown: 0.5 to 0.4961 is ignored, while 0.5 to 0.4959 is taken and
// repainted.
TEST_F(EditorAnimationTest, KnobActivityFollowsTheLimitedLevelAndRepaintsOnlyTheRingOnVisibleChanges)
{
    auto& knob = *editor->limitKnob;
    auto& recorder = RepaintRecorder::on(knob);

    processor.limitDriveDb = 6.0f;
    editor->animate();
    EXPECT_NEAR(knob.activity, 0.5f, tolerance);
    // A visible change repaints one area round the slider and never the whole knob.
    ASSERT_EQ(recorder.areas.size(), 1u);
    // A 79 x 166 knob with its 69-pixel slider at (5, 48), widened by 12 and clipped to the knob.
    EXPECT_EQ(recorder.areas[0], juce::Rectangle<int>(0, 36, 79, 93));
    EXPECT_EQ(recorder.wholeRepaints, 0);

    const struct
    {
        float shown;  // the activity shown before the step
        float level;  // the level the step arrives at
        bool changes; // whether the knob takes it and repaints
    } cases[] = {
        {0.5f, 0.4961f, false}, {0.5f, 0.4959f, true}, {0.2f, 0.2039f, false},
        {0.2f, 0.2041f, true},  {0.9f, 0.9f, false},
    };
    for (const auto& c : cases)
    {
        recorder.areas.clear();
        knob.activity = c.shown;
        // Nothing is raised, so one decay of 0.86 lands this level exactly on c.level.
        editor->limitLevel = c.level / 0.86f;
        editor->animate();
        EXPECT_NEAR(knob.activity, c.changes ? c.level : c.shown, 1e-6f) << c.shown << " to " << c.level;
        EXPECT_EQ(recorder.areas.size(), c.changes ? 1u : 0u) << c.shown << " to " << c.level;
    }

    // A grit reading of 1.7 stays in the level, while the knob shows it capped at 1.
    setParameter("grit_on", 1.0f);
    processor.gritEnvelope = 1.7f;
    editor->animate();
    EXPECT_EQ(editor->gritKnob->activity, 1.0f) << "the activity is limited, the level is not";
    EXPECT_NEAR(editor->gritLevel, 1.7f, tolerance);
}

// Each step moves the 150-entry ring on and writes a point at the new writeIndex. x is this step's
// output peak on a -48..0 dBFS scale, and y is the heat of the dynamics. Both are capped at 1.
TEST_F(EditorAnimationTest, EnergyHistoryTakesThisStepsPeakAndTheHeatOfTheDynamics)
{
    auto& display = editor->energyDisplay;
    auto& recorder = RepaintRecorder::on(display);
    ASSERT_EQ(display.history.size(), 150u);
    EXPECT_EQ(display.writeIndex, 0u);

    processor.limitDriveDb = 6.0f;    // limiter level 0.5
    processor.loudReductionDb = 3.0f; // loud level 0.25
    processor.outputPeak = 0.5f;      // -6.02 dBFS
    editor->animate();

    EXPECT_EQ(display.writeIndex, 1u);
    EXPECT_NEAR(display.history[1].x, (48.0f + 20.0f * std::log10(0.5f)) / 48.0f, 1e-6f);
    // The heat with Grit off is 0.15, plus 0.7 of the limiter level, plus half the loud level.
    EXPECT_NEAR(display.history[1].y, 0.15f + 0.7f * 0.5f + 0.5f * 0.25f, 1e-6f);
    // The display repaints whole once each step.
    EXPECT_EQ(recorder.wholeRepaints, 1);

    editor->animate();
    EXPECT_EQ(display.writeIndex, 2u);
    EXPECT_EQ(display.history[2].x, 0.0f) << "the bar takes this step's peak, not the smoothed output level";
    EXPECT_GT(editor->outputLevel, 0.0f);
    // In the second step both levels have fallen by 0.86: 0.5 to 0.43 and 0.25 to 0.215.
    EXPECT_NEAR(display.history[2].y, 0.15f + 0.7f * 0.43f + 0.5f * 0.215f, 1e-6f);
    EXPECT_EQ(recorder.wholeRepaints, 2);

    setParameter("grit_on", 1.0f);
    processor.gritEnvelope = 2.0f;
    processor.outputPeak = 1.5f;
    editor->animate();
    EXPECT_EQ(display.history[3], juce::Point<float>(1.0f, 1.0f)) << "level and heat are limited to 1";

    // Three steps plus 147 make 150, so writeIndex wraps to 0, and the next step overwrites entry
    // 1 with a silent peak.
    for (int i = 0; i < 147; ++i)
        editor->animate();
    EXPECT_EQ(display.writeIndex, 0u) << "the ring wraps after 150 entries";
    // Entry 1 still holds the first step's peak until it is overwritten.
    EXPECT_GT(display.history[1].x, 0.0f);
    editor->animate();
    EXPECT_EQ(display.writeIndex, 1u);
    EXPECT_EQ(display.history[1].x, 0.0f) << "the oldest entry is overwritten";
}

// A section's glow is the output level while its power toggle is on, and 0 while it is off. A new
// glow is taken, with a whole repaint, only when it differs from the glow shown by more than
// 0.029.
TEST_F(EditorAnimationTest, SectionGlowFollowsTheOutputWhileOnAndRepaintsOnlyOnVisibleChanges)
{
    std::vector<RepaintRecorder*> recorders;
    for (auto& s : editor->sections)
        recorders.push_back(&RepaintRecorder::on(*s));

    processor.outputPeak = 0.1f; // output level 0.5
    editor->animate();
    for (size_t i = 0; i < editor->sections.size(); ++i)
    {
        auto& s = *editor->sections[i];
        const bool on = s.power.getToggleState();
        EXPECT_NEAR(s.glow, on ? 0.5f : 0.0f, tolerance) << s.title;
        EXPECT_EQ(recorders[i]->wholeRepaints, on ? 1 : 0) << s.title;
    }
    EXPECT_EQ(editor->gritSection->glow, 0.0f) << "Grit is off by default";

    // Next step: the output level falls to 0.46, a visible change.
    editor->animate();
    auto& timing = *editor->sections.front();
    EXPECT_NEAR(timing.glow, 0.46f, tolerance);
    EXPECT_EQ(recorders.front()->wholeRepaints, 2);

    // A target within 0.03 of the glow shown changes nothing.
    timing.glow = 0.92f * 0.46f + 0.029f;
    // The target is 0.92 x 0.46. The glow shown sits 0.029 above it, too small a change to take or
    // repaint.
    editor->animate();
    EXPECT_NEAR(timing.glow, 0.92f * 0.46f + 0.029f, tolerance);
    EXPECT_EQ(recorders.front()->wholeRepaints, 2);

    // Switching a section off takes its glow to 0 at the next step.
    setParameter("timing_shift_on", 0.0f);
    const int before = recorders.front()->wholeRepaints;
    // An off section drops to 0 at once rather than decaying, and it repaints.
    editor->animate();
    EXPECT_EQ(timing.glow, 0.0f);
    EXPECT_GT(recorders.front()->wholeRepaints, before);
}

// The flow line's energy jumps with a raised output peak and otherwise fades by 6 % a step. Its
// phase advances 3 + 9 x energy pixels a step and wraps at the line's length of 3472. Seven sparks
// each get a 22 x 22 area centred on their point. From 3460, a full step of 12 lands on 3472 and
// wraps to 0.
TEST_F(EditorAnimationTest, SparksBrightenWithTheOutputAdvanceThreeToTwelvePixelsAndRepaintOnlyTheirAreas)
{
    auto& line = editor->flowLine;
    auto& recorder = RepaintRecorder::on(line);
    ASSERT_EQ(line.length, 3472.0f);

    // Full output: energy 1, 12 pixels a step. Starting 12 pixels before the end, the first spark wraps
    // to the start of the line at (9, 146), where its area is clipped to the flow line.
    line.phase = 3460.0f;
    processor.outputPeak = 1.0f;
    editor->animate();
    EXPECT_EQ(line.energy, 1.0f);
    EXPECT_NEAR(line.phase, 0.0f, 1e-3f);
    ASSERT_EQ(line.sparkAreas.size(), 7u);
    const auto sparks = line.sparks();
    // Each spark area is its point less 11 on both axes, rounded, 22 pixels square.
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(line.sparkAreas[i], juce::Rectangle<int>(juce::roundToInt(sparks[i].x - 11.0f),
                                                           juce::roundToInt(sparks[i].y - 11.0f), 22, 22));
    // The first spark at (9, 146) gives x 9 - 11 = -2, so its repaint, clipped to the line, starts
    // at 0 and is 20 wide.
    EXPECT_EQ(line.sparkAreas[0], juce::Rectangle<int>(-2, 135, 22, 22));
    ASSERT_EQ(recorder.areas.size(), 7u) << "no old sparks yet";
    EXPECT_EQ(recorder.areas[0], juce::Rectangle<int>(0, 135, 20, 22));
    EXPECT_EQ(recorder.wholeRepaints, 0);

    // Nothing raised: the output level falls to 0.92 but the sparks fade by 6 % to 0.94.
    recorder.areas.clear();
    const auto old = line.sparkAreas;
    editor->animate();
    EXPECT_NEAR(line.energy, 0.94f, tolerance);
    // The phase advances from 0 by 3 + 9 x 0.94.
    EXPECT_NEAR(line.phase, 3.0f + 9.0f * 0.94f, 1e-4f);
    ASSERT_EQ(recorder.areas.size(), 14u) << "where the sparks were, then where they are";
    // Old areas are repainted clipped to the line's bounds, and the new ones follow exactly as
    // stored.
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(recorder.areas[i], old[i].getIntersection(line.getLocalBounds()));
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(recorder.areas[7 + i], line.sparkAreas[i]);

    // The sparks fade by 6 % a step even below the output level.
    line.energy = 0.51f;
    editor->outputLevel = 0.5f / 0.92f;
    editor->animate();
    EXPECT_NEAR(editor->outputLevel, 0.5f, tolerance);
    EXPECT_NEAR(line.energy, 0.94f * 0.51f, tolerance);

    // Silent and dim: the sparks go out, and only their old areas are repainted.
    recorder.areas.clear();
    line.energy = 0.02f;
    editor->outputLevel = 0.0f;
    line.phase = 3470.0f;
    editor->animate();
    // 0.02 x 0.94 is 0.0188, at which no sparks are kept, so only the seven old areas repaint. The
    // phase still moves by 3 + 9 x 0.0188 and wraps past 3472.
    EXPECT_NEAR(line.energy, 0.0188f, tolerance);
    EXPECT_NEAR(line.phase, 3470.0f + 3.0f + 9.0f * 0.0188f - 3472.0f, 1e-3f)
        << "the phase still moves and wraps";
    EXPECT_TRUE(line.sparkAreas.empty());
    EXPECT_EQ(recorder.areas.size(), 7u);
}
