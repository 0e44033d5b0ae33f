#include "ProcessorFixture.h"
#include "StateTexts.h"

#include "processor/StateFormat.h"

#include <algorithm>
#include <ctime>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

using vimbrel::testing::document;
using vimbrel::testing::params;
using vimbrel::testing::wrap;

// A state of the given root attributes and children, and the values it must load as.
struct MigrationCase
{
    const char* what;
    juce::String rootAttributes;
    juce::String children;
    std::vector<std::pair<const char*, float>> expected;
};

class StateTest : public ProcessorTest
{
protected:
    float value(const char* id) { return processor.parameters.getRawParameterValue(id)->load(); }

    void load(const juce::MemoryBlock& block) { processor.setStateInformation(block.getData(), static_cast<int>(block.getSize())); }

    void loadsAs(const MigrationCase& c)
    {
        load(wrap(document(c.rootAttributes, c.children)));
        for (const auto& [id, expected] : c.expected)
            EXPECT_FLOAT_EQ(value(id), expected) << id;
    }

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
    const std::vector<MigrationCase> cases = {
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
        // Exponents too long for JUCE's number reader: infinities, with their signs.
        {"character of a huge negative exponent", "scaleVersion=\"4\"", params({{"push_character", "-1e10000000000"}}),
         {{"push_attack", 93.0f}, {"push_release", 230.0f}}},
        {"character of a huge positive exponent", "scaleVersion=\"4\"", params({{"push_character", "1e10000000000"}}),
         {{"push_attack", 59.0f}, {"push_release", 400.0f}}},
        {"current version untouched", "scaleVersion=\"5\"", params({{"bass", "10"}, {"push_character", "100"}}),
         {{"bass", 10.0f}, {"push_attack", 93.0f}}},
        {"version read like atoi", "scaleVersion=\" +5abc\"", params({{"bass", "10"}}), {{"bass", 10.0f}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        loadsAs(c);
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

namespace
{
// Raw bytes, which juce::String would decode: a state's text as the bytes of a file.
juce::MemoryBlock wrapBytes(const std::string& text)
{
    juce::MemoryOutputStream out;
    out.writeInt(0x21324356);
    out.writeInt(static_cast<int>(text.size()));
    out.write(text.data(), text.size());
    out.writeByte(0);
    return out.getMemoryBlock();
}

std::string repeated(const std::string& piece, int times)
{
    std::string s;
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}

const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Vimbrel scaleVersion=\"5\">";
const std::string input9 = "<PARAM id=\"input\" value=\"-9\"/>";
} // namespace

// JUCE decodes overlong forms to the ASCII characters they spell ('<' from C0 BC) where a reading of the bytes
// sees none, and its String::trimStart copies the raw bytes into a buffer sized for the decoded text.
TEST_F(StateTest, TextThatIsNotStrictUtf8IsRefused)
{
    struct Case
    {
        const char* what;
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"a blank and three overlong '<' (a write past trimStart's buffer)", " " + repeated("\xf0\x80\x80\xbc", 3), false},
        {"overlong '<' opening 30,000 levels", head + input9 + repeated("\xc0\xbc" "a>", 30000) + "</Vimbrel>", false},
        {"an overlong '?' ending the declaration, then 100,000 levels",
         "<?xml version=\"1.0\"\xe0\x80\xbf><Vimbrel scaleVersion=\"5\">" + input9 + repeated("<a>", 100000), false},
        {"overlong '<' in a value", head + "<PARAM id=\"input\" value=\"-9\xc0\xbc\"/></Vimbrel>", false},
        {"an overlong NUL", head + input9 + "\xc0\x80</Vimbrel>", false},
        {"a surrogate", head + input9 + "\xed\xa0\x80</Vimbrel>", false},
        {"beyond U+10FFFF", head + input9 + "\xf4\x90\x80\x80</Vimbrel>", false},
        {"a lone continuation byte", head + input9 + "\x80</Vimbrel>", false},
        {"a sequence cut short", head + input9 + "\xe2\x82</Vimbrel>", false},
        {"F5", head + input9 + "\xf5\x80\x80\x80</Vimbrel>", false},
        {"characters of every length up to U+10FFFF, around the surrogates",
         head + "<PARAM id=\"input\" value=\"-9 \xc3\xa9\xe2\x82\xac\xed\x9f\xbf\xee\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"/>"
             "\xc2\x80\xdf\xbf\xe0\xa0\x80\xf0\x90\x80\x80</Vimbrel>",
         true},
    };
    for (const auto& c : cases)
    {
        set("input", -2.0f);
        load(wrapBytes(c.text));
        EXPECT_FLOAT_EQ(value("input"), c.accepted ? -9.0f : -2.0f) << c.what;
    }
}

// One beyond each bound is refused, and a state at all of them at once loads.
TEST_F(StateTest, StatesBeyondTheBoundsAreRefused)
{
    using vimbrel::state::maxAttributes;
    using vimbrel::state::maxAttributesInAll;
    using vimbrel::state::maxElements;
    using vimbrel::state::maxReferences;
    using vimbrel::state::maxValueLength;
    const auto attributes = [](int n) {
        std::string s = "<x";
        for (int i = 0; i < n; ++i)
            s += " a" + std::to_string(i) + "=''";
        return s + "/>";
    };
    // The root's and the input's attributes: 3.
    const auto attributesInAll = [&attributes](int n) {
        std::string s = repeated(attributes(maxAttributes), (n - 3) / maxAttributes);
        return s + attributes((n - 3) % maxAttributes);
    };
    // A value of a given number of characters, references and characters beyond ASCII among them.
    const auto value = [](int n) { return "<x a=\"&lt;&#x1F600;\xc3\xa9\xf0\x9f\x98\x80" + std::string(n - 4, 'v') + "\"/>"; };
    const auto references = [](int n) { return "<x>" + repeated("&amp;", n - 1) + "</x><x a='&gt;'/>"; };
    struct Case
    {
        const char* what;
        std::function<std::string(int)> children;
        int bound;
    };
    const Case cases[] = {
        {"elements", [](int n) { return repeated("<x/>", n - 2); }, maxElements},
        {"attributes on one element", attributes, maxAttributes},
        {"attributes in all", attributesInAll, maxAttributesInAll},
        {"characters of a value", value, maxValueLength},
        {"references", references, maxReferences},
    };
    for (const auto& c : cases)
        for (int n : {c.bound, c.bound + 1})
        {
            set("input", -2.0f);
            load(wrapBytes(head + input9 + c.children(n) + "</Vimbrel>"));
            EXPECT_FLOAT_EQ(this->value("input"), n <= c.bound ? -9.0f : -2.0f) << c.what << ": " << n;
        }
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

// A value that is not a finite number is the parameter's current value, as the sanitising makes it: the
// migrations compute nothing from it (inf times 0 would be a NaN, which JUCE's double-to-text form casts to
// an int).
TEST_F(StateTest, MigrationsComputeNothingFromNonFiniteValues)
{
    const std::vector<MigrationCase> cases = {
        {"amount", "", params({{"bass", "nan"}, {"weight", "-inf"}, {"air", "1e308"}, {"punch", "2"}}),
         {{"bass", 20.0f}, {"weight", 30.0f}, {"air", 100.0f}, {"punch", 20.0f}}},
        {"limit amount split with a share of 100", "scaleVersion=\"2\"", params({{"push", "inf"}, {"push_clip_first", "100"}}),
         {{"push", 6.0f}, {"push_clip", 0.0f}}},
        {"share", "scaleVersion=\"2\"", params({{"push", "10"}, {"push_clip_first", "-inf"}}),
         {{"push", 10.0f}, {"push_clip", 0.0f}}},
        {"limit amount in a clipping mode", "scaleVersion=\"3\"", params({{"push_mode", "1"}, {"push", "nan"}}),
         {{"push", 6.0f}, {"push_clip", 0.0f}, {"push_softness", 40.0f}}},
        {"character", "scaleVersion=\"4\"", params({{"push_character", "nan"}, {"push_attack", "70"}}),
         {{"push_attack", 70.0f}, {"push_release", 230.0f}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        set("bass", 20.0f);
        set("weight", 30.0f);
        set("push", 6.0f);
        loadsAs(c);
    }
}

TEST_F(StateTest, LegacyElementsAreCarriedAlong)
{
    // The root's attributes too, where saving writes them back as they are; one that it would write as a
    // reference the reader refuses is dropped.
    load(wrap(document("scaleVersion=\"4\" preset=\"Night drive (v2)\" note=\"\x01\"",
                       params({{"push_character", "50"}}))));
    juce::MemoryBlock saved;
    processor.getStateInformation(saved);
    auto xml = juce::AudioProcessor::getXmlFromBinary(saved.getData(), static_cast<int>(saved.getSize()));
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getIntAttribute("scaleVersion"), 5);
    EXPECT_EQ(xml->getStringAttribute("preset"), "Night drive (v2)");
    EXPECT_FALSE(xml->hasAttribute("note"));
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

TEST_F(LargeStateTest, StatesAtTheBoundsLoadWhatTheyValidlyHold)
{
    struct Case
    {
        const char* what;
        juce::String text;
        int carried; // PARAM elements that name no parameter, saved again
    };
    const Case cases[] = {
        {"distinct names", vimbrel::testing::stateOfDistinctNames(), 0},
        {"long values", vimbrel::testing::stateOfLongValues(), 0},
        {"crowded PARAM elements", vimbrel::testing::stateOfCrowdedParams(), 511},
        // As many as the element bound leaves room for beside the 52 parameters' elements.
        {"the longest carried PARAM elements", vimbrel::testing::stateOfLongestCarriedParams(), 4096 - 1 - 52},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_LE(static_cast<int>(c.text.getNumBytesAsUTF8()), vimbrel::state::maxTextBytes);
        set("output", -5.0f);
        load(wrap(c.text));
        EXPECT_FLOAT_EQ(value("input"), -9.0f);
        EXPECT_FLOAT_EQ(value("mix"), 40.0f);
        EXPECT_FLOAT_EQ(value("output"), 0.0f);

        auto xml = saved();
        ASSERT_NE(xml, nullptr);
        EXPECT_EQ(xml->getNumChildElements(), 52 + c.carried);
        EXPECT_EQ(count(*xml, [](const auto& e) { return !e.hasTagName("PARAM") || e.getNumAttributes() > 2; }), 0);
        EXPECT_EQ(count(*xml, [](const auto& e) { return e.getStringAttribute("id") == "input"; }), 1);
    }
}

// Removing a child further down JUCE's child list walks the list from its head, and so does appending one:
// removing the unwanted children one by one, or putting the kept ones back at the end, takes time that grows
// with the square of their number, a hundred times and more longer here than a copy of the same children,
// which grows in proportion to their number just as keeping them does (about half the copy's time, up to
// eight times as long seen on a heavily loaded machine). The thread's own processor time, the least of
// several runs of each in turn, keeps a loaded machine from blurring the comparison.
TEST(KeepChildrenTest, TakesTimeInProportionToTheNumberOfChildren)
{
    const auto now = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    };
    constexpr int children = 40000;
    juce::XmlElement original("r");
    for (int i = children; --i >= 0;)
    {
        auto* child = new juce::XmlElement("c");
        child->setAttribute("n", i);
        original.prependChildElement(child);
    }
    double copying = 1e9;
    double keeping = 1e9;
    for (int run = 0; run < 7; ++run)
    {
        const double start = now();
        juce::XmlElement parent(original);
        const double copied = now();
        // The first half kept and the second half dropped.
        int seen = 0;
        vimbrel::state::keepChildren(parent, [&seen](juce::XmlElement&) { return seen++ < children / 2; });
        copying = std::min(copying, copied - start);
        keeping = std::min(keeping, now() - copied);

        ASSERT_EQ(parent.getNumChildElements(), children / 2);
        EXPECT_EQ(parent.getChildElement(children / 2 - 1)->getIntAttribute("n"), children / 2 - 1);
    }
    EXPECT_LT(keeping, 20.0 * copying) << keeping << " s to keep, " << copying << " s to copy";
}

// Every state that loads is saved as one that loads again to the same values (and saves the same again): the
// loader's hostile cases and the fuzzing corpus, states at the bounds and characters that JUCE's writer turns
// into references the loader refuses (a control character, U+FFFE) or that would grow past the bounds.
TEST_F(StateTest, WhatIsSavedLoadsBackToTheSameValues)
{
    using vimbrel::testing::stateOfCrowdedParams;
    std::vector<std::tuple<std::string, juce::MemoryBlock, bool>> states; // what, bytes, whether it must load
    for (const auto& file : juce::File(VIMBREL_FUZZ_CORPUS).findChildFiles(juce::File::findFiles, false))
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE(file.loadFileAsData(bytes));
        // The fuzz target wraps an input whose first byte is odd, and takes the others as they are.
        const auto* data = static_cast<const char*>(bytes.getData());
        if (bytes.getSize() > 0 && (data[0] & 1) != 0)
            bytes = wrapBytes(std::string(data + 1, bytes.getSize() - 1));
        states.emplace_back(file.getFileName().toStdString(), bytes, file.getFileName().startsWith("state-"));
    }
    const std::string lessThans = repeated("<", 1000);
    const std::vector<std::string> texts = {
        head + "<PARAM id=\"input\" value=\"-9\x01\"/><PARAM id=\"mix\" value=\" 40\xef\xbf\xbe\" a=\"\x01\" b='\xef\xbf\xbe'/>"
               "<PARAM id=\"push_character\" value=\"5\x01\"/><PARAM id=\"old\xef\xbf\xbe\" value=\"1\"/></Vimbrel>",
        head + "<PARAM id=\"input\" value=\"-9" + lessThans + "\"/><PARAM id=\"x\" value='\"" + lessThans + "'/>"
               "<PARAM id=\"y\" value=\"&#xe9;\"/><PARAM id=\"z\" value=\"\t\"/></Vimbrel>",
        "<?xml version=\"1.0\"?><Vimbrel scaleVersion=\"5\" note=\"\x01&lt;\" other='x'><PARAM id=\"input\" value=\"-9\">"
        "<PARAM id=\"mix\" value=\"40\"/>text</PARAM><PARAM id=\"carried\" value=\"1\"><x a=\"\x01\"/></PARAM></Vimbrel>",
        "<Vimbrel scaleVersion=\"4\"><PARAM id=\"push_character\" value=\"-1e10000000000\"/></Vimbrel>",
        "<Vimbrel scaleVersion=\"2\"><PARAM id=\"push\" value=\"inf\"/><PARAM id=\"push_clip_first\" value=\"100\"/></Vimbrel>",
        "<Vimbrel><PARAM id=\"air\" value=\"1e308\"/><PARAM id=\"bass\" value=\"-1e308\"/></Vimbrel>",
        head + input9 + repeated(" ", vimbrel::state::maxTextBytes - static_cast<int>(head.size() + input9.size() + 10)) +
            "</Vimbrel>",
        vimbrel::testing::stateOfDistinctNames().toStdString(),
        vimbrel::testing::stateOfLongValues().toStdString(),
        stateOfCrowdedParams().toStdString(),
        vimbrel::testing::stateOfLongestCarriedParams().toStdString(),
    };
    for (const auto& text : texts)
        states.emplace_back(text.substr(0, 120), wrapBytes(text), true);

    juce::ScopedJuceInitialiser_GUI again;
    vimbrel::VimbrelProcessor other;
    int accepted = 0;
    for (const auto& [what, bytes, mustLoad] : states)
    {
        SCOPED_TRACE(what);
        const bool loads = vimbrel::state::read(bytes.getData(), static_cast<int>(bytes.getSize()), "Vimbrel") != nullptr;
        EXPECT_TRUE(loads || !mustLoad);
        if (!loads)
            continue;
        ++accepted;
        load(bytes);
        juce::MemoryBlock saved;
        processor.getStateInformation(saved);
        EXPECT_LE(static_cast<int>(saved.getSize()) - 9, vimbrel::state::maxTextBytes);
        ASSERT_NE(vimbrel::state::read(saved.getData(), static_cast<int>(saved.getSize()), "Vimbrel"), nullptr);

        other.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
        for (auto* p : processor.getParameters())
        {
            const auto id = dynamic_cast<juce::RangedAudioParameter*>(p)->getParameterID();
            EXPECT_EQ(p->getValue(), other.parameters.getParameter(id)->getValue()) << id;
        }
        juce::MemoryBlock resaved;
        other.getStateInformation(resaved);
        EXPECT_EQ(resaved, saved);
    }
    EXPECT_GE(accepted, 17);
}

// The same state as the processor writes it, and as an editor may leave it.
TEST_F(StateTest, ASavedStateReformattedByAnEditorLoadsTheSame)
{
    set("input", -3.4f);
    set("bass_note", 17.0f);
    set("glue_on", 1.0f);
    set("push_release", 770.0f);
    const auto before = allValues();
    juce::MemoryBlock saved;
    processor.getStateInformation(saved);
    const juce::String text = juce::String::fromUTF8(static_cast<const char*>(saved.getData()) + 8,
                                                     static_cast<int>(saved.getSize()) - 9);

    using Edit = std::function<juce::String(juce::String)>;
    const std::vector<std::pair<const char*, Edit>> edits = {
        {"line breaks and tabs", [](juce::String t) { return t.replace("> <", ">\r\n<").replace("><", ">\n\t<"); }},
        {"blanks round '='", [](juce::String t) { return t.replace("=", " \t=  "); }},
        {"single quotes", [](juce::String t) { return t.replace("\"", "'"); }},
        {"end tags", [](juce::String t) { return t.replace("/>", "></PARAM >"); }},
        {"no declaration", [](juce::String t) { return t.fromFirstOccurrenceOf("?>", false, false); }},
    };
    Edit all = [](juce::String t) { return t; };
    for (const auto& [what, edit] : edits)
    {
        all = [all, edit = edit](juce::String t) { return edit(all(t)); };
        for (const auto& [which, reformatted] : {std::pair{what, edit(text)}, std::pair{"all so far", all(text)}})
        {
            juce::ScopedJuceInitialiser_GUI again;
            vimbrel::VimbrelProcessor other;
            const auto block = wrap(reformatted);
            other.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
            std::vector<float> values;
            for (auto* p : other.getParameters())
                values.push_back(dynamic_cast<juce::RangedAudioParameter*>(p)->convertFrom0to1(p->getValue()));
            EXPECT_EQ(values, before) << which << ": " << reformatted;
        }
    }
}
