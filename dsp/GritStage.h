#pragma once

#include "dsp/Biquad.h"
#include "dsp/VectorMath.h"

#include <cstddef>
#include <vector>

namespace vimbrel::dsp
{

// Transient-keyed harmonic saturation of the low end.
//
// A detector on the stereo-linked low band (below 150 Hz) fires on sudden rises of level. Each firing
// opens an envelope that is held for 105 ms and released linearly over 25 ms; while it is open, each
// channel gets harmonics of its low band (three waveshapers, shaped by two band-passes around the
// focus frequency) and a gentle low shelf. The audio runs through a 10 ms lookahead delay, so the
// envelope opens slightly ahead of the transient that fired it. All arithmetic is in double.
//
// The processor writes `enabled`, `drive`, `fade` and `focus` once per block (calling `updateFocus`
// when the focus changed) and reads `lookahead` and `envelope`. `prepare` allocates; `process`
// neither allocates nor throws. While not enabled the stage outputs its input delayed by
// `lookahead`, and every filter, ring and tracker keeps running.
struct GritStage
{
    struct Channel
    {
        Biquad lowBand[2];
        Biquad outputHighPass[2];
        Biquad softSource;
        Biquad softHighPass;
        Biquad softLowPass;
        Biquad shelf;
        Biquad lowFocus[2];
        Biquad highFocus[2];
        FirstOrder driveLowPass;
        FirstOrder dcBlocker;
    };

    double sampleRate = 48000.0;
    double drive = 1.0;   // "grit" / 50, 0 .. 2
    double focus = 155.0; // "grit_focus" in Hz
    double holdMs = 130.0; // hold time plus the 25 ms release
    double fade = 1.0;     // "grit_fade" / 100
    double recoveryMs = 800.0;
    double lowGain = 1.0;   // linear gain of the lower focus band
    double highGain = 1.0;  // linear gain of the upper focus band
    double focusGain = 1.0; // linear gain of the generated signal at the focus
    bool enabled = false;
    int lookahead = 441; // samples of audio delay; 0 in low-latency mode
    Channel channels[2];
    // The lookahead ring of the input and of the low band, four values per sample (left input, right input,
    // left low band, right low band), `lookahead` + 1 samples.
    std::vector<double> delay;
    std::size_t delayPosition = 0; // offset of the write slot in `delay`, a multiple of 4
    std::size_t delayEnd = 4;      // size of `delay`
    double slowAttack = 0.0;
    double slowRelease = 0.0;
    double fastCoefficient = 0.0;
    double recovery = 0.0;
    double envelopeSmoothing = 0.0;
    double powerFloor = 0.0;
    std::vector<double> riseHistory; // fast power + 1e-30 (linear) over the last 20 ms
    std::size_t risePosition = 0;
    std::size_t riseLength = 1; // size of `riseHistory`
    int minInterval = 1;
    int holdLength = 0;
    int releaseLength = 1;
    double slowPower = 0.0;
    double fastPower = 0.0;
    double weight = 1.0; // strength of the next firing, 0 .. 1
    double triggerValue = 0.0;
    double smoothedEnvelope = 0.0;
    double balanceCoefficient = 0.0;
    double lowPower = 0.0;
    double harmonicPower = 0.0;
    int sinceTrigger = 0; // samples since the last firing, counted up to `minInterval`
    int holdCounter = 0;
    int releasePosition = 1;
    double envelope = 0.0; // the transient envelope, 0 .. 1

    void prepare(double newSampleRate, bool lowLatency);

    // Re-designs the four focus band-passes of both channels and the three gains from `focus`.
    // Filter states are kept.
    void updateFocus() noexcept;

    void process(double& left, double& right) noexcept;

    // Derived in `updateFocus`: focusGain x lowGain and focusGain x highGain.
    double lowFocusGain = 1.0;
    double highFocusGain = 1.0;

    // The sections of both channels side by side in the lanes of a vector (left in lane 0), as `process` runs
    // them: designs copied from the channels' sections at preparation (the focus band-passes at each
    // `updateFocus`), states kept here. The channels' focus band-passes get their states back after each
    // sample that runs the generator and after each batch of held samples.
    struct PairSection
    {
        simd::Double2 b0, b1, b2, a1, a2, z1, z2;
    };
    struct PairFirstOrder
    {
        simd::Double2 b0, b1, a1, z1;
    };
    struct QuadSection
    {
        simd::Double4 b0, b1, b2, a1, a2, z1, z2;
    };
    struct Lanes
    {
        PairSection lowBand[2];
        // The drive low-pass (as a second-order section with b2 = a2 = 0) on lanes 0 and 1 and the soft
        // source on lanes 2 and 3: both take the normalised input.
        QuadSection source;
        PairSection softHighPass, softLowPass;
        PairFirstOrder dcBlocker;
        PairSection outputHighPass[2]; // the first with the generator's +4 dB in its numerator
        // Focus band-passes k = 0, 1: lower band left and right, upper band left and right.
        QuadSection focus[2];
        PairSection shelf;
    };
    Lanes lanes{};

    // While the output does not depend on the generated signal (section off, or envelope closed), the
    // generator and the balance trackers need not run sample by sample: up to `backlogLength` samples of
    // their input are held and run as one batch (`runBacklog`), which gives the same states up to rounding.
    // While the section is off the shelf's input is held as well, from `shelfHeldFrom` on. The batch runs
    // when it is full, before a sample that needs the generated signal or the shelf, and before a re-design
    // of the focus.
    static constexpr std::size_t backlogLength = 64;
    struct Held
    {
        simd::Double2 low; // delayed low band, left and right
        simd::Double2 dry; // delayed input, left and right (read only from `shelfHeldFrom` on)
        double scale;
    };
    Held backlog[backlogLength]{};
    std::size_t backlogCount = 0;
    std::size_t shelfHeldFrom = 0; // first held sample whose shelf has not run; `backlogCount` if none

    // Runs the held samples; afterwards every filter and tracker is where per-sample running leaves it.
    void runBacklog() noexcept;

    // Steps of `process` after the detector while the section is on (dL, dR: the delayed input; eL, eR: the
    // delayed low band; shelvedL, shelvedR: the delayed input through the shelf). `mixOn` runs the shelf and
    // holds the sample or hands it to `mixGenerated`, which generates, tracks and mixes. The rare samples that
    // must run the held ones first take `mixAfterHeldShelf` (the first sample after switching on) and
    // `mixGeneratedAfterBacklog`; kept out of line, so that the common paths call nothing and need no frame.
    void mixOn(double dL, double dR, double eL, double eR, double scale, double& left, double& right) noexcept;
    void mixAfterHeldShelf(double dL, double dR, double eL, double eR, double scale, double& left,
                           double& right) noexcept;
    void mixGenerated(double dL, double dR, double eL, double eR, double scale, double shelvedL, double shelvedR,
                      double& left, double& right) noexcept;
    void mixGeneratedAfterBacklog(double dL, double dR, double eL, double eR, double scale, double shelvedL,
                                  double shelvedR, double& left, double& right) noexcept;

    int latency() const noexcept { return lookahead; }
};

} // namespace vimbrel::dsp
