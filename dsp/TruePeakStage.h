#pragma once

#include "dsp/Simd.h"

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
// The interpolator is the oversampler's kernel (`Oversampler::up`), evaluated for both channels at once:
// a vector holds (left, right) of two successive base-rate steps and meets the taps of one phase for those
// steps; the normal kernel is folded on its symmetry, halving its steps. The same history is the delay line
// of the signal.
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

    // One stereo sample in place.
    void process(double& left, double& right) noexcept;

    // lookahead + oversamplerLatency: 104 at 48 kHz, 32 in low-latency mode.
    int latency() const noexcept { return lookahead + oversamplerLatency; }

    int lookahead = 0;          // samples by which the reduction leads its peak
    int oversamplerLatency = 0; // delay of the interpolator in base samples: 32, or 8

private:
    static constexpr double marginDb = 0.15; // headroom below the ceiling for the estimate's error
    // Where the sliding maximum starts: just below the target (a level of 1), with no reduction.
    static constexpr double floorLevel = 1.0 - 1e-9;

    // The per-sample path of one mode, its interpolation kernel known at compile time.
    template <bool LowLatency> [[gnu::always_inline]] void processFor(double& left, double& right) noexcept;

    // Store the new pair in the history and return the largest of 0 and the magnitudes of the eight
    // oversampled values; `delayed` is set to the input pair of `delay` samples ago. Steps: the kernel's
    // span in base samples, 16 or 64.
    template <int Steps>
    [[gnu::always_inline]] double peakOf(double left, double right, const double*& delayed) noexcept;
    [[gnu::always_inline]] static void centreTerm(const double* pair, double tap,
                                                  simd::Double4& term) noexcept;
    [[gnu::always_inline]] static double largestMagnitude(const simd::Double4& a,
                                                          const simd::Double4& b) noexcept;

    struct PhaseTables;
    const PhaseTables* tables = nullptr; // the kernels' taps arranged for the per-sample evaluation

    // The input history, which is also the delay line: entries (left, right of a step, left, right of the
    // step before), newest at `ringAt`, each stored twice (at its slot and ringSize slots further) so that
    // any ringSize steps from the newest are contiguous.
    std::vector<double> ring;
    double* history = nullptr; // the ring's first 32-byte aligned double
    // Positions and lengths in steps, as address offsets (no widening on the per-sample path).
    std::ptrdiff_t ringSize = 0;
    std::ptrdiff_t ringAt = 0;
    std::ptrdiff_t delay = 0; // lookahead + oversamplerLatency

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
