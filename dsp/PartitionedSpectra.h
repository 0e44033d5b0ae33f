#pragma once

#include "Fft.h"
#include "Simd.h"

#include <algorithm>
#include <cstddef>
#include <vector>

// The bookkeeping and the spectrum multiply-add that `Convolver` and `MultiConvolver` share, so that both
// compute the same uniformly partitioned overlap-save convolution bit for bit.
//
// Spectra are split arrays of `bins` packed real parts, then `bins` imaginary parts, in the permuted order
// of `Fft::forwardReal`: slot 0 holds the two purely real bins 0 and `bins` in its real and imaginary part.

namespace vimbrel::dsp::partitioned
{

constexpr std::size_t blockSize = 256;
constexpr std::size_t fftSize = 2 * blockSize;
constexpr std::size_t bins = blockSize;
constexpr std::size_t spectrumSize = fftSize; // bins real parts, then bins imaginary parts

/** Partitions of blockSize taps that hold a response of up to maxLength taps (at least one). */
inline std::size_t partitionCountFor(std::size_t maxLength) noexcept
{
    return std::max<std::size_t>(1, (maxLength + blockSize - 1) / blockSize);
}

/** Cuts `impulse` into partitionCount partitions (taps beyond them ignored, missing ones zero) and writes
    their spectra, each the transform of the partition padded to fftSize, one after another to `spectra`.
    `timeBlock` holds fftSize work values. Does not allocate. */
inline void transformPartitions(const Fft& fft, const std::vector<double>& impulse, std::size_t partitionCount,
                                std::vector<double>& timeBlock, double* spectra) noexcept
{
    const std::size_t length = impulse.size();
    for (std::size_t i = 0; i < partitionCount; ++i)
    {
        const std::size_t first = i * blockSize;
        const std::size_t count = first < length ? std::min(blockSize, length - first) : 0;
        std::fill(timeBlock.begin(), timeBlock.end(), 0.0);
        std::copy_n(impulse.data() + first, count, timeBlock.begin());

        double* spectrum = spectra + i * spectrumSize;
        fft.forwardReal(timeBlock.data(), spectrum, spectrum + bins);
    }
}

/** Weight of the new response at output i of a fade over one block: (i + 0.5) / blockSize. */
inline double fadeWeight(std::size_t i) noexcept
{
    return (static_cast<double>(i) + 0.5) / static_cast<double>(blockSize);
}

/** Adds the products of every partition's filter spectrum with the input spectrum input(i) to each of
    `Count` sums (already zero), one per filter: filters[f] holds the partition spectra of filter f one after
    another, sums[f] is its sum; writes the two real bins of slot 0. The input spectra are read once for all
    filters, and each sum gets exactly the arithmetic it would get on its own. Inlined into the caller, so
    that it is compiled for the caller's target (AVX2 clones included). */
template <std::size_t Count, typename Input>
inline __attribute__((always_inline)) void multiplyAddEach(const double* const (&filters)[Count], const Input& input,
                                                           std::size_t partitionCount,
                                                           double* const (&sums)[Count]) noexcept
{
    using namespace simd;
    // Slot 0 packs the two real bins (0 and 256), which multiply as reals; the vector loops below treat it
    // as complex and its result is replaced at the end.
    double dc[Count] = {}, nyquist[Count] = {};

    // Two partitions per pass over the sums halve the loads and stores of the sums.
    std::size_t i = 0;
    for (; i + 2 <= partitionCount; i += 2)
    {
        const double* x0 = input(i);
        const double* x1 = input(i + 1);
        const double* h0[Count];
        const double* h1[Count];
        for (std::size_t f = 0; f < Count; ++f)
        {
            h0[f] = filters[f] + i * spectrumSize;
            h1[f] = h0[f] + spectrumSize;
            dc[f] += h0[f][0] * x0[0] + h1[f][0] * x1[0];
            nyquist[f] += h0[f][bins] * x0[bins] + h1[f][bins] * x1[bins];
        }
        for (std::size_t k = 0; k < bins; k += 4)
        {
            const Double4 br = load(x0 + k), bi = load(x0 + bins + k);
            const Double4 dr = load(x1 + k), di = load(x1 + bins + k);
            for (std::size_t f = 0; f < Count; ++f)
            {
                const Double4 ar = load(h0[f] + k), ai = load(h0[f] + bins + k);
                const Double4 cr = load(h1[f] + k), ci = load(h1[f] + bins + k);
                at(sums[f] + k) += (ar * br - ai * bi) + (cr * dr - ci * di);
                at(sums[f] + bins + k) += (ar * bi + ai * br) + (cr * di + ci * dr);
            }
        }
    }
    if (i < partitionCount)
    {
        const double* x0 = input(i);
        const double* h0[Count];
        for (std::size_t f = 0; f < Count; ++f)
        {
            h0[f] = filters[f] + i * spectrumSize;
            dc[f] += h0[f][0] * x0[0];
            nyquist[f] += h0[f][bins] * x0[bins];
        }
        for (std::size_t k = 0; k < bins; k += 4)
        {
            const Double4 br = load(x0 + k), bi = load(x0 + bins + k);
            for (std::size_t f = 0; f < Count; ++f)
            {
                const Double4 ar = load(h0[f] + k), ai = load(h0[f] + bins + k);
                at(sums[f] + k) += ar * br - ai * bi;
                at(sums[f] + bins + k) += ar * bi + ai * br;
            }
        }
    }
    for (std::size_t f = 0; f < Count; ++f)
    {
        sums[f][0] = dc[f];
        sums[f][bins] = nyquist[f];
    }
}

/** The same for one filter. */
template <typename Input>
inline __attribute__((always_inline)) void multiplyAdd(const double* filter, const Input& input,
                                                       std::size_t partitionCount, double* sum) noexcept
{
    const double* const filters[1] = {filter};
    double* const sums[1] = {sum};
    multiplyAddEach(filters, input, partitionCount, sums);
}

} // namespace vimbrel::dsp::partitioned
