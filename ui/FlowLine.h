#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace vimbrel::ui
{
class Section;

// The line that runs through the section panels in processing order, glowing where it leaves a section
// that is on, with seven sparks that travel along it at a speed and brightness set by the output level.
// It lies behind every panel, so the panels hide the stretches that run behind them.
class FlowLine : public juce::Component
{
public:
    // One visible piece of the line, and the section whose panel it leaves (null before the first).
    struct Segment
    {
        juce::Path path;
        Section* section = nullptr;
    };

    // Takes no mouse clicks and is hidden from accessibility.
    FlowLine();

    void paint(juce::Graphics&) override;

    // The current spark positions: none while the energy is low or the line has no length, else seven,
    // a seventh of the line apart, the first `phase` pixels from the start.
    std::vector<juce::Point<float>> sparks() const;

    static constexpr int sparkCount = 7;

    // Geometry, rebuilt by the editor's layout.
    std::vector<Segment> segments;
    juce::Path whole;
    float length = 0.0f;

    // Animation state, written by the editor's animation.
    float phase = 0.0f;
    float energy = 0.0f;
    std::vector<juce::Rectangle<int>> sparkAreas;
};
} // namespace vimbrel::ui
