#include "Wordmark.h"

#include "Colours.h"

#include <vector>

namespace vimbrel::ui
{
namespace
{
// Bars are 0.19 em thick with square caps, so centre lines kept within 0.095..0.905 fill the letter
// band 0..1 exactly.
constexpr float thickness = 0.19f;
constexpr float gap = 0.13f;
constexpr float slant = 0.2f;
constexpr float largestScale = 36.8f;

struct Glyph
{
    float advance;
    std::vector<std::vector<juce::Point<float>>> strokes;
};

constexpr float top = 0.095f;
constexpr float bottom = 0.905f;

std::vector<Glyph> glyphs()
{
    return {
        // V
        {0.75f, {{{0.095f, top}, {0.375f, bottom}, {0.655f, top}}}},
        // I
        {0.19f, {{{0.095f, top}, {0.095f, bottom}}}},
        // M
        {0.85f, {{{0.095f, bottom}, {0.095f, top}, {0.425f, 0.6f}, {0.755f, top}, {0.755f, bottom}}}},
        // B: upper bowl with the stem, then the wider lower bowl
        {0.655f,
         {{{0.095f, bottom},
           {0.095f, top},
           {0.44f, top},
           {0.525f, 0.18f},
           {0.525f, 0.39f},
           {0.44f, 0.48f},
           {0.095f, 0.48f}},
          {{0.44f, 0.48f}, {0.56f, 0.58f}, {0.56f, 0.82f}, {0.475f, bottom}, {0.095f, bottom}}}},
        // R
        {0.62f,
         {{{0.095f, bottom},
           {0.095f, top},
           {0.44f, top},
           {0.525f, 0.18f},
           {0.525f, 0.39f},
           {0.44f, 0.48f},
           {0.095f, 0.48f}},
          {{0.31f, 0.48f}, {0.525f, bottom}}}},
        // E
        {0.55f,
         {{{0.455f, top}, {0.095f, top}, {0.095f, bottom}, {0.455f, bottom}},
          {{0.095f, 0.5f}, {0.4f, 0.5f}}}},
        // L
        {0.5f, {{{0.095f, top}, {0.095f, bottom}, {0.405f, bottom}}}},
    };
}
} // namespace

juce::Path Wordmark::letters()
{
    const juce::PathStrokeType stroke(thickness, juce::PathStrokeType::mitered, juce::PathStrokeType::square);
    juce::Path result;
    float x = 0.0f;

    for (const auto& glyph : glyphs())
    {
        for (const auto& line : glyph.strokes)
        {
            juce::Path centre;
            centre.startNewSubPath(line.front().x + x, line.front().y);
            for (size_t i = 1; i < line.size(); ++i)
                centre.lineTo(line[i].x + x, line[i].y);

            juce::Path outline;
            stroke.createStrokedPath(outline, centre);
            result.addPath(outline);
        }
        x += glyph.advance + gap;
    }
    return result;
}

float Wordmark::width()
{
    float w = 0.0f;
    for (const auto& glyph : glyphs())
        w += glyph.advance + gap;
    return w - gap;
}

void Wordmark::draw(juce::Graphics& g, juce::Rectangle<float> box)
{
    static const juce::Path shape = letters();

    const float w = width();
    const float s = juce::jmin(box.getWidth() / (w + slant), largestScale);
    const float cy = box.getCentreY();

    // Em (x, y) to pixels: the top of the band leans `slant` em to the right of its bottom.
    const juce::AffineTransform t(s, -slant * s, box.getX() + slant * s, 0.0f, s, cy - 0.5f * s);

    juce::Graphics::ScopedSaveState saved(g);

    // The letter band, and above it a small window where a bar may rise over the band.
    juce::Path clip;
    clip.addRectangle(juce::Rectangle<float>::leftTopRightBottom(-0.5f, 0.0f, w + 0.5f, 1.0f));
    clip.addRectangle(juce::Rectangle<float>::leftTopRightBottom(0.3f, -0.25f, 0.9f, 0.01f));
    g.reduceClipRegion(clip, t);

    // A thin cut through every letter, 0.66 em below the top of the band.
    g.excludeClipRegion({juce::roundToInt(box.getX()), juce::roundToInt(cy - 0.5f * s + 0.66f * s),
                         juce::roundToInt(box.getWidth()), juce::roundToInt(juce::jmax(0.045f * s, 1.5f))});

    g.setColour(colours::warm.withAlpha(juce::uint8(0x1a)));
    g.strokePath(
        shape, juce::PathStrokeType(0.08f * s, juce::PathStrokeType::mitered, juce::PathStrokeType::butt), t);

    juce::ColourGradient fill(colours::cool, box.getX(), 0.0f, colours::warm, box.getX() + s * (w + slant),
                              0.0f, false);
    fill.addColour(0.55, colours::mid);
    g.setGradientFill(fill);
    g.fillPath(shape, t);
}
} // namespace vimbrel::ui
