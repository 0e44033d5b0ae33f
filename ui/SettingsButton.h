#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vimbrel::ui
{
// A section's settings button, drawn as three slider lines. Its toggle state, set by the editor, says
// that the section's further controls are open in the drawer.
class SettingsButton : public juce::TextButton
{
public:
    SettingsButton();

    void paintButton(juce::Graphics&, bool mouseOver, bool down) override;
};
} // namespace vimbrel::ui
