/*
 * One section's panel. The ButtonAttachment keeps the power button and its parameter in step. Each
 * state change of the button runs applyPowerState, which dims both rows, and then onToggle.
 * resized places the power button, the settings button and the main row, showing the settings
 * button only while settings has controls. paint draws the panel, whose outline brightens with
 * glow while the section is on.
 */
#include "Section.h"

#include "Colours.h"
#include "Fonts.h"

namespace vimbrel::ui
{
namespace
{
// Opacity of a switched-off section's controls.
constexpr float offAlpha = 0.38f;
} // namespace

Section::Section(juce::AudioProcessorValueTreeState& state, juce::String sectionTitle,
                 const char* powerParameterId, juce::String id)
    : title(std::move(sectionTitle)), powerAttachment(state, powerParameterId, power)
{
    setTitle(title);
    setFocusContainerType(juce::Component::FocusContainerType::focusContainer);

    power.setTitle(title);
    // The attachment has already synchronised the button, so this does not run during construction.
    power.onStateChange = [this]
    {
        applyPowerState();
        if (onToggle)
            onToggle();
    };

    settingsButton.setComponentID("settings_" + id);
    // Clicks do not flip the state; the editor sets it when the drawer opens or closes.
    settingsButton.setClickingTogglesState(false);

    addAndMakeVisible(power);
    addAndMakeVisible(main);
    // It stays hidden until resized finds controls in settings.
    addChildComponent(settingsButton);
}

void Section::applyPowerState()
{
    const float alpha = power.getToggleState() ? 1.0f : offAlpha;
    main.setAlpha(alpha);
    settings.setAlpha(alpha);
    repaint();
}

void Section::resized()
{
    // Uses 8-pixel side insets and 6-pixel top and bottom insets. For a 200 x 180 panel, iw = 184,
    // ih = 168 and t = 24. That puts power at (8, 6, 24, 24), the settings button at (164, 6, 28,
    // 24) and main at (8, 40, 184, 134), just under the separator at y = 36.
    const int iw = juce::jmax(0, getWidth() - 16);
    const int ih = juce::jmax(0, getHeight() - 12);
    const int t = juce::jmin(ih, 24);
    const int powerWidth = juce::jmin(iw, 24);

    power.setBounds(8, 6, powerWidth, t);

    settingsButton.setVisible(!settings.controls.empty());
    const int c = juce::jmin(iw - powerWidth, 28);
    settingsButton.setBounds(8 + iw - c, 6, c, t);

    main.setBounds(8, 16 + t, iw, juce::jmax(0, ih - t - 10));
}

void Section::paint(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    const auto r = getLocalBounds().toFloat().reduced(0.5f);
    const bool on = power.getToggleState();

    g.setGradientFill(juce::ColourGradient::vertical(colours::panelTop, 0.5f, colours::panel,
                                                     static_cast<float>(h) - 0.5f));
    g.fillRoundedRectangle(r, 9.0f);

    // The top highlight starts and ends 9.5 pixels in, clear of the 9-pixel corners. The width
    // tests keep each line's length positive.
    if (w > 19)
    {
        g.setColour(juce::Colours::white.withAlpha(juce::uint8(0x12)));
        g.fillRect(juce::Rectangle<float>(9.5f, 1.0f, static_cast<float>(w) - 19.0f, 1.0f));
    }

    if (w > 21)
    {
        const float x0 = 10.5f;
        const float x1 = static_cast<float>(w) - 10.5f;
        g.setColour(juce::Colours::black.withAlpha(juce::uint8(0x59)));
        g.drawHorizontalLine(36, x0, x1);
        g.setColour(juce::Colours::white.withAlpha(juce::uint8(0x0a)));
        g.drawHorizontalLine(37, x0, x1);
    }

    if (on)
    {
        // At glow 0 the outline's alpha is 0.28; at glow 1 it is 0.73.
        g.setColour(colours::warm.withAlpha(0.06f + 0.1f * glow));
        g.drawRoundedRectangle(r.reduced(1.5f), 8.0f, 3.0f);
        g.setColour(colours::warm.withAlpha(0.28f + 0.45f * glow));
        g.drawRoundedRectangle(r, 9.0f, 1.0f);
    }
    else
    {
        g.setColour(colours::panelEdge);
        g.drawRoundedRectangle(r, 9.0f, 1.0f);
    }

    g.setColour(on ? colours::text : colours::dimText);
    g.setFont(fonts::heading(15.0f));
    // The title starts at x = 38, to the right of the power button, in the 36-pixel band above the
    // separator.
    g.drawText(title.toUpperCase(), 38, 0, juce::jmax(0, w - 38), juce::jmin(h, 36),
               juce::Justification::centredLeft, true);
}
} // namespace vimbrel::ui
