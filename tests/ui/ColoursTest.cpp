/*
 * Checks the ui::colours palette against fixed ARGB values, and checks activityRamp at its stops,
 * between them and beyond both ends.
 */
#include "ui/Colours.h"

#include <gtest/gtest.h>

using namespace vimbrel::ui;

// Each entry binds a reference to a palette colour beside its expected 32-bit ARGB value. Every
// colour must match exactly and be fully opaque.
TEST(Palette, HoldsTheElevenOpaqueColours)
{
    const struct
    {
        const juce::Colour& colour;
        juce::uint32 argb;
    } palette[] = {
        {colours::background, 0xff0a1024}, {colours::panelTop, 0xff1c2443}, {colours::panel, 0xff141b33},
        {colours::panelEdge, 0xff26325a},  {colours::well, 0xff070b1a},     {colours::glow, 0xff4d7cff},
        {colours::text, 0xffece9e3},       {colours::dimText, 0xff868b94},  {colours::cool, 0xff3fb4d8},
        {colours::mid, 0xfff2c14e},        {colours::warm, 0xffff5a2e},
    };
    for (const auto& entry : palette)
    {
        EXPECT_EQ(entry.colour.getARGB(), entry.argb);
        EXPECT_TRUE(entry.colour.isOpaque());
    }
}

// Inputs 0, 0.5 and 1 give cool, mid and warm, 0.25 and 0.75 give the halfway blends, and -1 and 2
// clamp to the ends.
TEST(ActivityRamp, RunsFromCoolThroughMidToWarmAndClampsOutsideZeroToOne)
{
    EXPECT_EQ(activityRamp(-1.0f), colours::cool);
    EXPECT_EQ(activityRamp(0.0f), colours::cool);
    EXPECT_EQ(activityRamp(0.25f), colours::cool.interpolatedWith(colours::mid, 0.5f));
    EXPECT_EQ(activityRamp(0.5f), colours::mid);
    EXPECT_EQ(activityRamp(0.75f), colours::mid.interpolatedWith(colours::warm, 0.5f));
    EXPECT_EQ(activityRamp(1.0f), colours::warm);
    EXPECT_EQ(activityRamp(2.0f), colours::warm);
}
