/*
 * Checks what the editor and two of its parts draw by painting into images and comparing pixels:
 * the fixed noise texture, the slanted wordmark, the energy display's bars and the drawer's
 * shadow. The helper `differingArea` finds the smallest rectangle that holds every pixel where two
 * paintings differ. That rectangle lets a test pin down exactly which pixels one change touched,
 * such as a single bar or a shadow. The editor tests use the `EditorTest` fixture, while the
 * wordmark and energy display tests set up the GUI themselves.
 */
#include "EditorTestSupport.h"

#include "ui/EnergyDisplay.h"
#include "ui/VimbrelLookAndFeel.h"
#include "ui/Wordmark.h"

#include <cmath>

using namespace vimbrel;
using namespace vimbrel::ui;
using namespace vimbrel::ui::test;

namespace
{
using EditorPaintTest = EditorTest;

// The rectangle that holds every pixel where two images differ; empty when they are equal.
juce::Rectangle<int> differingArea(const juce::Image& a, const juce::Image& b)
{
    // Reads `b` at `a`'s coordinates, so `b` must be at least as large as `a`; equal images give a
    // default, empty rectangle.
    juce::Rectangle<int> area;
    bool any = false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
            {
                const juce::Rectangle<int> pixel(x, y, 1, 1);
                // The first differing pixel starts the area and each later one widens it to their
                // union.
                area = any ? area.getUnion(pixel) : pixel;
                any = true;
            }
    return area;
}

bool painted(const juce::Image& image, int x, int y)
{
    return image.getPixelAt(x, y).getAlpha() > 0;
}
} // namespace

TEST_F(EditorPaintTest, NoiseTextureIsTheSameFaintGrainInEveryEditor)
{
    const auto& noise = editor->noise;
    ASSERT_EQ(noise.getWidth(), 128);
    ASSERT_EQ(noise.getHeight(), 128);

    const struct
    {
        bool white;
        int alpha;
    } firstPixels[] = {{false, 1}, {true, 7}, {true, 0}, {false, 9}, {true, 13}};
    // A pixel with zero alpha is not given a red value to check; the others must be pure white or
    // pure black grain.
    for (int x = 0; x < 5; ++x)
    {
        const auto c = noise.getPixelAt(x, 0);
        EXPECT_EQ(c.getAlpha(), firstPixels[x].alpha) << "x " << x;
        if (firstPixels[x].alpha > 0)
        {
            EXPECT_EQ(c.getRed(), firstPixels[x].white ? 255 : 0) << "x " << x;
        }
    }

    int largest = 0;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            largest = juce::jmax(largest, int(noise.getPixelAt(x, y).getAlpha()));
    // The faintest grain is transparent and the strongest has alpha 13 of 255.
    EXPECT_EQ(largest, 13);

    auto second = makeEditor();
    // A second editor must produce the same texture pixel for pixel.
    EXPECT_EQ(differingArea(noise, second->noise), juce::Rectangle<int>()) << "the seed is fixed";
}

TEST(WordmarkTest, IsSlantedInsideItsBandWithACutThroughEveryLetter)
{
    juce::ScopedJuceInitialiser_GUI gui;
    juce::Image image(juce::Image::ARGB, 260, 120, true, juce::SoftwareImageType());
    {
        juce::Graphics g(image);
        Wordmark::draw(g, {18.0f, 43.0f, 190.0f, 46.0f});
    }

    const float w = Wordmark::width();
    // The letter height: the box width over the word's width plus 0.2, capped at the 36.8 pixels
    // the 46-high box allows; the band is centred on y = 43 + 46 / 2 = 66.
    const float s = juce::jmin(190.0f / (w + 0.2f), 36.8f);
    const float top = 66.0f - 0.5f * s; // the letter band's top and bottom rows
    const float bottom = 66.0f + 0.5f * s;
    const int gapRow = juce::roundToInt(66.0f + 0.16f * s);

    int paintedPixels = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            if (!painted(image, x, y))
                continue;
            ++paintedPixels;
            ASSERT_LT(float(y), bottom) << "nothing below the band: " << x << ", " << y;
            ASSERT_GE(float(y + 1), top - 0.25f * s) << x << ", " << y;
            // Pixels entirely above the band are allowed only in one narrow column range, and
            // never more than a quarter em above it.
            if (float(y + 1) <= top)
            {
                // Above the band only in the small window 0.3..0.9 em from the start of the word.
                ASSERT_GE(float(x + 1), 18.0f + s * 0.5f) << x << ", " << y;
                ASSERT_LE(float(x), 18.0f + s * 1.15f) << x << ", " << y;
            }
            ASSERT_GE(x, 18) << "the band's bottom edge starts at the box's left edge";
            ASSERT_LE(float(x), 18.0f + s * (w + 0.2f)) << "at most the slanted word's width";
            // Two full rows a little below the band's middle must stay empty in every letter.
            ASSERT_TRUE(y != gapRow && y != gapRow + 1) << "the cut is 2 pixels high at " << gapRow;
        }
    EXPECT_GT(paintedPixels, 1500);

    // Filled with the ramp from cool on the left to warm on the right.
    auto firstAndLast = [&image](int row)
    {
        juce::Colour first, last;
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, row).getAlpha() == 255)
            {
                // A default colour is transparent, so the first fully opaque pixel in the row is
                // taken as the leftmost one.
                if (first.isTransparent())
                    first = image.getPixelAt(x, row);
                last = image.getPixelAt(x, row);
            }
        return std::pair{first, last};
    };
    const auto [left, right] = firstAndLast(60);
    // Row 60 lies in the band; its leftmost pixel leans blue and its rightmost is mostly red.
    EXPECT_GT(left.getBlue(), left.getRed());
    EXPECT_GT(right.getRed(), 200);
    EXPECT_LT(right.getBlue(), 100);
}

TEST(EnergyDisplayTest, BarsAreCentredOnTheHairlineWithHeightsFollowingLevelToThePower1point6)
{
    juce::ScopedJuceInitialiser_GUI gui;
    EnergyDisplay display;
    display.setSize(126, 68);
    // The display neither takes part in accessibility nor catches mouse clicks, for itself or its
    // children.
    EXPECT_FALSE(display.isAccessible());
    bool self = true, children = true;
    display.getInterceptsMouseClicks(self, children);
    EXPECT_FALSE(self || children);
    const auto empty = paintComponent(display);

    // The newest entry is the rightmost bar: x = 8.5 + 149 x 109/150 = 116.77, one pixel wide.
    const struct
    {
        float level;
        juce::Rectangle<int> area; // the pixels the bar touches
    } cases[] = {
        {1.0f, {116, 7, 2, 54}},  // the full inner height 7.5 .. 60.5
        {0.5f, {116, 25, 2, 18}}, // 0.5^1.6 x 53 = 17.49 high, 25.26 .. 42.74
    };
    for (const auto& c : cases)
    {
        // The write index marks where the next value will go, so index 9 holds the newest entry
        // and is drawn as the rightmost bar.
        display.writeIndex = 9;
        display.history.assign(150, {});
        display.history[9] = {c.level, 1.0f};
        const auto image = paintComponent(display);
        EXPECT_EQ(differingArea(empty, image), c.area) << c.level;

        // A fully covered pixel of the newest bar: warm at 0.9 over the well, 0.77 of the pixel covered.
        const auto well = empty.getPixelAt(117, 34);
        // Colour tolerance 4 allows for rounding in the blend.
        EXPECT_TRUE(
            colourNear(image.getPixelAt(117, 34), over(well, colours::warm.withAlpha(0.9f), 0.77f), 4));
    }

    // The oldest entry is the leftmost bar, at 0.15 alpha.
    display.history.assign(150, {});
    // The write index stays 9, so the entry at index 10 is the oldest and is drawn at x = 8.5,
    // touching columns 8 and 9.
    display.history[10] = {1.0f, 0.0f};
    const auto oldest = paintComponent(display);
    EXPECT_EQ(differingArea(empty, oldest), juce::Rectangle<int>(8, 7, 2, 54));
}

TEST_F(EditorPaintTest, OnlyAVisibleDrawerCastsAShadowAfterThePanels)
{
    clickSettings("Limit");
    ASSERT_EQ(editor->getHeight(), 794);

    // Calls only the editor's own `paint`, so child components are not drawn and any difference
    // comes from the background alone.
    auto background = [this]
    {
        auto image = makeCanvas(editor->getWidth(), editor->getHeight());
        juce::Graphics g(image);
        editor->paint(g);
        return image;
    };
    const auto withDrawer = background();
    editor->drawer.setVisible(false);
    const auto without = background();

    // A 16-pixel shadow moved down by 5 round the drawer at (18, 580, 1064, 196).
    const auto area = differingArea(withDrawer, without);
    EXPECT_FALSE(area.isEmpty());
    // The shadow's offset and 16-pixel spread set the widest rectangle any changed pixel may
    // reach.
    EXPECT_TRUE(juce::Rectangle<int>(18 - 16, 580 + 5 - 16, 1064 + 32, 196 + 32).contains(area))
        << area.toString();
    // At y = 780, just below the drawer's bottom edge at 776, the shadow darkens the background.
    EXPECT_LT(withDrawer.getPixelAt(550, 780).getBrightness(), without.getPixelAt(550, 780).getBrightness());
}
