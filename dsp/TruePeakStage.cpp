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
typedef std::int64_t Int4 __attribute__((vector_size(32)));

constexpr int normalSteps = (Oversampler::normalTaps - 1) / 4;
constexpr int lowLatencySteps = (Oversampler::lowLatencyTaps - 1) / 4;

} // namespace

// The oversampler's kernels rearranged for the stage's evaluation, all taps scaled by 4 (the
// gain lost to the zeros between input samples; exact, a power of two). Step k = M (of M = (taps - 1) / 4)
// meets only the last tap, which is zero (a quarter-band sinc vanishes 4 taps from its centre and every 4
// taps on), so M steps cover the kernel.
struct TruePeakStage::PhaseTables
{
    // By pair of steps, for the low-latency kernel: brief[m][p - 1] = {t[8m + p], t[8m + p], t[8m + 4 + p],
    // t[8m + 4 + p]}, the taps of phase p (1 to 3) that meet steps 2m and 2m + 1, once for each channel.
    alignas(64) double brief[lowLatencySteps / 2][3][4];
    // By pair of steps k = 2m, 2m + 1 < M / 2, for the normal kernel folded on its symmetry:
    // fullFolded[m] = {t[4k + 1] + t[4k + 3], t[4k + 1] - t[4k + 3], t[4k + 2]}, each as
    // {tap of k, tap of k, tap of k + 1, tap of k + 1}.
    alignas(64) double fullFolded[normalSteps / 4][3][4];
    // Of phase 0 only the centre tap t[4 (M / 2)] is not zero.
    double briefCentre = 0.0;
    double fullCentre = 0.0;

    PhaseTables() noexcept
    {
        const double* t = Oversampler::coefficients(true);
        for (int m = 0; m < lowLatencySteps / 2; ++m)
            for (int p = 0; p < 3; ++p)
                for (int lane = 0; lane < 4; ++lane)
                    brief[m][p][lane] = 4.0 * t[4 * (2 * m + lane / 2) + p + 1];
        briefCentre = 4.0 * t[4 * (lowLatencySteps / 2)];

        t = Oversampler::coefficients(false);
        for (int m = 0; m < normalSteps / 4; ++m)
            for (int lane = 0; lane < 4; ++lane)
            {
                const int k = 2 * m + lane / 2;
                fullFolded[m][0][lane] = 4.0 * t[4 * k + 1] + 4.0 * t[4 * k + 3];
                fullFolded[m][1][lane] = 4.0 * t[4 * k + 1] - 4.0 * t[4 * k + 3];
                fullFolded[m][2][lane] = 4.0 * t[4 * k + 2];
            }
        fullCentre = 4.0 * t[4 * (normalSteps / 2)];
    }
};

namespace
{
// The logarithm and the power of ten of the gain computer take the series of `shortexplog` without their
// range checks, so that the per-sample code calls no function: with a call in it, the compiler would realign
// the stack for the vector registers on every sample.

// -20 log10(x) for x >= 1 - 1e-9 (a level at or just below the target), -infinity beyond the largest double.
[[gnu::always_inline]] inline double reductionOfLevel(double x) noexcept
{
    if (!(x <= 1.7976931348623157e308))
        return -HUGE_VAL;
    return -20.0 * shortexplog::log10OfNormal(x);
}

// 10^(db / 20) for db <= 0 (a NaN stays one).
[[gnu::always_inline]] inline double gainOfDb(double db) noexcept
{
    const double x = db * 0.11512925464970229; // ln 10 / 20
    if (x >= -700.0)
        return shortexplog::expInRange(x);
    if (x >= -1400.0)
    {
        const double root = shortexplog::expInRange(0.5 * x);
        return root * root;
    }
    return x == x ? 0.0 : x;
}

} // namespace

void TruePeakStage::prepare(double sampleRate, bool lowLatency)
{
    oversamplerLatency = lowLatency ? 8 : 32;
    lookahead = static_cast<int>(std::lround((lowLatency ? 0.0005 : 0.0015) * sampleRate));
    const int steps = lowLatency ? lowLatencySteps : normalSteps;
    // Built on first use (thread-safe static initialisation), read-only afterwards and shared by all
    // instances.
    static const PhaseTables shared;
    tables = &shared;

    delay = lookahead + oversamplerLatency;
    ringSize = std::max<std::ptrdiff_t>(steps, delay + 1);
    // Four doubles per step, twice over for the mirror, and three more so that the ring can start on a
    // 32-byte boundary (whole vectors never straddle a cache line).
    ring.assign(8 * static_cast<std::size_t>(ringSize) + 3, 0.0);
    const auto address = reinterpret_cast<std::uintptr_t>(ring.data());
    history = ring.data() + ((32 - address % 32) % 32) / sizeof(double);
    ringAt = 0;

    window = lookahead + 1;
    slots.assign(3 * static_cast<std::size_t>(window), 0.0);
    for (std::size_t i = 1; i < slots.size(); i += 3)
        slots[i] = floorLevel;
    prefixMaximum = windowMaximum = floorLevel;
    minimum = 0.0;
    offset = 0;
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
    // The mode is fixed by `prepare`; each gets its own copy with its kernel known at compile time.
    if (oversamplerLatency == 8)
        processFor<true>(left, right);
    else
        processFor<false>(left, right);
}

// Both channels and two successive steps in the lanes of one vector, (left, right) of step k and of step
// k + 1, against the taps of one phase for those two steps, so that a multiply-add covers four terms of one
// phase and the ring is read in whole, aligned vectors. Each ring entry holds the newest pair and the one
// before it, stored twice (at its slot and ringSize slots further) so that any ringSize steps from the
// newest are contiguous; the entries of even distance from the newest then tile the history.
template <int Steps>
[[gnu::always_inline]] inline double TruePeakStage::peakOf(double left, double right,
                                                           const double*& delayed) noexcept
{
    using simd::Double4;
    std::ptrdiff_t at = ringAt - 1;
    if (at < 0)
        at += ringSize;
    ringAt = at;
    double* const newest = history + 4 * at;
    const Double4 entry = {left, right, newest[4], newest[5]};
    simd::at(newest) = entry;
    simd::at(newest + 4 * ringSize) = entry;
    delayed = newest + 4 * delay;

    // Two interleaved sets of sums halve the chains of additions (each set starts with a product, not with a
    // zero); the newest entry comes from its register, not from the store just made.
    Double4 sums[3][2];
    if constexpr (Steps == lowLatencySteps)
    {
        const double* taps = tables->brief[0][0];
#pragma GCC unroll 8
        for (int m = 0; m < Steps / 2; ++m)
        {
            const Double4 e = m == 0 ? entry : Double4(simd::load(newest + 8 * m));
#pragma GCC unroll 3
            for (int p = 0; p < 3; ++p)
            {
                const Double4 term = e * simd::load(taps + 12 * m + 4 * p);
                sums[p][m % 2] = m < 2 ? term : sums[p][m % 2] + term;
            }
        }
        const Double4 phase1 = sums[0][0] + sums[0][1];
        const Double4 phase2 = sums[1][0] + sums[1][1];
        const Double4 phase3 = sums[2][0] + sums[2][1];
        // Phase 0: the centre tap on the pair M / 2 steps back.
        Double4 phase0;
        centreTerm(newest + 2 * Steps, tables->briefCentre, phase0);
        // The two steps' halves added: (phase 1, phase 2) and (phase 3, phase 0) of (left, right).
        const Double4 a = __builtin_shufflevector(phase1, phase2, 0, 1, 4, 5) +
                          __builtin_shufflevector(phase1, phase2, 2, 3, 6, 7);
        const Double4 b = __builtin_shufflevector(phase3, phase0, 0, 1, 4, 5) +
                          __builtin_shufflevector(phase3, phase0, 2, 3, 6, 7);
        return largestMagnitude(a, b);
    }
    else
    {
        // The normal kernel folded on its symmetry (t[i] = t[256 - i]): phase 3 is phase 1 reversed and phase
        // 2 is its own mirror image, so with u_k = x_k + x_(M-1-k) and v_k = x_k - x_(M-1-k) (x_k: the pair k
        // steps back), s = phase 1 + phase 3 = sum over k < M / 2 of (t[4k + 1] + t[4k + 3]) u_k,
        // d = phase 1 - phase 3 = sum of (t[4k + 1] - t[4k + 3]) v_k and phase 2 = sum of t[4k + 2] u_k:
        // half the steps. The entry M - 2 - k steps back holds the pairs M - 2 - k and M - 1 - k, which
        // with its halves swapped lines up with the pairs k and k + 1.
        const double* taps = tables->fullFolded[0][0];
#pragma GCC unroll 16
        for (int m = 0; m < Steps / 4; ++m)
        {
            const Double4 e = m == 0 ? entry : Double4(simd::load(newest + 8 * m));
            const Double4 mirrored = simd::load(newest + 4 * (Steps - 2 - 2 * m));
            const Double4 r = __builtin_shufflevector(mirrored, mirrored, 2, 3, 0, 1);
            const Double4 u = e + r;
            const Double4 v = e - r;
            const Double4 terms[3] = {u * simd::load(taps + 12 * m), v * simd::load(taps + 12 * m + 4),
                                      u * simd::load(taps + 12 * m + 8)};
#pragma GCC unroll 3
            for (int p = 0; p < 3; ++p)
                sums[p][m % 2] = m < 2 ? terms[p] : sums[p][m % 2] + terms[p];
        }
        const Double4 s = sums[0][0] + sums[0][1];
        const Double4 d = sums[1][0] + sums[1][1];
        const Double4 phase2 = sums[2][0] + sums[2][1];
        Double4 phase0;
        centreTerm(newest + 2 * Steps, tables->fullCentre, phase0);
        // (s, d) and (phase 2, phase 0) of (left, right). Phases 1 and 3 are (s + d) / 2 and (s - d) / 2, the
        // larger magnitude of the two being (|s| + |d|) / 2 (the same rounding as either sum).
        const Double4 sd =
            __builtin_shufflevector(s, d, 0, 1, 4, 5) + __builtin_shufflevector(s, d, 2, 3, 6, 7);
        const Double4 b = __builtin_shufflevector(phase2, phase0, 0, 1, 4, 5) +
                          __builtin_shufflevector(phase2, phase0, 2, 3, 6, 7);
        const Double4 magnitudes = (Double4)((Int4)sd & INT64_MAX);
        const Double4 outer =
            (magnitudes + __builtin_shufflevector(magnitudes, magnitudes, 2, 3, 0, 1)) * 0.5;
        return largestMagnitude(outer, b);
    }
}

// Phase 0 of (left, right): the centre tap on the pair at `pair`, in the low half of a vector.
[[gnu::always_inline]] inline void TruePeakStage::centreTerm(const double* pair, double tap,
                                                             simd::Double4& term) noexcept
{
    Double2 values;
    __builtin_memcpy(&values, pair, sizeof values);
    values *= tap;
    term = __builtin_shufflevector(values, Double2{}, 0, 1, 2, 3);
}

// The largest of 0 and the eight magnitudes (a NaN never wins a comparison, so it is passed over, as in a
// scalar running maximum), by a tree of comparisons.
[[gnu::always_inline]] inline double TruePeakStage::largestMagnitude(const simd::Double4& a,
                                                                     const simd::Double4& b) noexcept
{
    using simd::Double4;
    const Double4 magnitudeA = (Double4)((Int4)a & INT64_MAX);
    const Double4 magnitudeB = (Double4)((Int4)b & INT64_MAX);
    Double4 positive = Double4{} < magnitudeA ? magnitudeA : Double4{};
    positive = positive < magnitudeB ? magnitudeB : positive;
    const Double4 swapped = __builtin_shufflevector(positive, positive, 2, 3, 0, 1);
    const Double4 halves = positive < swapped ? swapped : positive;
    return halves[0] < halves[1] ? halves[1] : halves[0];
}

template <bool LowLatency>
[[gnu::always_inline]] inline void TruePeakStage::processFor(double& left, double& right) noexcept
{
    const double* delayedAt = nullptr;
    const double peak = peakOf < LowLatency ? lowLatencySteps : normalSteps > (left, right, delayedAt);
    // The input pair of `delay` samples ago.
    Double2 delayed;
    __builtin_memcpy(&delayed, delayedAt, sizeof delayed);

    // The level relative to the target in force now.
    const double level = (peak + 1e-12) * inverseTarget;

    // Sliding maximum of the levels over the last N samples (and `floorLevel`): slot i of block b holds
    // (level, maximum of block b - 1 after slot i, reduction m for the average); the window of slot i is
    // the previous block after slot i and the current block up to slot i.
    const std::ptrdiff_t slot = offset;
    double* const here = slots.data() + 3 * slot;
    here[0] = level;
    const double prefix = std::max(prefixMaximum, level);
    const double largest = std::max(here[1], prefix);

    // The reduction that brings the window's largest level to the target: min(0, -20 log10(level)). Levels
    // below the target need none; the maxima start from `floorLevel`, a hair below it, whose logarithm gives
    // no reduction whatever its rounding, so all such windows share one maximum, and the logarithm is only
    // taken (and the branch only changes direction) while the loudest level in the window reaches the target.
    double m = minimum;
    if (largest != windowMaximum)
    {
        windowMaximum = largest;
        m = std::min(0.0, reductionOfLevel(largest));
        minimum = m;
    }

    // Moving average of the minima: the reduction ramps in over the N samples before its peak and out
    // over the N after it.
    // The sum, the average and the gain change only when the reduction entering the ring differs from the
    // one leaving it (adding a zero difference would change nothing but the sign of a zero sum).
    const double leaving = here[2];
    double g = gain;
    if (m != leaving)
    {
        here[2] = m;
        const double sum = averageSum + (m - leaving);
        averageSum = sum;
        const double newGainDb = sum * inverseWindow;
        if (newGainDb != gainDb)
        {
            gainDb = newGainDb;
            g = newGainDb == 0.0 ? 1.0 : gainOfDb(newGainDb);
            gain = g;
        }
    }

    if (slot + 1 == window)
    {
        // The block is full: its suffix maxima serve the next block's windows.
        double* const first = slots.data();
        double run = floorLevel;
        for (std::ptrdiff_t i = slot; i > 0; --i)
        {
            first[3 * i + 1] = run;
            run = std::max(run, first[3 * i]);
        }
        first[1] = run;
        prefixMaximum = floorLevel;
        offset = 0;
    }
    else
    {
        prefixMaximum = prefix;
        offset = slot + 1;
    }

    // Gain and clamp: min(c, max(-c, x g)) lane by lane.
    const Double2 scaled = delayed * g;
    const Double2 ceiling = {ceilingGain, ceilingGain};
    const Double2 floor = -ceiling;
    const Double2 raised = floor < scaled ? scaled : floor;
    const Double2 clamped = raised < ceiling ? raised : ceiling;
    left = clamped[0];
    right = clamped[1];
}

} // namespace vimbrel::dsp
