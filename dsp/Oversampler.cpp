#include "Oversampler.h"

#include <algorithm>
#include <cmath>

namespace vimbrel::dsp
{

struct Oversampler::Kernel
{
    int tapCount = 0;
    int historyLength = 0;
    // The normalised kernel, zero-padded to 4 x historyLength taps. Read in groups of four, tap 4k + p
    // belongs to phase p of the interpolator at base-rate delay k.
    alignas(32) double taps[4 * maxRows] = {};
    // 4 x taps: the interpolator's gain for the three zeros inserted between base-rate samples. Scaling by
    // a power of two is exact.
    alignas(32) double upTaps[4 * maxRows] = {};

    Kernel(int n, double beta) : tapCount(n), historyLength((n + 3) / 4)
    {
        constexpr double pi = 3.14159265358979323846;
        const int centre = (n - 1) / 2;
        const double step = 1.0 / static_cast<double>(n - 1);
        const double i0Beta = besselI0(beta);

        double sum = 0.0;
        for (int i = 0; i < n; ++i)
        {
            double s = 1.0;
            if (i != centre)
            {
                const double x = static_cast<double>(i - centre) * 0.25 * pi;
                s = std::sin(x) / x;
            }
            const double t = 2.0 * static_cast<double>(i) * step - 1.0;
            const double w = besselI0(beta * std::sqrt(1.0 - t * t)) / i0Beta;
            taps[i] = s * w;
            sum += taps[i];
        }
        for (int i = 0; i < n; ++i)
        {
            taps[i] /= sum;
            upTaps[i] = 4.0 * taps[i];
        }
    }
};

namespace
{
struct KernelSet
{
    Oversampler::Kernel full{Oversampler::normalTaps, 10.0};
    Oversampler::Kernel brief{Oversampler::lowLatencyTaps, 8.0};
};

// Both kernels are built together on first use (thread-safe static initialisation) and are read-only
// afterwards, shared by every oversampler in the process.
const Oversampler::Kernel& kernelFor(bool lowLatency) noexcept
{
    static const KernelSet set;
    return lowLatency ? set.brief : set.full;
}
} // namespace

double Oversampler::besselI0(double y) noexcept
{
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 199; ++k)
    {
        const double ratio = y / (2.0 * k);
        term *= ratio * ratio;
        sum += term;
        if (term <= 1e-20 * sum)
            break;
    }
    return sum;
}

const double* Oversampler::coefficients(bool lowLatency) noexcept
{
    return kernelFor(lowLatency).taps;
}

void Oversampler::setLowLatency(bool lowLatency) noexcept
{
    kernel = &kernelFor(lowLatency);
    tapCount = kernel->tapCount;
    historyLength = kernel->historyLength;
    std::fill(std::begin(upRing), std::end(upRing), 0.0);
    std::fill(std::begin(downRing), std::end(downRing), 0.0);
    upPosition = 0;
    downPosition = 0;
}

void Oversampler::bindDefaultKernel() noexcept
{
    kernel = &kernelFor(false);
}

void Oversampler::up(double x, std::array<double, 4>& out) noexcept
{
    if (kernel == nullptr)
        bindDefaultKernel();

    if (--upPosition < 0)
        upPosition += historyLength;
    upRing[upPosition] = x;
    upRing[upPosition + historyLength] = x;

    // out[p] = sum over k of history[k] x upTaps[4k + p]: four phases side by side, with four independent
    // partial sums per phase so that the additions do not wait on each other.
    const double* history = upRing + upPosition;
    const double* taps = kernel->upTaps;
    double a[16] = {};
    int k = 0;
    for (; k + 4 <= historyLength; k += 4)
        for (int c = 0; c < 4; ++c)
            for (int p = 0; p < 4; ++p)
                a[4 * c + p] += history[k + c] * taps[4 * (k + c) + p];
    for (; k < historyLength; ++k)
        for (int p = 0; p < 4; ++p)
            a[p] += history[k] * taps[4 * k + p];

    for (int p = 0; p < 4; ++p)
        out[static_cast<std::size_t>(p)] = (a[p] + a[4 + p]) + (a[8 + p] + a[12 + p]);
}

double Oversampler::down(const std::array<double, 4>& in) noexcept
{
    if (kernel == nullptr)
        bindDefaultKernel();

    const int length = 4 * historyLength;
    auto store = [this, length](double value) {
        if (--downPosition < 0)
            downPosition += length;
        downRing[downPosition] = value;
        downRing[downPosition + length] = value;
    };

    store(in[0]);

    const double* history = downRing + downPosition;
    const double* taps = kernel->taps;
    double a[16] = {};
    int j = 0;
    for (; j + 16 <= length; j += 16)
        for (int l = 0; l < 16; ++l)
            a[l] += history[j + l] * taps[j + l];
    for (; j < length; j += 4)
        for (int l = 0; l < 4; ++l)
            a[l] += history[j + l] * taps[j + l];

    for (int l = 0; l < 8; ++l)
        a[l] += a[l + 8];
    const double y = ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]));

    store(in[1]);
    store(in[2]);
    store(in[3]);
    return y;
}

} // namespace vimbrel::dsp
