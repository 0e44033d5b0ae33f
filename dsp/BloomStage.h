#pragma once

#include <cstddef>
#include <limits>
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
    // The level follower and the delay line.
    //
    // The sliding maximum over the last N = `lookahead` + 1 peaks, the ring of the last N window maxima and the
    // stereo delay line of N - 1 samples all run on one position that counts the samples modulo N, and keep
    // their values for each position side by side in one slot. The stream of peaks is cut into blocks of N:
    // the window ending at offset j of the current block is the tail of the previous block from j + 1 on
    // together with the head of the current block up to j, so its maximum is the larger of the running
    // maximum of the current block and the suffix maximum of the previous block from j + 1, tabulated once
    // per block. That is exactly the maximum a monotonic queue would hold, without a branch on the values.
    struct Band
    {
        // Slot j: the input at position j (left, right), the peak of the current block at offset j, the
        // suffix maximum of the previous block from offset j + 1 (none, -infinity, for the last slot) and
        // the window maximum at position j in the ring of the moving average.
        static constexpr std::size_t slotSize = 5;
        static constexpr std::size_t delayLeft = 0, delayRight = 1, peak = 2, nextTail = 3, windowMaximum = 4;

        // The values stored every sample are kept apart from each other, so that the compiler never merges
        // their stores into one: a merged store would make each chain of the next sample wait for the last.
        std::size_t window = 1;    // N
        double windowLength = 1.0; // N as a double
        double inverseWindowLength = 1.0; // 1 / N
        double head = -std::numeric_limits<double>::infinity(); // maximum of the current block so far
        std::size_t position = 0;  // samples followed since the last clear, modulo N
        double sum = 0.0;          // sum of the window maxima in the ring
        std::vector<double> slots; // N slots
        double envelope = 0.0;     // the followed level, linear (1 = full scale)

        // Follows one sample of the undelayed input and returns the gain for the delayed one.
        double gain(double left, double right, const BloomStage& stage) noexcept;

        // Sizes everything for a window of `length` samples and clears it.
        void prepare(std::size_t length);
        // The completed block of peaks becomes the previous one.
        void closeBlock() noexcept;
    };

    double sampleRate = 48000.0;
    double amount = 0.5; // the lift at silence, 0 .. 1
    double curve = 0.0;  // shape of the gain curve, -0.9 .. 3
    double envelopeCoefficient = 0.0; // 40 ms release of the follower
    double releaseWeight = 1.0;       // 1 - envelopeCoefficient
    int lookahead = 240;
    bool enabled = false;
    Band band;
    // The input pair that left the delay line with the last `process`: what the stage outputs while off,
    // and what its gain multiplies while on.
    double delayedLeft = 0.0;
    double delayedRight = 0.0;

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
