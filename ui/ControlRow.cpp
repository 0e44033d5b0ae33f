#include "ControlRow.h"

namespace vimbrel::ui
{
ControlRow::~ControlRow()
{
    // Last to first, the reverse of the order they were added in.
    while (!controls.empty())
        controls.pop_back();
}

void ControlRow::add(std::unique_ptr<Control> control)
{
    addAndMakeVisible(*control);
    controls.push_back(std::move(control));
}

void ControlRow::resized()
{
    if (controls.empty())
        return;

    // The remainder of the division stays empty at the right.
    const int each = getWidth() / static_cast<int>(controls.size());
    int x = 0;
    for (auto& control : controls)
    {
        const int width = juce::jmin(each, getWidth() - x);
        control->setBounds(x, 0, width, getHeight());
        x += width;
    }
}
} // namespace vimbrel::ui
