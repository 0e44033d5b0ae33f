#include "ProcessorFixture.h"
#include "StateTexts.h"

#include "processor/StateFormat.h"

#include <cstring>
#include <functional>
#include <optional>

using vimbrel::testing::document;
using vimbrel::testing::params;
using vimbrel::testing::wrap;

class StateTest : public ProcessorTest
{
protected:
    float value(const char* id) { return processor.parameters.getRawParameterValue(id)->load(); }

    void load(const juce::MemoryBlock& block) { processor.setStateInformation(block.getData(), static_cast<int>(block.getSize())); }

    std::vector<float> allValues()
    {
        std::vector<float> values;
        for (auto* p : processor.getParameters())
            values.push_back(dynamic_cast<juce::RangedAudioParameter*>(p)->convertFrom0to1(p->getValue()));
        return values;
    }
};

TEST_F(StateTest, SavedBytesAreTheWrappedSingleLineDocument)
{
    juce::MemoryBlock block;
    block.append("leftover", 8);
    processor.getStateInformation(block);

    const auto* bytes = static_cast<const char*>(block.getData());
    ASSERT_GT(block.getSize(), 9u);
    EXPECT_EQ(std::memcmp(bytes, "VC2!", 4), 0);
    uint32_t length = 0;
    std::memcpy(&length, bytes + 4, 4);
    EXPECT_EQ(length, block.getSize() - 9);
    EXPECT_EQ(bytes[block.getSize() - 1], 0);

    const juce::String text = juce::String::fromUTF8(bytes + 8, static_cast<int>(length));
    EXPECT_TRUE(text.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Vimbrel scaleVersion=\"5\">")) << text;
    EXPECT_FALSE(text.containsChar('\n'));

    auto xml = juce::parseXML(text);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getNumAttributes(), 1);
    EXPECT_EQ(xml->getNumChildElements(), 52);
    for (auto* child : xml->getChildIterator())
    {
        EXPECT_EQ(child->getTagName(), "PARAM");
        EXPECT_EQ(child->getAttributeName(0), "id");
        EXPECT_EQ(child->getAttributeName(1), "value");
    }
    EXPECT_EQ(xml->getChildByAttribute("id", "input")->getStringAttribute("value"), "-6.0");
    EXPECT_EQ(xml->getChildByAttribute("id", "push_release")->getStringAttribute("value"), "230.0");
}

TEST_F(StateTest, ARoundTripRestoresEveryValue)
{
    set("input", -3.4f);
    set("bass_note", 17.0f);
    set("glue_on", 1.0f);
    set("ceiling", -0.3f);
    set("push_release", 770.0f);
    set("listen", 2.0f);
    const auto before = allValues();
    juce::MemoryBlock saved;
    processor.getStateInformation(saved);

    juce::ScopedJuceInitialiser_GUI again;
    vimbrel::VimbrelProcessor other;
    other.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    juce::MemoryBlock resaved;
    other.getStateInformation(resaved);
    EXPECT_EQ(saved, resaved);

    load(saved);
    load(saved);
    EXPECT_EQ(allValues(), before);
}

TEST_F(StateTest, OlderVersionsAreMigrated)
{
    struct Case
    {
        const char* what;
        juce::String rootAttributes;
        juce::String children;
        std::vector<std::pair<const char*, float>> expected;
    };
    const std::vector<Case> cases = {
        {"unversioned amounts", "", params({{"bass", "10"}, {"air", "3"}, {"weight", "20"}, {"punch", "2.5"}, {"stereo_image", "4"}}),
         {{"bass", 50.0f}, {"air", 30.0f}, {"weight", 100.0f}, {"punch", 25.0f}, {"stereo_image", 20.0f}}},
        {"amounts limited to their range", "scaleVersion=\"1\"", params({{"weight", "25"}}), {{"weight", 100.0f}}},
        {"clip-first share", "scaleVersion=\"2\"", params({{"push", "10"}, {"push_clip_first", "30"}}),
         {{"push", 7.0f}, {"push_clip", 3.0f}}},
        {"clip-first share capped", "scaleVersion=\"2\"", params({{"push", "20"}, {"push_clip_first", "80"}}),
         {{"push", 4.0f}, {"push_clip", 12.0f}}},
        {"clip-first share with a limiting mode", "scaleVersion=\"2\"",
         params({{"push", "20"}, {"push_clip_first", "80"}, {"push_mode", "1"}}),
         {{"push", 0.0f}, {"push_clip", 20.0f}, {"push_softness", 0.0f}}},
        {"hard clipping mode", "scaleVersion=\"3\"", params({{"push_mode", "1"}, {"push", "9"}}),
         {{"push_softness", 0.0f}, {"push_clip", 9.0f}, {"push", 0.0f}}},
        {"soft clipping mode keeps the softness", "scaleVersion=\"3\"",
         params({{"push_mode", "2"}, {"push", "9"}, {"push_softness", "70"}}),
         {{"push_softness", 70.0f}, {"push_clip", 9.0f}, {"push", 0.0f}}},
        {"soft clipping mode without a stored softness", "scaleVersion=\"3\"", params({{"push_mode", "2"}, {"push", "9"}}),
         {{"push_softness", 40.0f}}},
        {"character 0", "scaleVersion=\"4\"", params({{"push_character", "0"}}), {{"push_attack", 93.0f}, {"push_release", 230.0f}}},
        {"character 100", "scaleVersion=\"4\"", params({{"push_character", "100"}}), {{"push_attack", 59.0f}, {"push_release", 400.0f}}},
        {"character below range", "scaleVersion=\"4\"", params({{"push_character", "-50"}}), {{"push_attack", 93.0f}, {"push_release", 230.0f}}},
        {"character above range", "scaleVersion=\"4\"", params({{"push_character", "150"}}), {{"push_attack", 59.0f}, {"push_release", 400.0f}}},
        {"current version untouched", "scaleVersion=\"5\"", params({{"bass", "10"}, {"push_character", "100"}}),
         {{"bass", 10.0f}, {"push_attack", 93.0f}}},
        {"version read like atoi", "scaleVersion=\" +5abc\"", params({{"bass", "10"}}), {{"bass", 10.0f}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        load(wrap(document(c.rootAttributes, c.children)));
        for (const auto& [id, expected] : c.expected)
            EXPECT_FLOAT_EQ(value(id), expected) << id;
    }
}

TEST_F(StateTest, UnacceptableBytesChangeNothing)
{
    set("input", -2.0f);
    const auto before = allValues();
    const auto good = document("scaleVersion=\"5\"", params({{"input", "-9"}}));
    std::vector<juce::MemoryBlock> bad = {
        wrap(good, 0),
        wrap(good, -5),
        wrap(document("", params({{"input", "-9"}}), "Other")),
        wrap("this is not xml"),
        wrap(""),
    };
    // Text that is not UTF-8, and processing instructions inside the document, which JUCE's reader
    // mishandles (it reads past the end, or never returns).
    juce::MemoryBlock notUtf8 = wrap(good);
    static_cast<unsigned char*>(notUtf8.getData())[20] = 0xff;
    bad.push_back(notUtf8);
    bad.push_back(wrap(document("scaleVersion=\"5\"", params({{"input", "-9"}}) + "<?xml version=\"1.0\"?>")));
    bad.push_back(wrap(document("scaleVersion=\"5\"", params({{"input", "-9"}}) + "<!-- note -->")));

    juce::MemoryBlock wrongMagic = wrap(good);
    static_cast<char*>(wrongMagic.getData())[0] = 'X';
    bad.push_back(wrongMagic);
    juce::MemoryBlock tooShort = wrap(good);
    tooShort.setSize(8);
    bad.push_back(tooShort);

    for (size_t i = 0; i < bad.size(); ++i)
    {
        load(bad[i]);
        EXPECT_EQ(allValues(), before) << "case " << i;
    }
    processor.setStateInformation(nullptr, 0);
    EXPECT_EQ(allValues(), before);
}

TEST_F(StateTest, LoadingIsForgivingWhereItCanBe)
{
    // Lower-case root, a length field past the end, a parameter without a value, one without an element.
    set("mix", 40.0f);
    set("output", -5.0f);
    load(wrap(document("scaleVersion=\"5\"", "<PARAM id=\"mix\"/>" + params({{"input", "-9"}}), "vimbrel"), 100000));
    EXPECT_FLOAT_EQ(value("input"), -9.0f);
    EXPECT_FLOAT_EQ(value("mix"), 100.0f);
    EXPECT_FLOAT_EQ(value("output"), 0.0f);
}

TEST_F(StateTest, HostileStatesCannotCorruptParameters)
{
    set("input", -4.0f);
    set("mix", 60.0f);
    set("weight", 20.0f);
    load(wrap(document("scaleVersion=\"5\"",
                       params({{"input", "nan"}, {"mix", "1e999"}, {"weight", "-inf"}, {"output", "-7"},
                               {"output", "-20"}, {"ceiling", "50"}, {"bass_note", "-3"}, {"push_release", "abc"}}) +
                           "<OTHER id=\"air\" value=\"99\"/><PARAM value=\"3\"/>")));
    EXPECT_FLOAT_EQ(value("input"), -4.0f);
    EXPECT_FLOAT_EQ(value("mix"), 60.0f);
    EXPECT_FLOAT_EQ(value("weight"), 20.0f);
    EXPECT_FLOAT_EQ(value("output"), -7.0f);
    EXPECT_FLOAT_EQ(value("ceiling"), -0.1f);
    EXPECT_FLOAT_EQ(value("bass_note"), 0.0f);
    EXPECT_FLOAT_EQ(value("push_release"), 20.0f);
    EXPECT_FLOAT_EQ(value("air"), 30.0f);

    for (auto* p : processor.getParameters())
    {
        EXPECT_TRUE(std::isfinite(p->getValue()));
        EXPECT_GE(p->getValue(), 0.0f);
        EXPECT_LE(p->getValue(), 1.0f);
    }
}

// JUCE's number reader adds an exponent's digits up in an int without bound: past 2^31 they wrap round, and
// "1e4294967297" would read as 10.
TEST_F(StateTest, ExponentsOfTenDigitsOrMoreMeanInfinityOrZero)
{
    set("input", -4.0f);
    set("bass", 20.0f);
    set("output", -3.0f);
    // Unversioned, so that the migrations read "bass" too.
    load(wrap(document("", params({{"input", "-1e4294967297"}, {"mix", " 5.e-4294967295"}, {"bass", "1e+0004294967297"},
                                   {"output", "2E-99999999999"}, {"punch", "1e000000001"}}))));
    EXPECT_FLOAT_EQ(value("input"), -4.0f);
    EXPECT_FLOAT_EQ(value("mix"), 0.0f);
    EXPECT_FLOAT_EQ(value("bass"), 20.0f);
    EXPECT_FLOAT_EQ(value("output"), 0.0f);
    EXPECT_FLOAT_EQ(value("punch"), 100.0f);
}

TEST_F(StateTest, LegacyElementsAreCarriedAlong)
{
    load(wrap(document("scaleVersion=\"4\"", params({{"push_character", "50"}}))));
    juce::MemoryBlock saved;
    processor.getStateInformation(saved);
    auto xml = juce::AudioProcessor::getXmlFromBinary(saved.getData(), static_cast<int>(saved.getSize()));
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getIntAttribute("scaleVersion"), 5);
    EXPECT_NE(xml->getChildByAttribute("id", "push_character"), nullptr);

    // Saved again at the current version, it is never migrated a second time.
    const float attack = value("push_attack");
    load(saved);
    EXPECT_FLOAT_EQ(value("push_attack"), attack);
}

namespace
{
juce::String nested(const char* open, const char* close, int levels)
{
    return juce::String::repeatedString(open, levels) + juce::String::repeatedString(close, levels);
}

int count(const juce::XmlElement& root, const std::function<bool(const juce::XmlElement&)>& matches)
{
    int n = 0;
    for (auto* child : root.getChildIterator())
        n += matches(*child) ? 1 : 0;
    return n;
}
} // namespace

class LargeStateTest : public StateTest
{
protected:
    std::unique_ptr<juce::XmlElement> saved()
    {
        juce::MemoryBlock block;
        processor.getStateInformation(block);
        return juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    }
};

// JUCE's XML reader recurses once per level and runs out of stack some tens of thousands of levels down.
TEST_F(LargeStateTest, AStateNestedAHundredThousandDeepChangesNothing)
{
    set("input", -2.0f);
    const auto before = allValues();
    load(wrap(document("scaleVersion=\"5\"", params({{"input", "-9"}}) + nested("<a>", "</a>", 100000))));
    EXPECT_EQ(allValues(), before);
}

TEST_F(LargeStateTest, NestingUpToTheBoundLoadsAndDeeperIsRefused)
{
    // Each form opens one level in a way that a reading by '<', '>' and quotes alone gets wrong.
    struct Form
    {
        const char* what;
        const char* open;
        const char* close;
    };
    const Form forms[] = {
        {"plain tags", "<x>", "</x>"},
        {"'/>' in a quoted value", "<x a=\"/>\">", "</x>"},
        {"an end tag in a quoted value", "<x a='</x>' b=\"'\">", "</x>"},
        {"blanks inside tags", "<\n x\tb = \"1\"\r\n>", "</x >"},
        {"a quote in text", "\"<x>", "</x>"},
        {"escaped quotes", "<x a=\"&quot;&#34;\">", "</x>"},
    };
    // The root is one level: the forms nest below it.
    for (const auto& form : forms)
        for (int levels : {vimbrel::state::maxNesting, vimbrel::state::maxNesting + 1})
        {
            set("input", -2.0f);
            load(wrap(document("scaleVersion=\"5\"", params({{"input", "-9"}}) + nested(form.open, form.close, levels - 1))));
            EXPECT_FLOAT_EQ(value("input"), levels <= vimbrel::state::maxNesting ? -9.0f : -2.0f)
                << form.what << ", " << levels << " levels";
        }

    // Wide but shallow: every one of these loads.
    const char* const wide[] = {"<x/>", "<x></x>", "<x a=\"<y><y>\"/>", "<x a=b>", "\"<x/>'"};
    for (const char* element : wide)
    {
        set("input", -2.0f);
        load(wrap(document("scaleVersion=\"5\"", params({{"input", "-9"}}) + juce::String::repeatedString(element, 1000))));
        EXPECT_FLOAT_EQ(value("input"), -9.0f) << element;
    }
}

TEST_F(LargeStateTest, TextBeyondTheSizeBoundIsRefused)
{
    const auto text = document("scaleVersion=\"5\"", params({{"input", "-9"}}));
    for (int size : {vimbrel::state::maxTextBytes, vimbrel::state::maxTextBytes + 1})
        // With the length field as written, and overstated (the text then ends at the zero byte).
        for (std::optional<int> lengthField : {std::optional<int>{}, std::optional<int>{size + 1000}})
        {
            set("input", -2.0f);
            load(wrap(text + juce::String::repeatedString(" ", size - static_cast<int>(text.getNumBytesAsUTF8())),
                      lengthField));
            EXPECT_FLOAT_EQ(value("input"), size <= vimbrel::state::maxTextBytes ? -9.0f : -2.0f)
                << size << " bytes" << (lengthField ? ", length overstated" : "");
        }
}

TEST_F(LargeStateTest, AStateOfEightyThousandElementsLoadsWhatItValidlyHolds)
{
    set("output", -5.0f);
    load(wrap(vimbrel::testing::crowdedState({{"input", "-9"}, {"mix", "40"}})));
    EXPECT_FLOAT_EQ(value("input"), -9.0f);
    EXPECT_FLOAT_EQ(value("mix"), 40.0f);
    EXPECT_FLOAT_EQ(value("output"), 0.0f);

    auto xml = saved();
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(count(*xml, [](const auto& e) { return !e.hasTagName("PARAM"); }), 0);
    EXPECT_EQ(count(*xml, [](const auto& e) { return e.getStringAttribute("id") == "input"; }), 1);
    EXPECT_EQ(count(*xml, [](const auto& e) { return !e.hasAttribute("id"); }), 39998);
}

// Removing an element further down JUCE's child list walks the list from its head, so removing the
// unwanted elements one by one takes time that grows with the square of their number: tens of seconds for
// this state, which fills the size bound with elements placed for the longest walks. This test's CTest
// timeout turns that into a failure.
TEST_F(LargeStateTest, UnwantedElementsAreRemovedInLinearTime)
{
    constexpr int kept = 65500;
    constexpr int dropped = 104800; // text and a foreign element each
    const auto text = document("scaleVersion=\"5\"", params({{"input", "-9"}}) +
                                                         juce::String::repeatedString("<PARAM/>", kept) +
                                                         juce::String::repeatedString("x<x/>", dropped));
    ASSERT_LE(static_cast<int>(text.getNumBytesAsUTF8()), vimbrel::state::maxTextBytes);
    load(wrap(text));
    EXPECT_FLOAT_EQ(value("input"), -9.0f);
    auto xml = saved();
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(count(*xml, [](const auto& e) { return !e.hasAttribute("id"); }), kept);
}
