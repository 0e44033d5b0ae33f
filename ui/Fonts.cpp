#include "Fonts.h"

#include "BinaryData.h"

namespace vimbrel::ui
{
juce::Typeface::Ptr medium()
{
    // Function-local static: thread-safe one-time creation, kept with its reference until exit.
    static const juce::Typeface::Ptr typeface = juce::Typeface::createSystemTypefaceFor(
        BinaryData::VimbrelSansMedium_ttf, static_cast<size_t>(BinaryData::VimbrelSansMedium_ttfSize));
    return typeface;
}

juce::Typeface::Ptr semiBold()
{
    static const juce::Typeface::Ptr typeface = juce::Typeface::createSystemTypefaceFor(
        BinaryData::VimbrelSansSemiBold_ttf, static_cast<size_t>(BinaryData::VimbrelSansSemiBold_ttfSize));
    return typeface;
}
} // namespace vimbrel::ui

namespace vimbrel::ui::fonts
{
// JUCE 7.0.5 has no juce::FontOptions: the fonts are made from the typeface by juce::Font's own constructor.
juce::Font label(float height)
{
    return juce::Font(medium()).withHeight(height);
}

juce::Font heading(float height)
{
    return juce::Font(semiBold()).withHeight(height).withExtraKerningFactor(0.06f);
}
} // namespace vimbrel::ui::fonts
