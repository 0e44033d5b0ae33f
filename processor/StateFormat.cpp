#include "processor/StateFormat.h"

#include "processor/XmlNesting.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <vector>

namespace vimbrel::state
{
namespace
{
const juce::Identifier idAttribute{"id"};
const juce::Identifier valueAttribute{"value"};
const juce::Identifier versionAttribute{"scaleVersion"};

bool isParam(const juce::XmlElement& element) { return element.getTagName().equalsIgnoreCase("PARAM"); }

juce::XmlElement* find(juce::XmlElement& root, const juce::String& id)
{
    for (auto* child : root.getChildIterator())
        if (isParam(*child) && child->getStringAttribute(idAttribute) == id)
            return child;
    return nullptr;
}

// The attribute's text read as a number, 0 when it is missing or not a number.
double valueOf(const juce::XmlElement& element) { return element.getDoubleAttribute(valueAttribute, 0.0); }

void setOrCreate(juce::XmlElement& root, const juce::String& id, double value)
{
    auto* element = find(root, id);
    if (element == nullptr)
    {
        element = root.createNewChildElement("PARAM");
        element->setAttribute(idAttribute, id);
    }
    element->setAttribute(valueAttribute, value);
}

void append(juce::XmlElement& root, const juce::String& id, double value)
{
    auto* element = root.createNewChildElement("PARAM");
    element->setAttribute(idAttribute, id);
    element->setAttribute(valueAttribute, value);
}

// JUCE's number reader adds the digits of an exponent up in an int without bound, which overflows (undefined
// behaviour) beyond nine digits, leading zeros aside. So long an exponent is far beyond the range of a double
// either way: the value is an infinity or a zero, as the reader gives for any exponent beyond that range.
std::optional<double> beyondTheReadersExponents(const juce::String& text)
{
    // The reader's own syntax: blanks, a sign, digits with at most one point, an exponent.
    auto p = text.getCharPointer().findEndOfWhitespace();
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    bool digits = false;
    for (bool point = false;; ++p)
    {
        if (p.isDigit())
            digits = true;
        else if (*p == '.' && !point)
            point = true;
        else
            break;
    }
    if (!digits || (*p != 'e' && *p != 'E'))
        return {};
    ++p;
    const bool negativeExponent = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    while (*p == '0')
        ++p;
    int exponentDigits = 0;
    for (; p.isDigit(); ++p)
        ++exponentDigits;
    if (exponentDigits < 10)
        return {};
    const double magnitude = negativeExponent ? 0.0 : std::numeric_limits<double>::infinity();
    return negative ? -magnitude : magnitude;
}

// "scaleVersion" read the way atoi reads text; a missing attribute counts as version 1.
int versionOf(const juce::XmlElement& root)
{
    if (!root.hasAttribute(versionAttribute))
        return 1;
    const auto text = root.getStringAttribute(versionAttribute);
    const long parsed = std::strtol(text.toRawUTF8(), nullptr, 10);
    return static_cast<int>(std::clamp(parsed, static_cast<long>(INT_MIN), static_cast<long>(INT_MAX)));
}

// Amounts that were once stored on smaller scales.
void rescaleAmounts(juce::XmlElement& root)
{
    struct Factor
    {
        const char* id;
        double factor;
    };
    static constexpr Factor factors[] = {{"bass", 5.0}, {"weight", 5.0}, {"air", 10.0}, {"punch", 10.0},
                                         {"stereo_image", 5.0}};
    for (auto* child : root.getChildIterator())
    {
        if (!isParam(*child))
            continue;
        const auto id = child->getStringAttribute(idAttribute);
        for (const auto& f : factors)
            if (id == f.id)
                child->setAttribute(valueAttribute, valueOf(*child) * f.factor);
    }
}

// The limiter amount was once split by a "clip first" share into clipping and limiting.
void splitClipFirst(juce::XmlElement& root)
{
    auto* push = find(root, "push");
    auto* mode = find(root, "push_mode");
    auto* clipFirst = find(root, "push_clip_first");
    if (push == nullptr || clipFirst == nullptr)
        return;
    if (mode != nullptr && mode->hasAttribute(valueAttribute) && !(valueOf(*mode) < 0.5))
        return;
    const double p = valueOf(*push);
    const double c = valueOf(*clipFirst);
    push->setAttribute(valueAttribute, (1.0 - c / 100.0) * p);
    append(root, "push_clip", std::min(p * c / 100.0, 12.0));
}

// The clipping modes of the limiter became the clipper.
void clipperFromMode(juce::XmlElement& root)
{
    auto* mode = find(root, "push_mode");
    auto* push = find(root, "push");
    if (mode == nullptr || push == nullptr || !mode->hasAttribute(valueAttribute))
        return;
    const double m = valueOf(*mode);
    if (!(m > 0.5))
        return;
    const double p = valueOf(*push);
    if (m < 1.5)
        setOrCreate(root, "push_softness", 0.0);
    setOrCreate(root, "push_clip", std::min(p, 36.0));
    setOrCreate(root, "push", 0.0);
}

// The limiter's "character" became its attack and release times.
void timesFromCharacter(juce::XmlElement& root)
{
    auto* character = find(root, "push_character");
    if (character == nullptr)
        return;
    const double c = std::clamp(valueOf(*character) / 100.0, 0.0, 1.0);
    append(root, "push_attack", std::pow(92.7, 1.0 - c) * std::pow(58.6, c));
    append(root, "push_release", std::pow(229.0, 1.0 - c) * std::pow(401.0, c));
}
} // namespace

void write(juce::AudioProcessorValueTreeState& parameters, juce::MemoryBlock& destination)
{
    if (auto xml = parameters.copyState().createXml())
    {
        xml->setAttribute(versionAttribute, currentVersion);
        juce::AudioProcessor::copyXmlToBinary(*xml, destination);
    }
}

std::unique_ptr<juce::XmlElement> read(const void* data, int sizeInBytes, const juce::Identifier& type)
{
    // The wrapper as copyXmlToBinary writes it: magic, length, text (which may end early at a zero).
    if (data == nullptr || sizeInBytes < 9)
        return nullptr;
    const auto* bytes = static_cast<const char*>(data);
    if (juce::ByteOrder::littleEndianInt(bytes) != 0x21324356)
        return nullptr;
    const auto length = static_cast<int>(juce::ByteOrder::littleEndianInt(bytes + 4));
    if (length <= 0)
        return nullptr;
    // Text beyond the size bound is refused without being read further.
    const char* const text = bytes + 8;
    const int extent = std::min({sizeInBytes - 8, length, maxTextBytes + 1});
    const auto available = static_cast<int>(std::find(text, text + extent, '\0') - text);
    if (available > maxTextBytes)
        return nullptr;

    // A state is outside input: text that is not valid UTF-8 is no XML document, and JUCE's reader
    // would walk past the end of it.
    if (!juce::CharPointer_UTF8::isValidString(text, available))
        return nullptr;

    // Saved states hold the XML declaration and one element tree, nothing else. Processing instructions
    // and declarations further in are refused before parsing: JUCE's reader can loop forever on some of
    // them.
    const auto document = juce::String::fromUTF8(text, available);
    const int declarationEnd = document.trimStart().startsWith("<?xml") ? document.indexOf("?>") : -1;
    const int furtherIn = declarationEnd < 0 ? 0 : declarationEnd + 2;
    if (document.indexOf(furtherIn, "<?") >= 0 || document.indexOf(furtherIn, "<!") >= 0)
        return nullptr;

    // JUCE's reader recurses once per level of nesting: deeper text never reaches it.
    if (!nestsWithin({text, static_cast<std::size_t>(available)}, maxNesting))
        return nullptr;

    auto xml = juce::parseXML(document);
    if (xml == nullptr || !xml->getTagName().equalsIgnoreCase(type.toString()))
        return nullptr;

    // Values are read as numbers from here on, by the migrations and by the parameter state.
    for (auto* child : xml->getChildIterator())
        if (const auto value = beyondTheReadersExponents(child->getStringAttribute(valueAttribute)))
            child->setAttribute(valueAttribute, *value);
    return xml;
}

void migrate(juce::XmlElement& root)
{
    if (versionOf(root) <= 1)
        rescaleAmounts(root);
    if (versionOf(root) <= 2)
        splitClipFirst(root);
    if (versionOf(root) <= 3)
        clipperFromMode(root);
    if (versionOf(root) <= 4)
        timesFromCharacter(root);
}

void sanitise(juce::XmlElement& root, juce::AudioProcessorValueTreeState& parameters)
{
    // Every child is taken off the front of the list, where removing takes one step (removing one further in
    // walks the list from its head), and the kept ones are put back in their order: linear time in all.
    std::vector<std::unique_ptr<juce::XmlElement>> kept;
    std::set<juce::String> seen;
    while (auto* first = root.getFirstChildElement())
    {
        root.removeChildElement(first, false);
        std::unique_ptr<juce::XmlElement> child(first);
        if (!isParam(*child))
            continue;
        if (auto* parameter = parameters.getParameter(child->getStringAttribute(idAttribute)))
        {
            if (!seen.insert(parameter->getParameterID()).second)
                continue;
            if (child->hasAttribute(valueAttribute) && !std::isfinite(valueOf(*child)))
                child->setAttribute(valueAttribute,
                                    static_cast<double>(parameter->convertFrom0to1(parameter->getValue())));
        }
        kept.push_back(std::move(child));
    }
    for (auto child = kept.rbegin(); child != kept.rend(); ++child)
        root.prependChildElement(child->release());
}
} // namespace vimbrel::state
