#include "Oversampler.h"

#include "Simd.h"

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
    // The interpolator's phases: phases[p][k] = 4 x taps[4k + p]. The factor 4 restores the gain lost to
    // the three zeros inserted between base-rate samples; scaling by a power of two is exact.
    alignas(32) double phases[4][maxRows] = {};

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
            phases[i % 4][i / 4] = 4.0 * taps[i];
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

VIMBREL_AVX2_CLONES void Oversampler::up(double x, std::array<double, 4>& out) noexcept
{
    using namespace simd;
    if (kernel == nullptr)
        bindDefaultKernel();

    if (--upPosition < 0)
        upPosition += historyLength;

    // out[p] = sum over k of history[k] x 4 kernel[4k + p], history[0] being x. The older history is read
    // before x is stored, so that no load waits on that store. Each phase is a contiguous dot product with
    // two independent vector sums, so that the additions do not wait on each other.
    const double* older = upRing + upPosition + 1;
    const int rows = historyLength - 1; // a multiple of eight
    const double* p0 = kernel->phases[0] + 1;
    const double* p1 = kernel->phases[1] + 1;
    const double* p2 = kernel->phases[2] + 1;
    const double* p3 = kernel->phases[3] + 1;
    Double4 a0 = {}, a1 = {}, a2 = {}, a3 = {}, b0 = {}, b1 = {}, b2 = {}, b3 = {};
    for (int k = 0; k < rows; k += 8)
    {
        const Double4 h = load(older + k);
        const Double4 g = load(older + k + 4);
        a0 += h * load(p0 + k);
        a1 += h * load(p1 + k);
        a2 += h * load(p2 + k);
        a3 += h * load(p3 + k);
        b0 += g * load(p0 + k + 4);
        b1 += g * load(p1 + k + 4);
        b2 += g * load(p2 + k + 4);
        b3 += g * load(p3 + k + 4);
    }
    out[0] = x * kernel->phases[0][0] + sum(a0 + b0);
    out[1] = x * kernel->phases[1][0] + sum(a1 + b1);
    out[2] = x * kernel->phases[2][0] + sum(a2 + b2);
    out[3] = x * kernel->phases[3][0] + sum(a3 + b3);

    upRing[upPosition] = x;
    upRing[upPosition + historyLength] = x;
}

VIMBREL_AVX2_CLONES double Oversampler::down(const std::array<double, 4>& in) noexcept
{
    using namespace simd;
    if (kernel == nullptr)
        bindDefaultKernel();

    auto advance = [this] {
        if (--downPosition < 0)
            downPosition += tapCount;
    };
    auto put = [this](double value) {
        downRing[downPosition] = value;
        downRing[downPosition + tapCount] = value;
    };

    // y = in[0] x taps[0] + the older tapCount - 1 values against the remaining taps, read before in[0]
    // is stored so that no load waits on that store.
    advance();
    const double* older = downRing + downPosition + 1;
    const double* taps = kernel->taps + 1;
    const int length = tapCount - 1; // a multiple of sixteen
    Double4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (int j = 0; j < length; j += 16)
    {
        a0 += load(older + j) * load(taps + j);
        a1 += load(older + j + 4) * load(taps + j + 4);
        a2 += load(older + j + 8) * load(taps + j + 8);
        a3 += load(older + j + 12) * load(taps + j + 12);
    }
    const double y = in[0] * kernel->taps[0] + sum((a0 + a1) + (a2 + a3));

    put(in[0]);
    for (std::size_t i = 1; i < 4; ++i)
    {
        advance();
        put(in[i]);
    }
    return y;
}

} // namespace vimbrel::dsp
