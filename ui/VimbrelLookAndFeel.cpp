/*
 * Paints framework widgets with the editor's palette from Colours.h and the label fonts from
 * Fonts.h. The constructor sets the default typeface, the LookAndFeel_V4 colour scheme and a few
 * widget colour ids. The drawing overrides then work from each widget's own state (toggle, hover,
 * focus, selection, slider position) and the geometry passed in, ignoring any colour argument.
 * Keyboard focus shows as the mid colour at alpha 0x99 on buttons, combo boxes and knobs. Rounded
 * outlines are drawn on bounds inset by 1 pixel so the stroke is not clipped.
 */
#include "VimbrelLookAndFeel.h"

#include "Colours.h"
#include "Fonts.h"

namespace vimbrel::ui
{
namespace
{
// Knob body and face shades: a dark metal disc lit from the top left.
const juce::Colour knobShadow{0x8c000000};
const juce::Colour knobBodyLight{0xff4a4f59};
const juce::Colour knobBodyDark{0xff15171b};
const juce::Colour knobFaceTop{0xff3a3e47};
const juce::Colour knobFaceMiddle{0xff2c3038};
const juce::Colour knobFaceBottom{0xff1f2228};
const juce::Colour knobHighlight{0x29ffffff};
const juce::Colour lampOff{0xff3a3e46};
} // namespace

VimbrelLookAndFeel::VimbrelLookAndFeel()
{
    // Framework widgets that draw in the default sans-serif font use the embedded Medium face.
    setDefaultSansSerifTypeface(medium());

    // In LookAndFeel_V4 order: window background, widget background, menu background, outline,
    // default text, default fill, highlighted text, highlighted fill, menu text.
    setColourScheme({colours::background, colours::panel, colours::panel, colours::dimText, colours::text,
                     colours::cool, colours::text, colours::panelEdge, colours::text});

    // These must follow setColourScheme, which reinitialises every colour id from the scheme and
    // would overwrite them.
    setColour(juce::PopupMenu::backgroundColourId, colours::panel);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, colours::panelEdge);
    setColour(juce::PopupMenu::highlightedTextColourId, colours::mid);
    setColour(juce::TextButton::buttonColourId, colours::panel);
    setColour(juce::TextButton::buttonOnColourId, colours::panelEdge);
    setColour(juce::TextButton::textColourOffId, colours::dimText);
    setColour(juce::TextButton::textColourOnId, colours::mid);
}

void VimbrelLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                              bool highlighted, bool)
{
    const auto r = button.getLocalBounds().toFloat().reduced(1.0f);
    const bool on = button.getToggleState();

    // The button's own background colour and pressed state are ignored: the fill shows only the
    // toggle state, and the outline brightens when hovered, focused or toggled on.
    g.setColour(on ? colours::panelEdge : colours::well);
    g.fillRoundedRectangle(r, 4.0f);

    const bool emphasised = highlighted || button.hasKeyboardFocus(false) || on;
    g.setColour(emphasised ? colours::mid.withAlpha(juce::uint8(0x99)) : colours::panelEdge);
    g.drawRoundedRectangle(r, 4.0f, 1.0f);
}

void VimbrelLookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool highlighted,
                                          bool)
{
    const auto r = button.getLocalBounds().toFloat().reduced(1.0f);
    const bool on = button.getToggleState();

    const auto top = on ? colours::panelTop.brighter(0.1f) : colours::well;
    const auto bottom = on ? colours::panelEdge : colours::well.brighter(0.05f);
    g.setGradientFill(juce::ColourGradient::vertical(top, r.getY(), bottom, r.getBottom()));
    g.fillRoundedRectangle(r, 5.0f);

    // Unlike the text button, the toggle state does not brighten the outline here; the lamp and
    // the text colour show it instead.
    const bool emphasised = highlighted || button.hasKeyboardFocus(false);
    g.setColour(emphasised ? colours::mid.withAlpha(juce::uint8(0x99)) : colours::panelEdge);
    g.drawRoundedRectangle(r, 5.0f, 1.0f);

    // An 8-pixel lamp, 9 pixels from the left and vertically centred; when on, a 15-pixel halo is
    // filled beneath it first. The text starts at x 23, clear of the lamp, which ends at 17.
    const juce::Rectangle<float> lamp(9.0f, r.getCentreY() - 4.0f, 8.0f, 8.0f);
    if (on)
    {
        g.setColour(colours::warm.withAlpha(juce::uint8(0x59)));
        g.fillEllipse(lamp.expanded(3.5f));
        g.setColour(colours::warm);
    }
    else
    {
        g.setColour(lampOff);
    }
    g.fillEllipse(lamp);

    g.setColour(on ? colours::text : colours::dimText);
    g.setFont(fonts::label(13.0f));
    g.drawFittedText(button.getButtonText(), r.withTrimmedLeft(22.0f).toNearestInt(),
                     juce::Justification::centredLeft, 1, 0.0f);
}

juce::Font VimbrelLookAndFeel::getPopupMenuFont()
{
    return fonts::label(14.5f);
}

void VimbrelLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool, int, int, int, int,
                                      juce::ComboBox& box)
{
    const auto r = juce::Rectangle<float>(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height))
                       .reduced(1.0f);

    g.setGradientFill(juce::ColourGradient::vertical(colours::well.brighter(0.06f), r.getY(), colours::well,
                                                     r.getBottom()));
    g.fillRoundedRectangle(r, 4.0f);

    // Warns only when the property is set and the selected index is above 0, so the first item and
    // an empty selection (index -1) keep the normal outline; the warm outline then replaces the
    // focus outline.
    const bool warn = static_cast<bool>(box.getProperties().getWithDefault(warnUnlessFirst, false)) &&
                      box.getSelectedItemIndex() > 0;
    if (warn)
    {
        g.setColour(colours::warm.withAlpha(juce::uint8(0x2e)));
        g.fillRoundedRectangle(r, 4.0f);
        g.setColour(colours::warm);
        g.drawRoundedRectangle(r, 4.0f, 1.5f);
    }
    else
    {
        g.setColour(box.hasKeyboardFocus(true) ? colours::mid.withAlpha(juce::uint8(0x99))
                                               : colours::panelEdge);
        g.drawRoundedRectangle(r, 4.0f, 1.0f);
    }

    const float ax = r.getRight() - 12.0f;
    const float cy = r.getCentreY();
    juce::Path arrow;
    arrow.addTriangle(ax - 4.0f, cy - 2.0f, ax + 4.0f, cy - 2.0f, ax, cy + 3.0f);
    g.setColour(colours::mid.withAlpha(juce::uint8(0xcc)));
    g.fillPath(arrow);
}

juce::Font VimbrelLookAndFeel::getComboBoxFont(juce::ComboBox&)
{
    return fonts::label(13.5f);
}

void VimbrelLookAndFeel::positionComboBoxText(juce::ComboBox& box, juce::Label& label)
{
    // With the arrow spanning x from width - 17 to width - 9, the label stops at width - 18, just
    // clear of it; its font matches getComboBoxFont.
    label.setBounds(4, 1, box.getWidth() - 22, box.getHeight() - 2);
    label.setFont(fonts::label(13.5f));
}

void VimbrelLookAndFeel::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height,
                                          float position, float startAngle, float endAngle,
                                          juce::Slider& slider)
{
    // Radii nest inward from r0, half the shorter side of the inset bounds: the track at r0 - 3,
    // the knob disc at r0 - 12. Example: an 80 by 80 slider gives r0 34, track radius 31 and a
    // 44-pixel disc.
    const auto b = juce::Rectangle<int>(x, y, width, height).toFloat().reduced(6.0f);
    const float r0 = 0.5f * juce::jmin(b.getWidth(), b.getHeight());
    const auto c = b.getCentre();
    const float radius = r0 - 3.0f;

    const auto arcColour = activityRamp(position);

    juce::Path track;
    track.addCentredArc(c.x, c.y, radius, radius, 0.0f, startAngle, endAngle, true);
    g.setColour(colours::well);
    g.strokePath(track,
                 juce::PathStrokeType(5.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    const float angle = startAngle + position * (endAngle - startAngle);

    // Nothing is drawn at position 0, where the arc would have no length. The value arc is a
    // 12-pixel glow, its alpha rising from about 0.08 to 0.30 at full position, under a 4-pixel
    // solid stroke.
    if (position > 0.0f)
    {
        juce::Path value;
        value.addCentredArc(c.x, c.y, radius, radius, 0.0f, startAngle, angle, true);
        g.setColour(arcColour.withAlpha(0.08f + 0.22f * position));
        g.strokePath(
            value, juce::PathStrokeType(12.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        g.setColour(arcColour);
        g.strokePath(value,
                     juce::PathStrokeType(4.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }

    const float k = radius - 9.0f;
    const juce::Rectangle<float> q(c.x - k, c.y - k, 2.0f * k, 2.0f * k);

    // The disc is stacked as shadow, body, face and highlight: the shadow 2.5 pixels lower and 1.5
    // larger, the face inset 3 within the body.
    g.setColour(knobShadow);
    g.fillEllipse(q.translated(0.0f, 2.5f).expanded(1.5f));

    g.setGradientFill(
        juce::ColourGradient(knobBodyLight, q.getTopLeft(), knobBodyDark, q.getBottomRight(), false));
    g.fillEllipse(q);

    const auto f = q.reduced(3.0f);
    const float d = f.getWidth();
    juce::ColourGradient face(knobFaceTop, f.getCentreX(), f.getY(), knobFaceBottom, f.getCentreX(),
                              f.getBottom(), false);
    face.addColour(0.45, knobFaceMiddle);
    g.setGradientFill(face);
    g.fillEllipse(f);

    const juce::Point<float> highlightCentre(f.getX() + 0.3f * d, f.getY() + 0.22f * d);
    g.setGradientFill(juce::ColourGradient(knobHighlight, highlightCentre,
                                           knobHighlight.withAlpha(juce::uint8(0)),
                                           {f.getX() + 0.3f * d, f.getY() + 0.62f * d}, true));
    g.fillEllipse(f);

    // Angle 0 points straight up and positive angles turn clockwise, since y grows downward. The
    // pointer runs from 0.35 k to k - 5 from the centre: 7.7 to 17 pixels when k is 22.
    const juce::Point<float> direction(std::sin(angle), -std::cos(angle));
    const auto from = c + direction * (0.35f * k);
    const auto to = c + direction * (k - 5.0f);
    g.setColour(slider.isEnabled() ? colours::text : colours::dimText);
    g.drawLine({from, to}, 2.5f);

    if (slider.hasKeyboardFocus(false))
    {
        g.setColour(colours::mid.withAlpha(juce::uint8(0x99)));
        g.drawEllipse(juce::Rectangle<float>(2.0f * r0, 2.0f * r0).withCentre(b.getCentre()), 1.0f);
    }
}
} // namespace vimbrel::ui
