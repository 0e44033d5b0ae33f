#pragma once

#include "ControlRow.h"
#include "Drawer.h"
#include "EnergyDisplay.h"
#include "FlowLine.h"
#include "Knob.h"
#include "Section.h"
#include "VimbrelLookAndFeel.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

namespace vimbrel
{
class VimbrelProcessor;

// The window content: the header band (wordmark, input controls, energy history, output controls), the
// eleven section panels in two rows joined by the flow line, and the settings drawer below them. It is
// 1100 x 584, and 1100 x 794 while the drawer is open. Its only contact with the audio thread is the
// exchange of the processor's six display values in animate().
class VimbrelEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    static constexpr int editorWidth = 1100;
    static constexpr int closedHeight = 584;
    static constexpr int openHeight = 794;

    explicit VimbrelEditor(VimbrelProcessor& owner);
    ~VimbrelEditor() override;

    void paint(juce::Graphics&) override;
    void resized() override;

    // One animation step: takes the display values, smooths them, and repaints only what changed.
    // Called by the 30 Hz timer.
    void animate();

    // Creates one section panel, wires its power and settings buttons, and returns it.
    ui::Section* addSection(juce::String title, const char* powerParameterId, juce::String id);

    // Opens the drawer on `section`, moves it there from another section, or closes it when `section`
    // is already open; the editor grows or shrinks with it.
    void toggleSettings(ui::Section& section);

    ui::VimbrelLookAndFeel lookAndFeel;
    VimbrelProcessor& audioProcessor;
    ui::FlowLine flowLine;
    ui::EnergyDisplay energyDisplay;
    ui::ControlRow inputRow;
    ui::ControlRow outputRow;
    std::vector<std::unique_ptr<ui::Section>> sections;
    ui::Drawer drawer;
    std::vector<ui::Section*> topRow;
    std::vector<ui::Section*> bottomRow;
    ui::Section* gritSection = nullptr;
    ui::Section* bloomSection = nullptr;
    ui::Section* loudSection = nullptr;
    ui::Knob* gritKnob = nullptr;
    ui::Knob* bloomKnob = nullptr;
    ui::Knob* limitKnob = nullptr;
    ui::Knob* glueKnob = nullptr;
    ui::Knob* loudKnob = nullptr;
    juce::Image noise;

    // Animation state: smoothed activity levels 0..1 (the Grit level is not limited), and a slow
    // average of the Glue reduction in dB so that Glue shows changes rather than its steady amount.
    float gritLevel = 0.0f;
    float bloomLevel = 0.0f;
    float loudLevel = 0.0f;
    float limitLevel = 0.0f;
    float glueLevel = 0.0f;
    float outputLevel = 0.0f;
    float glueBaseline = 0.0f;
    bool glueBaselineValid = false;

private:
    void timerCallback() override;
    void closeDrawer();
    void layOutFlowLine();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VimbrelEditor)
};
} // namespace vimbrel
