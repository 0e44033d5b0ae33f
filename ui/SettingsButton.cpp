/*
 * Paints the settings button as three horizontal lines, each with a small round knob. The lines
 * brighten on toggle, hover or focus, and the knobs are filled only while toggled on.
 */
#include "SettingsButton.h"

#include "Colours.h"

namespace vimbrel::ui
{
SettingsButton::SettingsButton() : juce::TextButton("Settings") {}

void SettingsButton::paintButton(juce::Graphics& g, bool mouseOver, bool)
{
    const bool on = getToggleState();
    const bool active = on || mouseOver || hasKeyboardFocus(false);

    const float a = static_cast<float>(juce::jmax(0, getWidth() - 8));
    const float b = juce::jmax(0, getHeight() - 10) / 2.0f;
    const auto lineColour = active ? colours::mid.withAlpha(juce::uint8(0xcc)) : colours::dimText;
    const auto ringColour = active ? colours::mid : colours::dimText;
    constexpr float knobPositions[] = {0.7f, 0.3f, 0.55f};

    for (int i = 0; i < 3; ++i)
    {
        // The lines sit at y = 5, 5 + b and h - 5. For a 28 x 24 button, a = 20 and b = 7, giving
        // lines at y = 5, 12 and 19 from x = 4 to x = 24.
        const float y = 5.0f + static_cast<float>(i) * b;
        g.setColour(lineColour);
        g.drawLine(4.0f, y, 4.0f + a, y, 1.4f);

        const auto knob = juce::Rectangle<float>(6.0f, 6.0f).withCentre({4.0f + knobPositions[i] * a, y});
        g.setColour(on ? colours::mid : colours::panel);
        g.fillEllipse(knob);
        g.setColour(ringColour);
        g.drawEllipse(knob, 1.2f);
    }
}
} // namespace vimbrel::ui
