#pragma once

#include "dsp/Biquad.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vimbrel::dsp
{

// The Stereo Image section: adds to the side a decorrelated copy of the mid. The mid runs through eight
// all-passes that scatter its phase between 600 Hz and 9 kHz and a 1 kHz to 8 kHz band limit; the
// result is added to the side, scaled by the width and by a transient-sensitive ratio (slow over fast
// envelope of the band-limited mid, 0.25 .. 1) that pulls the addition back during attacks. The mid is
// left as it is, so the mono sum does not change.
//
// The width is the tone stage's cached `width` ("stereo_image" x 0.2 while Stereo Image is on, else 0).
// The filters and envelopes run every sample whatever the width, so switching the section on starts
// from settled envelopes. No latency. Real-time: nothing is allocated anywhere; `process` is twelve
// biquad steps, three one-pole updates and one division.
struct ImageStage
{
    static constexpr int allPasses = 8;
    static constexpr int sections = allPasses + 2; // the all-passes, then the band limit

    // All-pass centres, Hz: 600 Hz to 9 kHz in seven steps of 15^(1/7); and their Q.
    static constexpr double allPassFrequencies[allPasses] = {600.0,
                                                             883.4140201082081,
                                                             1300.7005515395758,
                                                             1915.0951719875673,
                                                             2819.703207958929,
                                                             4151.6089107583475,
                                                             6112.649196283483,
                                                             9000.0};
    static constexpr double allPassQ[allPasses] = {0.7, 1.1, 0.8, 1.3, 0.9, 1.2, 0.75, 1.0};

    static constexpr double bandLow = 1000.0;  // Hz, high-pass of the band limit
    static constexpr double bandHigh = 8000.0; // Hz, low-pass of the band limit
    static constexpr double bandQ = 0.7071067811865476;

    static constexpr double fastTime = 0.002; // seconds, attack-following envelope
    static constexpr double slowTime = 0.06;  // seconds, sustained-level envelope
    static constexpr double ratioTime = 0.03; // seconds, smoothing of slow / fast
    static constexpr double minimumRatio = 0.25;
    static constexpr double levelFloor = 1e-12; // keeps slow / fast finite in silence

    // The added side per unit of width: -12 dB (0.251188643150958) over 12, so 0.4186 of the
    // decorrelated mid at the widest setting (width 20).
    static constexpr double widthGain = 0.251188643150958;
    static constexpr double widthDivisor = 12.0;

    std::array<Biquad, sections> decorrelator{};
    std::array<Biquad, 2> detector{}; // the band limit alone: high-pass, low-pass
    double fastLevel = 0.0;
    double slowLevel = 0.0;
    double ratio = 0.0;
    double fastCoefficient = 0.0; // one-pole c, used as y = (1 - c) x + c y
    double slowCoefficient = 0.0;
    double ratioCoefficient = 0.0;

    void prepare(double sampleRate) noexcept
    {
        for (int i = 0; i < allPasses; ++i)
            decorrelator[i].setAllPass(allPassFrequencies[i], allPassQ[i], sampleRate);
        detector[0].setHighPass(bandLow, bandQ, sampleRate);
        detector[1].setLowPass(bandHigh, bandQ, sampleRate);
        decorrelator[allPasses] = detector[0];
        decorrelator[allPasses + 1] = detector[1];

        fastCoefficient = std::exp(-1.0 / (fastTime * sampleRate));
        slowCoefficient = std::exp(-1.0 / (slowTime * sampleRate));
        ratioCoefficient = std::exp(-1.0 / (ratioTime * sampleRate));
        reset();
    }

    // Clears the filter states, the envelopes and the ratio; coefficients stay.
    void reset() noexcept
    {
        for (auto& section : decorrelator)
            section.reset();
        for (auto& section : detector)
            section.reset();
        fastLevel = 0.0;
        slowLevel = 0.0;
        ratio = 0.0;
    }

    // One sample: `mid` and `side` are the tone stage's outputs, `side` is updated in place; `width` is
    // the tone stage's `width` (0 .. 20). At width 0 the side is left bit-identical.
    void process(double mid, double& side, double width) noexcept
    {
        double y = mid;
        for (auto& section : decorrelator)
            y = section.process(y);

        const double a = std::abs(detector[1].process(detector[0].process(mid)));
        slowLevel = (1.0 - slowCoefficient) * a + slowCoefficient * slowLevel;
        fastLevel = (1.0 - fastCoefficient) * a + fastCoefficient * fastLevel;
        const double q = std::min(std::max(slowLevel / (fastLevel + levelFloor), minimumRatio), 1.0);
        ratio = (1.0 - ratioCoefficient) * q + ratioCoefficient * ratio;

        if (width > 0.0)
            side += ((width * widthGain) / widthDivisor) * ratio * y;
    }
};

} // namespace vimbrel::dsp
