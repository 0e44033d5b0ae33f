/*
 * Draws the flow line one segment at a time: thin and dim after a section that is switched off,
 * with a halo and a bright core otherwise. The sparks are then painted on top. Their positions
 * come from sparks(), which spaces sparkCount distances evenly along length, shifts them by phase
 * and walks the flattened whole path to the point at each distance. The energy gates the sparks
 * and sets the alpha of their core.
 */
#include "FlowLine.h"

#include "Colours.h"
#include "Section.h"

#include <cmath>

namespace vimbrel::ui
{
namespace
{
// Sparks dimmer than this are not drawn at all.
constexpr float sparkThreshold = 0.02f;
constexpr float sparkRadius = 9.0f;
const juce::Colour sparkCore{0xffb4c8ff};
} // namespace

FlowLine::FlowLine()
{
    setInterceptsMouseClicks(false, false);
    setAccessible(false);
}

void FlowLine::paint(juce::Graphics& g)
{
    const juce::PathStrokeType thin(1.5f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);
    const juce::PathStrokeType halo(6.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::rounded);

    for (const auto& segment : segments)
    {
        // A null section, the stretch before the first panel, always takes the glowing branch.
        if (segment.section != nullptr && !segment.section->power.getToggleState())
        {
            g.setColour(colours::panelEdge);
            g.strokePath(segment.path, thin);
        }
        else
        {
            // The wide halo goes down before the thin core, so the core stays visible on top of
            // it.
            g.setColour(colours::glow.withAlpha(juce::uint8(0x2e)));
            g.strokePath(segment.path, halo);
            g.setColour(colours::glow.withAlpha(juce::uint8(0xcc)));
            g.strokePath(segment.path, thin);
        }
    }

    for (const auto q : sparks())
    {
        // A radial gradient, from the core colour at the spark's centre to transparent glow at
        // sparkRadius, fills a circle of exactly that radius.
        juce::ColourGradient gradient(sparkCore.withAlpha(0.95f * energy), q, colours::glow.withAlpha(0.0f),
                                      q.translated(sparkRadius, 0.0f), true);
        g.setGradientFill(gradient);
        g.fillEllipse(juce::Rectangle<float>(2.0f * sparkRadius, 2.0f * sparkRadius).withCentre(q));
    }
}

std::vector<juce::Point<float>> FlowLine::sparks() const
{
    std::vector<juce::Point<float>> result;
    if (length <= 0.0f || energy < sparkThreshold)
        return result;

    result.reserve(sparkCount);
    for (int i = 0; i < sparkCount; ++i)
    {
        // For example, with length 700 and phase 30, spark 3 sits at 3 * 100 + 30 = 330 pixels;
        // fmod wraps distances past the end back to the start.
        float d = std::fmod(static_cast<float>(i) * length / static_cast<float>(sparkCount) + phase, length);

        // Each spark restarts the walk from the path's start with a new iterator.
        juce::PathFlatteningIterator it(whole);
        // When the walk runs past the end (rounding), the spark stays on the line's last point.
        juce::Point<float> point;
        while (it.next())
        {
            const juce::Line<float> piece(it.x1, it.y1, it.x2, it.y2);
            point = piece.getEnd();
            const float pieceLength = piece.getLength();
            if (pieceLength >= d)
            {
                // A zero-length piece can only be hit when d is zero, and it yields its start
                // without dividing by zero.
                point = pieceLength > 0.0f ? piece.getPointAlongLineProportionally(d / pieceLength)
                                           : piece.getStart();
                break;
            }
            d -= pieceLength;
        }
        result.push_back(point);
    }
    return result;
}
} // namespace vimbrel::ui
