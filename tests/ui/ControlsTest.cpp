/*
 * Tests the editor's parameter-bound controls (Knob, Choice, Switch and Readout) against the
 * processor state that ProcessorTest supplies. Each control is built from a parameter id and a
 * caption. The tests check both directions of the binding: moving the widget sets the parameter,
 * and setting the parameter moves the widget. Layout tests pin widget bounds for given component
 * sizes. Paint tests render controls in VimbrelLookAndFeel and compare chosen pixels with palette
 * colours.
 */
#include "UiTestSupport.h"

#include "ui/Choice.h"
#include "ui/Fonts.h"
#include "ui/Knob.h"
#include "ui/Readout.h"
#include "ui/Switch.h"
#include "ui/VimbrelLookAndFeel.h"

#include <cmath>

using namespace vimbrel::ui;
using namespace vimbrel::ui::test;

namespace
{
// Adds the editor's look and feel, shared by the tests that paint.
class ControlTest : public ProcessorTest
{
protected:
    VimbrelLookAndFeel lookAndFeel;

    // Paints a control in the editor's look and feel.
    juce::Image paintWithLookAndFeel(juce::Component& control)
    {
        // The look and feel is attached only for this paint and detached afterwards, so the
        // control keeps no pointer to the fixture's lookAndFeel.
        control.setLookAndFeel(&lookAndFeel);
        auto image = paintComponent(control);
        control.setLookAndFeel(nullptr);
        return image;
    }
};
} // namespace

// For each parameter, a slider value sent with synchronous notification must reach the parameter,
// and a parameter value must reach the slider. The slider's text for its value must also equal the
// parameter's own value text, so the knob shows what the host shows.
TEST_F(ControlTest, KnobMovesItsParameterAndFollowsIt)
{
    const struct
    {
        const char* id;
        float fromKnob, fromParameter;
    } cases[] = {
        {"input", 3.5f, -12.0f},           {"mix", 40.0f, 73.0f},     {"timing_frequency", 130.0f, 250.0f},
        {"push_release", 230.0f, 1200.0f}, {"ceiling", -0.3f, -2.5f}, {"bloom_curve", -40.0f, 60.0f},
    };
    for (const auto& c : cases)
    {
        Knob knob(state, c.id, "Caption");
        knob.slider.setValue(c.fromKnob, juce::sendNotificationSync);
        EXPECT_NEAR(parameterValue(c.id), c.fromKnob, 1e-4f) << c.id;

        setParameter(c.id, c.fromParameter);
        EXPECT_NEAR(knob.slider.getValue(), c.fromParameter, 1e-4) << c.id;
        EXPECT_EQ(knob.slider.getTextFromValue(knob.slider.getValue()),
                  parameter(c.id).getCurrentValueAsText())
            << c.id;
    }
}

TEST_F(ControlTest, KnobIsARotaryWithoutTextBoxOverTheFixedTravelReturningToItsDefault)
{
    Knob knob(state, "input", "Input");
    EXPECT_EQ(knob.slider.getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
    EXPECT_EQ(knob.slider.getTextBoxPosition(), juce::Slider::NoTextBox);
    const auto rotary = knob.slider.getRotaryParameters();
    EXPECT_FLOAT_EQ(rotary.startAngleRadians, 3.9269907f);
    EXPECT_FLOAT_EQ(rotary.endAngleRadians, 8.6393795f);
    EXPECT_TRUE(rotary.stopAtEnd);
    EXPECT_EQ(knob.slider.getTitle(), "Input");
    EXPECT_TRUE(knob.slider.isDoubleClickReturnEnabled());
    EXPECT_DOUBLE_EQ(knob.slider.getDoubleClickReturnValue(), -6.0);
    EXPECT_EQ(knob.activityStyle, 0);
    EXPECT_EQ(knob.activity, 0.0f);
}

// For these parameters the skew factor is the power-law exponent that puts the chosen midpoint at
// proportion 0.5. For timing_frequency (40 to 400, mid 130) the midpoint fraction is 90 / 360 =
// 0.25, and 0.25 to the power 0.5 is 0.5. push_clip, 9 of 36, also gives 0.25 and skew 0.5.
TEST_F(ControlTest, KnobsWithAMidpointPutThatValueAtMidTravelByAPowerLaw)
{
    const struct
    {
        const char* id;
        double mid, min, max, skew;
    } cases[] = {
        {"timing_frequency", 130.0, 40.0, 400.0, 0.5},
        {"grit_focus", 113.0, 60.0, 600.0, 0.2986059},
        {"push_attack", 60.0, 5.0, 300.0, 0.4126755},
        {"push_release", 230.0, 20.0, 1500.0, 0.3549704},
        {"push_clip", 9.0, 0.0, 36.0, 0.5},
    };
    for (const auto& c : cases)
    {
        Knob knob(state, c.id, "Caption");
        auto& slider = knob.slider;
        EXPECT_NEAR(slider.valueToProportionOfLength(c.mid), 0.5, 1e-9) << c.id;
        EXPECT_NEAR(slider.proportionOfLengthToValue(0.5), c.mid, 1e-9 * c.mid) << c.id;
        EXPECT_NEAR(slider.getSkewFactor(), c.skew, 1e-6) << c.id;

        // The travel of any value follows t = ((v - min) / (max - min))^s.
        for (const double fraction : {0.0, 0.1, 0.25, 0.8, 1.0})
        {
            const double v = c.min + fraction * (c.max - c.min);
            EXPECT_NEAR(slider.valueToProportionOfLength(v), std::pow(fraction, c.skew), 1e-7) << c.id;
        }

        // The parameter's own normalisation is untouched: it stays linear for the host.
        EXPECT_NEAR(parameter(c.id).convertTo0to1(static_cast<float>(c.mid)),
                    (c.mid - c.min) / (c.max - c.min), 1e-6);

        // A drag to mid-travel sets the parameter to the midpoint value.
        knob.slider.setValue(slider.proportionOfLengthToValue(0.5), juce::sendNotificationSync);
        EXPECT_NEAR(parameterValue(c.id), c.mid, 1e-4) << c.id;
    }

    // mix has no midpoint, so its slider stays linear: 25 sits at proportion 0.25 and 50 at 0.5.
    Knob linear(state, "mix", "Mix");
    EXPECT_NEAR(linear.slider.valueToProportionOfLength(50.0), 0.5, 1e-9);
    EXPECT_NEAR(linear.slider.valueToProportionOfLength(25.0), 0.25, 1e-9);
}

// The slider is a square centred on the knob. At 120 x 166 it is 90 x 90 at (15, 38), centred on
// (60, 83). Narrower knobs shrink it to the width less 10: 70 at 80 wide and 32 at 42 wide. A
// height of 100 limits it to 58.
TEST_F(ControlTest, KnobSliderIsACentredSquareBetweenTheCaptionAndValueBands)
{
    const struct
    {
        int w, h;
        juce::Rectangle<int> slider;
    } cases[] = {
        {120, 166, {15, 38, 90, 90}},
        {80, 166, {5, 48, 70, 70}},
        {42, 166, {5, 67, 32, 32}},
        {200, 100, {71, 21, 58, 58}},
    };
    for (const auto& c : cases)
    {
        Knob knob(state, "mix", "Mix");
        knob.setSize(c.w, c.h);
        EXPECT_EQ(knob.slider.getBounds(), c.slider) << c.w << " x " << c.h;
    }
}

// Each value used is its parameter's mid travel, so the pointer stands vertical. Its pixels in
// columns 59 and 60, 16 rows above the centre at y 67, must carry the text colour.
TEST_F(ControlTest, KnobPointerStandsStraightUpAtMidTravel)
{
    // 120 x 166: slider 90 x 90 at (15, 38), centre (60, 83); the pointer runs 9 to 22 pixels above it.
    const struct
    {
        const char* id;
        float value;
    } cases[] = {{"timing_frequency", 130.0f}, {"push_clip", 9.0f}, {"mix", 50.0f}};
    for (const auto& c : cases)
    {
        Knob knob(state, c.id, "Caption");
        knob.setSize(120, 166);
        setParameter(c.id, c.value);
        const auto image = paintWithLookAndFeel(knob);
        EXPECT_TRUE(colourNear(image.getPixelAt(59, 67), colours::text, 2)) << c.id;
        EXPECT_TRUE(colourNear(image.getPixelAt(60, 67), colours::text, 2)) << c.id;

        // At the range start the pointer turns toward the start of the travel, so the same pixels
        // must be more than 40 away from the text colour.
        setParameter(c.id, parameter(c.id).getNormalisableRange().start);
        const auto atMinimum = paintWithLookAndFeel(knob);
        EXPECT_FALSE(colourNear(atMinimum.getPixelAt(59, 67), colours::text, 40)) << c.id;
    }
}

// In ring style the track is a slightly brightened well colour. Activity draws an arc from the
// start of the travel, coloured mid blended toward warm by the activity. At 0.4 the arc passes the
// point a third of the way along (left) but not mid travel (top). At 1 both points are warm.
TEST_F(ControlTest, KnobRingShowsTheDimTrackAndAnArcAlongItForActivity)
{
    Knob knob(state, "push", "Limiter");
    knob.activityStyle = Knob::ring;
    knob.setSize(120, 166);
    // Ring of radius 49 round (60, 83): its top at y 34 and its left (a third of the travel) at x 11.
    const juce::Point<int> top(60, 33), left(10, 83);
    // The track colour wherever no arc covers the ring.
    const auto dimRing = colours::well.brighter(0.08f);

    const struct
    {
        float activity;
        juce::Colour atLeft, atTop;
    } cases[] = {
        {0.0f, dimRing, dimRing},
        {0.4f, colours::mid.interpolatedWith(colours::warm, 0.4f), dimRing},
        {1.0f, colours::warm, colours::warm},
    };
    for (const auto& c : cases)
    {
        knob.activity = c.activity;
        const auto image = paintWithLookAndFeel(knob);
        // The 2-pixel line covers these pixels all but a sliver, as the ring curves.
        EXPECT_TRUE(colourNear(image.getPixelAt(left.x, left.y), c.atLeft, 6)) << c.activity;
        EXPECT_TRUE(colourNear(image.getPixelAt(top.x, top.y), c.atTop, 6)) << c.activity;
    }

    // With no activity style, even full activity leaves the ring position as bare backdrop.
    knob.activityStyle = Knob::none;
    knob.activity = 1.0f;
    const auto plain = paintWithLookAndFeel(knob);
    EXPECT_TRUE(colourNear(plain.getPixelAt(left.x, left.y), backdrop, 0));
}

// The halo reaches a point just outside the slider square only while activity is above zero. When
// lit, that pixel is warm: red above 20 and more than 10 above blue.
TEST_F(ControlTest, KnobHaloGlowsWarmRoundTheKnobOnlyWhileActive)
{
    Knob knob(state, "grit", "Grit");
    knob.activityStyle = Knob::halo;
    knob.setSize(120, 166);
    // 4 pixels outside the slider's square, inside the halo's radius of 57.
    const juce::Point<int> beside(11, 83);

    knob.activity = 0.0f;
    // At zero activity the pixel must be exactly the backdrop.
    EXPECT_TRUE(colourNear(paintWithLookAndFeel(knob).getPixelAt(beside.x, beside.y), backdrop, 0));

    knob.activity = 1.0f;
    const auto lit = paintWithLookAndFeel(knob).getPixelAt(beside.x, beside.y);
    EXPECT_GT(lit.getRed(), 20);
    EXPECT_GT(lit.getRed(), lit.getBlue() + 10) << "warm, not cool";
}

// The 16-pixel band from y 150 must match, within 2 per pixel, a reference of the parameter text.
// The reference is drawn centred in the label font at 13.5 in the text colour.
TEST_F(ControlTest, KnobShowsItsParameterValueTextInTheBottomBand)
{
    Knob knob(state, "timing_frequency", "Frequency");
    knob.setSize(120, 166);
    setParameter("timing_frequency", 130.0f);

    auto reference = makeCanvas(120, 16);
    {
        juce::Graphics g(reference);
        g.setColour(colours::text);
        g.setFont(fonts::label(13.5f));
        g.drawFittedText("130 Hz", 0, 0, 120, 16, juce::Justification::centred, 1, 0.0f);
    }
    const auto band = paintWithLookAndFeel(knob).getClippedImage({0, 150, 120, 16});
    int differing = 0;
    int inked = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 120; ++x)
        {
            inked += reference.getPixelAt(x, y) != backdrop ? 1 : 0;
            differing += colourNear(band.getPixelAt(x, y), reference.getPixelAt(x, y), 2) ? 0 : 1;
        }
    // More than 50 inked pixels in the reference keep an empty band from matching an empty
    // reference.
    EXPECT_GT(inked, 50);
    EXPECT_EQ(differing, 0);
}

// Item ids start at 1 and follow the parameter's choice order. So parameter value 2 selects id 3,
// and selecting id 2 sets the parameter to 1. bass_note has 24 choices and opens at index 9,
// matching the parameter's current text.
TEST_F(ControlTest, ChoiceListsTheParameterValuesAndIsBoundBothWays)
{
    Choice listen(state, "listen", "Listen");
    ASSERT_EQ(listen.box.getNumItems(), 3);
    const char* items[] = {"Stereo", "Mono", "Side"};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(listen.box.getItemText(i), items[i]);
        EXPECT_EQ(listen.box.getItemId(i), i + 1);
    }
    EXPECT_EQ(listen.box.getSelectedId(), 1);
    EXPECT_EQ(listen.box.getTitle(), "Listen");
    // The caption becomes the accessible title, not the component name.
    EXPECT_EQ(listen.box.getName(), "");

    setParameter("listen", 2.0f);
    EXPECT_EQ(listen.box.getSelectedId(), 3);
    listen.box.setSelectedId(2, juce::sendNotificationSync);
    EXPECT_EQ(parameterValue("listen"), 1.0f);

    Choice note(state, "bass_note", "Note");
    EXPECT_EQ(note.box.getNumItems(), 24);
    EXPECT_EQ(note.box.getSelectedItemIndex(), 9);
    EXPECT_EQ(note.box.getText(), parameter("bass_note").getCurrentValueAsText());
}

// Both widgets are at most 150 wide and keep 4 pixels of margin when narrower. Their centre sits 8
// pixels below the component's middle: y 91 at height 166 and 58 at height 100. The combo box is
// 26 high, and the button is 28, one pixel taller above and below.
TEST_F(ControlTest, ChoiceAndSwitchCentreTheirWidgetAtMostOneHundredFiftyWide)
{
    const struct
    {
        int w, h;
        juce::Rectangle<int> box, button;
    } cases[] = {
        {120, 166, {4, 78, 112, 26}, {4, 77, 112, 28}},
        {300, 100, {75, 45, 150, 26}, {75, 44, 150, 28}},
    };
    for (const auto& c : cases)
    {
        Choice choice(state, "listen", "Listen");
        choice.setSize(c.w, c.h);
        EXPECT_EQ(choice.box.getBounds(), c.box);
        Switch toggle(state, "auto_gain", "Level Match");
        toggle.setSize(c.w, c.h);
        EXPECT_EQ(toggle.button.getBounds(), c.button);
    }
}

// The button text keeps the caption exactly as written, and auto_input starts on by its default.
TEST_F(ControlTest, SwitchKeepsItsCaptionCaseAsButtonTextAndIsBoundBothWays)
{
    Switch autoLevel(state, "auto_input", "Auto Level");
    EXPECT_EQ(autoLevel.button.getButtonText(), "Auto Level");
    EXPECT_TRUE(autoLevel.button.getToggleState()) << "parameter default is on";

    setParameter("auto_input", 0.0f);
    EXPECT_FALSE(autoLevel.button.getToggleState());
    autoLevel.button.setToggleState(true, juce::sendNotificationSync);
    EXPECT_EQ(parameterValue("auto_input"), 1.0f);

    // The switch draws no caption band of its own.
    auto image = makeCanvas(120, 60);
    {
        juce::Graphics g(image);
        autoLevel.setSize(120, 60);
        // paint is called directly on a canvas. Every pixel staying backdrop shows that the switch
        // itself draws nothing and leaves its look to the button.
        autoLevel.paint(g);
    }
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 120; ++x)
            ASSERT_EQ(image.getPixelAt(x, y), backdrop);
}

// The readout's text is the parameter's value text. Its title joins the caption and that text with
// a comma, and both update when the parameter changes.
TEST_F(ControlTest, ReadoutShowsTheParameterTextInItsTextAndTitleAndFollowsChanges)
{
    Readout clipping(state, "push_clipping", "Clipping");
    EXPECT_EQ(clipping.text, "0.0 dB");
    EXPECT_EQ(clipping.getTitle(), "Clipping, 0.0 dB");

    setParameter("push_clipping", 3.5f);
    EXPECT_EQ(clipping.text, "3.5 dB");
    EXPECT_EQ(clipping.getTitle(), "Clipping, 3.5 dB");

    Readout trim(state, "loud_density_trim", "Auto Level Trim");
    setParameter("loud_density_trim", -4.2f);
    EXPECT_EQ(trim.text, "-4.2 dB");
    EXPECT_EQ(trim.getTitle(), "Auto Level Trim, -4.2 dB");
}

// The accessibility handler presents the readout as static text with the combined title. It has no
// value or text interface and no press or menu action, so screen readers only read it.
TEST_F(ControlTest, ReadoutIsStaticTextToScreenReadersWithItsTitleAndNoActionsOrValue)
{
    Readout clipping(state, "push_clipping", "Clipping");
    setParameter("push_clipping", 6.0f);
    const auto handler = clipping.createAccessibilityHandler();
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->getRole(), juce::AccessibilityRole::staticText);
    EXPECT_EQ(handler->getTitle(), "Clipping, 6.0 dB");
    EXPECT_EQ(handler->getValueInterface(), nullptr);
    EXPECT_EQ(handler->getTextInterface(), nullptr);
    EXPECT_FALSE(handler->getActions().contains(juce::AccessibilityActionType::press));
    EXPECT_FALSE(handler->getActions().contains(juce::AccessibilityActionType::showMenu));
}
