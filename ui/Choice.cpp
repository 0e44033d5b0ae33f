#include "Choice.h"

namespace vimbrel::ui
{
Choice::Choice(juce::AudioProcessorValueTreeState& state, const char* parameterId, juce::String labelText)
    : Control(std::move(labelText))
{
    auto& parameter = *state.getParameter(parameterId);
    // Item IDs 1, 2, 3 ... in the order of the parameter's values; the attachment selects the current one.
    box.addItemList(parameter.getAllValueStrings(), 1);
    attachment = std::make_unique<juce::ComboBoxParameterAttachment>(parameter, box, nullptr);
    box.setTitle(parameter.getName(64));
    addAndMakeVisible(box);
}

void Choice::resized()
{
    const int iw = juce::jmax(0, getWidth() - 8);
    const int areaHeight = juce::jmax(0, getHeight() - 16);
    const int width = juce::jmin(iw, 150);
    const int height = 26;
    box.setBounds(4 + (iw - width) / 2, 16 + (areaHeight - height) / 2, width, height);
}
} // namespace vimbrel::ui
