#include "processor/XmlNesting.h"

#include "processor/StrictUtf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vimbrel::state
{
namespace
{
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The ASCII characters the reader takes for part of a name.
bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == ':' || c == '.';
}

// Characters whose class the reader takes from the C library's locale (iswspace, iswalnum).
bool isLocaleDependent(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (byte >= 0x1c && byte <= 0x1f);
}

bool isXmlChar(std::uint64_t c)
{
    return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd) ||
           (c >= 0x10000 && c <= 0x10ffff);
}

int digitValue(char c, bool hexadecimal)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (hexadecimal && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (hexadecimal && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// How a stretch of the text ended: at what the caller looks for next, where the reader stops reading (the end
// of the text or of the root element: nothing deeper follows), or at something the text is refused for.
enum class Step
{
    on,
    end,
    refused
};

class Scan
{
public:
    Scan(std::string_view textToScan, const XmlLimits& limitsToKeep) : text(textToScan), limits(limitsToKeep)
    {
    }

    bool isWithin()
    {
        if (!isStrictUtf8(text))
            return false;

        // Before the root element: the declaration, blanks, comments and processing instructions.
        if (!skipBlanks())
            return true;
        if (startsWith("<!DOCTYPE"))
            return false;
        if (peek() != '<')
            return !isLocaleDependent(peek()); // no root element: the reader returns nothing

        int open = 0; // elements whose content is being read
        for (;;)
        {
            // At the '<' of a start tag, which holds an element `open + 1` levels deep.
            if (open + 1 > limits.levels || ++elements > limits.elements)
                return false;
            const Step tag = startTag();
            if (tag != Step::on)
                return tag == Step::end;
            if (opensContent)
                ++open;
            else if (open == 0)
                return true; // the root element is read, and so is the document

            const Step content = contentToNextStartTag(open);
            if (content != Step::on)
                return content == Step::end;
        }
    }

private:
    std::string_view text;
    const XmlLimits& limits;
    std::size_t position = 0;
    bool opensContent = false;
    int elements = 0;
    int attributesInAll = 0;
    int references = 0;

    bool atEnd() const { return position >= text.size(); }
    char peek(std::size_t ahead = 0) const { return position + ahead < text.size() ? text[position + ahead] : '\0'; }
    bool startsWith(std::string_view s) const { return text.substr(position).substr(0, s.size()) == s; }
    void advance(std::size_t count = 1) { position = std::min(position + count, text.size()); }

    // Moves past the next `terminator`; at the end of the text if there is none.
    bool skipPast(std::string_view terminator)
    {
        const auto found = text.find(terminator, position);
        position = found == std::string_view::npos ? text.size() : found + terminator.size();
        return found != std::string_view::npos;
    }

    // Blanks, comments and processing instructions, which the reader passes over between the parts of a
    // tag and between elements. False at the end of the text, or at a comment or instruction without end.
    bool skipBlanks()
    {
        for (;;)
        {
            while (!atEnd() && isBlank(peek()))
                ++position;
            if (atEnd())
                return false;
            if (startsWith("<!--"))
            {
                advance(4);
                if (!skipPast("-->"))
                    return false;
            }
            else if (startsWith("<?"))
            {
                advance(2);
                if (!skipPast("?>"))
                    return false;
            }
            else
            {
                return true;
            }
        }
    }

    void skipName()
    {
        while (!atEnd() && isNameChar(peek()))
            ++position;
    }

    // At a '&': moves past the reference, or refuses one that is not XML's.
    Step skipReference()
    {
        if (++references > limits.references)
            return Step::refused;
        advance();
        for (std::string_view name : {"amp;", "quot;", "apos;", "lt;", "gt;"})
        {
            // The reader compares these names without regard to case.
            std::size_t i = 0;
            while (i < name.size() && lowerAscii(peek(i)) == name[i])
                ++i;
            if (i == name.size())
            {
                advance(name.size());
                return Step::on;
            }
        }
        if (peek() != '#')
            return Step::refused;
        const bool hexadecimal = peek(1) == 'x' || peek(1) == 'X';
        advance(hexadecimal ? 2 : 1);
        // The reader gives up beyond 8 hexadecimal or 12 decimal digits.
        const std::size_t maxDigits = hexadecimal ? 8 : 12;
        std::uint64_t code = 0;
        std::size_t digits = 0;
        for (int value; digits <= maxDigits && (value = digitValue(peek(), hexadecimal)) >= 0; ++digits, advance())
            code = code * (hexadecimal ? 16 : 10) + static_cast<std::uint64_t>(value);
        if (digits == 0 || digits > maxDigits || peek() != ';' || !isXmlChar(code))
            return Step::refused;
        advance();
        return Step::on;
    }

    // At a quote: moves past the quoted value.
    Step skipQuoted()
    {
        const char quote = peek();
        advance();
        for (int length = 0;;)
        {
            if (atEnd())
                return Step::end;
            if (peek() == quote)
            {
                advance();
                return Step::on;
            }
            // Bytes 80 to BF continue a character.
            if ((static_cast<unsigned char>(peek()) & 0xc0) != 0x80 && ++length > limits.valueLength)
                return Step::refused;
            if (peek() != '&')
                advance();
            else if (skipReference() == Step::refused)
                return Step::refused;
        }
    }

    // At a '<' that starts an element: moves past its start tag and tells whether content follows.
    Step startTag()
    {
        advance();
        if (!isNameChar(peek()))
        {
            if (isLocaleDependent(peek()))
                return Step::refused;
            skipBlanks();
            if (!isNameChar(peek()))
                return Step::refused; // a tag without a name
        }
        skipName();
        for (int attributes = 0;;)
        {
            if (!skipBlanks())
                return Step::end;
            const char c = peek();
            if (c == '/' && peek(1) == '>')
            {
                advance(2);
                opensContent = false;
                return Step::on;
            }
            if (c == '>')
            {
                advance();
                opensContent = true;
                return Step::on;
            }
            if (!isNameChar(c))
                return Step::refused;
            skipName();
            if (!skipBlanks())
                return Step::end;
            if (peek() != '=')
                return Step::refused;
            advance();
            if (!skipBlanks())
                return Step::end;
            if (peek() != '"' && peek() != '\'')
            {
                // The reader ends the element here, without content; its parent's content resumes at this
                // character.
                opensContent = false;
                return isLocaleDependent(peek()) ? Step::refused : Step::on;
            }
            if (++attributes > limits.attributes || ++attributesInAll > limits.attributesInAll)
                return Step::refused;
            if (const Step value = skipQuoted(); value != Step::on)
                return value;
        }
    }

    // In the content of the innermost of `open` elements: moves to the '<' of the next start tag, closing
    // elements on the way.
    Step contentToNextStartTag(int& open)
    {
        for (;;)
        {
            const std::size_t before = position;
            if (!skipBlanks())
                return Step::end;
            if (peek() == '<' && peek(1) == '/')
            {
                // An end tag runs to the next '>', whatever it holds.
                if (!skipPast(">") || --open == 0)
                    return Step::end;
            }
            else if (startsWith("<![CDATA["))
            {
                advance(9);
                if (!skipPast("]]>"))
                    return Step::end;
            }
            else if (peek() == '<')
            {
                return Step::on;
            }
            else
            {
                // Text, the blanks before it included, up to a '<' that starts no comment. Where that is the
                // very start, a processing instruction is followed by text, and the reader goes round this
                // spot for ever.
                position = before;
                if (const Step step = skipText(); step != Step::on)
                    return step;
                if (position == before)
                    return Step::refused;
            }
        }
    }

    Step skipText()
    {
        for (;;)
        {
            if (atEnd())
                return Step::end;
            if (startsWith("<!--"))
            {
                advance(4);
                if (!skipPast("-->"))
                    return Step::end;
            }
            else if (peek() == '<')
            {
                return Step::on;
            }
            else if (peek() != '&')
            {
                advance();
            }
            else if (skipReference() == Step::refused)
            {
                return Step::refused;
            }
        }
    }
};
} // namespace

bool nestsWithin(std::string_view text, int maxLevels)
{
    XmlLimits limits;
    limits.levels = maxLevels;
    return Scan(text, limits).isWithin();
}

bool isWithin(std::string_view text, const XmlLimits& limits)
{
    return Scan(text, limits).isWithin();
}
} // namespace vimbrel::state
