/*
 * Holds a toggle button bound to a boolean parameter and centres it in the control; paint is
 * empty, so no caption band is drawn.
 */
#include "Switch.h"

namespace vimbrel::ui
{
Switch::Switch(juce::AudioProcessorValueTreeState& state, const char* parameterId, juce::String labelText)
    : Control(std::move(labelText)), attachment(state, parameterId, button)
{
    button.setButtonText(label);
    addAndMakeVisible(button);
}

void Switch::paint(juce::Graphics&) {}

void Switch::resized()
{
    const int iw = juce::jmax(0, getWidth() - 8);
    const int areaHeight = juce::jmax(0, getHeight() - 16);
    const int width = juce::jmin(iw, 150);
    const int height = 28;
    // The button is 28 pixels high and up to 150 wide. It is centred below the top 16 pixels,
    // within 4-pixel side margins.
    button.setBounds(4 + (iw - width) / 2, 16 + (areaHeight - height) / 2, width, height);
}
} // namespace vimbrel::ui
