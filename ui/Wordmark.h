#pragma once

#include <juce_graphics/juce_graphics.h>

namespace vimbrel::ui
{
// The application's name as a vector drawing: straight stroked bars, slanted, clipped to the letter
// band, split by a thin horizontal gap and filled with the activity ramp. Coordinates in em: x from the
// word's left edge, y downward from the top of the letter band (0) to its bottom (1).
struct Wordmark
{
    // The filled outlines of every bar of every letter, side by side, in em.
    static juce::Path letters();

    // The width of the upright word in em.
    static float width();

    // Draws the word slanted, centred vertically in `box` and starting at its left edge, at most 36.8
    // pixels per em and never wider than the box.
    static void draw(juce::Graphics& g, juce::Rectangle<float> box);
};
} // namespace vimbrel::ui
