#include "dsp/TruePeakStage.h"

#include "dsp/Oversampler.h"
#include "dsp/ShortExpLog.h"
#include "dsp/Simd.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vimbrel::dsp
{

namespace
{
typedef double Double2 __attribute__((vector_size(16)));

constexpr int normalSteps = (Oversampler::normalTaps - 1) / 4;
constexpr int lowLatencySteps = (Oversampler::lowLatencyTaps - 1) / 4;

// The oversampler's kernels rearranged per base-rate step (see `TruePeakStage::phases`). Step k = M
// meets only the last tap, which is zero (a quarter-band sinc vanishes 4 taps from its centre and every
// 4 taps on), so M steps cover the kernel.
struct PhaseTables
{
    alignas(64) double normal[normalSteps][8];
    alignas(64) double lowLatency[lowLatencySteps][8];

    PhaseTables() noexcept
    {
        fill(false, normal[0], normalSteps);
        fill(true, lowLatency[0], lowLatencySteps);
    }

    static void fill(bool lowLatency, double* to, int steps) noexcept
    {
        const double* taps = Oversampler::coefficients(lowLatency);
        for (int k = 0; k < steps; ++k)
            for (int lane = 0; lane < 8; ++lane)
            {
                const int phase = (lane / 2 + 1) % 4;
                to[8 * k + lane] = 4.0 * taps[4 * k + phase];
            }
    }
};

// The logarithm and the power of ten of the gain computer, written out (the series of `shortexplog`) so that
// the per-sample code calls no function: with a call in it, the compiler would realign the stack for the
// vector registers on every sample.

// -20 log10(x) for x >= 1 - 1e-9 (a level at or above the target), -infinity beyond the largest double.
[[gnu::always_inline]] inline double reductionOfLevel(double x) noexcept
{
    using explog::fromBits;
    using explog::toBits;
    constexpr double log10e = 0.43429448190325182765;
    constexpr double log10Of2High = 3.01029995663611771306e-01; // log10(2) split so that e x high is exact
    constexpr double log10Of2Low = 3.69423907715893078616e-13;
    constexpr double sqrtTwo = 1.41421356237309504880;
    if (!(x <= 1.7976931348623157e308))
        return -HUGE_VAL;

    // x = 2^e m with m in [sqrt(1/2), sqrt(2)).
    const std::uint64_t bits = toBits(x);
    const double rawM = fromBits((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
    const bool high = rawM >= sqrtTwo;
    const double m = high ? rawM * 0.5 : rawM;
    const double exponent = static_cast<double>(static_cast<int>(bits >> 52) - 1023 + (high ? 1 : 0));

    // ln m = 2 atanh(s) with s = (m - 1) / (m + 1); the series 1/3 + z/5 + ... + z^10/23 in Estrin's order.
    const double f = m - 1.0; // exact
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double z2 = z * z;
    const double z4 = z2 * z2;
    const double z8 = z4 * z4;
    const double p01 = z * (1.0 / 5.0) + 1.0 / 3.0;
    const double p23 = z * (1.0 / 9.0) + 1.0 / 7.0;
    const double p45 = z * (1.0 / 13.0) + 1.0 / 11.0;
    const double p67 = z * (1.0 / 17.0) + 1.0 / 15.0;
    const double p89 = z * (1.0 / 21.0) + 1.0 / 19.0;
    const double p03 = p23 * z2 + p01;
    const double p47 = p67 * z2 + p45;
    const double p810 = z2 * (1.0 / 23.0) + p89;
    const double p07 = p47 * z4 + p03;
    const double series = p810 * z8 + p07;
    const double lnM = 2.0 * s + (2.0 * s) * (z * series);
    return -20.0 * (exponent * log10Of2High + (lnM * log10e + exponent * log10Of2Low));
}

// e^x for -700 <= x <= 700.
[[gnu::always_inline]] inline double expInRange(double x) noexcept
{
    double shifted, r, expm1r;
    explog::splitLn2(x, shifted, r);
    shortexplog::expm1Reduced(r, expm1r);
    const double twoToN = explog::fromBits((explog::toBits(shifted) + 1023) << 52);
    return twoToN + twoToN * expm1r;
}

// 10^(db / 20) for db <= 0 (a NaN stays one).
[[gnu::always_inline]] inline double gainOfDb(double db) noexcept
{
    const double x = db * 0.11512925464970229; // ln 10 / 20
    if (x >= -700.0)
        return expInRange(x);
    if (x >= -1400.0)
    {
        const double root = expInRange(0.5 * x);
        return root * root;
    }
    return x == x ? 0.0 : x;
}

const PhaseTables& phaseTables() noexcept
{
    static const PhaseTables tables;
    return tables;
}
} // namespace

void TruePeakStage::prepare(double sampleRate, bool lowLatency)
{
    oversamplerLatency = lowLatency ? 8 : 32;
    lookahead = static_cast<int>(std::lround((lowLatency ? 0.0005 : 0.0015) * sampleRate));
    const int steps = lowLatency ? lowLatencySteps : normalSteps;
    phases = lowLatency ? phaseTables().lowLatency[0] : phaseTables().normal[0];

    delay = lookahead + oversamplerLatency;
    ringSize = std::max(steps, delay + 1);
    // Three doubles more than the ring needs, so that it can start on a 32-byte boundary (whole vectors
    // never straddle a cache line).
    ring.assign(8 * static_cast<std::size_t>(ringSize) + 3, 0.0);
    const auto address = reinterpret_cast<std::uintptr_t>(ring.data());
    history = ring.data() + ((32 - address % 32) % 32) / sizeof(double);
    ringAt = 0;

    window = lookahead + 1;
    levels.assign(static_cast<std::size_t>(window), 0.0);
    suffixMaxima.assign(static_cast<std::size_t>(window) + 1, 0.0);
    prefixMaximum = windowMaximum = minimum = 0.0;
    offset = 0;

    averages.assign(static_cast<std::size_t>(window), 0.0);
    inverseWindow = 1.0 / static_cast<double>(window);
    averageSum = 0.0;
    gainDb = 0.0;
    gain = 1.0;
    setCeiling(ceilingDb);
}

void TruePeakStage::setCeiling(double db) noexcept
{
    ceilingDb = db;
    ceilingGain = std::pow(10.0, db / 20.0);
    inverseTarget = std::pow(10.0, -(db - marginDb) / 20.0);
}

VIMBREL_AVX2_FMA_CLONES void TruePeakStage::process(double& left, double& right) noexcept
{
    // The mode is fixed by `prepare`; each gets its own copy with its kernel length known at compile time.
    if (oversamplerLatency == 8)
        processFor<lowLatencySteps>(left, right);
    else
        processFor<normalSteps>(left, right);
}

template <int Steps>
[[gnu::always_inline]] inline void TruePeakStage::processFor(double& left, double& right) noexcept
{
    using simd::Double4;
    typedef std::int64_t Int4 __attribute__((vector_size(32)));
    const Double4 input = {left, right, left, right};

    // The history: the new pair goes to its slot and to its mirror.
    int at = ringAt - 1;
    if (at < 0)
        at += ringSize;
    ringAt = at;
    double* const newest = history + 4 * at;
    simd::at(newest) = input;
    simd::at(newest + 4 * ringSize) = input;

    // The eight oversampled values, phases 1 and 2 of left and right in one vector and phases 3 and 0 in
    // the other: sums over the steps of the history, in two interleaved sets to halve the chains of
    // additions. The newest pair is taken from its register, not from the store just made.
    Double4 a0 = input * simd::load(phases);
    Double4 b0 = input * simd::load(phases + 4);
    Double4 a1 = {}, b1 = {};
#pragma GCC unroll 64
    for (int k = 1; k < Steps; k += 2)
    {
        const Double4 odd = simd::load(newest + 4 * k);
        a1 += odd * simd::load(phases + 8 * k);
        b1 += odd * simd::load(phases + 8 * k + 4);
        if (k + 1 < Steps)
        {
            const Double4 even = simd::load(newest + 4 * k + 4);
            a0 += even * simd::load(phases + 8 * k + 8);
            b0 += even * simd::load(phases + 8 * k + 12);
        }
    }
    const Double4 a = a0 + a1;
    const Double4 b = b0 + b1;

    // The largest of 0 and the eight magnitudes (a NaN never wins a comparison, so it is passed over, as
    // in a scalar running maximum), by a tree of comparisons.
    const Double4 magnitudeA = (Double4) ((Int4) a & INT64_MAX);
    const Double4 magnitudeB = (Double4) ((Int4) b & INT64_MAX);
    Double4 positive = Double4{} < magnitudeA ? magnitudeA : Double4{};
    positive = positive < magnitudeB ? magnitudeB : positive;
    const Double4 swapped = __builtin_shufflevector(positive, positive, 2, 3, 0, 1);
    const Double4 halves = positive < swapped ? swapped : positive;
    const double peak = halves[0] < halves[1] ? halves[1] : halves[0];
    // The level relative to the target in force now.
    const double level = (peak + 1e-12) * inverseTarget;

    // Sliding maximum of the levels over the last N samples.
    const int slot = offset;
    levels[static_cast<std::size_t>(slot)] = level;
    const double prefix = std::max(prefixMaximum, level);
    const double largest = std::max(suffixMaxima[static_cast<std::size_t>(slot) + 1], prefix);
    prefixMaximum = prefix;

    // The reduction that brings the window's largest level to the target: r = -20 log10(level), or none
    // for levels below it (also for those a hair below, whatever the rounding of the logarithm).
    if (largest != windowMaximum)
    {
        windowMaximum = largest;
        minimum = largest < 1.0 - 1e-9 ? 0.0 : std::min(0.0, reductionOfLevel(largest));
    }

    // Moving average of the minima: the reduction ramps in over the N samples before its peak and out
    // over the N after it.
    const double m = minimum;
    averageSum += m - averages[static_cast<std::size_t>(slot)];
    averages[static_cast<std::size_t>(slot)] = m;
    const double newGainDb = averageSum * inverseWindow;
    if (newGainDb != gainDb)
    {
        gainDb = newGainDb;
        gain = newGainDb == 0.0 ? 1.0 : gainOfDb(newGainDb);
    }

    if (slot + 1 == window)
    {
        // The block is full: its suffix maxima serve the next block's windows.
        double* const suffix = suffixMaxima.data();
        double run = 0.0;
        for (int i = slot; i >= 0; --i)
        {
            run = std::max(run, levels[static_cast<std::size_t>(i)]);
            suffix[i] = run;
        }
        prefixMaximum = 0.0;
        offset = 0;
    }
    else
    {
        offset = slot + 1;
    }

    // The input of `delay` samples ago, with the gain and the clamp: min(c, max(-c, x g)) lane by lane.
    Double2 delayed;
    __builtin_memcpy(&delayed, newest + 4 * delay, sizeof delayed);
    delayed *= gain;
    const Double2 ceiling = {ceilingGain, ceilingGain};
    const Double2 floor = -ceiling;
    const Double2 raised = floor < delayed ? delayed : floor;
    const Double2 clamped = raised < ceiling ? raised : ceiling;
    left = clamped[0];
    right = clamped[1];
}

} // namespace vimbrel::dsp
