/*
 * Builds the editor: the header's input and output rows, eleven section panels with their main and
 * settings controls, the flow line, the energy display, the drawer, and a 30 Hz timer that drives
 * animate. addSection owns each panel in sections and wires its buttons. toggleSettings moves a
 * section's settings row into the drawer and resizes the window. The five activity knobs and three
 * sections kept as raw pointers are owned by their rows and by sections, and animate reads them
 * each step.
 */
#include "VimbrelEditor.h"

#include "Choice.h"
#include "Readout.h"
#include "Switch.h"
#include "processor/ParameterIds.h"
#include "processor/VimbrelProcessor.h"

namespace vimbrel
{
namespace
{
// The background's noise: a fixed seed, so every editor gets the same grain.
constexpr int noiseSize = 128;
constexpr juce::int64 noiseSeed = 7;
// Alpha bytes 0..13: a barely visible grain that breaks up gradient banding.
constexpr int noiseLevels = 14;

juce::Image makeNoise()
{
    juce::Image image(juce::Image::ARGB, noiseSize, noiseSize, true);
    // Each pixel takes two draws in a fixed order, so the same seed always gives the same 128 x
    // 128 image.
    juce::Random random(noiseSeed);
    for (int y = 0; y < noiseSize; ++y)
    {
        for (int x = 0; x < noiseSize; ++x)
        {
            const bool white = random.nextBool();
            const auto alpha = static_cast<juce::uint8>(random.nextInt(noiseLevels));
            image.setPixelAt(x, y, (white ? juce::Colours::white : juce::Colours::black).withAlpha(alpha));
        }
    }
    return image;
}
} // namespace

juce::AudioProcessorEditor* VimbrelProcessor::createEditor()
{
    // The caller owns the returned editor.
    return new VimbrelEditor(*this);
}

VimbrelEditor::VimbrelEditor(VimbrelProcessor& owner)
    : juce::AudioProcessorEditor(owner), audioProcessor(owner)
{
    using ui::Choice;
    using ui::Knob;
    using ui::Readout;
    using ui::Switch;
    auto& state = owner.parameters;

    // lookAndFeel is the first member, so it outlives every child; the destructor clears it before
    // the members are destroyed.
    setLookAndFeel(&lookAndFeel);

    addAndMakeVisible(flowLine);
    addAndMakeVisible(energyDisplay);

    inputRow.add(std::make_unique<Knob>(state, ids::input, "Input"));
    inputRow.add(std::make_unique<Switch>(state, ids::autoInput, "Auto Level"));
    inputRow.add(std::make_unique<Knob>(state, ids::mix, "Mix"));
    inputRow.add(std::make_unique<Switch>(state, ids::lowLatency, "Low Latency"));

    outputRow.add(std::make_unique<Switch>(state, ids::autoGain, "Level Match"));
    auto listen = std::make_unique<Choice>(state, ids::listen, "Listen");
    // Any listen mode but "Stereo" is marked, so a mono or side check is not forgotten.
    listen->box.getProperties().set(ui::VimbrelLookAndFeel::warnUnlessFirst, true);
    outputRow.add(std::move(listen));
    outputRow.add(std::make_unique<Knob>(state, ids::output, "Output"));
    outputRow.add(std::make_unique<Knob>(state, ids::ceiling, "Ceiling"));

    addAndMakeVisible(inputRow);
    addAndMakeVisible(outputRow);

    // A knob that shows processing activity as a halo or a ring; returns it for the animation.
    auto activityKnob = [&state](ui::ControlRow& row, const char* id, const char* caption, int style)
    {
        // The row takes ownership. The returned raw pointer stays valid as long as the row does,
        // and animate writes activity through it.
        auto knob = std::make_unique<Knob>(state, id, caption);
        knob->activityStyle = style;
        auto* raw = knob.get();
        row.add(std::move(knob));
        return raw;
    };
    // Plain knobs need no pointer back.
    auto knob = [&state](ui::ControlRow& row, const char* id, const char* caption)
    { row.add(std::make_unique<Knob>(state, id, caption)); };

    auto* timing = addSection("Timing", ids::timingShiftOn, "timing");
    knob(timing->main, ids::timingShift, "Shift");
    knob(timing->settings, ids::timingFrequency, "Frequency");

    auto* bass = addSection("Bass", ids::bassOn, "bass");
    knob(bass->main, ids::bass, "Bass");
    bass->main.add(std::make_unique<Choice>(state, ids::bassNote, "Note"));
    knob(bass->settings, ids::roundness, "Roundness");
    knob(bass->settings, ids::loudBassShelf, "Bass Shelf");

    auto* tone = addSection("Tone", ids::toneOn, "tone");
    knob(tone->main, ids::weight, "Weight");
    knob(tone->main, ids::presence, "Presence");
    knob(tone->main, ids::air, "Air");

    auto* enhance = addSection("Enhance", ids::liftOn, "enhance");
    knob(enhance->main, ids::lift, "Enhance");
    knob(enhance->main, ids::punch, "Punch");

    auto* stereo = addSection("Stereo Image", ids::stereoImageOn, "stereo");
    knob(stereo->main, ids::stereoImage, "Width");

    auto* grit = addSection("Grit", ids::gritOn, "grit");
    gritKnob = activityKnob(grit->main, ids::grit, "Grit", Knob::halo);
    knob(grit->main, ids::gritFocus, "Frequency");
    knob(grit->settings, ids::gritFade, "Fade");

    auto* glue = addSection("Glue", ids::glueOn, "glue");
    glueKnob = activityKnob(glue->main, ids::glueDensity, "Amount", Knob::ring);
    knob(glue->settings, ids::glueSpeed, "Speed");
    knob(glue->settings, ids::glueLowHold, "Low Hold");
    knob(glue->settings, ids::glueSteadyMids, "Steady Mids");

    auto* kick = addSection("Kick", ids::kickOn, "kick");
    knob(kick->main, ids::kickThump, "Thump");
    knob(kick->main, ids::kickTail, "Tail");

    auto* bloom = addSection("Bloom", ids::bloomOn, "bloom");
    bloomKnob = activityKnob(bloom->main, ids::bloom, "Bloom", Knob::halo);
    knob(bloom->main, ids::bloomCurve, "Curve");

    auto* loud = addSection("Loud", ids::loudOn, "loud");
    loudKnob = activityKnob(loud->main, ids::loud, "Loud", Knob::ring);
    knob(loud->settings, ids::loudOpen, "Independence");
    loud->settings.add(std::make_unique<Readout>(state, ids::loudDensityTrim, "Auto Level Trim"));

    auto* limit = addSection("Limit", ids::pushOn, "push");
    knob(limit->main, ids::pushClip, "Clipper");
    limit->main.add(std::make_unique<Readout>(state, ids::pushClipping, "Clipping"));
    limitKnob = activityKnob(limit->main, ids::push, "Limiter", Knob::ring);
    knob(limit->settings, ids::pushSoftness, "Softness");
    knob(limit->settings, ids::pushSmooth, "Smooth");
    knob(limit->settings, ids::pushAttack, "Attack");
    knob(limit->settings, ids::pushRelease, "Release");

    // These lists hold the same panels as sections, split into rows of five and six.
    topRow = {timing, bass, tone, enhance, stereo};
    bottomRow = {grit, glue, kick, bloom, loud, limit};
    gritSection = grit;
    bloomSection = bloom;
    loudSection = loud;

    drawer.setFocusContainerType(juce::Component::FocusContainerType::focusContainer);
    addChildComponent(drawer);

    // The noise image is made once per editor.
    noise = makeNoise();

    // setSize lays out the children. The timer starts last, so animate never runs on a half-built
    // editor.
    setSize(editorWidth, closedHeight);
    startTimerHz(30);
}

VimbrelEditor::~VimbrelEditor()
{
    // The timer stops first, so no animation step runs during teardown. closeDrawer then takes the
    // open settings row out of the drawer and clears its button.
    stopTimer();
    closeDrawer();
    setLookAndFeel(nullptr);
}

ui::Section* VimbrelEditor::addSection(juce::String title, const char* powerParameterId, juce::String id)
{
    // The unique_ptr entries keep each panel at a fixed address as the vector grows, so the
    // returned pointer and the lambdas' captures stay valid.
    sections.push_back(std::make_unique<ui::Section>(audioProcessor.parameters, std::move(title),
                                                     powerParameterId, std::move(id)));
    auto* section = sections.back().get();

    section->settingsButton.onClick = [this, section] { toggleSettings(*section); };
    // A segment of the flow line glows only while the section it leaves is on.
    section->onToggle = [this] { flowLine.repaint(); };
    addAndMakeVisible(*section);
    // The power button's onStateChange does not run during construction, so the initial dimming is
    // applied here.
    section->applyPowerState();
    return section;
}

void VimbrelEditor::toggleSettings(ui::Section& section)
{
    auto* previous = drawer.open;
    // There are three cases. Clicking the open section closes the drawer, because next is null.
    // Clicking another section moves the drawer: with Bass open, clicking Tone removes Bass's row
    // and unmarks its button, then adds Tone's. With nothing open, the click opens the drawer.
    auto* next = previous == &section ? nullptr : &section;

    if (previous != nullptr)
    {
        drawer.removeChildComponent(&previous->settings);
        previous->settingsButton.setToggleState(false, juce::dontSendNotification);
    }

    drawer.open = next;

    if (next != nullptr)
    {
        drawer.setTitle(next->title + " Settings");
        // The row is made visible before it joins the drawer, because addChildComponent leaves
        // visibility as it is. drawer.resized then places it.
        next->settings.setVisible(true);
        drawer.addChildComponent(next->settings);
        next->settingsButton.setToggleState(true, juce::dontSendNotification);
        drawer.resized();
    }

    drawer.repaint();
    // The drawer is hidden while empty.
    drawer.setVisible(next != nullptr);

    // The window follows the editor; the new size lays everything out again.
    setSize(editorWidth, next != nullptr ? openHeight : closedHeight);
}

void VimbrelEditor::closeDrawer()
{
    // Unlike toggleSettings, this neither hides the drawer nor resizes the editor; the destructor
    // calls it.
    if (drawer.open != nullptr)
    {
        drawer.removeChildComponent(&drawer.open->settings);
        drawer.open->settingsButton.setToggleState(false, juce::dontSendNotification);
    }
    drawer.open = nullptr;
    drawer.repaint();
}

void VimbrelEditor::timerCallback()
{
    // Each timer tick runs one animation step.
    animate();
}
} // namespace vimbrel
