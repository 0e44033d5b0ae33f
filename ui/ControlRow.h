#pragma once

#include "Control.h"

#include <memory>
#include <vector>

namespace vimbrel::ui
{
// Lays its controls out left to right in equal whole-pixel widths.
class ControlRow : public juce::Component
{
public:
    ControlRow() = default;
    ~ControlRow() override;

    // Makes the control a visible child, then appends it.
    void add(std::unique_ptr<Control> control);

    void resized() override;

    std::vector<std::unique_ptr<Control>> controls;
};
} // namespace vimbrel::ui
