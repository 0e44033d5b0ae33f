/*
 * Shows a parameter's value as text. A ParameterAttachment calls valueChanged on each change,
 * which rebuilds the text and the accessible title; paint then draws that text below the caption
 * band.
 */
#include "Readout.h"

#include "Colours.h"
#include "Fonts.h"

namespace vimbrel::ui
{
// parameter is declared before attachment, so it is bound before the attachment's initialiser uses
// it. The ID must name an existing parameter.
Readout::Readout(juce::AudioProcessorValueTreeState& state, const char* parameterId, juce::String labelText)
    : Control(std::move(labelText)), parameter(*state.getParameter(parameterId)),
      attachment(
          parameter, [this](float value) { valueChanged(value); }, nullptr)
{
    // This fills the text at once instead of waiting for the first change.
    attachment.sendInitialUpdate();
}

void Readout::valueChanged(float value)
{
    // Runs on every update, also when the text stays the same, so screen readers hear each report.
    text = parameter.getText(parameter.convertTo0to1(value), 64);
    // The title joins the parameter's name and value text, and the titleChanged event makes screen
    // readers pick it up.
    setTitle(parameter.getName(64) + ", " + text);
    if (auto* handler = getAccessibilityHandler())
        handler->notifyAccessibilityEvent(juce::AccessibilityEvent::titleChanged);
    repaint();
}

void Readout::paint(juce::Graphics& g)
{
    Control::paint(g);
    g.setColour(colours::text);
    g.setFont(fonts::label(15.0f));
    g.drawFittedText(text, 0, 16, getWidth(), juce::jmax(0, getHeight() - 16), juce::Justification::centred,
                     1);
}

std::unique_ptr<juce::AccessibilityHandler> Readout::createAccessibilityHandler()
{
    return std::make_unique<juce::AccessibilityHandler>(*this, juce::AccessibilityRole::staticText);
}
} // namespace vimbrel::ui
