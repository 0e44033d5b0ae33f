#pragma once

#include "dsp/Biquad.h"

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
        std::vector<double> inputDelay;
        std::vector<double> lowDelay;

        // The generated signal for one low-band sample x; `scale` normalises the waveshapers' input
        // to the slow level of the low band.
        double harmonics(const GritStage& stage, double x, double scale) noexcept;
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
    std::size_t delayPosition = 0;
    double slowAttack = 0.0;
    double slowRelease = 0.0;
    double fastCoefficient = 0.0;
    double recovery = 0.0;
    double envelopeSmoothing = 0.0;
    double powerFloor = 0.0;
    std::vector<double> riseHistory; // fast power + 1e-30 (linear) over the last 20 ms
    std::size_t risePosition = 0;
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
    int sinceTrigger = 0;
    int holdCounter = 0;
    int releasePosition = 1;
    double envelope = 0.0; // the transient envelope, 0 .. 1

    void prepare(double newSampleRate, bool lowLatency);

    // Re-designs the four focus band-passes of both channels and the three gains from `focus`.
    // Filter states are kept.
    void updateFocus() noexcept;

    void process(double& left, double& right) noexcept;

    // `Channel::harmonics` of both channels in one pass over their sections (what `process` runs).
    void generate(double xL, double xR, double scale, double& hL, double& hR) noexcept;

    int latency() const noexcept { return lookahead; }
};

} // namespace vimbrel::dsp
