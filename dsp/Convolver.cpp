/*
 * Runs the per-block step of the partitioned overlap-save convolver. `process` collects samples,
 * and each full block goes to `processBlock`, which transforms the last two blocks into the newest
 * slot of a circular spectrum history. It then multiply-adds that history with the active
 * response, and with the pending one when pendingReady is set, and inverse-transforms the sums
 * into the next output block. `prepare` must run first because it sizes every buffer.
 */
#include "Convolver.h"

#include <algorithm>

namespace vimbrel::dsp
{

void Convolver::prepare(std::size_t maxLength)
{
    fft.prepare(fftSize);
    // partitionCount fixes the size of every spectra buffer below, and `takePending` rejects
    // spectra of any other length.
    partitionCount = partitioned::partitionCountFor(maxLength);

    // Zeroed spectra act as a zero response, so the output is silence until `setFilter` is called.
    activeSpectra.assign(partitionCount * spectrumSize, 0.0);
    pendingSpectra.assign(partitionCount * spectrumSize, 0.0);
    inputSpectra.assign(partitionCount * spectrumSize, 0.0);
    inputBlock.assign(fftSize, 0.0);
    outputBlock.assign(blockSize, 0.0);
    activeSum.assign(spectrumSize, 0.0);
    pendingSum.assign(spectrumSize, 0.0);
    timeBlock.assign(fftSize, 0.0);

    pendingReady = false;
    newestSlot = 0;
    position = 0;
}

void Convolver::setFilter(const std::vector<double>& impulse, bool pending)
{
    auto& target = pending ? pendingSpectra : activeSpectra;
    partitioned::transformPartitions(fft, impulse, partitionCount, timeBlock, target.data());
    // Setting the active response clears the flag, which drops a fade that has not started yet.
    pendingReady = pending;
}

bool Convolver::takePending(std::vector<double>& spectra) noexcept
{
    if (spectra.size() != pendingSpectra.size())
        return false;
    // The swap hands the caller the old pending storage instead of allocating new storage.
    pendingSpectra.swap(spectra);
    pendingReady = true;
    return true;
}

void Convolver::clearHistory() noexcept
{
    std::fill(inputSpectra.begin(), inputSpectra.end(), 0.0);
    std::fill(inputBlock.begin(), inputBlock.end(), 0.0);
    std::fill(outputBlock.begin(), outputBlock.end(), 0.0);
    newestSlot = 0;
    position = 0;
}

VIMBREL_AVX2_CLONES void Convolver::accumulate(bool withPending) noexcept
{
    auto input = [&](std::size_t i) {
        const std::size_t slot = newestSlot + i;
        // Wraps the slot index without a modulo: with partitionCount 4, newestSlot 3 and i 2, slot
        // 5 is read as slot 1.
        return inputSpectra.data() + (slot < partitionCount ? slot : slot - partitionCount) * spectrumSize;
    };
    std::fill_n(activeSum.data(), spectrumSize, 0.0);
    if (!withPending)
    {
        partitioned::multiplyAdd(activeSpectra.data(), input, partitionCount, activeSum.data());
        return;
    }
    // Both responses in one pass over the input history, which is then read once.
    std::fill_n(pendingSum.data(), spectrumSize, 0.0);
    partitioned::multiplyAddEach<2>({activeSpectra.data(), pendingSpectra.data()}, input, partitionCount,
                                    {activeSum.data(), pendingSum.data()});
}

void Convolver::processBlock() noexcept
{
    // The delay line advances by stepping its head backwards; slot newestSlot + i then holds the input
    // of i blocks ago.
    newestSlot = (newestSlot + partitionCount - 1) % partitionCount;
    double* newest = inputSpectra.data() + newestSlot * spectrumSize;
    fft.forwardReal(inputBlock.data(), newest, newest + blockSize);
    // Moves the current block to the front, so the next transform covers it as the previous block.
    std::copy(inputBlock.begin() + blockSize, inputBlock.end(), inputBlock.begin());

    // Overlap-save: the second half of the circular convolution is the linear convolution of this block.
    accumulate(pendingReady);
    fft.inverseReal(activeSum.data(), activeSum.data() + blockSize, timeBlock.data());

    if (pendingReady)
    {
        // The active output has to be copied out before timeBlock is overwritten by the pending
        // response's inverse transform.
        std::copy(timeBlock.begin() + blockSize, timeBlock.end(), outputBlock.begin());
        fft.inverseReal(pendingSum.data(), pendingSum.data() + blockSize, timeBlock.data());
        for (std::size_t i = 0; i < blockSize; ++i)
        {
            const double w = partitioned::fadeWeight(i);
            outputBlock[i] = (1.0 - w) * outputBlock[i] + w * timeBlock[blockSize + i];
        }
        // After the swap the faded-in response is the active one, and the old spectra stay in
        // pendingSpectra for reuse.
        activeSpectra.swap(pendingSpectra);
        pendingReady = false;
    }
    else
    {
        std::copy(timeBlock.begin() + blockSize, timeBlock.end(), outputBlock.begin());
    }
    // Resetting position makes `process` read the new outputBlock from index 0.
    position = 0;
}

} // namespace vimbrel::dsp
