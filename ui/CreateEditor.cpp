#include "processor/VimbrelProcessor.h"

namespace vimbrel
{
// Until the system's own editor exists, the window shows JUCE's generic editor of every parameter.
juce::AudioProcessorEditor* VimbrelProcessor::createEditor()
{
    return new juce::GenericAudioProcessorEditor(*this);
}
} // namespace vimbrel
