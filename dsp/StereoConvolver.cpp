#include "StereoConvolver.h"

#include "Simd.h"

#include <algorithm>

namespace vimbrel::dsp
{

void StereoConvolver::prepare(std::size_t maxLength)
{
    fft.prepare(fftSize);
    partitionCount = partitioned::partitionCountFor(maxLength);

    activeSpectra.assign(partitionCount * spectrumSize, 0.0);
    pendingSpectra.assign(partitionCount * spectrumSize, 0.0);
    inputSpectra.assign(partitionCount * 2 * spectrumSize, 0.0);
    newSpectra.assign(2 * spectrumSize, 0.0);
    linearSpectra.assign(partitionCount * spectrumSize, 0.0);
    inputBlock.assign(2 * fftSize, 0.0);
    outputBlock.assign(2 * blockSize, 0.0);
    activeSums.assign(2 * spectrumSize, 0.0);
    pendingSums.assign(2 * spectrumSize, 0.0);
    timeBlock.assign(fftSize, 0.0);

    pendingReady = false;
    newestSlot = 0;
    position = 0;
}

void StereoConvolver::setFilter(const std::vector<double>& impulse, bool pending)
{
    auto& target = pending ? pendingSpectra : activeSpectra;
    partitioned::transformPartitions(fft, impulse, partitionCount, timeBlock, linearSpectra.data());
    toGroups(linearSpectra.data(), partitionCount, target.data());
    pendingReady = pending;
}

void StereoConvolver::toGroups(const double* spectra, std::size_t count, double* grouped) noexcept
{
    for (std::size_t j = 0; j < count; ++j)
        for (std::size_t g = 0; g < groups; ++g)
        {
            const double* from = spectra + j * spectrumSize + g * group;
            double* to = grouped + (g * count + j) * groupSize;
            std::copy_n(from, group, to);
            std::copy_n(from + bins, group, to + group);
        }
}

VIMBREL_AVX2_FMA_CLONES void StereoConvolver::accumulate(const double* filterSpectra, double* sums) const noexcept
{
    using namespace simd;
    const double* inputs = inputSpectra.data();
    const std::size_t slotSize = 2 * groupSize; // one group of both channels
    // Slot newestSlot + i (wrapped) holds the input of i blocks ago, which meets partition i.
    const std::size_t firstWrapped = partitionCount - newestSlot;

    // Group 0 packs the two purely real bins (0 and 256) in its first lane, which multiply as reals; the vector
    // loop treats them as complex and their results are replaced below.
    for (std::size_t g = 0; g < groups; ++g)
    {
        Double4 leftRe{}, leftIm{}, rightRe{}, rightIm{};
        const double* h = filterSpectra + g * partitionCount * groupSize;
        const double* groupInputs = inputs + g * partitionCount * slotSize;
        // Partitions 0 .. firstWrapped - 1 meet slots newestSlot onwards, the rest slots 0 onwards.
        const auto run = [&](const double* x, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i)
            {
                const Double4 hr = load(h), hi = load(h + group);
                const Double4 lr = load(x), li = load(x + group);
                const Double4 rr = load(x + groupSize), ri = load(x + groupSize + group);
                leftRe += hr * lr - hi * li;
                leftIm += hr * li + hi * lr;
                rightRe += hr * rr - hi * ri;
                rightIm += hr * ri + hi * rr;
                h += groupSize;
                x += slotSize;
            }
        };
        run(groupInputs + newestSlot * slotSize, firstWrapped);
        run(groupInputs, newestSlot);
        const std::size_t k = g * group;
        at(sums + k) = leftRe;
        at(sums + bins + k) = leftIm;
        at(sums + spectrumSize + k) = rightRe;
        at(sums + spectrumSize + bins + k) = rightIm;
    }

    double leftDc = 0.0, leftNyquist = 0.0, rightDc = 0.0, rightNyquist = 0.0;
    for (std::size_t i = 0; i < partitionCount; ++i)
    {
        const std::size_t slot = i < firstWrapped ? newestSlot + i : i - firstWrapped;
        const double* h = filterSpectra + i * groupSize;
        const double* x = inputs + slot * slotSize;
        leftDc += h[0] * x[0];
        leftNyquist += h[group] * x[group];
        rightDc += h[0] * x[groupSize];
        rightNyquist += h[group] * x[groupSize + group];
    }
    sums[0] = leftDc;
    sums[bins] = leftNyquist;
    sums[spectrumSize] = rightDc;
    sums[spectrumSize + bins] = rightNyquist;
}

void StereoConvolver::inverseSecondHalves(double* sums) const noexcept
{
    fft.inverseRealSecondHalf(sums, sums + bins);
    fft.inverseRealSecondHalf(sums + spectrumSize, sums + spectrumSize + bins);
}

void StereoConvolver::processBlock() noexcept
{
    // The delay line advances by stepping its head backwards; slot newestSlot + i then holds the input
    // of i blocks ago.
    newestSlot = (newestSlot + partitionCount - 1) % partitionCount;
    for (std::size_t c = 0; c < 2; ++c)
    {
        double* input = inputBlock.data() + c * fftSize;
        double* spectrum = newSpectra.data() + c * spectrumSize;
        fft.forwardReal(input, spectrum, spectrum + bins);
        std::copy(input + blockSize, input + fftSize, input);
    }
    // Both channels' groups into the newest slot.
    using simd::at;
    using simd::load;
    static_assert(group == 4, "a group is one four-lane vector");
    const double* left = newSpectra.data();
    const double* right = left + spectrumSize;
    for (std::size_t g = 0; g < groups; ++g)
    {
        double* to = inputSpectra.data() + (g * partitionCount + newestSlot) * 2 * groupSize;
        const std::size_t k = g * group;
        at(to) = load(left + k);
        at(to + group) = load(left + bins + k);
        at(to + groupSize) = load(right + k);
        at(to + groupSize + group) = load(right + bins + k);
    }

    // Overlap-save: the second half of the circular convolution is the linear convolution of this block.
    // `inverseRealSecondHalf` leaves its even samples in the second quarter of the real parts and its odd
    // samples in the second quarter of the imaginary parts.
    accumulate(activeSpectra.data(), activeSums.data());
    inverseSecondHalves(activeSums.data());
    constexpr std::size_t quarter = blockSize / 2;
    if (pendingReady)
    {
        accumulate(pendingSpectra.data(), pendingSums.data());
        inverseSecondHalves(pendingSums.data());
        for (std::size_t c = 0; c < 2; ++c)
        {
            const double* oldSum = activeSums.data() + c * spectrumSize + quarter;
            const double* newSum = pendingSums.data() + c * spectrumSize + quarter;
            double* out = outputBlock.data() + c * blockSize;
            for (std::size_t i = 0; i < blockSize; ++i)
            {
                const std::size_t at = (i & 1) * bins + i / 2;
                const double w = partitioned::fadeWeight(i);
                out[i] = (1.0 - w) * oldSum[at] + w * newSum[at];
            }
        }
        activeSpectra.swap(pendingSpectra);
        pendingReady = false;
    }
    else
    {
        for (std::size_t c = 0; c < 2; ++c)
        {
            const double* even = activeSums.data() + c * spectrumSize + quarter;
            const double* odd = even + bins;
            double* out = outputBlock.data() + c * blockSize;
            for (std::size_t t = 0; t < quarter; ++t)
            {
                out[2 * t] = even[t];
                out[2 * t + 1] = odd[t];
            }
        }
    }
    position = 0;
}

} // namespace vimbrel::dsp
