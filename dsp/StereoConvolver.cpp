#include "StereoConvolver.h"

#include "Simd.h"

#include <algorithm>
#include <cmath>

namespace vimbrel::dsp
{

void StereoConvolver::prepare(std::size_t maxLength)
{
    fft.prepare(fftSize);
    partitionCount = partitioned::partitionCountFor(maxLength);

    // The twiddles of `Fft`, by the same formulas.
    constexpr double pi = 3.14159265358979323846;
    stageCos.assign(bins, 0.0);
    stageSin.assign(bins, 0.0);
    for (std::size_t half = 1; half < bins; half *= 2)
        for (std::size_t j = 0; j < half; ++j)
        {
            const double angle = -pi * static_cast<double>(j) / static_cast<double>(half);
            stageCos[half + j] = std::cos(angle);
            stageSin[half + j] = std::sin(angle);
        }
    realCos.assign(bins, 0.0);
    realSin.assign(bins, 0.0);
    for (std::size_t q = 0; q < bins; ++q)
    {
        const double angle = -2.0 * pi * static_cast<double>(fft.realBinAt(q)) / static_cast<double>(fftSize);
        realCos[q] = std::cos(angle);
        realSin[q] = std::sin(angle);
    }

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

VIMBREL_AVX2_CLONES void StereoConvolver::forwardTransform(const double* input, double* real,
                                                            double* imag) const noexcept
{
    using namespace simd;
    constexpr std::size_t m = bins;

    // Even samples as the real part, odd samples as the imaginary part of an m-point signal.
    for (std::size_t j = 0; j < m; ++j)
    {
        real[j] = input[2 * j];
        imag[j] = input[2 * j + 1];
    }

    // Decimation in frequency: natural order in, bit-reversed order out. The stages of half-length h and h / 2
    // run together on each block of 2h values: the first pairs values h apart, the second the values h / 2
    // apart within each half, each exactly as on its own.
    const auto butterfly = [](Double4& ur, Double4& ui, Double4& vr, Double4& vi, const double* wr, const double* wi) {
        const Double4 dr = ur - vr, di = ui - vi;
        const Double4 cr = load(wr), ci = load(wi);
        ur = ur + vr;
        ui = ui + vi;
        vr = dr * cr - di * ci;
        vi = dr * ci + di * cr;
    };
    for (std::size_t half = m / 2; half >= 4; half /= 4)
    {
        const std::size_t quarter = half / 2;
        const double* wr = stageCos.data() + half;
        const double* wi = stageSin.data() + half;
        const double* vr = stageCos.data() + quarter;
        const double* vi = stageSin.data() + quarter;
        for (std::size_t s = 0; s < m; s += 2 * half)
            for (std::size_t j = 0; j < quarter; j += 4)
            {
                double* r = real + s + j;
                double* i = imag + s + j;
                Double4 ar = load(r), ai = load(i);
                Double4 br = load(r + quarter), bi = load(i + quarter);
                Double4 cr = load(r + half), ci = load(i + half);
                Double4 dr = load(r + half + quarter), di = load(i + half + quarter);
                butterfly(ar, ai, cr, ci, wr + j, wi + j);
                butterfly(br, bi, dr, di, wr + quarter + j, wi + quarter + j);
                butterfly(ar, ai, br, bi, vr + j, vi + j);
                butterfly(cr, ci, dr, di, vr + j, vi + j);
                at(r) = ar;
                at(i) = ai;
                at(r + quarter) = br;
                at(i + quarter) = bi;
                at(r + half) = cr;
                at(i + half) = ci;
                at(r + half + quarter) = dr;
                at(i + half + quarter) = di;
            }
    }
    // The last two stages together: twiddles 1 and -i.
    for (std::size_t s = 0; s < m; s += 4)
    {
        double* r = real + s;
        double* i = imag + s;
        const double a0r = r[0] + r[2], a0i = i[0] + i[2];
        const double a2r = r[0] - r[2], a2i = i[0] - i[2];
        const double a1r = r[1] + r[3], a1i = i[1] + i[3];
        const double a3r = i[1] - i[3], a3i = r[3] - r[1]; // (x1 - x3) times -i
        r[0] = a0r + a1r;
        i[0] = a0i + a1i;
        r[1] = a0r - a1r;
        i[1] = a0i - a1i;
        r[2] = a2r + a3r;
        i[2] = a2i + a3i;
        r[3] = a2r - a3r;
        i[3] = a2i - a3i;
    }

    // Separate the spectra of the even and odd samples and combine them into the n-point spectrum. In
    // bit-reversed order bin k and its partner m - k lie in the same octave [b, 2b) of positions, mirrored.
    const double z0r = real[0], z0i = imag[0];
    real[0] = z0r + z0i;
    imag[0] = z0r - z0i;
    imag[1] = -imag[1]; // bin m/2
    auto combine = [&](std::size_t q, std::size_t qr) {
        const double a = real[q], b = imag[q], c = real[qr], d = imag[qr];
        const double er = 0.5 * (a + c), ei = 0.5 * (b - d);
        const double orr = 0.5 * (b + d), oi = 0.5 * (c - a);
        const double tr = realCos[q] * orr - realSin[q] * oi;
        const double ti = realCos[q] * oi + realSin[q] * orr;
        real[q] = er + tr;
        imag[q] = ei + ti;
        real[qr] = er - tr;
        imag[qr] = ti - ei;
    };
    for (std::size_t b = 2; b < 8; b *= 2)
        for (std::size_t q = b; q < b + b / 2; ++q)
            combine(q, 3 * b - 1 - q);
    for (std::size_t b = 8; b < m; b *= 2)
        for (std::size_t q = b; q < b + b / 2; q += 4)
        {
            const std::size_t qr = 3 * b - 4 - q; // the four partners, in reverse order
            const Double4 a = load(real + q), bq = load(imag + q);
            Double4 c = load(real + qr), d = load(imag + qr);
            reverse(c);
            reverse(d);
            const Double4 er = 0.5 * (a + c), ei = 0.5 * (bq - d);
            const Double4 orr = 0.5 * (bq + d), oi = 0.5 * (c - a);
            const Double4 wr = load(realCos.data() + q), wi = load(realSin.data() + q);
            const Double4 tr = wr * orr - wi * oi;
            const Double4 ti = wr * oi + wi * orr;
            at(real + q) = er + tr;
            at(imag + q) = ei + ti;
            Double4 partnerRe = er - tr, partnerIm = ti - ei;
            reverse(partnerRe);
            reverse(partnerIm);
            at(real + qr) = partnerRe;
            at(imag + qr) = partnerIm;
        }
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
        forwardTransform(input, spectrum, spectrum + bins);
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
