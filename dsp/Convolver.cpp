#include "Convolver.h"

#include "Simd.h"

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

VIMBREL_AVX2_CLONES void Convolver::accumulate(const std::vector<double>& filterSpectra, double* sum) const noexcept
{
    using namespace simd;
    constexpr std::size_t bins = blockSize;
    double* sumRe = sum;
    double* sumIm = sum + bins;

    // Slot 0 packs the two real bins (0 and 256), which multiply as reals; the vector loops below treat it
    // as complex and its result is replaced at the end.
    double dc = 0.0, nyquist = 0.0;
    std::fill_n(sum, spectrumSize, 0.0);

    auto filter = [&](std::size_t i) { return filterSpectra.data() + i * spectrumSize; };
    auto input = [&](std::size_t i) {
        const std::size_t slot = newestSlot + i;
        return inputSpectra.data() + (slot < partitionCount ? slot : slot - partitionCount) * spectrumSize;
    };

    // Two partitions per pass over the sums halve the loads and stores of the sums.
    std::size_t i = 0;
    for (; i + 2 <= partitionCount; i += 2)
    {
        const double* h0 = filter(i);
        const double* x0 = input(i);
        const double* h1 = filter(i + 1);
        const double* x1 = input(i + 1);
        dc += h0[0] * x0[0] + h1[0] * x1[0];
        nyquist += h0[bins] * x0[bins] + h1[bins] * x1[bins];
        for (std::size_t k = 0; k < bins; k += 4)
        {
            const Double4 ar = load(h0 + k), ai = load(h0 + bins + k);
            const Double4 br = load(x0 + k), bi = load(x0 + bins + k);
            const Double4 cr = load(h1 + k), ci = load(h1 + bins + k);
            const Double4 dr = load(x1 + k), di = load(x1 + bins + k);
            at(sumRe + k) += (ar * br - ai * bi) + (cr * dr - ci * di);
            at(sumIm + k) += (ar * bi + ai * br) + (cr * di + ci * dr);
        }
    }
    if (i < partitionCount)
    {
        const double* h0 = filter(i);
        const double* x0 = input(i);
        dc += h0[0] * x0[0];
        nyquist += h0[bins] * x0[bins];
        for (std::size_t k = 0; k < bins; k += 4)
        {
            const Double4 ar = load(h0 + k), ai = load(h0 + bins + k);
            const Double4 br = load(x0 + k), bi = load(x0 + bins + k);
            at(sumRe + k) += ar * br - ai * bi;
            at(sumIm + k) += ar * bi + ai * br;
        }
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
