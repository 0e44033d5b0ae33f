#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace vimbrel::ui
{
// The header's energy history: one bar per animation step, its height from the output level and its
// colour from how hard the dynamics sections work, oldest faint on the left, newest bright on the right.
class EnergyDisplay : public juce::Component
{
public:
    // Takes no mouse clicks and is hidden from accessibility: it only shows what the controls do.
    EnergyDisplay();

    void paint(juce::Graphics&) override;

    // A ring of entries: x = level 0..1, y = heat 0..1. Written only by the editor's animation.
    std::vector<juce::Point<float>> history;
    // The newest entry; the oldest is the one after it.
    size_t writeIndex = 0;

    static constexpr size_t entries = 150;
};
} // namespace vimbrel::ui
