/*
 * Paints the energy history as bars centred on a faint midline inside a rounded well. Each ring
 * entry's level sets a bar's height and its heat sets the bar's colour, read oldest first from the
 * slot after writeIndex. The constructor sizes the ring to entries points with zero values, so a
 * fresh display draws only the well, the midline and the caption.
 */
#include "EnergyDisplay.h"

#include "Colours.h"
#include "Fonts.h"

#include <cmath>

namespace vimbrel::ui
{
EnergyDisplay::EnergyDisplay() : history(entries)
{
    setInterceptsMouseClicks(false, false);
    setAccessible(false);
}

void EnergyDisplay::paint(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    const auto r = getLocalBounds().toFloat().reduced(0.5f);

    g.setGradientFill(juce::ColourGradient::vertical(colours::well, r.getY(), colours::well.brighter(0.04f),
                                                     r.getBottom()));
    g.fillRoundedRectangle(r, 7.0f);

    const auto a = juce::Rectangle<float>(8.5f, 7.5f, juce::jmax(0.0f, static_cast<float>(w) - 17.0f),
                                          juce::jmax(0.0f, static_cast<float>(h) - 15.0f));
    const float cy = a.getCentreY();

    // A width of zero or less skips the midline.
    if (a.getWidth() > 0.0f)
    {
        g.setColour(juce::Colours::white.withAlpha(juce::uint8(0x0d)));
        g.fillRect(
            juce::Rectangle<float>(a.getX(), static_cast<float>(juce::roundToInt(cy)), a.getWidth(), 1.0f));
    }

    const size_t n = history.size();
    if (n > 0)
    {
        const float pitch = a.getWidth() / static_cast<float>(n);
        // For example, a 300-pixel display has a 283-pixel area, so 150 entries give a pitch of
        // about 1.89 and bars raised to the 1-pixel minimum.
        const float barWidth = juce::jmax(pitch - 1.0f, 1.0f);
        for (size_t i = 0; i < n; ++i)
        {
            // Starting one past writeIndex and wrapping modulo n puts the oldest entry at i = 0
            // and writeIndex itself, the newest, at i = n - 1.
            const auto entry = history[(writeIndex + i + 1) % n];
            // Zero-level entries, including the unwritten ones, leave a gap.
            if (entry.x <= 0.0f)
                continue;

            // The exponent keeps quiet passages short and lets loud ones fill the height.
            const float barHeight = std::pow(entry.x, 1.6f) * a.getHeight();
            // Alpha then runs from 0.15 for the oldest bar to 0.9 for the newest.
            const float age = n > 1 ? static_cast<float>(i) / static_cast<float>(n - 1) : 1.0f;
            g.setColour(activityRamp(entry.y).withAlpha(0.15f + 0.75f * age));
            g.fillRect(juce::Rectangle<float>(a.getX() + static_cast<float>(i) * pitch, cy - 0.5f * barHeight,
                                              barWidth, barHeight));
        }
    }

    g.setColour(colours::panelEdge);
    g.drawRoundedRectangle(r, 7.0f, 1.0f);

    g.setColour(colours::dimText.withAlpha(juce::uint8(0xb2)));
    g.setFont(fonts::heading(10.5f));
    g.drawText("ENERGY", 10, 6, juce::jmax(0, w - 19), juce::jmax(0, h - 11), juce::Justification::topLeft,
               true);
}
} // namespace vimbrel::ui
