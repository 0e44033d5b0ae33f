#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace vimbrel::dsp
{

/** Radix-2 FFT of a power-of-two length n.

    The complex transforms work in place on n values, in natural order.

    The real transforms take n real samples and hold the spectrum in split, packed, permuted form, made for
    pointwise products: position q (1 .. n/2 - 1) of `real` and `imag` holds bin realBinAt(q) (the
    bit-reversed q), and position 0 holds the two purely real bins 0 and n/2 in real[0] and imag[0]. They
    run as one complex transform of n/2 points without any reordering pass, which is what the convolver
    uses on the audio thread.

    Every transform is allocation-free and const; only `prepare` allocates (when a table grows).
*/
class Fft
{
public:
    /** n must be a power of two. */
    void prepare(std::size_t n);

    std::size_t getSize() const noexcept { return size; }

    /** X[k] = sum over m of x[m] e^(-2 pi i k m / n), unscaled. */
    void forward(std::complex<double>* data) const noexcept;

    /** The inverse transform including the factor 1 / n, so that inverse(forward(x)) = x. */
    void inverse(std::complex<double>* data) const noexcept;

    /** Spectrum of n real samples into n/2 packed, permuted bins (see the class comment); needs n >= 8. */
    void forwardReal(const double* input, double* real, double* imag) const noexcept;

    /** n real samples from n/2 packed, permuted bins, including the factor 1 / n. `real` and `imag` serve
        as workspace and are overwritten; needs n >= 8. */
    void inverseReal(double* real, double* imag, double* output) const noexcept;

    /** The second half of what `inverseReal` computes, for overlap-save, where only that half is kept: sample
        n/2 + 2t lands in real[n/4 + t] and sample n/2 + 2t + 1 in imag[n/4 + t], t = 0 .. n/4 - 1; the first
        halves of `real` and `imag` are left as workspace. Skips the work that only the first half needs and
        uses fused multiply-adds where the processor has them, so the samples equal those of `inverseReal`
        to within rounding, not bit for bit. Needs n >= 16. */
    void inverseRealSecondHalf(double* real, double* imag) const noexcept;

    /** The bin that position q (1 .. n/2 - 1) of a real transform's spectrum holds. */
    std::size_t realBinAt(std::size_t position) const noexcept;

private:
    template <bool Inverse, std::size_t Stride>
    void butterflies(double* re, double* im, std::size_t n) const noexcept;

    template <bool Inverse>
    void complexTransform(std::complex<double>* data) const noexcept;

    std::size_t size = 0;
    std::vector<std::size_t> bitReverse;            // n entries, j with its log2(n) lowest bits reversed
    std::vector<std::size_t> halfBitReverse;        // n/2 entries, for the half-length transform
    std::vector<double> stageCos;                   // for the stage of half-length h: entries h .. 2h - 1
    std::vector<double> stageSin;                   //   hold cos and sin of -pi j / h, j = 0 .. h - 1
    std::vector<double> realCos;                    // n/2 entries by position q: cos(-2 pi k / n), k the bin
    std::vector<double> realSin;                    //   at q; the same for sin
};

} // namespace vimbrel::dsp
