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

// "n" followed by a number of `digits` digits, after a shared stem of `stem` letters: names that JUCE's string
// pool compares far in, given from the highest number down, so that each goes in at the front of the pool.
inline juce::String descendingName(const char* prefix, int number, int stem = 40)
{
    return juce::String(prefix) + juce::String::repeatedString("s", stem) + juce::String(number).paddedLeft('0', 5);
}

// The worst states within the loader's bounds, each with "input" at -9 and "mix" at 40.
// Elements up to the bound (4,096), each of a distinct name and with two attributes of distinct names
// (8,192 in all with the root's and the parameters'), every name new to JUCE's string pool.
inline juce::String stateOfDistinctNames(int elements = 4096, int attributesInAll = 8192)
{
    juce::String children = params({{"input", "-9"}, {"mix", "40"}});
    const int others = elements - 3;
    const int attributesEach = (attributesInAll - 5) / others;
    for (int i = others; i > 0; --i)
    {
        children << "<" << descendingName("e", i);
        for (int a = 0; a < attributesEach; ++a)
            children << " " << descendingName("a", i * attributesEach + a) << "=\"\"";
        children << "/>";
    }
    return document("scaleVersion=\"5\"", children);
}

// Attribute values of the longest length (1,024 characters), the first ones made of references up to their
// bound (4,096), then plain ones, up to the size bound.
inline juce::String stateOfLongValues(int maxTextBytes = 1 << 20)
{
    juce::String children = params({{"input", "-9"}, {"mix", "40"}});
    const auto references = juce::String::repeatedString("&lt;", 1024);
    const auto plain = juce::String::repeatedString("x", 1024);
    for (int i = 0; i < 4; ++i)
        children << "<v a=\"" << references << "\"/>";
    while (children.length() + 2 * 1024 + 200 < maxTextBytes)
        children << "<v a=\"" << plain << "\"/>";
    return document("scaleVersion=\"5\"", children);
}

// PARAM elements that name no parameter and are carried along, each with the most attributes (16): the
// longest id and value that are kept, then 14 more, which loading drops; up to the bound on attributes.
inline juce::String stateOfCrowdedParams(int attributesInAll = 8192)
{
    juce::String children = params({{"input", "-9"}, {"mix", "40"}});
    const auto longText = juce::String::repeatedString("9", 100);
    for (int i = (attributesInAll - 5) / 16; i > 0; --i)
    {
        children << "<PARAM id=\"" << juce::String(i).paddedLeft('0', 100) << "\" value=\"" << longText << "\"";
        for (int a = 0; a < 14; ++a)
            children << " " << descendingName("p", i * 16 + a, 4) << "=\"" << longText << "\"";
        children << "/>";
    }
    return document("scaleVersion=\"5\"", children);
}

// Elements up to the bound, all PARAM elements that are carried along with the longest id and value kept:
// the largest state that saving writes.
inline juce::String stateOfLongestCarriedParams(int elements = 4096)
{
    juce::String children = params({{"input", "-9"}, {"mix", "40"}});
    const auto longText = juce::String::repeatedString("9", 100);
    for (int i = elements - 3; i > 0; --i)
        children << "<PARAM id=\"" << juce::String(i).paddedLeft('x', 100) << "\" value=\"" << longText << "\"/>";
    return document("scaleVersion=\"5\"", children);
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
