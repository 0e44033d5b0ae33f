#pragma once

#include "Control.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace vimbrel::ui
{
// A combo box bound to a choice parameter, listing the parameter's value strings.
class Choice : public Control
{
public:
    Choice(juce::AudioProcessorValueTreeState& state, const char* parameterId, juce::String label);

    void resized() override;

    juce::ComboBox box{juce::String()};
    std::unique_ptr<juce::ComboBoxParameterAttachment> attachment;
};
} // namespace vimbrel::ui
