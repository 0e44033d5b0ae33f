#pragma once

#include "Biquad.h"

#include <array>
#include <vector>

namespace vimbrel::dsp
{

// The Timing section for one channel: a fifth-order Butterworth high-pass at 22.28 Hz followed by six
// all-pass sections that turn the phase of the low end without touching its level.
//
// The all-pass placement comes from a fixed table indexed by an amount that combines the shift with the
// bass note, and is scaled in frequency by the timing frequency and the bass note. A pure recursive
// filter: no delay line, no latency, the same in both latency modes.
//
// Real-time: `prepare` sizes the history (the only allocation); `set`, `retune` and `process` allocate
// nothing, take no lock, and do a bounded amount of work per sample.
//
// A new setting while the stage plays (`retune`). The all-pass states hold the signal as the old poles
// shaped it; new coefficients over them would ring it out through the new poles at up to
// rate / (2 pi f) times its level (a low section jumping across the range bursts by 10 to 40 dB). So the
// new all-pass sections are designed apart and started from silence on the recent all-pass input, which
// the stage keeps, six time constants of each section back: they then hold the states of a stage that
// had always run at the new setting, to within -90 dB. They catch up with the live input `runInRate`
// history samples per sample, unheard, the old sections playing on, and are then crossfaded in over
// `crossfadeSeconds`. Both sides of the crossfade are what each setting alone would make of the same
// input, so it stays within the two settings' own levels; nothing is delayed. A setting asked for while
// one is being taken up waits for it to end (the latest one wins). Once in, the sections are the new
// design's, coefficient for coefficient.
class TimingStage
{
public:
    static constexpr int numSections = 9;

    // Sections 0 to 2 are the high-pass (one real pole, two pole pairs); 3 to 8 are the all-passes.
    static constexpr int firstAllPass = 3;
    static constexpr int numAllPasses = 6;

    // The history's length: six times the summed time constants of the slowest setting's all-pass
    // sections (71.7 ms, at "Timing Shift" 150 %, "Timing Frequency" 40 Hz, C1).
    static constexpr double runInSeconds = 0.44;

    // History samples the new sections run through per sample while they catch up: they are heard at
    // most 7 ms after the change at any rate (1.4 ms from the default setting), close enough to the Bass
    // stage taking up a new note at once, and the work is spread over those samples (all at once, the
    // longest run-in of a stereo pair would take over 1 ms of one core at 192 kHz, longer than a small
    // block lasts).
    static constexpr int runInRate = 64;

    // Long enough to turn the phase of the low end without a step in the waveform, short enough to
    // follow a knob.
    static constexpr double crossfadeSeconds = 0.01;

    // Designs the high-pass for the rate, places the all-passes at the neutral setting, clears every
    // state and the history. `lowLatency` is not used: the stage has no latency in either mode.
    void prepare(double newSampleRate, bool lowLatency);

    // Places the six all-pass sections at once, for a stage that is not playing (the states stay; a
    // setting being taken up is dropped).
    //   shift          "Timing Shift" / 100, 0 .. 1.5
    //   frequency      "Timing Frequency" in Hz, 40 .. 400 (100 is neutral)
    //   noteFrequency  frequency of the chosen bass note in Hz (55 is neutral)
    // Writes coefficients of sections 3 to 8 only.
    void set(double shift, double frequency, double noteFrequency) noexcept;

    // Takes up a new setting while the stage plays, as described above. Same arguments as `set`.
    void retune(double shift, double frequency, double noteFrequency) noexcept;

    double process(double x) noexcept
    {
        for (int i = 0; i < firstAllPass; ++i)
            x = sections[static_cast<size_t>(i)].process(x);

        double y = x;
        for (int i = firstAllPass; i < numSections; ++i)
            y = sections[static_cast<size_t>(i)].process(y);
        if (runInLeft > 0 || fadeRemaining > 0)
            y = takeUp(x, y);

        history[historyIndex] = x;
        if (++historyIndex == history.size())
            historyIndex = 0;
        return y;
    }

    int latency() const noexcept { return 0; }

    double sampleRate = 48000.0;
    std::array<Biquad, numSections> sections{};

private:
    using AllPasses = std::array<Biquad, numAllPasses>;

    void design(double shift, double frequency, double noteFrequency, Biquad* allPasses) const noexcept;
    void startRunIn() noexcept;
    double runIncoming(double x) noexcept;
    double takeUp(double input, double current) noexcept;

    // The all-pass input (the high-pass output) of the last `runInSeconds`, a ring whose oldest value is
    // at `historyIndex`. One slot before `prepare`, so that `process` is always safe.
    std::vector<double> history = std::vector<double>(1, 0.0);
    size_t historyIndex = 0;

    AllPasses incoming{};   // the new design being run in, then faded in
    size_t runInLeft = 0;   // history samples the incoming sections have still to run through
    int fadeLength = 1;
    int fadeRemaining = 0;
    double fadeStep = 1.0;
    AllPasses pending{};    // a design asked for while another is being taken up
    bool hasPending = false;
};

} // namespace vimbrel::dsp
