#pragma once

#include "Biquad.h"

#include <array>

namespace vimbrel::dsp
{

// The Timing section for one channel: a fifth-order Butterworth high-pass at 22.28 Hz followed by six
// all-pass sections that turn the phase of the low end without touching its level.
//
// The all-pass placement comes from a fixed table indexed by an amount that combines the shift with the
// bass note, and is scaled in frequency by the timing frequency and the bass note. A pure recursive
// filter: no delay line, no latency, the same in both latency modes.
//
// Real-time: `prepare` and `set` only compute coefficients (nothing is allocated anywhere); `set` never
// touches a state value, so a running stage can be re-designed between blocks without a click.
class TimingStage
{
public:
    static constexpr int numSections = 9;

    // Sections 0 to 2 are the high-pass (one real pole, two pole pairs); 3 to 8 are the all-passes.
    static constexpr int firstAllPass = 3;
    static constexpr int numAllPasses = 6;

    // Designs the high-pass for the rate, places the all-passes at the neutral setting and clears every
    // state. `lowLatency` is not used: the stage has no latency in either mode.
    void prepare(double newSampleRate, bool lowLatency) noexcept;

    // Places the six all-pass sections.
    //   shift          "Timing Shift" / 100, 0 .. 1.5
    //   frequency      "Timing Frequency" in Hz, 40 .. 400 (100 is neutral)
    //   noteFrequency  frequency of the chosen bass note in Hz (55 is neutral)
    // Writes coefficients of sections 3 to 8 only.
    void set(double shift, double frequency, double noteFrequency) noexcept;

    double process(double x) noexcept
    {
        for (auto& section : sections)
            x = section.process(x);
        return x;
    }

    int latency() const noexcept { return 0; }

    double sampleRate = 48000.0;
    std::array<Biquad, numSections> sections{};
};

} // namespace vimbrel::dsp
