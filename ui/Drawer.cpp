/*
 * Centres the open section's settings row under a title and paints the drawer's rounded panel,
 * with or without a section open.
 */
#include "Drawer.h"

#include "Colours.h"
#include "Fonts.h"
#include "Section.h"

namespace vimbrel::ui
{
void Drawer::resized()
{
    if (open == nullptr)
        return;

    const int n = static_cast<int>(open->settings.controls.size());
    const int d = juce::jmax(0, getWidth() - 20);
    // For example, a width of 500 with 3 controls gives d = 480 and each = min(160, 130) = 130, so
    // the 390-pixel row starts at x = 10 + 45 = 55. With no controls, n is raised to 1 only for
    // the division, so the row has zero width.
    const int each = juce::jmin(d / juce::jmax(n, 1), 130);
    open->settings.setBounds(10 + (d - n * each) / 2, 32, n * each, juce::jmax(0, getHeight() - 40));
}

void Drawer::paint(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    const auto r = getLocalBounds().toFloat().reduced(0.5f);

    g.setGradientFill(juce::ColourGradient::vertical(colours::panel, 0.5f, colours::panel.darker(0.3f),
                                                     static_cast<float>(h) - 0.5f));
    g.fillRoundedRectangle(r, 9.0f);

    g.setColour(colours::mid.withAlpha(juce::uint8(0x59)));
    g.drawRoundedRectangle(r, 9.0f, 1.0f);

    // The title is drawn only while a section is open; a closed drawer shows just the panel and
    // its outline.
    if (open != nullptr)
    {
        g.setColour(colours::mid);
        g.setFont(fonts::heading(14.0f));
        g.drawText((open->title + " settings").toUpperCase(), 16, 8, juce::jmax(0, w - 32),
                   juce::jmin(juce::jmax(0, h - 16), 20), juce::Justification::centredLeft, true);
    }
}
} // namespace vimbrel::ui
