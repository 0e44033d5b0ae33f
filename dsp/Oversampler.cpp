#include "Oversampler.h"

#include <cmath>

namespace vimbrel::dsp
{

Oversampler::Kernel::Kernel(int n, double beta) noexcept
    : tapCount(n), historyLength((n + 3) / 4), phaseTaps((n - 1) / 4)
{
    constexpr double pi = 3.14159265358979323846;
    const int centreIndex = (n - 1) / 2;
    const double step = 1.0 / static_cast<double>(n - 1);
    const double i0Beta = besselI0(beta);

    double sum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        double s = 1.0;
        if (i != centreIndex)
        {
            // sin(x) vanishes where x is a whole multiple of pi (every fourth tap from the centre); the
            // library sine returns rounding noise of about 1e-16 there, so those taps are made exactly
            // zero and the filters can skip them.
            const int offset = i - centreIndex;
            const double x = static_cast<double>(offset) * 0.25 * pi;
            s = offset % 4 == 0 ? 0.0 : std::sin(x) / x;
        }
        const double t = 2.0 * static_cast<double>(i) * step - 1.0;
        const double w = besselI0(beta * std::sqrt(1.0 - t * t)) / i0Beta;
        taps[i] = s * w;
        sum += taps[i];
    }
    for (int i = 0; i < n; ++i)
        taps[i] /= sum;

    centre = taps[centreIndex];
    upCentre = 4.0 * centre;
    for (int k = 0; k < phaseTaps; ++k)
        for (int p = 1; p < 4; ++p)
        {
            phases[p - 1][k] = taps[4 * k + p];
            upPhases[p - 1][k] = 4.0 * taps[4 * k + p];
        }
}

namespace
{
struct KernelSet
{
    Oversampler::Kernel full{Oversampler::normalTaps, 10.0};
    Oversampler::Kernel brief{Oversampler::lowLatencyTaps, 8.0};
};
} // namespace

// Both kernels are built together on first use (thread-safe static initialisation) and are read-only
// afterwards, shared by every oversampler in the process.
const Oversampler::Kernel& Oversampler::kernelFor(bool lowLatency) noexcept
{
    static const KernelSet set;
    return lowLatency ? set.brief : set.full;
}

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
    history.clear();
}

void Oversampler::bindDefaultKernel() noexcept
{
    kernel = &kernelFor(false);
}

VIMBREL_AVX2_FMA_CLONES void Oversampler::up(double x, std::array<double, 4>& out) noexcept
{
    if (kernel == nullptr)
        bindDefaultKernel();
    simd::Double4 result;
    history.up(*kernel, &x, &result);
    simd::at(out.data()) = result;
}

VIMBREL_AVX2_FMA_CLONES double Oversampler::down(const std::array<double, 4>& in) noexcept
{
    if (kernel == nullptr)
        bindDefaultKernel();
    const simd::Double4 group = simd::load(in.data());
    double y;
    history.down(*kernel, &group, &y);
    return y;
}

} // namespace vimbrel::dsp
