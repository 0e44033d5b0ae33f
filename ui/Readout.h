#pragma once

#include "Control.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace vimbrel::ui
{
// A read-only display of a parameter that the processor itself writes (the clipping amount, the
// automatic loudness trim): the parameter's value text under the caption.
class Readout : public Control
{
public:
    Readout(juce::AudioProcessorValueTreeState& state, const char* parameterId, juce::String label);

    void paint(juce::Graphics&) override;

    // Static text; screen readers read the title, which carries the parameter's name and value.
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    juce::RangedAudioParameter& parameter;
    juce::ParameterAttachment attachment;
    juce::String text;

private:
    void valueChanged(float value);
};
} // namespace vimbrel::ui
