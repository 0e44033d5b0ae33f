// The editor's 30 Hz animation: the processor's display values become knob activity, section glow, the
// energy history and the flow line's sparks.
#include "VimbrelEditor.h"

#include "processor/VimbrelProcessor.h"

#include <cmath>

namespace vimbrel
{
namespace
{
float limit01(float v)
{
    return juce::jlimit(0.0f, 1.0f, v);
}

// Per-step decay of the smoothed levels (at 30 steps a second): each level jumps up to a new peak and
// falls back by this factor a step.
constexpr float gritDecay = 0.9f;
constexpr float gritOffDecay = 0.8f;
constexpr float levelDecay = 0.86f;
constexpr float outputDecay = 0.92f;
constexpr float sparkDecay = 0.94f;
// The Glue baseline follows the reduction with a time constant of about a second.
constexpr float glueBaselineRate = 0.03f;
// Display values at rest: a step in which the audio thread raised nothing sees these. A Glue
// reduction below -99 dB means that Glue reported nothing.
constexpr float restDb = -100.0f;
constexpr float nothingReportedBelowDb = -99.0f;
// Changes smaller than these are invisible and cause no repaint.
constexpr float activityStep = 0.004f;
constexpr float glowStep = 0.03f;
// Repainted margin round a knob's slider (the halo and ring reach that far out).
constexpr int activityMargin = 12;
constexpr int sparkArea = 22;
} // namespace

void VimbrelEditor::animate()
{
    auto on = [](const ui::Section* s) { return s->power.getToggleState(); };

    // Grit: the envelope is shown as it comes, not limited.
    {
        const float v = audioProcessor.gritEnvelope.exchange(0.0f);
        gritLevel = on(gritSection) ? juce::jmax(gritDecay * gritLevel, v) : gritOffDecay * gritLevel;
    }

    // Bloom: up to 6 dB of lift fills the display.
    {
        const float v = audioProcessor.bloomGainDb.exchange(restDb);
        bloomLevel = on(bloomSection) ? juce::jmax(levelDecay * bloomLevel, limit01(v / 6.0f))
                                      : levelDecay * bloomLevel;
    }

    // Loud and the limiter: up to 12 dB.
    {
        const float v = audioProcessor.loudReductionDb.exchange(0.0f);
        loudLevel =
            on(loudSection) ? juce::jmax(levelDecay * loudLevel, limit01(v / 12.0f)) : levelDecay * loudLevel;
    }
    {
        const float v = audioProcessor.limitDriveDb.exchange(0.0f);
        limitLevel = juce::jmax(levelDecay * limitLevel, limit01(v / 12.0f));
    }

    // Glue: the reduction's departure from its own slow average, up to 6 dB.
    {
        const float v = audioProcessor.glueReductionDb.exchange(restDb);
        if (v < nothingReportedBelowDb)
        {
            glueLevel = levelDecay * glueLevel;
            glueBaselineValid = false;
        }
        else
        {
            if (!glueBaselineValid)
                glueBaseline = v;
            glueBaseline += (v - glueBaseline) * glueBaselineRate;
            glueLevel = juce::jmax(levelDecay * glueLevel, limit01((v - glueBaseline) / 6.0f));
            glueBaselineValid = true;
        }
    }

    // Output: -40..0 dBFS peak.
    const float peak = audioProcessor.outputPeak.exchange(0.0f);
    const float peakDb = peak > 0.0f ? juce::jmax(20.0f * std::log10(peak), restDb) : restDb;
    outputLevel = juce::jmax(outputDecay * outputLevel, limit01((peakDb + 40.0f) / 40.0f));

    for (auto [knob, level] :
         {std::pair{gritKnob, gritLevel}, std::pair{bloomKnob, bloomLevel}, std::pair{limitKnob, limitLevel},
          std::pair{glueKnob, glueLevel}, std::pair{loudKnob, loudLevel}})
    {
        const float a = limit01(level);
        if (std::abs(a - knob->activity) >= activityStep)
        {
            knob->activity = a;
            knob->repaint(
                knob->slider.getBounds().expanded(activityMargin).getIntersection(knob->getLocalBounds()));
        }
    }

    // Energy history: bar height from this step's peak over -48..0 dBFS, colour from how hard the
    // dynamics sections work.
    {
        auto& history = energyDisplay.history;
        energyDisplay.writeIndex = (energyDisplay.writeIndex + 1) % history.size();
        const float heat = 0.15f + 0.7f * limitLevel + 0.5f * loudLevel + 0.35f * glueLevel +
                           0.3f * gritLevel + 0.25f * bloomLevel;
        history[energyDisplay.writeIndex] = {limit01((peakDb + 48.0f) / 48.0f), limit01(heat)};
        energyDisplay.repaint();
    }

    for (auto& section : sections)
    {
        const float target = on(section.get()) ? outputLevel : 0.0f;
        if (std::abs(target - section->glow) >= glowStep)
        {
            section->glow = target;
            section->repaint();
        }
    }

    // Sparks: brightness jumps up with the output and fades by 6 % a step; they move 3 to 12 pixels a step.
    flowLine.energy = outputLevel > flowLine.energy ? outputLevel : sparkDecay * flowLine.energy;
    flowLine.phase =
        std::fmod(flowLine.phase + 3.0f + 9.0f * flowLine.energy, juce::jmax(flowLine.length, 1.0f));

    std::vector<juce::Rectangle<int>> areas;
    for (const auto q : flowLine.sparks())
        areas.emplace_back(juce::roundToInt(q.x - 11.0f), juce::roundToInt(q.y - 11.0f), sparkArea,
                           sparkArea);

    const auto bounds = flowLine.getLocalBounds();
    for (const auto& area : flowLine.sparkAreas)
        flowLine.repaint(area.getIntersection(bounds));
    for (const auto& area : areas)
        flowLine.repaint(area.getIntersection(bounds));
    flowLine.sparkAreas = std::move(areas);
}
} // namespace vimbrel
