#include "processor/StrictUtf8.h"

#include <cstddef>

namespace vimbrel::state
{
namespace
{
bool within(unsigned char b, unsigned char low, unsigned char high) { return b >= low && b <= high; }
} // namespace

bool isStrictUtf8(std::string_view text)
{
    const auto byteAt = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();)
    {
        const unsigned char lead = byteAt(i);
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        // The lead byte gives the length and the range of the second byte; the others are 80 to BF. The
        // ranges after E0, ED, F0 and F4 leave out overlong forms, surrogates and what lies beyond U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        if (within(lead, 0xc2, 0xdf))
            length = 2;
        else if (within(lead, 0xe0, 0xef))
            length = 3;
        else if (within(lead, 0xf0, 0xf4))
            length = 4;
        else
            return false; // a continuation byte, C0, C1 or F5 to FF
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
        else if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
        if (text.size() - i < length || !within(byteAt(i + 1), low, high))
            return false;
        for (std::size_t k = 2; k < length; ++k)
            if (!within(byteAt(i + k), 0x80, 0xbf))
                return false;
        i += length;
    }
    return true;
}
} // namespace vimbrel::state
