/*
 * Tests Section, ControlRow, PowerButton, SettingsButton and Drawer against the processor state
 * from ProcessorTest. Section binds its power button to a "_on" parameter, dims its main and
 * settings rows when switched off, and calls onToggle. The settings row is left for the drawer to
 * host. Parameter changes go through setParameter, and painted pixels are compared with colours
 * built from verticalGradientAt and over(), within small per-channel tolerances. Layout cases give
 * exact rectangles, so changes to margins or band heights show up directly as failures.
 */
#include "UiTestSupport.h"

#include "ui/Drawer.h"
#include "ui/Knob.h"
#include "ui/Section.h"
#include "ui/VimbrelLookAndFeel.h"

#include <vector>

using namespace vimbrel::ui;
using namespace vimbrel::ui::test;

namespace
{
using SectionTest = ProcessorTest;

// Opacity byte of a component, as the framework stores it.
int alphaByte(const juce::Component& component)
{
    // Alpha is compared as a rounded byte, so the expected dimmed value can be written as an
    // integer without float equality.
    return juce::roundToInt(component.getAlpha() * 255.0f);
}

// A control that records when it is destroyed.
struct Recorder : Control
{
    // The shared log must outlive the row that owns the recorders, since each destructor writes
    // into it.
    Recorder(std::vector<int>& log, int index) : Control("x"), destroyed(log), number(index) {}
    ~Recorder() override { destroyed.push_back(number); }
    std::vector<int>& destroyed;
    int number;
};
} // namespace

TEST_F(SectionTest, PowerButtonIsBoundToThePowerParameterBothWays)
{
    Section section(state, "Glue", "glue_on", "glue");
    EXPECT_FALSE(section.power.getToggleState()) << "Glue is off by default";

    // Changing the parameter must move the button, and a synchronous click on the button must
    // write the parameter back.
    setParameter("glue_on", 1.0f);
    EXPECT_TRUE(section.power.getToggleState());

    section.power.setToggleState(false, juce::sendNotificationSync);
    EXPECT_EQ(parameterValue("glue_on"), 0.0f);
}

TEST_F(SectionTest, SwitchingOffDimsBothRowsAtOnceAndCallsOnToggleWhileTheControlsStayUsable)
{
    Section section(state, "Limit", "push_on", "push");
    section.main.add(std::make_unique<Knob>(state, "push", "Limiter"));
    section.settings.add(std::make_unique<Knob>(state, "push_attack", "Attack"));
    int toggles = 0;
    section.onToggle = [&] { ++toggles; };

    // The dimmed opacity is 97 of 255 for both rows, and onToggle runs once per change. Dimming
    // leaves the controls enabled, so they can still be adjusted while the section is off.
    setParameter("push_on", 0.0f);
    EXPECT_EQ(alphaByte(section.main), 97);
    EXPECT_EQ(alphaByte(section.settings), 97);
    EXPECT_EQ(toggles, 1);
    EXPECT_TRUE(section.main.controls[0]->isEnabled());
    EXPECT_TRUE(section.settings.controls[0]->isEnabled());

    setParameter("push_on", 1.0f);
    EXPECT_EQ(alphaByte(section.main), 255);
    EXPECT_EQ(alphaByte(section.settings), 255);
    EXPECT_EQ(toggles, 2);

    // Applying the state by hand does not call onToggle.
    section.power.setToggleState(false, juce::dontSendNotification);
    // applyPowerState only sets the rows' opacity from the button's state. The toggle callback
    // fires only on a change coming from the binding.
    section.applyPowerState();
    EXPECT_EQ(alphaByte(section.main), 97);
    EXPECT_EQ(toggles, 2);
}

TEST_F(SectionTest, ConstructionLeavesTheRowsOpaqueUntilThePowerStateIsApplied)
{
    // The parameter is off before construction, yet the rows stay fully opaque until
    // applyPowerState runs. The owner must call it once after building a section.
    setParameter("grit_on", 0.0f);
    Section section(state, "Grit", "grit_on", "grit");
    EXPECT_EQ(section.glow, 0.0f);
    EXPECT_FALSE(static_cast<bool>(section.onToggle));
    EXPECT_EQ(alphaByte(section.main), 255);
    section.applyPowerState();
    EXPECT_EQ(alphaByte(section.main), 97);
    EXPECT_EQ(alphaByte(section.settings), 97);
}

TEST_F(SectionTest, CarriesItsTitlesAndASettingsButtonThatTheEditorToggles)
{
    Section section(state, "Stereo Image", "stereo_image_on", "stereo");
    EXPECT_EQ(section.title, "Stereo Image");
    EXPECT_EQ(section.getTitle(), "Stereo Image");
    EXPECT_EQ(section.power.getTitle(), "Stereo Image");
    EXPECT_EQ(section.power.getButtonText(), "");
    EXPECT_TRUE(section.isFocusContainer());
    EXPECT_FALSE(section.isKeyboardFocusContainer());

    EXPECT_EQ(section.settingsButton.getComponentID(), "settings_stereo");
    EXPECT_EQ(section.settingsButton.getName(), "Settings");
    EXPECT_EQ(section.settingsButton.getButtonText(), "Settings");
    EXPECT_FALSE(section.settingsButton.getClickingTogglesState());

    EXPECT_EQ(section.power.getParentComponent(), &section);
    EXPECT_EQ(section.main.getParentComponent(), &section);
    EXPECT_EQ(section.settings.getParentComponent(), nullptr) << "the settings row belongs to the drawer";
}

TEST_F(SectionTest, LaysOutThePowerButtonSettingsButtonAndMainRow)
{
    Section section(state, "Timing", "timing_shift_on", "timing");
    // With settings empty the settings button hides. Adding a control then needs a resized() call
    // to show it.
    section.setSize(144, 212);
    EXPECT_FALSE(section.settingsButton.isVisible()) << "no further controls";

    section.settings.add(std::make_unique<Knob>(state, "timing_frequency", "Frequency"));
    section.resized();
    EXPECT_TRUE(section.settingsButton.isVisible());
    // 8-pixel side margins and a 6-pixel top give the 24-pixel header band. The settings button
    // ends at 136 = 144 - 8, and the main row starts at 6 + 24 + 10 = 40 with height 212 - 40 - 6
    // = 166.
    EXPECT_EQ(section.power.getBounds(), juce::Rectangle<int>(8, 6, 24, 24));
    EXPECT_EQ(section.settingsButton.getBounds(), juce::Rectangle<int>(108, 6, 28, 24));
    EXPECT_EQ(section.main.getBounds(), juce::Rectangle<int>(8, 40, 128, 166));

    // A panel too small for its bands shrinks them to nothing rather than below.
    section.setSize(30, 20);
    // At 30 × 20 the inner width is 30 - 16 = 14 and the header band is 8 high. The power button
    // takes all 14 columns, leaving the settings button 0 wide at x 22, and the main row starts at
    // 24 with height 0.
    EXPECT_EQ(section.power.getBounds(), juce::Rectangle<int>(8, 6, 14, 8));
    EXPECT_EQ(section.settingsButton.getBounds(), juce::Rectangle<int>(22, 6, 0, 8));
    EXPECT_EQ(section.main.getBounds(), juce::Rectangle<int>(8, 24, 14, 0));
}

TEST_F(SectionTest, PanelIsAGradientCardWithAWarmOutlineWhileOn)
{
    Section section(state, "Kick", "kick_on", "kick");
    section.setSize(144, 212);
    // Gradient stops at 0.5 and 211.5 are the centres of the first and last rows of the 212-pixel
    // panel.
    const auto fill = [](int row)
    { return verticalGradientAt(colours::panelTop, 0.5f, colours::panel, 211.5f, row); };

    setParameter("kick_on", 0.0f);
    auto off = paintComponent(section);
    EXPECT_TRUE(colourNear(off.getPixelAt(72, 120), fill(120), 2));
    EXPECT_TRUE(colourNear(off.getPixelAt(72, 1), over(fill(1), juce::Colour(0x12ffffff)), 2))
        << "top highlight";
    // The separator is two rows, 36 and 37: a dark line above a faint light one.
    EXPECT_TRUE(colourNear(off.getPixelAt(72, 36), over(fill(36), juce::Colour(0x59000000)), 2))
        << "separator";
    EXPECT_TRUE(colourNear(off.getPixelAt(72, 37), over(fill(37), juce::Colour(0x0affffff)), 2))
        << "separator";
    EXPECT_TRUE(colourNear(off.getPixelAt(0, 106), colours::panelEdge, 2)) << "edge";
    // Column 0 is the edge colour. Column 2, just inside, shows plain fill while off and the warm
    // inner glow while on.
    EXPECT_TRUE(colourNear(off.getPixelAt(2, 106), fill(106), 2)) << "no inner glow";

    setParameter("kick_on", 1.0f);
    for (const float glow : {0.0f, 1.0f})
    {
        section.glow = glow;
        auto on = paintComponent(section);
        // The glow alpha is 0.06 + 0.1 × glow, so 0.06 at glow 0 and 0.16 at glow 1. The card's
        // middle stays plain fill either way.
        EXPECT_TRUE(colourNear(on.getPixelAt(2, 106),
                               over(fill(106), colours::warm.withAlpha(0.06f + 0.1f * glow)), 2))
            << "inner glow at " << glow;
        EXPECT_TRUE(colourNear(on.getPixelAt(72, 120), fill(120), 2));
    }
}

TEST_F(SectionTest, PowerSymbolIsIdleGreyDimWhenHoveredAndWarmOnAWarmDiscWhenOn)
{
    PowerButton button;
    button.setSize(25, 25);
    // (12, 8) lies on the symbol's stem; (12, 16) inside the ring, off the symbol.
    const struct
    {
        bool on, hovered;
        juce::Colour symbol, disc;
    } cases[] = {
        {false, false, juce::Colour(0xff4a4f58), backdrop},
        {false, true, colours::dimText, backdrop},
        {true, false, colours::warm, over(backdrop, colours::warm.withAlpha(juce::uint8(0x4c)))},
        {true, true, colours::warm, over(backdrop, colours::warm.withAlpha(juce::uint8(0x4c)))},
    };
    for (const auto& c : cases)
    {
        button.setToggleState(c.on, juce::dontSendNotification);
        auto image = makeCanvas(25, 25);
        juce::Graphics g(image);
        // paintButton is called directly with the hover flag, so hover can be tested without mouse
        // events. Hover changes the symbol only while off; when on it stays warm whether hovered
        // or not.
        button.paintButton(g, c.hovered, false);
        EXPECT_TRUE(colourNear(image.getPixelAt(12, 8), c.symbol, 2)) << c.on << c.hovered;
        EXPECT_TRUE(colourNear(image.getPixelAt(12, 16), c.disc, 2)) << c.on << c.hovered;
    }
}

TEST_F(SectionTest, SettingsIconLightsWhenOpenOrHoveredAndFillsItsKnobsWhenOpen)
{
    SettingsButton button;
    button.setSize(28, 24);
    // Knob of the first line centred at (18, 5); that line bare at x 8.
    const struct
    {
        bool on, hovered;
        juce::Colour knob, line;
    } cases[] = {
        {false, false, colours::panel, colours::dimText},
        {false, true, colours::panel, colours::mid.withAlpha(juce::uint8(0xcc))},
        {true, false, colours::mid, colours::mid.withAlpha(juce::uint8(0xcc))},
    };
    for (const auto& c : cases)
    {
        button.setToggleState(c.on, juce::dontSendNotification);
        auto image = makeCanvas(28, 24);
        juce::Graphics g(image);
        button.paintButton(g, c.hovered, false);
        // The icon's knob is filled with panel while closed and with mid while open. Hover
        // lightens only the lines.
        EXPECT_TRUE(colourNear(image.getPixelAt(17, 4), c.knob, 2)) << c.on << c.hovered;
        // The 1.4-pixel line covers 0.7 of each of rows 4 and 5.
        EXPECT_TRUE(colourNear(image.getPixelAt(8, 5), over(backdrop, c.line, 0.7f), 8)) << c.on << c.hovered;
    }
}

TEST_F(SectionTest, ControlRowSplitsItsWidthEquallyAndLeavesTheRemainderAtTheRight)
{
    ControlRow row;
    for (int i = 0; i < 3; ++i)
        row.add(std::make_unique<Control>("x"));
    row.setSize(128, 166);
    // 128 / 3 = 42 with remainder 2, so the controls sit at 0, 42 and 84, the last ends at 126,
    // and 2 columns stay empty on the right.
    EXPECT_EQ(row.controls[0]->getBounds(), juce::Rectangle<int>(0, 0, 42, 166));
    EXPECT_EQ(row.controls[1]->getBounds(), juce::Rectangle<int>(42, 0, 42, 166));
    EXPECT_EQ(row.controls[2]->getBounds(), juce::Rectangle<int>(84, 0, 42, 166));
    EXPECT_TRUE(row.controls[2]->isVisible());
    EXPECT_EQ(row.controls[2]->getParentComponent(), &row);
}

TEST_F(SectionTest, ControlRowDeletesItsControlsFromTheLastToTheFirst)
{
    std::vector<int> destroyed;
    {
        ControlRow row;
        for (int i = 0; i < 4; ++i)
            row.add(std::make_unique<Recorder>(destroyed, i));
    }
    // Controls are destroyed in reverse order of adding, 3 down to 0.
    EXPECT_EQ(destroyed, (std::vector<int>{3, 2, 1, 0}));
}

TEST_F(SectionTest, DrawerCentresTheOpenRowAtMostOneHundredThirtyPerControl)
{
    const struct
    {
        int controls;
        juce::Rectangle<int> row;
    } cases[] = {
        {1, {467, 32, 130, 156}},
        {2, {402, 32, 260, 156}},
        {3, {337, 32, 390, 156}},
        {4, {272, 32, 520, 156}},
    };
    // Each control gets 130 pixels and the row is centred in the 1064-wide drawer, so x = (1064 -
    // 130n) / 2: 467 for one control and 272 for four. The top of 32 and height of 156 stay the
    // same for every count.
    for (const auto& c : cases)
    {
        Section section(state, "Limit", "push_on", "push");
        for (int i = 0; i < c.controls; ++i)
            section.settings.add(std::make_unique<Control>("x"));
        Drawer drawer;
        drawer.open = &section;
        drawer.addAndMakeVisible(section.settings);
        drawer.setBounds(0, 0, 1064, 196);
        EXPECT_EQ(section.settings.getBounds(), c.row) << c.controls;
        // Detaches the row so the drawer keeps no child pointer to a member of this iteration's
        // section.
        drawer.removeChildComponent(&section.settings);
    }

    // Closed, it lays out nothing.
    Section section(state, "Glue", "glue_on", "glue");
    section.settings.setBounds(1, 2, 3, 4);
    Drawer drawer;
    EXPECT_EQ(drawer.open, nullptr);
    drawer.setBounds(0, 0, 1064, 196);
    // With open left null, resizing the drawer leaves the settings row's bounds untouched.
    EXPECT_EQ(section.settings.getBounds(), juce::Rectangle<int>(1, 2, 3, 4));
}

TEST_F(SectionTest, DrawerIsADarkeningPanelGradientWithAMidOutline)
{
    Drawer drawer;
    drawer.setSize(1064, 196);
    const auto image = paintComponent(drawer);
    const auto fill = [](int row)
    { return verticalGradientAt(colours::panel, 0.5f, colours::panel.darker(0.3f), 195.5f, row); };
    // The fill runs from panel at row centre 0.5 to panel.darker(0.3) at 195.5, the last row of
    // the 196-pixel drawer.
    EXPECT_TRUE(colourNear(image.getPixelAt(500, 5), fill(5), 2));
    EXPECT_TRUE(colourNear(image.getPixelAt(500, 190), fill(190), 2));
    // The outline covers column 0 fully, over half a pixel of fill.
    EXPECT_TRUE(colourNear(image.getPixelAt(0, 100),
                           over(over(backdrop, fill(100), 0.5f), colours::mid.withAlpha(juce::uint8(0x59))),
                           6));
}
