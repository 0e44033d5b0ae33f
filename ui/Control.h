#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vimbrel::ui
{
// A parameter-bound control: an upper-case caption band 16 pixels high at the top, with one framework
// widget below it (added by the derived class).
class Control : public juce::Component
{
public:
    explicit Control(juce::String label);

    void paint(juce::Graphics&) override;

    juce::String label;
};
} // namespace vimbrel::ui
