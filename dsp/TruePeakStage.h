#pragma once

#include "dsp/Oversampler.h"

#include <array>
#include <cstddef>
#include <vector>

namespace vimbrel::dsp
{

// Holds the output below the ceiling measured as a true peak.
//
// Both channels are oversampled four times to estimate their inter-sample peaks; the reduction that
// would bring the larger one 0.15 dB below the ceiling is held by a sliding minimum and smoothed by
// a moving average over the same N = lookahead + 1 samples, and applied to the signal delayed so
// that the full reduction arrives exactly with the peak that asked for it. A final clamp keeps every
// sample at or below the ceiling.
//
// Real-time: `prepare` allocates (the minimum's queue lives in a fixed ring of N entries);
// `setCeiling` and `process` never allocate, lock or throw.
class TruePeakStage
{
public:
    void prepare(double sampleRate, bool lowLatency);

    // "ceiling", dB true peak; once per block.
    void setCeiling(double db) noexcept;

    // One stereo sample in place.
    void process(double& left, double& right) noexcept;

    // lookahead + oversamplerLatency: 104 at 48 kHz, 32 in low-latency mode.
    int latency() const noexcept { return lookahead + oversamplerLatency; }

    int lookahead = 0;          // samples by which the reduction leads its peak
    int oversamplerLatency = 0; // delay of the interpolator in base samples: 32, or 8

private:
    static constexpr double marginDb = 0.15; // headroom below the ceiling for the estimate's error

    // The per-sample path of one mode, Taps being the oversampling kernel's length in that mode.
    template <int Taps>
    [[gnu::always_inline]] void processFor(double& left, double& right) noexcept;

    Oversampler::Pair oversamplers; // left and right; only `up` is used
    // Monotonic queue of (index, reduction in dB), values strictly increasing from the oldest entry.
    std::vector<std::size_t> minimaIndices;
    std::vector<double> minimaValues;
    std::size_t minimaMask = 0;
    std::size_t minimaHead = 0;
    std::size_t minimaSize = 0;
    std::size_t counter = 0;
    std::vector<double> averages;
    std::size_t averageIndex = 0;
    double averageSum = 0.0;
    double inverseWindow = 1.0; // 1 / N: the average is a product, off the division's latency
    double gainDb = 0.0;
    double ceilingDb = -1.0;
    double ceilingGain = 1.0;
    double targetDb = -1.15;   // ceilingDb - marginDb
    double skipLevel = 0.0;    // peaks safely below the target need no logarithm
    std::vector<double> delayLeft, delayRight;
    std::size_t delayIndex = 0;
};

} // namespace vimbrel::dsp
