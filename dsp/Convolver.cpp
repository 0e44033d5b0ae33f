#include "Convolver.h"

#include <algorithm>

namespace vimbrel::dsp
{

void Convolver::prepare(std::size_t maxLength)
{
    fft.prepare(fftSize);
    partitionCount = std::max<std::size_t>(1, (maxLength + blockSize - 1) / blockSize);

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
    const std::size_t length = impulse.size();

    for (std::size_t i = 0; i < partitionCount; ++i)
    {
        const std::size_t first = i * blockSize;
        const std::size_t count = first < length ? std::min(blockSize, length - first) : 0;
        std::fill(timeBlock.begin(), timeBlock.end(), 0.0);
        std::copy_n(impulse.data() + first, count, timeBlock.begin());

        double* spectrum = target.data() + i * spectrumSize;
        fft.forwardReal(timeBlock.data(), spectrum, spectrum + blockSize);
    }
    pendingReady = pending;
}

void Convolver::clearHistory() noexcept
{
    std::fill(inputSpectra.begin(), inputSpectra.end(), 0.0);
    std::fill(inputBlock.begin(), inputBlock.end(), 0.0);
    std::fill(outputBlock.begin(), outputBlock.end(), 0.0);
    newestSlot = 0;
    position = 0;
}

void Convolver::accumulate(const std::vector<double>& filterSpectra, double* sum) const noexcept
{
    constexpr std::size_t bins = blockSize;
    double* __restrict sumRe = sum;
    double* __restrict sumIm = sum + bins;

    // Slot 0 packs the two real bins (0 and 256), which multiply as reals; the vector loop below treats it
    // as complex and its result is replaced afterwards.
    double dc = 0.0, nyquist = 0.0;
    std::fill_n(sum, spectrumSize, 0.0);

    std::size_t slot = newestSlot;
    for (std::size_t i = 0; i < partitionCount; ++i)
    {
        const double* __restrict hRe = filterSpectra.data() + i * spectrumSize;
        const double* __restrict hIm = hRe + bins;
        const double* __restrict xRe = inputSpectra.data() + slot * spectrumSize;
        const double* __restrict xIm = xRe + bins;
        dc += hRe[0] * xRe[0];
        nyquist += hIm[0] * xIm[0];
        for (std::size_t k = 0; k < bins; ++k)
        {
            sumRe[k] += hRe[k] * xRe[k] - hIm[k] * xIm[k];
            sumIm[k] += hRe[k] * xIm[k] + hIm[k] * xRe[k];
        }
        if (++slot == partitionCount)
            slot = 0;
    }
    sumRe[0] = dc;
    sumIm[0] = nyquist;
}

void Convolver::processBlock() noexcept
{
    // The delay line advances by stepping its head backwards; slot newestSlot + i then holds the input
    // of i blocks ago.
    newestSlot = (newestSlot + partitionCount - 1) % partitionCount;
    double* newest = inputSpectra.data() + newestSlot * spectrumSize;
    fft.forwardReal(inputBlock.data(), newest, newest + blockSize);
    std::copy(inputBlock.begin() + blockSize, inputBlock.end(), inputBlock.begin());

    // Overlap-save: the second half of the circular convolution is the linear convolution of this block.
    accumulate(activeSpectra, activeSum.data());
    fft.inverseReal(activeSum.data(), activeSum.data() + blockSize, timeBlock.data());

    if (pendingReady)
    {
        std::copy(timeBlock.begin() + blockSize, timeBlock.end(), outputBlock.begin());
        accumulate(pendingSpectra, pendingSum.data());
        fft.inverseReal(pendingSum.data(), pendingSum.data() + blockSize, timeBlock.data());
        for (std::size_t i = 0; i < blockSize; ++i)
        {
            const double w = (static_cast<double>(i) + 0.5) / static_cast<double>(blockSize);
            outputBlock[i] = (1.0 - w) * outputBlock[i] + w * timeBlock[blockSize + i];
        }
        activeSpectra.swap(pendingSpectra);
        pendingReady = false;
    }
    else
    {
        std::copy(timeBlock.begin() + blockSize, timeBlock.end(), outputBlock.begin());
    }
    position = 0;
}

} // namespace vimbrel::dsp
