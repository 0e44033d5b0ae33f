#pragma once

#include "Fft.h"
#include "PartitionedSpectra.h"

#include <cstddef>
#include <vector>

namespace vimbrel::dsp
{

/** Uniformly partitioned overlap-save FFT convolution, run one sample in, one sample out.

    The impulse response is cut into partitions of 256 taps, each held as the spectrum of a 512-point
    transform; the input runs through a frequency-domain delay line of the same spectra, one per block of
    256 samples. The output is the linear convolution delayed by exactly `latency` = 256 samples.

    A new response can be set at once or as pending: a pending response is faded in over the 256 output
    samples of the next block (weights (i + 0.5) / 256), both responses reading the same input history in
    one pass over it.

    Spectra are stored as split real and imaginary arrays of 256 packed bins in the permuted order of
    `Fft::forwardReal` (bins 0 and 256, both real, share slot 0), which keeps the multiply-add over all
    partitions vectorisable and needs no reordering pass.

    Real-time use: only `prepare` allocates; `setFilter`, `takePending`, `process` and `clearHistory` do not.
*/
class Convolver
{
public:
    static constexpr std::size_t blockSize = partitioned::blockSize;
    static constexpr std::size_t latency = blockSize;

    /** Sizes everything for responses of up to maxLength taps and forgets all history and both responses,
        so the convolver outputs silence until `setFilter` is called. */
    void prepare(std::size_t maxLength);

    /** Takes a new response (taps beyond the prepared length are ignored, a shorter one is padded with
        zeros): at the next block boundary when `pending` is false, else faded in over the block after it.
        A call with `pending` false also cancels a fade that has not started yet. */
    void setFilter(const std::vector<double>& impulse, bool pending);

    /** Takes a response as pending that was transformed elsewhere, as `setFilter` would transform it
        (`partitioned::transformPartitions` over this convolver's partition count), by exchanging storage
        with `spectra`, which receives the storage of the response it replaces. Spectra of another length
        are left alone (returns false). Does not allocate. */
    bool takePending(std::vector<double>& spectra) noexcept;

    /** Silences the input history and the output of the current block, keeping both responses and any
        pending fade; the next 256 outputs are 0. */
    void clearHistory() noexcept;

    std::size_t getPartitionCount() const noexcept { return partitionCount; }

    double process(double x) noexcept
    {
        const double out = outputBlock[position];
        inputBlock[blockSize + position] = x;
        if (++position == blockSize)
            processBlock();
        return out;
    }

private:
    static constexpr std::size_t fftSize = partitioned::fftSize;
    static constexpr std::size_t spectrumSize = partitioned::spectrumSize; // 256 real parts, then 256 imaginary

    void processBlock() noexcept;
    // The spectrum multiply-add of the active response into activeSum and, with `withPending`, of the
    // pending one into pendingSum.
    void accumulate(bool withPending) noexcept;

    Fft fft;
    std::size_t partitionCount = 0;
    std::vector<double> activeSpectra;  // partitionCount x spectrumSize
    std::vector<double> pendingSpectra; // partitionCount x spectrumSize
    bool pendingReady = false;
    std::vector<double> inputSpectra;   // partitionCount slots of spectrumSize, the newest at newestSlot
    std::size_t newestSlot = 0;
    std::vector<double> inputBlock;     // the previous block of input, then the current one
    std::vector<double> outputBlock;    // the output of the current block, read out one by one
    std::vector<double> activeSum;      // spectrumSize work values
    std::vector<double> pendingSum;     // spectrumSize work values
    std::vector<double> timeBlock;      // fftSize work values
    std::size_t position = 0;
};

} // namespace vimbrel::dsp
