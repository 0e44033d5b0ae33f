// The editor's layout and its static painting: header band, panel rows, drawer, flow-line geometry,
// background and wordmark.
#include "VimbrelEditor.h"

#include "Colours.h"
#include "Wordmark.h"

#include <cmath>

namespace vimbrel
{
namespace
{
// Pixel sizes of the vertical stack; margins, header, both panel rows, drawer and the three gaps
// add up to 794, the height at which every band gets its full size.
constexpr int margin = 18;
constexpr int gap = 14;
constexpr int headerHeight = 96;
constexpr int wordmarkColumn = 206;
constexpr int headerRowWidth = 352;
constexpr int energyHeight = 68;
constexpr int panelRowHeight = 212;
constexpr int drawerHeight = 196;
// Panels with fewer controls would be too narrow for their titles.
constexpr float smallestWeight = 1.4f;
// The flow line runs through the title bands of the panels and ends 9 pixels inside the window.
constexpr float lineDrop = 18.0f;
constexpr float lineInset = 9.0f;

// Lays a row of panels out left to right, widths in proportion to their main controls.
void layOutPanels(const std::vector<ui::Section*>& row, int width, int y, int height)
{
    // Guards against a zero weight sum and against row.size() - 1 wrapping around as an unsigned
    // value.
    if (row.empty())
        return;

    float weightSum = 0.0f;
    for (auto* section : row)
        weightSum += juce::jmax(static_cast<float>(section->main.controls.size()), smallestWeight);

    // Weights are control counts raised to at least 1.4. Example: counts 1, 3 and 4 with width
    // 1000 give unit (1000 - 28) / 8.4 ≈ 115.71 and widths 162, 347.14 and 462.86.
    const float unit =
        (static_cast<float>(width) - static_cast<float>(gap) * static_cast<float>(row.size() - 1)) /
        weightSum;
    float x = static_cast<float>(margin);
    for (auto* section : row)
    {
        const float sw = juce::jmax(static_cast<float>(section->main.controls.size()), smallestWeight) * unit;
        // Position and width are rounded separately (ties to even), so the last panel ends at the margin.
        section->setBounds(static_cast<int>(std::nearbyint(x)), y, static_cast<int>(std::nearbyint(sw)),
                           height);
        // x stays a float so rounding does not accumulate; in the example the last panel ends at
        // 1018, the margin plus the width.
        x += sw + static_cast<float>(gap);
    }
}

// The list must hold at least one point, since the first is dereferenced without a check.
juce::Path polyline(std::initializer_list<juce::Point<float>> points)
{
    juce::Path path;
    auto it = points.begin();
    path.startNewSubPath(*it);
    for (++it; it != points.end(); ++it)
        path.lineTo(*it);
    return path;
}
} // namespace

void VimbrelEditor::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    const int areaWidth = juce::jmax(0, w - 2 * margin);
    int left = juce::jmax(0, h - 2 * margin);
    int y = margin;

    // Takes a band or gap from the top of what is left.
    auto take = [&left, &y](int size)
    {
        // Clamped to what is left, so later bands shrink to zero: in a 400-pixel window the bottom
        // row gets 28 pixels and the drawer none.
        const int taken = juce::jmin(size, left);
        const int top = y;
        left -= taken;
        y += taken;
        return std::pair<int, int>{top, taken};
    };

    const auto [headerY, hh] = take(headerHeight);
    take(gap);

    // Example: areaWidth 1000 puts the output row at x 666 and the input row at x 224, leaving 90
    // between them; on narrow windows the output row is served first.
    const int wordmarkWidth = juce::jmin(areaWidth, wordmarkColumn);
    int rest = areaWidth - wordmarkWidth;
    const int outputWidth = juce::jmin(rest, headerRowWidth);
    outputRow.setBounds(margin + areaWidth - outputWidth, headerY, outputWidth, hh);
    rest -= outputWidth;
    const int inputWidth = juce::jmin(rest, headerRowWidth);
    inputRow.setBounds(margin + wordmarkWidth, headerY, inputWidth, hh);
    const int between = rest - inputWidth;
    // With 90 pixels between the rows, the display is 62 wide at x 590.
    energyDisplay.setBounds(inputRow.getRight() + gap, headerY + (hh - energyHeight) / 2,
                            juce::jmax(0, between - 2 * gap), energyHeight);

    const auto [topY, th] = take(panelRowHeight);
    layOutPanels(topRow, areaWidth, topY, th);
    take(gap);
    const auto [bottomY, bh] = take(panelRowHeight);
    layOutPanels(bottomRow, areaWidth, bottomY, bh);
    take(gap);
    const auto [drawerY, dh] = take(drawerHeight);
    drawer.setBounds(margin, drawerY, areaWidth, dh);

    // layOutFlowLine() reads the panel bounds set above, so it runs last; the flow line spans the
    // whole editor so both share coordinates.
    flowLine.setBounds(0, 0, w, h);
    layOutFlowLine();
}

void VimbrelEditor::layOutFlowLine()
{
    flowLine.segments.clear();
    flowLine.whole.clear();
    flowLine.length = 0.0f;

    if (topRow.empty() || bottomRow.empty())
        return;

    const auto& top = *topRow.front();
    const auto& bottom = *bottomRow.front();
    const float y1 = static_cast<float>(top.getY()) + lineDrop;
    const float y2 = static_cast<float>(bottom.getY()) + lineDrop;
    // At the full 794-pixel height the line runs at 146 and 372, and crosses back at 347, halfway
    // across the gap between the rows.
    const float ym = static_cast<float>(top.getBottom() + bottom.getY()) / 2.0f;
    const float xl = lineInset;
    const float xr = static_cast<float>(getWidth()) - lineInset;

    auto left = [](const ui::Section* s) { return static_cast<float>(s->getX()); };
    auto right = [](const ui::Section* s) { return static_cast<float>(s->getRight()); };
    auto& segments = flowLine.segments;

    // Each stretch carries the panel it leaves; the first, entering from the left inset, carries
    // nullptr.
    segments.push_back({polyline({{xl, y1}, {left(topRow.front()), y1}}), nullptr});
    for (size_t i = 1; i < topRow.size(); ++i)
        segments.push_back({polyline({{right(topRow[i - 1]), y1}, {left(topRow[i]), y1}}), topRow[i - 1]});
    segments.push_back({polyline({{right(topRow.back()), y1},
                                  {xr, y1},
                                  {xr, ym},
                                  {xl, ym},
                                  {xl, y2},
                                  {left(bottomRow.front()), y2}}),
                        topRow.back()});
    for (size_t i = 1; i < bottomRow.size(); ++i)
        segments.push_back(
            {polyline({{right(bottomRow[i - 1]), y2}, {left(bottomRow[i]), y2}}), bottomRow[i - 1]});
    segments.push_back({polyline({{right(bottomRow.back()), y2}, {xr, y2}}), bottomRow.back()});

    // The same route drawn through the panels, measured as one piece: a 1036-pixel window gives
    // 1018 + 201 + 1018 + 25 + 1018 = 3280.
    flowLine.whole = polyline({{xl, y1}, {xr, y1}, {xr, ym}, {xl, ym}, {xl, y2}, {xr, y2}});

    float length = 0.0f;
    for (juce::PathFlatteningIterator it(flowLine.whole); it.next();)
        length += juce::Line<float>(it.x1, it.y1, it.x2, it.y2).getLength();
    flowLine.length = length;

    flowLine.repaint();
}

void VimbrelEditor::paint(juce::Graphics& g)
{
    const auto w = static_cast<float>(getWidth());
    const auto h = static_cast<float>(getHeight());

    g.fillAll(ui::colours::background);

    // A soft glow from above the window.
    g.setGradientFill(juce::ColourGradient(ui::colours::glow.withAlpha(juce::uint8(0x52)), w / 2.0f, -80.0f,
                                           ui::colours::background.withAlpha(juce::uint8(0)), w / 2.0f,
                                           0.9f * h, true));
    g.fillAll();

    g.setTiledImageFill(noise, 0, 0, 1.0f);
    g.fillAll();

    // The editor paints before its children, so these shadows fall under the panels; the drawer
    // casts one only while visible.
    const juce::DropShadow shadow(juce::Colours::black.withAlpha(juce::uint8(0x99)), 16, {0, 5});
    auto castShadow = [&g, &shadow](const juce::Component& c)
    {
        juce::Path outline;
        outline.addRoundedRectangle(c.getBounds().toFloat(), 9.0f);
        shadow.drawForPath(g, outline);
    };
    for (const auto& section : sections)
        castShadow(*section);
    if (drawer.isVisible())
        castShadow(drawer);

    // At full size the 190 by 46 wordmark box is centred in a 190 by 96 area inside the top-left
    // margin, at (18, 43).
    const float aw = juce::jlimit(0.0f, 190.0f, w - 36.0f);
    const float ah = juce::jlimit(0.0f, 96.0f, h - 36.0f);
    ui::Wordmark::draw(g, {18.0f + (aw - 190.0f) / 2.0f, 18.0f + (ah - 46.0f) / 2.0f, 190.0f, 46.0f});
}
} // namespace vimbrel
