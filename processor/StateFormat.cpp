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
#include <string_view>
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

// The same, or nothing where it is not finite: what the migrations compute with.
std::optional<double> finiteValueOf(const juce::XmlElement& element)
{
    const double value = valueOf(element);
    return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// A number the migrations computed from finite values, into the "value" attribute. Products of large values
// can overflow to an infinity: such a result is written as 1e308 with its sign, beyond every parameter's
// range as it meant, so that only finite numbers go through JUCE's double-to-text form (which casts a NaN to
// int).
void setNumber(juce::XmlElement& element, double value)
{
    constexpr double beyondEveryRange = 1e308;
    element.setAttribute(valueAttribute,
                         std::isnan(value) ? 0.0 : std::clamp(value, -beyondEveryRange, beyondEveryRange));
}

void setOrCreate(juce::XmlElement& root, const juce::String& id, double value)
{
    auto* element = find(root, id);
    if (element == nullptr)
    {
        element = root.createNewChildElement("PARAM");
        element->setAttribute(idAttribute, id);
    }
    setNumber(*element, value);
}

void append(juce::XmlElement& root, const juce::String& id, double value)
{
    auto* element = root.createNewChildElement("PARAM");
    element->setAttribute(idAttribute, id);
    setNumber(*element, value);
}

// JUCE's number reader adds the digits of an exponent up in an int without bound, which overflows (undefined
// behaviour) beyond nine digits, leading zeros aside. So long an exponent is far beyond the range of a double
// either way: the value is an infinity or a zero, as the reader gives for any exponent beyond that range.
std::optional<juce::String> beyondTheReadersExponents(const juce::String& text)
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
    // As text: only finite numbers go through JUCE's double-to-text form.
    return juce::String(negative ? "-" : "") + (negativeExponent ? "0" : "inf");
}

// Text that saving writes character for character (JUCE's writer turns any other character into a reference),
// short enough for the size bound.
bool isCarriedAsItIs(const juce::String& text)
{
    constexpr std::string_view punctuation = " .,;:-()_+=?!$#@[]/|*%~{}'\\";
    if (text.length() > maxCarriedLength)
        return false;
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p)
    {
        const auto c = *p;
        const bool asItIs = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            (c < 128 && punctuation.find(static_cast<char>(c)) != std::string_view::npos);
        if (!asItIs)
            return false;
    }
    return true;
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
                if (const auto value = finiteValueOf(*child))
                    setNumber(*child, *value * f.factor);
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
    const auto p = finiteValueOf(*push);
    const auto c = finiteValueOf(*clipFirst);
    if (!p || !c)
        return;
    setNumber(*push, (1.0 - *c / 100.0) * *p);
    append(root, "push_clip", std::min(*p * *c / 100.0, 12.0));
}

// The clipping modes of the limiter became the clipper.
void clipperFromMode(juce::XmlElement& root)
{
    auto* mode = find(root, "push_mode");
    auto* push = find(root, "push");
    if (mode == nullptr || push == nullptr || !mode->hasAttribute(valueAttribute))
        return;
    const double m = valueOf(*mode);
    const auto p = finiteValueOf(*push);
    if (!(m > 0.5) || !p)
        return;
    if (m < 1.5)
        setOrCreate(root, "push_softness", 0.0);
    setOrCreate(root, "push_clip", std::min(*p, 36.0));
    setOrCreate(root, "push", 0.0);
}

// The limiter's "character" became its attack and release times.
void timesFromCharacter(juce::XmlElement& root)
{
    auto* character = find(root, "push_character");
    if (character == nullptr || std::isnan(valueOf(*character)))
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

    // A state is outside input: its bytes are checked before any JUCE string or XML function sees them, as
    // strict UTF-8 (JUCE decodes overlong forms to characters that no reading of the bytes sees) and against
    // the bounds, nesting included (JUCE's reader recurses once per level).
    XmlLimits limits;
    limits.levels = maxNesting;
    limits.elements = maxElements;
    limits.attributes = maxAttributes;
    limits.attributesInAll = maxAttributesInAll;
    limits.valueLength = maxValueLength;
    limits.references = maxReferences;
    if (!isWithin({text, static_cast<std::size_t>(available)}, limits))
        return nullptr;

    // Saved states hold the XML declaration and one element tree, nothing else. Processing instructions
    // and declarations further in are refused before parsing: JUCE's reader can loop forever on some of
    // them.
    const auto document = juce::String::fromUTF8(text, available);
    const int declarationEnd = document.trimStart().startsWith("<?xml") ? document.indexOf("?>") : -1;
    const int furtherIn = declarationEnd < 0 ? 0 : declarationEnd + 2;
    if (document.indexOf(furtherIn, "<?") >= 0 || document.indexOf(furtherIn, "<!") >= 0)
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
    // The root's own attributes are carried along where saving writes them back as they are (the version
    // among them, which saving replaces).
    for (int i = root.getNumAttributes(); --i >= 0;)
        if (!isCarriedAsItIs(root.getAttributeName(i)) || !isCarriedAsItIs(root.getAttributeValue(i)))
            root.removeAttribute(root.getAttributeName(i));
    std::set<juce::String> seen;
    // Saving adds an element for every parameter the state lacks.
    int room = maxElements - 1 - parameters.processor.getParameters().size();
    const auto keep = [&](juce::XmlElement& child)
    {
        if (!isParam(child))
            return false;
        const bool hasId = child.hasAttribute(idAttribute);
        const bool hasValue = child.hasAttribute(valueAttribute);
        const auto id = child.getStringAttribute(idAttribute);
        const auto text = child.getStringAttribute(valueAttribute);
        std::optional<double> number;
        if (auto* parameter = parameters.getParameter(id))
        {
            if (!seen.insert(id).second)
                return false;
            number = finiteValueOf(child).value_or(parameter->convertFrom0to1(parameter->getValue()));
        }
        else if (room == 0 || !isCarriedAsItIs(id) || !isCarriedAsItIs(text))
        {
            return false;
        }
        else
        {
            --room;
        }
        // Rebuilt with nothing but these two attributes, in the order the processor writes them.
        child.removeAllAttributes();
        child.deleteAllChildElements();
        if (hasId)
            child.setAttribute(idAttribute, id);
        if (hasValue && number)
            child.setAttribute(valueAttribute, *number);
        else if (hasValue)
            child.setAttribute(valueAttribute, text);
        return true;
    };
    keepChildren(root, keep);
}

void keepChildren(juce::XmlElement& parent, const std::function<bool(juce::XmlElement&)>& keep)
{
    // Every child is taken off the front of the list, where removing takes one step (removing one further in
    // walks the list from its head), and the kept ones are put back in their order, each at the front, from
    // the last: linear time in all.
    std::vector<std::unique_ptr<juce::XmlElement>> kept;
    while (auto* first = parent.getFirstChildElement())
    {
        parent.removeChildElement(first, false);
        std::unique_ptr<juce::XmlElement> child(first);
        if (keep(*child))
            kept.push_back(std::move(child));
    }
    for (auto child = kept.rbegin(); child != kept.rend(); ++child)
        parent.prependChildElement(child->release());
}
} // namespace vimbrel::state
