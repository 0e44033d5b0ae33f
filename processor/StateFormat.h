#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

// The saved state: the parameter state's XML, with a format version, inside JUCE's binary XML wrapper
// ("VC2!", a 32-bit length, the text, a zero byte). Older versions are migrated to the current meaning
// of the parameters before they are applied.
namespace vimbrel::state
{
inline constexpr int currentVersion = 5;

// Bounds far beyond any saved state (about 2 KB, two levels: the root and its PARAM elements), under which
// loading stays quick and JUCE's recursive XML reader and tree copies stay far from the end of the stack.
// Larger or deeper text is refused before it is parsed.
inline constexpr int maxTextBytes = 1 << 20;
inline constexpr int maxNesting = 64;

// Writes the parameters' current values, replacing the block's content.
void write(juce::AudioProcessorValueTreeState& parameters, juce::MemoryBlock& destination);

// Unwraps and parses saved bytes; null unless they hold an XML document within the bounds above whose root
// tag is `type` (letter case aside). A "value" with an exponent too long for JUCE's number reader is rewritten
// as what it means: an infinity or a zero.
std::unique_ptr<juce::XmlElement> read(const void* data, int sizeInBytes, const juce::Identifier& type);

// Brings a state of any older version to the current meaning of the parameters.
void migrate(juce::XmlElement& root);

// Makes a loaded state safe to apply: elements of another tag are dropped, the first element of a
// parameter's ID is the one that counts (later ones are dropped), and a value that is not a finite
// number is replaced by the parameter's current value.
void sanitise(juce::XmlElement& root, juce::AudioProcessorValueTreeState& parameters);
} // namespace vimbrel::state
