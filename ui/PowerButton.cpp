/*
 * Paints a section's power switch: a warm disc when on, then the power symbol. The symbol is an
 * arc open at the top, with a stem from above the arc down to its centre.
 */
#include "PowerButton.h"

#include "Colours.h"

namespace vimbrel::ui
{
namespace
{
const juce::Colour symbolIdle{0xff4a4f58};
// The arc runs from 35 to 325 degrees clockwise from twelve o'clock, open at the top.
constexpr float arcStart = 0.61086524f;
constexpr float arcEnd = 5.6723199f;
} // namespace

PowerButton::PowerButton() : juce::ToggleButton(juce::String()) {}

void PowerButton::paintButton(juce::Graphics& g, bool mouseOver, bool)
{
    const float w = static_cast<float>(getWidth());
    const float h = static_cast<float>(getHeight());
    juce::Colour symbol;

    // When on, the disc is inset 2 pixels and the symbol is warm. When off, the symbol brightens
    // only on hover or keyboard focus.
    if (getToggleState())
    {
        g.setColour(colours::warm.withAlpha(juce::uint8(0x4c)));
        g.fillEllipse(2.0f, 2.0f, w - 4.0f, h - 4.0f);
        symbol = colours::warm;
    }
    else
    {
        symbol = (mouseOver || hasKeyboardFocus(false)) ? colours::dimText : symbolIdle;
    }

    // The arc sits 5 pixels inside the edges, and jmax keeps its size at zero or more on tiny
    // buttons. The stem starts at y = 4, above the ring's top at y = 5, so it crosses the arc's
    // gap.
    const juce::Rectangle<float> ring(5.0f, 5.0f, juce::jmax(0.0f, w - 10.0f), juce::jmax(0.0f, h - 10.0f));
    const auto centre = ring.getCentre();
    juce::Path path;
    path.addArc(ring.getX(), ring.getY(), ring.getWidth(), ring.getHeight(), arcStart, arcEnd, true);
    path.startNewSubPath(centre.x, 4.0f);
    path.lineTo(centre.x, centre.y);

    g.setColour(symbol);
    g.strokePath(path,
                 juce::PathStrokeType(1.8f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}
} // namespace vimbrel::ui
