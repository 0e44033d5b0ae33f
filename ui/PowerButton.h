#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vimbrel::ui
{
// A section's power switch, drawn as the power symbol; on, it glows warm on a warm disc.
class PowerButton : public juce::ToggleButton
{
public:
    PowerButton();

    void paintButton(juce::Graphics&, bool mouseOver, bool down) override;
};
} // namespace vimbrel::ui
