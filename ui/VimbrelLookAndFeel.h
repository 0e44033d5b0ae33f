#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vimbrel::ui
{
// The editor's appearance for framework widgets: knob faces with a coloured value arc, pill switches
// with a lamp, combo boxes with a warning highlight, text-button backgrounds, and the embedded fonts
// for combo boxes and popup menus. Everything else is LookAndFeel_V4 in the editor's colour scheme.
// Stateless; the editor owns one and installs it on itself.
class VimbrelLookAndFeel : public juce::LookAndFeel_V4
{
public:
    VimbrelLookAndFeel();

    void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                              bool highlighted, bool down) override;
    void drawToggleButton(juce::Graphics&, juce::ToggleButton&, bool highlighted, bool down) override;
    juce::Font getPopupMenuFont() override;
    void drawComboBox(juce::Graphics&, int width, int height, bool down, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont(juce::ComboBox&) override;
    void positionComboBoxText(juce::ComboBox&, juce::Label&) override;
    void drawRotarySlider(juce::Graphics&, int x, int y, int width, int height, float position,
                          float startAngle, float endAngle, juce::Slider&) override;

    // Component property of a combo box: when true, any item but the first is marked as a warning.
    static constexpr const char* warnUnlessFirst = "warnUnlessFirst";
};
} // namespace vimbrel::ui
