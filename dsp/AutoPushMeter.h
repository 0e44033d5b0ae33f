#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vimbrel::dsp
{

// Level statistics of a stereo signal, gathered on the audio thread and analysed on the message
// thread, behind "Auto Level" (the "input" parameter) and "Auto Level Trim" ("loud_density_trim").
//
// For every block of 0.4 s the meter keeps the block's mean power per channel in dB and a histogram,
// in 0.1 dB bins from -60 dB up, of the 6 ms sliding peak of max(|L|, |R|). The analysis looks at the
// last 1499 completed blocks (ten minutes), keeps the loud ones (level at least the 90th percentile of
// the block levels minus 3 dB) and reads the peak level below which a fraction `quantile` of their
// samples lie; from that level it derives the parameter value.
//
// Threads. `process` and `reset` run on the audio thread (or on the message thread while processing is
// suspended); `analyse` runs on the message thread under the processor's meter mutex; `prepare` runs
// under that mutex and never together with `process` or `reset`. The audio thread never waits:
//
// - Blocks are numbered from `prepare` on and never renumbered. Block b lives in slot b mod `slots`.
//   The audio thread fills the slot of block `blocksCompleted`, publishes the block with a release
//   store of `blocksCompleted` + 1, and only then clears the slot of the next block and fills it.
// - A reset does not touch any published block: it discards the partial block (its unpublished slot is
//   cleared and refilled) and moves `firstBlock`, the number of the first block that counts, to the
//   block being filled. Blocks before `firstBlock` stay where they are but are no longer analysed.
// - The ring has `slots` = 1499 + 1 + 4 slots: the 1499 analysed blocks, the block being filled and four
//   spare slots, so the audio thread may complete four more blocks (1.6 s) while an analysis reads before
//   it clears the slot of the oldest analysed block.
// - Every store into a slot (the clearing and counting of a row, a block's level) is a release store
//   made after the block it belongs to, say block x, was counted in `blocksCompleted` (x <= count). The
//   analysis takes `firstBlock` and `blocksCompleted`, reads the window's levels and rows with acquire
//   loads, then reads both counters again. A read that saw a store of block x therefore synchronises
//   with it, and the second reading of `blocksCompleted` is at least x. Blocks that share a slot with
//   the oldest analysed block `oldest` are numbered `oldest` + k x `slots`, so if `firstBlock` is
//   unchanged and the second reading is below `oldest` + `slots`, no slot of the window can have been
//   reused and every value read is the one its block completed with. Otherwise the analysis starts
//   again, at most `analysisAttempts` times, and gives up for this call (the timer tries again).
//   Because all shared tables are atomics, a read that is discarded was still well defined. On x86 the
//   acquire loads and release stores are plain moves.
struct AutoPushMeter
{
    static constexpr std::size_t analysedBlocks =
        1499; // ten minutes of 0.4 s blocks, less the one in progress
    static constexpr std::size_t spareSlots = 4;
    static constexpr std::size_t slots = analysedBlocks + 1 + spareSlots;
    static constexpr int analysisAttempts = 4;

    // What an analysis found; `value` is the parameter value to set.
    struct Analysis
    {
        std::size_t blocks = 0;     // completed blocks in the window (at most 1499)
        std::size_t loudBlocks = 0; // blocks that passed the gate
        std::uint64_t samples = 0;  // counted samples (peak >= -60 dB) in the loud blocks
        double level = 0.0;         // the quantile peak level, dB
        double meanLevel = 0.0;     // mean of the loud blocks' levels, dB
        double value = 0.0;         // the parameter value, rounded to 0.1 and clamped to the range
    };

    // Configuration: set by the processor once, read by the analysis.
    double target = 6.5;   // dB: the peak level (absolute mode) or the peak-to-mean distance (relative mode)
    double quantile = 0.9; // the level is read where the top 1 - quantile of the counted samples begin
    double minValue = 0.0; // range of the value the analysis may return
    double maxValue = 24.0;
    bool mode = false; // false: absolute, true: relative to the mean block level

    // Sizes, set by `prepare`.
    double sampleRate = 48000.0;
    std::size_t peakWindow = 288;    // 6 ms in samples, at least 1
    std::size_t bins = 900;          // 0.1 dB bins from -60 dB
    std::size_t blockLength = 19200; // 0.4 s in samples

    // Audio-thread state.
    std::vector<double> peakValues; // ring of `peakWindow` + 1 candidates of the sliding maximum
    std::vector<std::size_t> peakIndices;
    std::size_t peakHead = 0, peakSize = 0;
    std::size_t sampleIndex = 0;  // samples fed since the last reset
    std::size_t blockSamples = 0; // samples in the block being filled
    double blockEnergy = 0.0;     // sum of L x L + R x R over the block being filled
    std::size_t currentSlot = 0;  // slot of the block being filled
    double lastPeak = -1.0;       // the previous sample's windowed peak (-1: none) ...
    std::size_t lastBin = 0;      // ... and its bin (`bins`: below -60 dB, not counted)

    // Shared tables: written by the audio thread, read by the analysis (see above).
    std::vector<std::atomic<std::uint32_t>> histogram; // `slots` rows of `bins` counts
    std::vector<std::atomic<double>> blockLevels;      // per slot, the block's power level in dB
    std::atomic<std::uint64_t> blocksCompleted{0};     // blocks completed since `prepare`
    std::atomic<std::uint64_t> firstBlock{0};          // number of the first block after the last reset

    // Kept with the meter for the processor.
    bool active = false;             // the meter was fed in the previous block
    bool autoWasOn = false;          // "auto_input" as the last timer tick saw it
    std::atomic<bool> synced{false}; // `autoWasOn` is valid

    // Sizes and clears everything; allocates.
    void prepare(double newSampleRate);

    // Starts the statistics afresh without allocating: the partial block is discarded and only blocks
    // completed from now on are analysed.
    void reset() noexcept;

    // Feeds one stereo sample; allocates nothing, never waits.
    void process(double left, double right) noexcept;

    // Completed blocks since the last reset.
    std::uint64_t blocksWritten() const noexcept
    {
        const std::uint64_t first = firstBlock.load(std::memory_order_acquire);
        return blocksCompleted.load(std::memory_order_acquire) - first;
    }

    // Analyses the last min(blocksWritten(), 1499) completed blocks. Empty when no block is complete,
    // when the loud blocks hold fewer than two seconds of counted samples, or when the audio thread
    // kept reusing the window's slots. Message thread, holding the meter mutex; allocates.
    std::optional<Analysis> analyse() const;

    // The parameter value for a quantile peak level and a mean block level (both dB), rounded to the
    // nearest 0.1 (ties to even) and clamped to `minValue` .. `maxValue` (.. 0 in relative mode).
    double valueFor(double level, double meanLevel) const noexcept;

private:
    // Forgets the block being filled and the peak window: the state `prepare` and `reset` share.
    void discardPartialBlock() noexcept;
};

} // namespace vimbrel::dsp
