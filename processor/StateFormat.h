#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

// The saved state: the parameter state's XML, with a format version, inside JUCE's binary XML wrapper
// ("VC2!", a 32-bit length, the text, a zero byte). Older versions are migrated to the current meaning
// of the parameters before they are applied.
namespace vimbrel::state
{
inline constexpr int currentVersion = 5;

// Bounds far beyond any saved state (about 2 KB, two levels: the root and 52 PARAM elements of two attributes
// each, values of at most 24 characters, no references), under which JUCE's recursive XML reader and tree
// copies stay far from the end of the stack and loading and saving take milliseconds: past them, JUCE's
// string pool (one insertion per distinct tag or attribute name), its attribute values (measured once per
// piece between references) and its attribute lists (walked once per attribute set) take time that grows with
// the square of the count. Text beyond any of them is refused before it is parsed.
inline constexpr int maxTextBytes = 1 << 20;
inline constexpr int maxNesting = 64;
inline constexpr int maxElements = 4096;
inline constexpr int maxAttributes = 16;
inline constexpr int maxAttributesInAll = 8192;
inline constexpr int maxValueLength = 1024;
inline constexpr int maxReferences = 4096;

// The longest "id" or "value" of an element that names no parameter and is carried along (the processor
// writes at most 15 and 24 characters): at this length, as many such elements as the element bound leaves
// room for write well within the size bound.
inline constexpr int maxCarriedLength = 100;

// Writes the parameters' current values, replacing the block's content.
void write(juce::AudioProcessorValueTreeState& parameters, juce::MemoryBlock& destination);

// Unwraps and parses saved bytes; null unless they hold strict UTF-8 text and an XML document within the
// bounds above whose root tag is `type` (letter case aside). A "value" with an exponent too long for JUCE's
// number reader is rewritten as what it means: an infinity or a zero.
std::unique_ptr<juce::XmlElement> read(const void* data, int sizeInBytes, const juce::Identifier& type);

// Brings a state of any older version to the current meaning of the parameters. A step computes nothing from
// a value that is not a finite number: it leaves it for the sanitising (the parameter's current value), and
// the limits of the "character" take its infinities for the ends of its range.
void migrate(juce::XmlElement& root);

// Makes a loaded state safe to apply, and to save as a state that loads to the same values: the root keeps
// the attributes whose name and value are at most maxCarriedLength characters that saving writes as they
// are (saving replaces the version), elements of another tag are dropped, the first element of a
// parameter's ID is the one that counts (later ones are dropped) and keeps its "id" and a "value" written
// as the number it reads as (the parameter's current value where that is not finite); elements that name no
// parameter keep "id" and "value" if both are at most maxCarriedLength characters that saving writes as
// they are, and are dropped otherwise or beyond the room the element bound leaves; kept elements lose any
// other attribute and their children.
void sanitise(juce::XmlElement& root, juce::AudioProcessorValueTreeState& parameters);

// Removes every child of `parent` for which `keep` is false, keeping the others in their order; `keep` may
// change the child it is given. Linear in the number of children.
void keepChildren(juce::XmlElement& parent, const std::function<bool(juce::XmlElement&)>& keep);
} // namespace vimbrel::state
