#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace vimbrel
{

// Builds the 52 host parameters in host order.
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

// "C1, 32.7 Hz" .. "B2, 123.5 Hz": the items of "bass_note".
juce::StringArray bassNoteItems();

} // namespace vimbrel
