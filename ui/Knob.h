#pragma once

#include "Control.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace vimbrel::ui
{
// A rotary knob bound to a continuous parameter, with the value text below it and, for the knobs that
// show processing activity, a halo or a ring drawn round it.
class Knob : public Control
{
public:
    enum ActivityStyle
    {
        none = 0,
        halo = 1,
        ring = 2
    };

    Knob(juce::AudioProcessorValueTreeState& state, const char* parameterId, juce::String label);

    void paint(juce::Graphics&) override;
    void resized() override;

    juce::Slider slider;
    std::unique_ptr<juce::SliderParameterAttachment> attachment;

    // Display state only, written by the editor's animation and read by paint.
    int activityStyle = none;
    float activity = 0.0f;
};
} // namespace vimbrel::ui
