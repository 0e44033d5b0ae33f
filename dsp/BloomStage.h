#pragma once

#include "dsp/BlockExtremum.h"

#include <cstddef>
#include <vector>

namespace vimbrel::dsp
{

// A level-dependent lift of quiet passages.
//
// One stereo-linked peak follower with a lookahead (5 ms, 0.5 ms in low-latency mode) sets one
// full-band gain between 1 + `amount` at silence and 1 at full scale; "Bloom Curve" bends the curve
// between these ends. The gain multiplies the input delayed by the lookahead, so it has settled for
// a new level by the time that level leaves the stage. `prepare` allocates; `process` allocates
// nothing (the sliding maximum works on fixed blocks). While not enabled the stage outputs its input
// delayed by `latency()` and the follower keeps running.
struct BloomStage
{
    // The level follower and the delay lines.
    struct Band
    {
        BlockMaximum peaks; // maximum of the peak level over the last N samples, N = `lookahead` + 1
        std::vector<double> average; // ring of the last N window maxima
        std::size_t averageIndex = 0; // position of the oldest value in `average`
        double sum = 0.0;             // sum of the values in `average`
        double envelope = 0.0;        // the followed level, linear (1 = full scale)
        std::vector<double> delayLeft, delayRight; // the input delayed by the lookahead

        // Follows one sample of the undelayed input and returns the gain for the delayed one.
        double gain(double left, double right, const BloomStage& stage) noexcept;
    };

    double sampleRate = 48000.0;
    double amount = 0.5; // the lift at silence, 0 .. 1
    double curve = 0.0;  // shape of the gain curve, -0.9 .. 3
    double envelopeCoefficient = 0.0; // 40 ms release of the follower
    int lookahead = 240;
    std::size_t delayIndex = 0;
    bool enabled = false;
    Band band;

    void prepare(double newSampleRate, bool lowLatency);

    void setEnabled(bool on) noexcept { enabled = on; }

    // Raw "bloom" (0 .. 100 %) and "bloom_curve" (-100 .. 100).
    void setAmounts(float bloom, float bloomCurve) noexcept
    {
        amount = bloom / 100.0;
        curve = bloomCurve < 0.0f ? bloomCurve * 0.009 : bloomCurve * 0.03;
    }

    void process(double& left, double& right) noexcept;

    int latency() const noexcept { return lookahead; }
};

} // namespace vimbrel::dsp
