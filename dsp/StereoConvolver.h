#pragma once

#include "Fft.h"
#include "PartitionedSpectra.h"

#include <cstddef>
#include <vector>

namespace vimbrel::dsp
{

/** One impulse response on two channels: the uniformly partitioned overlap-save convolution of `Convolver`
    (partitions of 256 taps, 512-point spectra, a latency of exactly 256 samples, a pending response faded in
    over the 256 outputs of the next block) for a left and a right input at once.

    The work both channels have in common is done once: each partition's spectrum is read once per block for
    both, and the multiply-add keeps all four sums of a group of bins in registers over every partition, with
    fused multiply-adds where the processor has them. The spectra are held group by group (four bins, every
    partition of them side by side), so that the multiply-add reads both the filter and the input spectra
    front to back instead of jumping between partitions, which the processor can fetch ahead. Only the half of each inverse transform that overlap-save
    keeps is computed. The outputs thus equal a pair of `Convolver`s to within rounding, not bit for bit.

    The whole output block is readable from its first sample on, so that the owner can work on it in one pass.

    Real-time use: only `prepare` allocates; `setFilter` and `process` do not.
*/
class StereoConvolver
{
public:
    static constexpr std::size_t blockSize = partitioned::blockSize;
    static constexpr std::size_t latency = blockSize;

    /** Sizes everything for responses of up to maxLength taps (at least 1) and forgets all history and both
        responses, so the outputs are silent until `setFilter` is called. */
    void prepare(std::size_t maxLength);

    /** Takes a new response (taps beyond the prepared length are ignored, a shorter one is padded with zeros):
        at the next block boundary when `pending` is false, else faded in over the block after it. A call with
        `pending` false also cancels a fade that has not started yet. */
    void setFilter(const std::vector<double>& impulse, bool pending);

    std::size_t getPartitionCount() const noexcept { return partitionCount; }

    /** Index in the current output block of the sample the next `process` call returns, 0 .. 255. */
    std::size_t getPosition() const noexcept { return position; }

    /** The current output block of each channel (256 values); valid until `process` completes a block. */
    const double* outputLeft() const noexcept { return outputBlock.data(); }
    const double* outputRight() const noexcept { return outputBlock.data() + blockSize; }

    /** One sample per channel in, one per channel out (the convolutions delayed by 256 samples). */
    void process(double left, double right, double& outLeft, double& outRight) noexcept
    {
        outLeft = outputBlock[position];
        outRight = outputBlock[blockSize + position];
        inputBlock[blockSize + position] = left;
        inputBlock[fftSize + blockSize + position] = right;
        if (++position == blockSize)
            processBlock();
    }

private:
    static constexpr std::size_t fftSize = partitioned::fftSize;
    static constexpr std::size_t bins = partitioned::bins;
    static constexpr std::size_t spectrumSize = partitioned::spectrumSize; // 256 real parts, then 256 imaginary

    void processBlock() noexcept;
    // Sums over all partitions of filter spectrum times input spectrum, for both channels: the left sum to
    // sums[0 .. 511], the right one to sums[512 .. 1023], each split and packed like the spectra.
    void accumulate(const double* filterSpectra, double* sums) const noexcept;
    // Inverse transform of both sums in `sums`, keeping the second half of each: output sample i of the block
    // for the channel with sum s lands in s[128 + i / 2] (even i) or s[256 + 128 + i / 2] (odd i).
    void inverseSecondHalves(double* sums) const noexcept;

    // A group of four bins of one spectrum: their real parts, then their imaginary parts.
    static constexpr std::size_t group = 4;
    static constexpr std::size_t groups = bins / group;
    static constexpr std::size_t groupSize = 2 * group;

    // Moves `count` spectra (split and packed, spectrumSize values each) to `grouped`, where group g of
    // spectrum j lands at (g x count + j) x groupSize.
    static void toGroups(const double* spectra, std::size_t count, double* grouped) noexcept;

    Fft fft;
    std::size_t partitionCount = 0;
    std::vector<double> activeSpectra;  // partitionCount x spectrumSize, by groups (see `toGroups`)
    std::vector<double> pendingSpectra; // partitionCount x spectrumSize, by groups
    bool pendingReady = false;
    // partitionCount slots of both channels' spectra by groups: group g of slot j holds the left spectrum's
    // group, then the right one's, at (g x partitionCount + j) x 2 groupSize.
    std::vector<double> inputSpectra;
    std::vector<double> newSpectra;     // both channels' spectra of the newest block (left, then right)
    std::vector<double> linearSpectra;  // partitionCount x spectrumSize work values for the filter design
    std::size_t newestSlot = 0;
    std::vector<double> inputBlock;     // per channel (left, then right): the previous block, then the current
    std::vector<double> outputBlock;    // the current output block, left then right, read out one by one
    std::vector<double> activeSums;     // 2 x spectrumSize work values
    std::vector<double> pendingSums;    // 2 x spectrumSize work values
    std::vector<double> timeBlock;      // fftSize work values for the filter design
    std::size_t position = 0;
};

} // namespace vimbrel::dsp
