#pragma once

#include "processor/VimbrelProcessor.h"
#include "ui/Colours.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <memory>

namespace vimbrel::ui::test
{
// JUCE's message manager for one test: components, attachments and typefaces need it.
class GuiTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI gui;
};

// The real processor, for its parameter state with the 52 parameters.
class ProcessorTest : public GuiTest
{
protected:
    VimbrelProcessor processor;
    juce::AudioProcessorValueTreeState& state = processor.parameters;

    juce::RangedAudioParameter& parameter(const char* id) { return *state.getParameter(id); }

    // Sets a parameter to a value in its own range, as the host or a state load would.
    void setParameter(const char* id, float value)
    {
        auto& p = parameter(id);
        p.setValueNotifyingHost(p.convertTo0to1(value));
    }

    float parameterValue(const char* id)
    {
        auto& p = parameter(id);
        return p.convertFrom0to1(p.getValue());
    }
};

// An opaque backdrop, so every pixel of a painted image is opaque and compares exactly.
inline const juce::Colour backdrop{0xff000000};

inline juce::Image makeCanvas(int width, int height)
{
    juce::Image image(juce::Image::ARGB, width, height, true);
    juce::Graphics g(image);
    g.fillAll(backdrop);
    return image;
}

// Paints a component with its children, as its window would, over the backdrop.
inline juce::Image paintComponent(juce::Component& component)
{
    auto image = makeCanvas(component.getWidth(), component.getHeight());
    juce::Graphics g(image);
    component.paintEntireComponent(g, false);
    return image;
}

// `top` drawn over `base` with a coverage (anti-aliasing) fraction.
inline juce::Colour over(juce::Colour base, juce::Colour top, float coverage = 1.0f)
{
    return base.overlaidWith(top.withMultipliedAlpha(coverage));
}

// Per-channel distance, in 8-bit steps, allowed by anti-aliasing and gradient dithering.
inline ::testing::AssertionResult colourNear(juce::Colour actual, juce::Colour expected, int tolerance)
{
    const int d = juce::jmax(
        std::abs(actual.getRed() - expected.getRed()), std::abs(actual.getGreen() - expected.getGreen()),
        std::abs(actual.getBlue() - expected.getBlue()), std::abs(actual.getAlpha() - expected.getAlpha()));
    if (d <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel " << actual.toDisplayString(true) << " expected "
                                         << expected.toDisplayString(true) << " (off by " << d << ")";
}

// The colour of a vertical two-stop gradient at a pixel row's centre.
inline juce::Colour verticalGradientAt(juce::Colour top, float y0, juce::Colour bottom, float y1, int row)
{
    return top.interpolatedWith(bottom, (static_cast<float>(row) + 0.5f - y0) / (y1 - y0));
}
} // namespace vimbrel::ui::test
