#pragma once

#include "dsp/Oversampler.h"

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
// The stage runs over runs of samples: the interpolator (`RunOversampler::up`) produces the oversampled
// values phase by phase, four samples of both channels per vector, and folds their magnitudes into one
// peak per base-rate sample; the gain computer then walks the run's peaks in one scalar loop, and the
// delay and the clamp are one pass over the run. The input history, kept as linear rows with the values
// before the run in front of it, is also the delay line of the signal.
//
// The reduction in dB falls as the level rises, so the sliding minimum of the reductions is the reduction
// of the sliding maximum of the levels; levels are kept relative to the target in force when they were
// measured (a new ceiling acts on new samples only), and the logarithm and the power of ten are taken
// only when the window's maximum or the average has changed.
//
// Real-time: `prepare` allocates; `setCeiling` and `process` never allocate, lock or throw.
class TruePeakStage
{
public:
    void prepare(double sampleRate, bool lowLatency);

    // "ceiling", dB true peak; once per block.
    void setCeiling(double db) noexcept;

    // `count` stereo samples in place. Any count; runs of up to 64 cost least per sample.
    void process(double* left, double* right, std::size_t count) noexcept;

    // One stereo sample in place: a run of one.
    void process(double& left, double& right) noexcept { process(&left, &right, 1); }

    // lookahead + oversamplerLatency: 104 at 48 kHz, 32 in low-latency mode.
    int latency() const noexcept { return lookahead + oversamplerLatency; }

    int lookahead = 0;          // samples by which the reduction leads its peak
    int oversamplerLatency = 0; // delay of the interpolator in base samples: 32, or 8

private:
    static constexpr double marginDb = 0.15; // headroom below the ceiling for the estimate's error
    // Where the sliding maximum starts: just below the target (a level of 1), with no reduction.
    static constexpr double floorLevel = 1.0 - 1e-9;

    // Longest run processed in one pass; longer calls are cut into runs of this length.
    static constexpr int maxRun = 64;
    // Values of each row between shifts of its history back to the start.
    static constexpr int span = 1024;

    // One run of at most maxRun samples; M: the kernel's taps per phase, 16 or 64.
    template <int M> [[gnu::always_inline]] void processRun(double* left, double* right, int count) noexcept;
    // Moves the last `history` values of each row to its start.
    void shiftLines() noexcept;

    const Oversampler::Kernel* kernel = nullptr;

    // The input rows, left then right, each `lineStride` values: the run to come starts at
    // fill + history, with the `history` inputs before it in front (the interpolator's M and the delay).
    std::vector<double> lines;
    std::ptrdiff_t lineStride = 0;
    std::ptrdiff_t history = 0; // max(M, delay)
    std::ptrdiff_t fill = 0;
    std::ptrdiff_t delay = 0; // lookahead + oversamplerLatency

    // Per run: the oversampled peak of each sample, then the gain applied to it (whole vectors past the end).
    double peaks[maxRun + 4] = {};
    double gains[maxRun + 4] = {};

    // Sliding maximum over N levels in blocks of N, and the ring of the last N reductions for the moving
    // average: slot i holds (level, maximum of the previous block after slot i, reduction). `offset` is
    // the slot of the next sample; `prefixMaximum` the maximum of the block so far. Maxima start from
    // floorLevel.
    std::vector<double> slots;
    double prefixMaximum = floorLevel;
    double windowMaximum = floorLevel; // the last window maximum, and
    double minimum = 0.0;              // its reduction in dB, 0 or negative
    std::ptrdiff_t window = 1;         // N
    std::ptrdiff_t offset = 0;

    double averageSum = 0.0;
    double inverseWindow = 1.0; // 1 / N: the average is a product, off the division's latency
    double gainDb = 0.0;
    double gain = 1.0; // 10^(gainDb / 20)

    double ceilingDb = -1.0;
    double ceilingGain = 1.0;
    double inverseTarget = 1.0; // 10^(-(ceilingDb - marginDb) / 20): levels relative to the target
};

} // namespace vimbrel::dsp
