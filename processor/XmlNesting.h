#pragma once

#include <climits>
#include <string_view>

namespace vimbrel::state
{
// Bounds on what JUCE's XML reader builds from a text, counted the way that reader counts them.
struct XmlLimits
{
    int levels = INT_MAX;          // elements inside one another, the root element being level 1
    int elements = INT_MAX;        // start tags read, the root's included
    int attributes = INT_MAX;      // attributes with a quoted value on one element
    int attributesInAll = INT_MAX; // the same over the whole document
    int valueLength = INT_MAX;     // characters of one value, a reference or a UTF-8 sequence counting one
    int references = INT_MAX;      // character and entity references, in attribute values and text
};

// Whether JUCE's XML reader, given `text`, would nest no element deeper than `maxLevels` (the root element is
// level 1). That reader recurses once per level and exhausts the stack at some tens of thousands of levels;
// this finds the answer in one pass over the bytes, without recursion, following the reader's own rules:
// blanks, comments and processing instructions between the parts of a tag, quoted attribute values (which
// may hold '<' and '>'), self-closing tags, end tags that run to the next '>', CDATA sections, an element
// whose attribute has no quoted value ending there without children, and reading that stops at the end of
// the root element or of the text.
//
// Also false, whatever the depth, for text that is not strict UTF-8 (StrictUtf8.h: the reader would decode
// characters this pass does not see), where the reader's result would depend on more than the text, and where
// it would stop with an error anyway:
// - a '&' that does not begin one of XML's references (&amp; &lt; &gt; &quot; &apos; or a decimal or
//   hexadecimal reference to a character XML allows): the reader jumps to the next ';' wherever it is, or
//   reads past the end of the text;
// - a character beyond ASCII, or one of the ASCII separators 0x1c to 0x1f, inside a tag or before the root
//   element: the reader asks the C library's locale whether it is a blank or part of a name;
// - a processing instruction followed by text in an element's content: the reader never finishes;
// - a document type declaration, a tag without a name, an attribute without '=' and any other character a
//   tag cannot hold.
bool nestsWithin(std::string_view text, int maxLevels);

// The same reading, false also where the document the reader would build exceeds any of `limits`.
bool isWithin(std::string_view text, const XmlLimits& limits);
} // namespace vimbrel::state
