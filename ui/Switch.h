#pragma once

#include "Control.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace vimbrel::ui
{
// An on/off switch bound to a boolean parameter. The caption is the button's own text, drawn by the
// look and feel beside the lamp in its own letter case, so the switch paints no caption band.
class Switch : public Control
{
public:
    Switch(juce::AudioProcessorValueTreeState& state, const char* parameterId, juce::String label);

    void paint(juce::Graphics&) override;
    void resized() override;

    juce::ToggleButton button;
    juce::AudioProcessorValueTreeState::ButtonAttachment attachment;
};
} // namespace vimbrel::ui
