#pragma once

#include <juce_graphics/juce_graphics.h>

// The editor's palette. Every painted component takes its colours from here; literals elsewhere are
// limited to a few fixed shades (off lamps, shadows, highlights) and black or white at an alpha.
// Inline variables: one object per program, set during static initialisation.
namespace vimbrel::ui::colours
{
inline const juce::Colour background{0xff0a1024};
inline const juce::Colour panelTop{0xff1c2443};
inline const juce::Colour panel{0xff141b33};
inline const juce::Colour panelEdge{0xff26325a};
inline const juce::Colour well{0xff070b1a};
inline const juce::Colour glow{0xff4d7cff};
inline const juce::Colour text{0xffece9e3};
inline const juce::Colour dimText{0xff868b94};

// The activity ramp: cool for little, mid half-way, warm for much.
inline const juce::Colour cool{0xff3fb4d8};
inline const juce::Colour mid{0xfff2c14e};
inline const juce::Colour warm{0xffff5a2e};
} // namespace vimbrel::ui::colours

namespace vimbrel::ui
{
// A point t of the activity ramp, t limited to 0..1: cool to mid over the first half, mid to warm
// over the second.
inline juce::Colour activityRamp(float t)
{
    t = juce::jlimit(0.0f, 1.0f, t);
    return t < 0.5f ? colours::cool.interpolatedWith(colours::mid, 2.0f * t)
                    : colours::mid.interpolatedWith(colours::warm, 2.0f * t - 1.0f);
}
} // namespace vimbrel::ui
