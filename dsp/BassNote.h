#pragma once

#include <cmath>

namespace vimbrel::dsp
{

// Frequency in Hz of a "bass_note" choice index (0 = C1 ... 9 = A1 ... 23 = B2), equal temperament on
// A4 = 440 Hz. Computed in single precision, as the timing and bass stages are tuned from this exact
// float: index 9 gives exactly 55 Hz (2^-3 x 440), index 0 gives 32.7032 Hz and index 23 gives 123.4708 Hz.
//
// The raw parameter value is truncated to its integer index. Values outside the choice's range (and NaN)
// are held to the nearest note so that the float-to-int conversion is always defined.
inline float bassNoteFrequency(float noteIndex) noexcept
{
    constexpr float lowestIndex = 0.0f;
    constexpr float highestIndex = 23.0f;

    if (!(noteIndex >= lowestIndex))
        noteIndex = lowestIndex;
    else if (noteIndex > highestIndex)
        noteIndex = highestIndex;

    const int index = static_cast<int>(noteIndex);
    const float semitonesFromA4 = static_cast<float>(index - 45) / 12.0f;
    return 440.0f * std::exp2(semitonesFromA4);
}

} // namespace vimbrel::dsp
