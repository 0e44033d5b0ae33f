/*
 * A rotary knob tied to one parameter through a slider attachment, with the parameter's value text
 * painted under it and an optional activity ring or halo round it. The constructor styles the
 * slider and binds it. For the IDs in the midpoints table it also swaps in a travel that puts the
 * chosen value straight up. resized fits the slider as a square between the 16-pixel bands at top
 * and bottom. paint draws the caption through Control, then the activity decoration round the
 * slider's bounds, then the value text. activity and activityStyle are written from outside and
 * only read here.
 */
#include "Knob.h"

#include "Colours.h"
#include "Fonts.h"

#include <cmath>
#include <map>

namespace vimbrel::ui
{
namespace
{
// Knobs whose travel puts a chosen value at mid-travel: parameter ID -> value shown straight up.
// Frequencies and times sit on wide ranges; their useful values crowd the lower end.
const std::map<juce::String, double>& midpoints()
{
    static const std::map<juce::String, double> table{
        {"timing_frequency", 130.0}, {"grit_focus", 113.0}, {"push_attack", 60.0},
        {"push_release", 230.0},     {"push_clip", 9.0},
    };
    return table;
}

// The sweep spans 1.5 pi, from lower left over the top to lower right, since JUCE angles run
// clockwise from twelve o'clock; paint's activity arc uses the same 1.5 pi span.
constexpr float startAngle = juce::MathConstants<float>::pi * 1.25f;
constexpr float endAngle = juce::MathConstants<float>::pi * 2.75f;

// Replaces the slider's travel by the power law t = ((v - min) / (max - min))^s that puts `mid` at
// t = 0.5. Only the slider's travel changes: the attachment still hands the parameter plain values,
// so the parameter's own normalisation and texts stay as they are.
void applyMidpointSkew(juce::Slider& slider, const juce::RangedAudioParameter& parameter, double mid)
{
    const auto range = parameter.getNormalisableRange();
    const double lo = range.start;
    const double hi = range.end;
    // Solves ((mid - lo) / (hi - lo))^skew = 0.5. For example, with lo = 20, hi = 20000 and mid =
    // 130, the fraction is 0.0055 and its log is -5.20, so skew = -0.693 / -5.20 = 0.133. This
    // needs lo < mid < hi, so that the log is taken of a number strictly between 0 and 1.
    const double skew = std::log(0.5) / std::log((mid - lo) / (hi - lo));

    // The two power laws are inverses of each other. Snapping goes through the parameter's own
    // range, so the slider only lands on values the parameter accepts.
    juce::NormalisableRange<double> travel(
        lo, hi,
        [skew](double start, double end, double t)
        { return start + (end - start) * std::pow(t, 1.0 / skew); },
        [skew](double start, double end, double v) { return std::pow((v - start) / (end - start), skew); },
        [range](double, double, double v)
        { return static_cast<double>(range.snapToLegalValue(static_cast<float>(v))); });
    // Copying the interval keeps the parameter's step on the slider.
    travel.interval = range.interval;
    travel.skew = skew;
    slider.setNormalisableRange(travel);
}
} // namespace

Knob::Knob(juce::AudioProcessorValueTreeState& state, const char* parameterId, juce::String labelText)
    : Control(std::move(labelText))
{
    auto* parameter = state.getParameter(parameterId);
    // An unknown ID leaves the knob without an attachment, title, default or skew; the slider is
    // still styled and shown.
    if (parameter != nullptr)
        attachment = std::make_unique<juce::SliderParameterAttachment>(*parameter, slider, nullptr);

    slider.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    slider.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
    // true stops a drag at either end instead of wrapping round.
    slider.setRotaryParameters(startAngle, endAngle, true);

    if (parameter != nullptr)
    {
        slider.setTitle(parameter->getName(64));
        // Double-click, or click with Alt held, returns to the default.
        slider.setDoubleClickReturnValue(true, parameter->convertFrom0to1(parameter->getDefaultValue()),
                                         juce::ModifierKeys::altModifier);

        // The lookup is by the exact ID string, so only the listed parameters get the reshaped
        // travel.
        const auto mid = midpoints().find(juce::String(parameterId));
        if (mid != midpoints().end())
            applyMidpointSkew(slider, *parameter, mid->second);
    }

    // The value text is painted by the knob itself.
    slider.onValueChange = [this] { repaint(); };
    addAndMakeVisible(slider);
}

void Knob::resized()
{
    // The slider is a square centred between the 16-pixel bands and at most 90 pixels a side. For
    // a 120 x 140 knob, b = 108, d = 108 and side = 90, placed at x = 15, y = 25.
    const int b = juce::jmax(0, getHeight() - 32);
    const int d = juce::jmin(getWidth(), b);
    const int side = juce::jmin(d, 100) - 10;
    slider.setBounds((getWidth() - side) / 2, 16 + (b - side) / 2, side, side);
}

void Knob::paint(juce::Graphics& g)
{
    Control::paint(g);

    const auto bounds = slider.getBounds().toFloat();
    const auto c = bounds.getCentre();
    // The decoration runs 4 pixels outside the slider's edge.
    const float r = 0.5f * bounds.getWidth() + 4.0f;

    if (activityStyle == ring)
    {
        juce::Path track;
        track.addCentredArc(c.x, c.y, r, r, 0.0f, startAngle, endAngle, true);
        g.setColour(colours::well.brighter(0.08f));
        g.strokePath(track,
                     juce::PathStrokeType(2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));

        // Two strokes of one arc: a wide translucent glow, then a thin line whose colour moves
        // from mid towards warm as activity rises, reaching warm at 1.
        if (activity > 0.0f)
        {
            juce::Path arc;
            arc.addCentredArc(c.x, c.y, r, r, 0.0f, startAngle,
                              startAngle + 1.5f * juce::MathConstants<float>::pi * activity, true);
            g.setColour(colours::warm.withAlpha(juce::uint8(0x4c)));
            g.strokePath(
                arc, juce::PathStrokeType(6.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
            g.setColour(colours::mid.interpolatedWith(colours::warm, juce::jmin(activity, 1.0f)));
            g.strokePath(
                arc, juce::PathStrokeType(2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        }
    }
    else if (activityStyle == halo && activity > 0.0f)
    {
        // The radial gradient fades to transparent at r + 8 * activity, so the halo grows with
        // activity. The ellipse covers r + 8, the furthest reach, which is 12 pixels past the
        // slider's edge, the margin animate repaints.
        juce::ColourGradient gradient(colours::warm.withAlpha(0.55f * activity), c,
                                      colours::warm.withAlpha(juce::uint8(0)),
                                      {c.x + r + 8.0f * activity, c.y}, true);
        gradient.addColour(0.55, colours::mid.withAlpha(0.35f * activity));
        g.setGradientFill(gradient);
        g.fillEllipse(juce::Rectangle<float>(2.0f * (r + 8.0f), 2.0f * (r + 8.0f)).withCentre(c));
    }

    // The value text sits in a bottom strip at most 16 pixels high and is read from the slider's
    // current value.
    const int m = juce::jmin(getHeight(), 16);
    g.setColour(colours::text);
    g.setFont(fonts::label(13.5f));
    g.drawFittedText(slider.getTextFromValue(slider.getValue()), 0, getHeight() - m, getWidth(), m,
                     juce::Justification::centred, 1, 0.0f);
}
} // namespace vimbrel::ui
