/*
 * Checks the editor's look-and-feel in two ways: it reads back the colours and fonts it sets, and
 * it calls the drawing methods directly onto an opaque canvas and samples single pixels. Expected
 * colours are rebuilt from the palette with the support helpers. Gradients are evaluated at a
 * row's centre, and outlines are composed over the body with the fraction of the sampled row they
 * cover. Each test gets a fresh look-and-feel inside the GUI fixture, so a colour, property or
 * toggle change never carries into another test.
 */
#include "UiTestSupport.h"

#include "ui/Fonts.h"
#include "ui/VimbrelLookAndFeel.h"

using namespace vimbrel::ui;
using namespace vimbrel::ui::test;

namespace
{
// The GuiTest base is constructed before this member and destroyed after it, so the message
// manager outlives every use of the look-and-feel.
class LookAndFeelTest : public GuiTest
{
protected:
    VimbrelLookAndFeel lookAndFeel;
};

// Anti-aliased edges and gradients leave a few 8-bit steps of slack; half-covered pixels a few more.
constexpr int solid = 2;
// Used only for pixels on an outline, where a stroke covers a half or three-quarters of the
// sampled row and rounding differs most.
constexpr int edge = 6;
} // namespace

// EXPECT_EQ compares whole ARGB values here, so the scheme and the colour IDs must map to exactly
// the palette colours, with no tolerance.
TEST_F(LookAndFeelTest, ConfiguresTheColourSchemeMenuAndButtonColoursAndTheDefaultTypeface)
{
    using UI = juce::LookAndFeel_V4::ColourScheme::UIColour;
    const auto scheme = lookAndFeel.getCurrentColourScheme();
    EXPECT_EQ(scheme.getUIColour(UI::windowBackground), colours::background);
    EXPECT_EQ(scheme.getUIColour(UI::widgetBackground), colours::panel);
    EXPECT_EQ(scheme.getUIColour(UI::menuBackground), colours::panel);
    EXPECT_EQ(scheme.getUIColour(UI::outline), colours::dimText);
    EXPECT_EQ(scheme.getUIColour(UI::defaultText), colours::text);
    EXPECT_EQ(scheme.getUIColour(UI::defaultFill), colours::cool);
    EXPECT_EQ(scheme.getUIColour(UI::highlightedText), colours::text);
    EXPECT_EQ(scheme.getUIColour(UI::highlightedFill), colours::panelEdge);
    EXPECT_EQ(scheme.getUIColour(UI::menuText), colours::text);

    // Looked up by numeric colour ID on the look-and-feel itself, apart from the scheme entries
    // above.
    EXPECT_EQ(lookAndFeel.findColour(0x1000700), colours::panel);
    EXPECT_EQ(lookAndFeel.findColour(0x1000900), colours::panelEdge);
    EXPECT_EQ(lookAndFeel.findColour(0x1000800), colours::mid);
    EXPECT_EQ(lookAndFeel.findColour(0x1000100), colours::panel);
    EXPECT_EQ(lookAndFeel.findColour(0x1000101), colours::panelEdge);
    EXPECT_EQ(lookAndFeel.findColour(0x1000102), colours::dimText);
    EXPECT_EQ(lookAndFeel.findColour(0x1000103), colours::mid);

    // The typeface is compared by pointer, so a plain font must resolve to the very object that
    // medium() returns, not just an equal-looking one.
    EXPECT_EQ(lookAndFeel.getTypefaceForFont(juce::Font(13.0f)).get(), medium().get());
}

TEST_F(LookAndFeelTest, MenusAndComboBoxesUseTheLabelFontAndComboTextSitsLeftOfTheArrow)
{
    juce::ComboBox box;
    juce::Label label;
    box.setSize(150, 26);

    EXPECT_FLOAT_EQ(lookAndFeel.getPopupMenuFont().getHeight(), 14.5f);
    EXPECT_EQ(lookAndFeel.getPopupMenuFont().getTypefacePtr().get(), medium().get());
    EXPECT_FLOAT_EQ(lookAndFeel.getComboBoxFont(box).getHeight(), 13.5f);
    EXPECT_EQ(lookAndFeel.getComboBoxFont(box).getTypefacePtr().get(), medium().get());

    // In a 150 x 26 box the label gets x 4, y 1, 128 wide and 24 high, leaving 18 pixels on the
    // right for the arrow; the label also takes the 13.5 combo font height.
    lookAndFeel.positionComboBoxText(box, label);
    EXPECT_EQ(label.getBounds(), juce::Rectangle<int>(4, 1, 128, 24));
    EXPECT_FLOAT_EQ(label.getFont().getHeight(), 13.5f);
}

// The red background argument appears in no expected value, so the sampled pixels must not depend
// on it.
TEST_F(LookAndFeelTest, ButtonBackgroundIsAWellOrLitWhenOnWithAMidOutlineWhenEmphasised)
{
    juce::TextButton button;
    button.setSize(80, 28);

    const struct
    {
        bool on, highlighted;
        juce::Colour fill, outline;
    } cases[] = {
        {false, false, colours::well, colours::panelEdge},
        {false, true, colours::well, colours::mid.withAlpha(juce::uint8(0x99))},
        {true, false, colours::panelEdge, colours::mid.withAlpha(juce::uint8(0x99))},
    };
    for (const auto& c : cases)
    {
        button.setToggleState(c.on, juce::dontSendNotification);
        auto image = makeCanvas(80, 28);
        juce::Graphics g(image);
        lookAndFeel.drawButtonBackground(g, button, juce::Colours::red, c.highlighted, true);

        // The centre (40, 14) lies far from every edge, so only the fill shows there.
        EXPECT_TRUE(colourNear(image.getPixelAt(40, 14), c.fill, solid));
        // The outline is centred on the fill's top edge at y 1: half of row 1 under it.
        EXPECT_TRUE(colourNear(image.getPixelAt(40, 1), over(c.fill, c.outline, 0.5f), edge));
    }
}

TEST_F(LookAndFeelTest, ToggleButtonIsAPillWithALampThatGlowsWarmWhenOn)
{
    juce::ToggleButton button;
    button.setSize(150, 28);

    for (const bool on : {false, true})
    {
        button.setToggleState(on, juce::dontSendNotification);
        auto image = makeCanvas(150, 28);
        juce::Graphics g(image);
        lookAndFeel.drawToggleButton(g, button, false, false);

        // The body is a vertical gradient from y 1 to y 27 in the 28-pixel button; the on state
        // uses lighter stops.
        const auto top = on ? colours::panelTop.brighter(0.1f) : colours::well;
        const auto bottom = on ? colours::panelEdge : colours::well.brighter(0.05f);
        const auto body = [&](int row) { return verticalGradientAt(top, 1.0f, bottom, 27.0f, row); };

        // x 140 is far from the lamp on the left, so these samples see only the body gradient.
        EXPECT_TRUE(colourNear(image.getPixelAt(140, 4), body(4), solid));
        EXPECT_TRUE(colourNear(image.getPixelAt(140, 23), body(23), solid));
        // The lamp centre at (13, 14) is warm when on, and the fixed shade when off.
        EXPECT_TRUE(
            colourNear(image.getPixelAt(13, 14), on ? colours::warm : juce::Colour(0xff3a3e46), solid));
        // Beside the lamp, inside the 15-pixel glow.
        const auto glow = on ? over(body(14), colours::warm.withAlpha(juce::uint8(0x59))) : body(14);
        EXPECT_TRUE(colourNear(image.getPixelAt(7, 14), glow, solid));
        // The toggle state leaves the outline alone.
        EXPECT_TRUE(colourNear(image.getPixelAt(75, 1), over(body(1), colours::panelEdge, 0.5f), edge));
    }

    // Highlighted this time, with the toggle still on from the loop's last pass, so the body uses
    // the on gradient while the outline turns mid at alpha 0x99, half over row 1.
    auto image = makeCanvas(150, 28);
    juce::Graphics g(image);
    lookAndFeel.drawToggleButton(g, button, true, false);
    const auto body =
        verticalGradientAt(colours::panelTop.brighter(0.1f), 1.0f, colours::panelEdge, 27.0f, 1);
    EXPECT_TRUE(colourNear(image.getPixelAt(75, 1),
                           over(body, colours::mid.withAlpha(juce::uint8(0x99)), 0.5f), edge));
}

// ID 0 means nothing is selected and ID 1 is the first item, so only IDs 2 and 3 with the property
// set are expected to warn.
TEST_F(LookAndFeelTest, ComboBoxWarnsOnlyWhenAskedAndSomethingButTheFirstItemIsSelected)
{
    juce::ComboBox box;
    box.addItemList({"Stereo", "Mono", "Side"}, 1);
    box.setSize(150, 26);

    const struct
    {
        bool property;
        int selectedId;
        bool warns;
    } cases[] = {
        {true, 0, false}, {true, 1, false},  {true, 2, true},
        {true, 3, true},  {false, 2, false}, {false, 3, false},
    };
    for (const auto& c : cases)
    {
        // The same box serves every case, so the property is cleared first; otherwise a true case
        // would leak into the false ones after it.
        box.getProperties().remove(VimbrelLookAndFeel::warnUnlessFirst);
        if (c.property)
            box.getProperties().set(VimbrelLookAndFeel::warnUnlessFirst, true);
        box.setSelectedId(c.selectedId, juce::dontSendNotification);

        auto image = makeCanvas(150, 26);
        juce::Graphics g(image);
        lookAndFeel.drawComboBox(g, 150, 26, false, 0, 0, 0, 0, box);

        auto body = [&](int row)
        {
            const auto plain =
                verticalGradientAt(colours::well.brighter(0.06f), 1.0f, colours::well, 25.0f, row);
            // A warning tints the whole well gradient with warm at alpha 0x2e.
            return c.warns ? over(plain, colours::warm.withAlpha(juce::uint8(0x2e))) : plain;
        };
        SCOPED_TRACE(testing::Message() << "property " << c.property << ", item " << c.selectedId);
        EXPECT_TRUE(colourNear(image.getPixelAt(20, 13), body(13), solid));
        // The arrow is expected 13 pixels in from the right edge, at (137, 12).
        EXPECT_TRUE(colourNear(image.getPixelAt(137, 12),
                               over(body(12), colours::mid.withAlpha(juce::uint8(0xcc))), solid))
            << "arrow";
        // Warning outline: 1.5 wide, so 0.75 of row 1; the plain outline covers half of it.
        const auto outline =
            c.warns ? over(body(1), colours::warm, 0.75f) : over(body(1), colours::panelEdge, 0.5f);
        EXPECT_TRUE(colourNear(image.getPixelAt(75, 1), outline, edge)) << "outline";
    }
}

namespace
{
// A 90 x 90 knob: track and value arc of radius 36 round (45, 45), knob face of radius 27.
juce::Image paintKnob(VimbrelLookAndFeel& lookAndFeel, juce::Slider& slider, float position)
{
    auto image = makeCanvas(90, 90);
    juce::Graphics g(image);
    // The sweep runs from 1.25 pi to 2.75 pi, that is 1.5 pi, which leaves a quarter turn open at
    // the bottom.
    lookAndFeel.drawRotarySlider(g, 0, 0, 90, 90, position, juce::MathConstants<float>::pi * 1.25f,
                                 juce::MathConstants<float>::pi * 2.75f, slider);
    return image;
}
} // namespace

TEST_F(LookAndFeelTest, RotarySliderArcTakesTheRampColourUpToItsPositionOverAWellTrack)
{
    juce::Slider slider;
    // At nine o'clock, a quarter of the way along the travel (the arc starts at seven thirty).
    const juce::Point<int> nineOClock(9, 44);
    const struct
    {
        float position;
        juce::Colour arc;
    } cases[] = {
        {0.0f, colours::well}, {0.2f, colours::cool.interpolatedWith(colours::mid, 0.4f)},
        {0.5f, colours::mid},  {0.75f, colours::mid.interpolatedWith(colours::warm, 0.5f)},
        {1.0f, colours::warm},
    };
    for (const auto& c : cases)
    {
        const auto image = paintKnob(lookAndFeel, slider, c.position);
        EXPECT_TRUE(colourNear(image.getPixelAt(nineOClock.x, nineOClock.y), c.arc, solid)) << c.position;
        // Straight down is the open end of the travel: nothing is drawn there.
        EXPECT_TRUE(colourNear(image.getPixelAt(44, 82), backdrop, solid)) << c.position;
    }
}

TEST_F(LookAndFeelTest, RotarySliderPointerFollowsThePositionAndDimsWhenDisabled)
{
    juce::Slider slider;
    // Straight up, between 0.35 and (k - 5) of the face radius k = 27 from the centre.
    const auto up = paintKnob(lookAndFeel, slider, 0.5f);
    // The face radius is 27, so the pointer runs from about 9.5 to 22 pixels above the centre y
    // 45, that is from y 35.5 up to y 23. Row 30 lies inside, and the columns 44 and 45 straddle
    // the vertical centre line.
    EXPECT_TRUE(colourNear(up.getPixelAt(44, 30), colours::text, solid));
    EXPECT_TRUE(colourNear(up.getPixelAt(45, 30), colours::text, solid));

    const auto atStart = paintKnob(lookAndFeel, slider, 0.0f);
    // A wide tolerance of 40 makes this test a clear difference, not a near miss.
    EXPECT_FALSE(colourNear(atStart.getPixelAt(44, 30), colours::text, 40));
    // At the start angle (seven thirty), the pointer lies down-left of the centre.
    EXPECT_TRUE(colourNear(atStart.getPixelAt(33, 56), colours::text, 24));

    slider.setEnabled(false);
    const auto disabled = paintKnob(lookAndFeel, slider, 0.5f);
    // Disabling the slider alone changes the pointer colour from text to dimText.
    EXPECT_TRUE(colourNear(disabled.getPixelAt(44, 30), colours::dimText, solid));
}
