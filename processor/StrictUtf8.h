#pragma once

#include <string_view>

namespace vimbrel::state
{
// Whether `text` is UTF-8 in its one valid form: every character in the shortest sequence that encodes it,
// no surrogate halves (U+D800 to U+DFFF), nothing above U+10FFFF, no sequence cut short. JUCE's own check
// lets overlong forms through (C0 BC for '<'), which its decoder then reads as the ASCII character they
// spell, while a reader of the bytes sees no such character: outside text has to pass this before any JUCE
// string or XML function sees it.
bool isStrictUtf8(std::string_view text);
} // namespace vimbrel::state
