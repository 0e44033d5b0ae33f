#pragma once

#include "Fft.h"
#include "PartitionedSpectra.h"

#include <cstddef>
#include <vector>

namespace vimbrel::dsp
{

/** Several impulse responses on several input channels, run one sample per channel in and one sample per
    (channel, response) pair out: the uniformly partitioned overlap-save convolution of `Convolver`,
    computed as a bank of `Convolver`s would compute it, bit for bit, with the work they have in common
    done once.

    Every channel's input block is transformed once and its spectra are kept in one frequency-domain delay
    line that all responses read, where a bank of convolvers transforms and stores the same input once per
    response. Each response's spectra are read once per block for all channels. What remains per pair is
    the spectrum multiply-add and the inverse transform.

    Each output is the linear convolution of its channel with its response delayed by exactly `latency` =
    256 samples. A new response can be set at once or as pending, faded in over the 256 outputs of the
    next block, per response, as `Convolver::setFilter` does.

    Real-time use: only `prepare` allocates; `setFilter` (for a prepared response), `process` and
    `clearHistory` do not.
*/
class MultiConvolver
{
public:
    static constexpr std::size_t blockSize = partitioned::blockSize;
    static constexpr std::size_t latency = blockSize;

    /** Sizes everything for `responseCount` responses of up to maxLength taps on `channelCount` channels and
        forgets all history and every response, so all outputs are silent until `setFilter` is called. */
    void prepare(std::size_t maxLength, std::size_t responseCount, std::size_t channelCount);

    /** Takes a new impulse response for `response`, as `Convolver::setFilter` does: at the next block
        boundary when `pending` is false, else faded in over the block after it. */
    void setFilter(std::size_t response, const std::vector<double>& impulse, bool pending);

    /** Silences the input history and the output of the current block, keeping the responses and any
        pending fade; the next 256 outputs are 0. */
    void clearHistory() noexcept;

    /** Fused arithmetic (off after construction): the spectrum multiply-add runs with fused multiply-adds
        where the processor has them, in an order that keeps every sum in a register. The outputs then equal
        a bank of `Convolver`s only to within rounding (a few units in the last place of the sums), not bit
        for bit. Only takes effect for two channels; any other count keeps the exact arithmetic. */
    void setFusedArithmetic(bool on) noexcept { fused = on; }

    std::size_t getPartitionCount() const noexcept { return partitionCount; }

    /** Responses rounded up to whole vectors of four: the number of outputs `process` writes per channel. */
    std::size_t paddedResponses() const noexcept { return stride; }

    /** One sample per channel from `input`; writes the output of response r for channel c to
        output[c x outputStride + r]. Each channel gets `paddedResponses()` values, those beyond the last
        response 0, so outputStride must be at least that. */
    void process(const double* input, double* output, std::size_t outputStride) noexcept;

    /** The same as `process` without the copy: returns this sample's outputs, response r of channel c at
        [c x paddedResponses() + r], valid until the next call of any member. */
    const double* processRow(const double* input) noexcept;

private:
    static constexpr std::size_t fftSize = partitioned::fftSize;
    static constexpr std::size_t spectrumSize = partitioned::spectrumSize; // 256 real parts, then 256 imaginary

    // The fused two-channel path reads spectra in tiles of tileBins bins: per tile, the partitions (or
    // input slots) one after another, each as tileBins real parts, then tileBins imaginary parts. A tile of
    // every input slot then stays in the first-level cache while all responses pass over it, and each
    // response is read front to back (the packed spectra, 4 KiB apart, would all fall into one cache set).
    static constexpr std::size_t tileBins = 8;
    static constexpr std::size_t tiles = partitioned::bins / tileBins;
    static constexpr std::size_t tileSize = 2 * tileBins;

    struct Response
    {
        std::vector<double> active;       // partitionCount x spectrumSize
        std::vector<double> pending;      // partitionCount x spectrumSize
        std::vector<double> activeTiles;  // the same spectra in tiles: tiles x partitionCount x tileSize
        std::vector<double> pendingTiles;
        bool pendingReady = false;
    };

    void processBlock() noexcept;
    void accumulate(const std::vector<double>& responseSpectra) noexcept;
    void accumulateFused(const double* const* responseTiles, std::size_t count, double* out) noexcept;
    void transformBack(std::size_t response, double* sum, bool fade) noexcept;
    void writeRows() noexcept;

    Fft fft;
    std::size_t partitionCount = 0;
    std::size_t channels = 0;
    std::size_t stride = 0;               // responses rounded up to a multiple of four
    std::vector<Response> responses;
    std::vector<double> inputSpectra;     // per channel, partitionCount slots of spectrumSize; the newest at
    std::size_t newestSlot = 0;           //   newestSlot
    std::vector<double> inputBlocks;      // per channel, the previous block of input, then the current one
    std::vector<double> outputBlock;      // per sample of the block, per channel, `stride` outputs; then one
                                          //   more row that keeps the block's last outputs past its end
    std::vector<double> sums;             // per channel, spectrumSize work values
    std::vector<double> inputTiles;       // the two channels' input spectra in tiles: tiles x partitionCount
                                          //   slots x 2 channels x tileSize (fused path)
    std::vector<double> responseSums;     // per response, per channel, spectrumSize values (fused path)
    std::vector<const double*> tilePointers; // per response, for the fused path
    std::vector<double> zeros;            // fftSize zeros, the source of the padding responses' outputs
    std::vector<double> timeBlock;        // fftSize work values
    std::vector<std::size_t> slotOffsets; // per partition i, the offset of the input spectrum of i blocks ago
    std::size_t position = 0;
    bool fused = false;
};

} // namespace vimbrel::dsp
