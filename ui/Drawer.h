#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vimbrel::ui
{
class Section;

// The settings drawer below the panels: shows the further controls of the one open section, centred,
// at most 130 pixels per control. It does not own the row it shows.
class Drawer : public juce::Component
{
public:
    void paint(juce::Graphics&) override;
    void resized() override;

    // The section whose settings row is a child of the drawer; null while the drawer is closed.
    Section* open = nullptr;
};
} // namespace vimbrel::ui
