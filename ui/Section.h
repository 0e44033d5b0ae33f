#pragma once

#include "ControlRow.h"
#include "PowerButton.h"
#include "SettingsButton.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace vimbrel::ui
{
// One processing section's panel: title, power button bound to the section's power parameter, a
// settings button and the row of main controls. The further controls live in `settings`, which the
// drawer shows while this section is open; it is never a child of the panel.
class Section : public juce::Component
{
public:
    // `id` is a short key of the section, used for the settings button's component ID.
    Section(juce::AudioProcessorValueTreeState& state, juce::String title, const char* powerParameterId,
            juce::String id);

    // Dims both rows to 0.38 while the section is off (they stay operable) and repaints the panel.
    void applyPowerState();

    void paint(juce::Graphics&) override;
    void resized() override;

    ControlRow main;
    ControlRow settings;
    SettingsButton settingsButton;
    juce::String title;
    // Called after applyPowerState whenever the power button's state changes (toggle, hover, press).
    std::function<void()> onToggle;
    PowerButton power;
    juce::AudioProcessorValueTreeState::ButtonAttachment powerAttachment;
    // 0..1, written by the editor's animation; brightens the warm outline while the section is on.
    float glow = 0.0f;
};
} // namespace vimbrel::ui
