#pragma once

#include <juce_graphics/juce_graphics.h>

namespace vimbrel::ui
{
// The two embedded faces of "Vimbrel Sans". Each is made from its resource data on the first call
// and shared by every font of every editor until the program exits.
juce::Typeface::Ptr medium();
juce::Typeface::Ptr semiBold();
} // namespace vimbrel::ui

namespace vimbrel::ui::fonts
{
// Body text: the Medium face at a font height (not a point height) in pixels.
juce::Font label(float height);

// Upper-case captions and titles: the SemiBold face, spaced out by 0.06 of the height after each
// character. Callers upper-case their text themselves.
juce::Font heading(float height);
} // namespace vimbrel::ui::fonts
