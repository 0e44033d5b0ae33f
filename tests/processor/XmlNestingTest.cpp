/*
 * Tests the two scans in vimbrel::state that judge a text before JUCE's XML reader builds it.
 * nestsWithin checks nesting depth against a level count, and isWithin checks element, attribute,
 * value-length and reference counts against an XmlLimits. The table tests give each case a
 * description, a text and the expected verdict, and report the description and text on a mismatch.
 * A randomised test builds texts from XML fragments and finds the least level count the scan
 * accepts. Wherever juce::parseXML returns an element for that text, vimbrel::testing::levels must
 * count exactly that depth in the tree it built.
 */
#include "processor/XmlNesting.h"
#include "StateTexts.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{
// One table row: what names the case in failure messages, text is scanned as raw bytes, and
// accepted is the verdict expected.
struct Case
{
    const char* what;
    std::string text;
    bool accepted;
};

// Runs every case against one shared level limit, so a single table mixes texts that pass and fail
// at that depth.
void expectAll(const std::vector<Case>& cases, int maxLevels)
{
    for (const auto& c : cases)
        EXPECT_EQ(vimbrel::state::nestsWithin(c.text, maxLevels), c.accepted) << c.what << ": " << c.text;
}
} // namespace

// With a limit of three, a root holding two levels of children passes and one level more fails.
// Quoted values, comments in content, CDATA, processing instructions and the document head add no
// level. Quotes in text, a comment inside a tag, a blank after '<' and an end tag running to the
// next '>' leave the later tags counted. Texts the reader stops early on pass whatever follows: an
// unquoted value, anything after the root, a value cut off at the end, or no root at all.
TEST(XmlNestingTest, CountsLevelsTheWayJucesReaderNestsThem)
{
    expectAll({
                  {"a root alone", "<r/>", true},
                  {"three levels", "<r><a><b/></a></r>", true},
                  {"four levels", "<r><a><b><c/></b></a></r>", false},
                  {"siblings", "<r><a/><a></a><a><b/></a><a/></r>", true},
                  {"'<' in quoted values", "<r x=\"<a><b><c>\" y='<a>'><a/></r>", true},
                  {"'/>' in a quoted value", "<r x=\"/>\"><a><b><c/></b></a></r>", false},
                  {"'>' in a quoted value", "<r x='a>b'><a><b><c/></b></a></r>", false},
                  {"the other quote in a quoted value", "<r x='\"'><a><b><c/></b></a></r>", false},
                  {"quotes in text", "<r>\"<a>'<b>\"<c/></b></a></r>", false},
                  {"a comment in content", "<r><!-- <a><b><c> --><a/></r>", true},
                  {"a comment inside a tag", "<r <!-- /> --> ><a><b><c/></b></a></r>", false},
                  {"a CDATA section", "<r><![CDATA[<a><b><c>]]><a/></r>", true},
                  {"a CDATA section ends at ']]>' only", "<r><a><![CDATA[]></a></r>]]><b><c/></b></a></r>", false},
                  {"a processing instruction", "<r><?p <a><b><c> ?><a/></r>", true},
                  {"an end tag runs to the next '>'", "<r><a></a \"><b><c><d/></c></b>\"></r>", false},
                  {"a blank after '<'", "<r>< a>< b><c/></b></a></r>", false},
                  {"an unquoted value ends the element", "<r><a x=y><b><c/></b></r>", true},
                  {"reading stops after the root", "<r/><a><b><c><d>", true},
                  {"the head of a document", "<?xml version=\"1.0\"?>\n<!-- c -->\t<r><a><b/></a></r>", true},
                  {"text ending inside a value", "<r><a><b x=\"<c><d>", true},
                  {"no root", "text", true},
              },
              3);
}

// A limit of 64 takes depth out of play, so each case tests what the scan refuses outright. That
// covers references that are unknown, unterminated, to NUL or a surrogate, beyond Unicode or too
// long, and non-ASCII bytes where names or blanks go. It also covers a DOCTYPE, nameless tags,
// attributes without '=', text after a processing instruction, and malformed UTF-8. Non-ASCII
// letters inside values and text stay accepted.
TEST(XmlNestingTest, RefusesTextThatJucesReaderWouldMisread)
{
    expectAll({
                  {"XML's references", "<r x=\"&amp;&LT;&#60;&#x3c;&quot;&apos;&gt;\">&#x1F600;&#000000000065;</r>", true},
                  {"an unknown entity", "<r x=\"&bogus;\"/>", false},
                  {"a reference without ';'", "<r>&amp</r>", false},
                  {"a bare '&'", "<r>a & b</r>", false},
                  {"a character reference at the end of the text", "<r x=\"&#x", false},
                  {"a reference to NUL", "<r>&#0;</r>", false},
                  {"a reference to a surrogate", "<r>&#xD800;</r>", false},
                  {"a reference beyond Unicode", "<r>&#x110000;</r>", false},
                  {"13 decimal digits", "<r>&#0000000000065;</r>", false},
                  {"9 hexadecimal digits", "<r>&#x000000041;</r>", false},
                  {"a name beyond ASCII", "<r><\xc3\xa9/></r>", false},
                  {"a blank beyond ASCII in a tag", "<r\xc2\xa0/>", false},
                  {"a separator after '='", "<r a=\x1f\"v\"/>", false},
                  {"a blank beyond ASCII before the root", "\xc2\xa0<r/>", false},
                  {"letters beyond ASCII in values and text", "<r a=\"\xc3\xa9\">\xc3\xa9</r>", true},
                  {"a document type declaration", "<!DOCTYPE r><r/>", false},
                  {"a tag without a name", "<r><=/></r>", false},
                  {"an attribute without '='", "<r a/>", false},
                  {"a processing instruction followed by text", "<r><?p?>x</r>", false},
                  // JUCE's reader decodes these to the characters they spell; read as bytes they are text.
                  {"an overlong '<'", "<r>\xc0\xbc" "a>\xc0\xbc" "a></r>", false},
                  {"an overlong '?' ending the declaration", "<?xml version=\"1.0\"\xe0\x80\xbf><r/>", false},
                  {"an overlong '<' of four bytes", " \xf0\x80\x80\xbc", false},
                  {"a surrogate", "<r>\xed\xa0\x80</r>", false},
                  {"beyond U+10FFFF", "<r>\xf4\x90\x80\x80</r>", false},
                  {"a sequence cut short at the end", "<r/>\xe2\x82", false},
              },
              64);
}

// Each case sets a single field of XmlLimits, and every other field keeps the default XmlLimits
// gives it.
TEST(XmlNestingTest, CountsWhatTheReaderBuildsAgainstItsLimits)
{
    // Like the file's Case, with the limits to scan against added.
    struct Case
    {
        const char* what;
        std::string text;
        vimbrel::state::XmlLimits limits;
        bool accepted;
    };
    // Builds default limits with the field picked by member pointer set to value, so
    // limit(&L::elements, 3) caps only the element count at three.
    const auto limit = [](int vimbrel::state::XmlLimits::*field, int value) {
        vimbrel::state::XmlLimits limits;
        limits.*field = value;
        return limits;
    };
    using L = vimbrel::state::XmlLimits;
    // Elements are counted only up to the end of the root, not inside values. Attributes are
    // counted per element and across the whole text, and an unquoted value is no attribute. A
    // value's length is counted in decoded characters, so a reference or one multi-byte sequence
    // counts as one. References in text and in values add up against one limit.
    const std::vector<Case> cases = {
        {"three elements", "<r><a/><b x='<c/>'/></r><d/>", limit(&L::elements, 3), true},
        {"four elements", "<r><a/><b/><c/></r>", limit(&L::elements, 3), false},
        {"three attributes", "<r a='1' b=\"2\"><a a='' b='' c=''/></r>", limit(&L::attributes, 3), true},
        {"four attributes", "<r><a a='' b='' c='' d=''/></r>", limit(&L::attributes, 3), false},
        {"an unquoted value is no attribute", "<r><a a='' b='' c='' d=e></r>", limit(&L::attributes, 3), true},
        {"four attributes in all", "<r a=''><a b=''/><a c='' d=''/></r>", limit(&L::attributesInAll, 4), true},
        {"five attributes in all", "<r a=''><a b=''/><a c='' d='' e=''/></r>", limit(&L::attributesInAll, 4), false},
        {"a value of four characters", "<r a='&amp;\xc3\xa9\xf0\x9f\x98\x80x' b=\"&#60;&lt;'\\\"/>", limit(&L::valueLength, 4), true},
        {"a value of five characters", "<r a='&amp;\xc3\xa9\xf0\x9f\x98\x80xy'/>", limit(&L::valueLength, 4), false},
        {"two references", "<r a='&lt;'>&#x41;</r>", limit(&L::references, 2), true},
        {"three references in text", "<r>&lt;&gt;<a>&amp;</a></r>", limit(&L::references, 2), false},
        {"three references in values", "<r a='&lt;&gt;'><a a=\"&amp;\"/></r>", limit(&L::references, 2), false},
    };
    // A failure prints the description and the text.
    for (const auto& c : cases)
        EXPECT_EQ(vimbrel::state::isWithin(c.text, c.limits), c.accepted) << c.what << ": " << c.text;
}

// Random text from the pieces XML is made of: wherever the scan lets JUCE's reader at the text and the reader
// returns an element, the least number of levels the scan allows is the depth of what the reader built.
TEST(XmlNestingTest, AgreesWithJucesReaderOnRandomText)
{
    // Fragments chosen to reach the scan's edge cases: whole and unfinished tags, lone quotes and
    // ampersands, comment, CDATA and processing-instruction delimiters, and a non-ASCII letter.
    const std::vector<std::string> pieces = {
        "<a>", "<b x=\"1\">", "<c/>", "</a>", "</b>", "<a", "<b", ">", "/>", "</", "<", " ", "\n", "x", "=", "\"",
        "'", "&amp;", "&#60;", "&", ";", "<!--", "-->", "<?p", "?>", "<![CDATA[", "]]>", "\xc3\xa9",
        // Overlong forms of '<', '>', '/' and '?', which JUCE's reader decodes to those characters.
        "\xc0\xbc", "\xe0\x80\xbe", "\xf0\x80\x80\xaf", "\xe0\x80\xbf"};
    // A fixed seed draws the same texts on every run, so any failure repeats.
    std::mt19937 rng(7);
    // Every fourth text may hold the overlong forms, the last four pieces.
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 5);
    std::uniform_int_distribution<std::size_t> anyPiece(0, pieces.size() - 1);
    // Each text takes 1 to 40 pieces, then up to 10 closing tags from a second draw divided by
    // four.
    std::uniform_int_distribution<int> length(1, 40);
    int compared = 0;
    for (int i = 0; i < 100000; ++i)
    {
        // Half of the texts start with a root element, so that more of them parse.
        std::string text = i % 2 == 0 ? "<r>" : "";
        for (int n = length(rng); n > 0; --n)
            text += pieces[i % 4 == 3 ? anyPiece(rng) : piece(rng)];
        // End tags close whichever element is open, so that more of the texts are whole documents.
        for (int n = length(rng) / 4; n > 0; --n)
            text += "</a>";

        // Searches upward from zero for the least level count that nestsWithin accepts. A text
        // refused at every count up to 16 is skipped, which also drops texts refused for reasons
        // other than depth.
        int allowed = 0;
        while (allowed <= 16 && !vimbrel::state::nestsWithin(text, allowed))
            ++allowed;
        if (allowed > 16)
            continue;
        // Only texts that both the scan and the reader accept are compared.
        if (auto xml = juce::parseXML(juce::String::fromUTF8(text.data(), static_cast<int>(text.size()))))
        {
            // The depth of the tree the reader built must equal the least level count the scan
            // allowed.
            EXPECT_EQ(vimbrel::testing::levels(*xml), allowed) << text;
            ++compared;
        }
    }
    // Keeps the comparison from passing vacuously: more than 10000 of the 100000 texts must reach
    // a parsed element.
    EXPECT_GT(compared, 10000);
}
