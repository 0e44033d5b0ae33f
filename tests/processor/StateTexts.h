#pragma once

// Saved states written out by hand, and the depth of a document read back, for the state loader's tests,
// benchmarks and fuzz target.

#include <juce_core/juce_core.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace vimbrel::testing
{
// Wraps XML text the way saved states are stored: "VC2!", the text's byte count, the text, a zero.
inline juce::MemoryBlock wrap(const juce::String& xml, std::optional<int> lengthField = {})
{
    juce::MemoryOutputStream out;
    out.writeInt(0x21324356);
    const auto text = xml.toStdString();
    out.writeInt(lengthField.value_or(static_cast<int>(text.size())));
    out.write(text.data(), text.size());
    out.writeByte(0);
    return out.getMemoryBlock();
}

// PARAM elements with the given IDs and values, in order.
inline juce::String params(std::initializer_list<std::pair<const char*, const char*>> values)
{
    juce::String s;
    for (const auto& [id, value] : values)
        s << "<PARAM id=\"" << id << "\" value=\"" << value << "\"/>";
    return s;
}

// The declaration and a root element holding the given children, as a saved state's text.
inline juce::String document(const juce::String& rootAttributes, const juce::String& children,
                             const char* tag = "Vimbrel")
{
    return juce::String("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <") + tag + " " + rootAttributes + ">" +
           children + "</" + tag + ">";
}

// A state of 80,000 elements, under a megabyte: the given parameter values, then PARAM elements that name no
// parameter (loaded and carried along) up to 40,000, then 40,000 that the loader drops: alternately a second
// element for "input" and a foreign element.
inline juce::String crowdedState(std::initializer_list<std::pair<const char*, const char*>> values)
{
    const int carried = 40000 - static_cast<int>(values.size());
    return document("scaleVersion=\"5\"", params(values) + juce::String::repeatedString("<PARAM/>", carried) +
                                              juce::String::repeatedString("<PARAM id=\"input\" value=\"0\"/><x/>",
                                                                           20000));
}

// Levels of elements below and including `element`; text is no level.
inline int levels(const juce::XmlElement& element)
{
    int deepest = 0;
    for (auto* child : element.getChildIterator())
        if (!child->isTextElement())
            deepest = std::max(deepest, levels(*child));
    return deepest + 1;
}
} // namespace vimbrel::testing
