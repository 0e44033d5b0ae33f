/*
 * Paints a control's caption in the dim heading font, upper-cased and centred on one line within
 * the top band of at most 16 pixels.
 */
#include "Control.h"

#include "Colours.h"
#include "Fonts.h"

namespace vimbrel::ui
{
Control::Control(juce::String labelText) : label(std::move(labelText)) {}

void Control::paint(juce::Graphics& g)
{
    g.setColour(colours::dimText);
    g.setFont(fonts::heading(11.5f));
    g.drawFittedText(label.toUpperCase(), 0, 0, getWidth(), juce::jmin(getHeight(), 16),
                     juce::Justification::centred, 1, 0.0f);
}
} // namespace vimbrel::ui
