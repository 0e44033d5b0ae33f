#pragma once

#include "Simd.h"

#include <array>
#include <cstddef>

namespace vimbrel::dsp
{

/** Four-times linear-phase polyphase FIR interpolator (`up`) and decimator (`down`) for one channel.

    Both share one Kaiser-windowed sinc low-pass with its cut-off at the base-rate Nyquist frequency:
    257 taps (beta 10) normally, 65 taps (beta 8) in low-latency mode. The kernels are built once per
    process and shared read-only by every instance.

    Latency in base-rate samples: `up` 32 (8 in low-latency mode), `up` then `down` 64 (16).

    The kernel is a quarter-band sinc, so of the taps 4k (phase 0) only the centre one is non-zero, and
    it is symmetric, so phase 3 is phase 1 reversed and phase 2 is its own mirror image. Each output is
    therefore a few contiguous dot products over base-rate histories, kept newest first and oldest first
    in mirrored rings (every value stored twice, so no read wraps). Nothing allocates.

    `Pair` does the same for two channels at once, in alternate vector lanes; stages that always carry
    a stereo pair use it.
*/
class Oversampler
{
public:
    static constexpr int normalTaps = 257;
    static constexpr int lowLatencyTaps = 65;

    /** Selects the kernel and returns both histories to silence (even when the mode does not change). */
    void setLowLatency(bool lowLatency) noexcept;

    /** One base-rate sample in, the four oversampled samples that belong to it out, in time order. */
    void up(double x, std::array<double, 4>& out) noexcept;

    /** Four oversampled samples in, in time order; returns the filtered value at the position of in[0]. */
    double down(const std::array<double, 4>& in) noexcept;

    int getTapCount() const noexcept { return tapCount; }

    /** Latency in base-rate samples of `up` alone, and of `up` followed by `down`. */
    int upLatency() const noexcept { return (tapCount - 1) / 8; }
    int roundTripLatency() const noexcept { return (tapCount - 1) / 4; }

    /** The normalised kernel (getTapCount(lowLatency) values, summing to 1). */
    static const double* coefficients(bool lowLatency) noexcept;
    static int getTapCount(bool lowLatency) noexcept { return lowLatency ? lowLatencyTaps : normalTaps; }

    /** Modified Bessel function of the first kind, order zero, by its power series (up to 199 terms). */
    static double besselI0(double y) noexcept;

    static constexpr int maxRows = (normalTaps + 3) / 4;        // 65 groups of four oversampled samples
    static constexpr int maxPhaseTaps = (normalTaps - 1) / 4;  // 64 taps in each of phases 1 to 3

    /** The taps of one mode, whole and arranged for the polyphase dot products. */
    struct Kernel
    {
        Kernel(int n, double beta) noexcept;

        int tapCount = 0;
        int historyLength = 0; // (tapCount + 3) / 4 base-rate samples
        int phaseTaps = 0;     // M = (tapCount - 1) / 4: taps in each of phases 1 to 3
        double centre = 0.0;   // the only non-zero tap of phase 0
        // The normalised kernel, zero-padded to 4 x historyLength taps.
        alignas(32) double taps[4 * maxRows] = {};
        // odd[k] = taps[4k + 1], k < M (phase 1; phase 3 is the same taps in reverse order).
        alignas(32) double odd[maxPhaseTaps] = {};
        // even[k] = taps[4k + 2], k < M / 2 (the first half of phase 2, which is symmetric).
        alignas(32) double even[maxPhaseTaps / 2] = {};
        // The same two tables with every tap twice, for two channels in alternate lanes.
        alignas(32) double oddPairs[2 * maxPhaseTaps] = {};
        alignas(32) double evenPairs[maxPhaseTaps] = {};
    };

    /** The kernel of a mode; both are built on the first call (thread-safe) and never change. */
    static const Kernel& kernelFor(bool lowLatency) noexcept;

    class Pair;

private:
    // The histories of `Lanes` channels (1 or 2), channel c of base-rate step k at index k x Lanes + c.
    // Each ring holds M steps, mirrored at + M, so a window of M steps is contiguous from its position.
    template <int Lanes>
    struct History
    {
        static constexpr int ringSize = 2 * maxPhaseTaps * Lanes;

        // Base-rate input: newest first from upNewestAt, oldest first from upOldestAt.
        alignas(32) double upNewest[ringSize];
        alignas(32) double upOldest[ringSize];
        // Past groups of four oversampled inputs (values 1 to 3 of each group) for the decimator.
        alignas(32) double downNewest3[ringSize]; // value 3, newest group first
        alignas(32) double downNewest2[ringSize]; // value 2, newest group first
        alignas(32) double downOldest1[ringSize]; // value 1, oldest group first
        alignas(32) double downOldest2[ringSize]; // value 2, oldest group first
        // Value 0 of the last M / 2 groups: the only one the centre tap reaches.
        double centreDelay[maxPhaseTaps / 2 * Lanes];
        int upNewestAt = 0;
        int upOldestAt = 0;
        int downNewestAt = 0;
        int downOldestAt = 0;
        int centreAt = 0;

        History() noexcept { clear(); }

        void clear() noexcept
        {
            for (double* ring : {upNewest, upOldest, downNewest3, downNewest2, downOldest1, downOldest2})
                for (int i = 0; i < ringSize; ++i)
                    ring[i] = 0.0;
            for (double& v : centreDelay)
                v = 0.0;
            upNewestAt = upOldestAt = downNewestAt = downOldestAt = centreAt = 0;
        }

        // Sum of the lanes that belong to channel c.
        [[gnu::always_inline]] static double channelSum(const simd::Double4& v, int c) noexcept
        {
            if constexpr (Lanes == 1)
                return (v[0] + v[2]) + (v[1] + v[3]);
            else
                return v[c] + v[c + 2];
        }

        // Writes channel values into a mirrored ring at step `at` (0 .. M - 1).
        [[gnu::always_inline]] static void put(double* ring, int at, int m, const double* values) noexcept
        {
            for (int c = 0; c < Lanes; ++c)
            {
                ring[at * Lanes + c] = values[c];
                ring[(at + m) * Lanes + c] = values[c];
            }
        }

        // x[c]: the new base-rate sample of channel c; out[c]: its four oversampled samples.
        [[gnu::always_inline]] void up(const Kernel& kernel, const double* x, simd::Double4* out) noexcept
        {
            using namespace simd;
            const int m = kernel.phaseTaps;
            if (--upNewestAt < 0)
                upNewestAt += m;
            if (++upOldestAt == m)
                upOldestAt = 0;
            const double* newest = upNewest + upNewestAt * Lanes; // x[0], x[1], ... x[M - 1]
            const double* oldest = upOldest + upOldestAt * Lanes; // x[M - 1], ... x[0]
            const double* odd = Lanes == 1 ? kernel.odd : kernel.oddPairs;
            const double* even = Lanes == 1 ? kernel.even : kernel.evenPairs;
            const int length = m * Lanes; // doubles in a window: a multiple of 16
            const int half = length / 2;

            // x[0] is stored only after the dot products, so that no load waits on that store: its slot
            // in both windows still holds the value that has just left them, replaced in the register.
            Double4 first = load(newest);
            Double4 last = load(oldest + length - 4);
            for (int c = 0; c < Lanes; ++c)
            {
                first[c] = x[c];
                last[4 - Lanes + c] = x[c];
            }

            // Phase 1 is sum x[k] odd[k], phase 3 sum x[M - 1 - k] odd[k], phase 2 the sum over the first
            // half of (x[k] + x[M - 1 - k]) even[k]; two partial sums each, so additions overlap.
            Double4 p1a = {}, p1b = {}, p2a = {}, p2b = {}, p3a = {}, p3b = {};
            auto oddStep = [&] [[gnu::always_inline]] (const Double4& f0, const Double4& f1, const Double4& r0, const Double4& r1, int j)
            {
                const Double4 a0 = load(odd + j);
                const Double4 a1 = load(odd + j + 4);
                p1a += f0 * a0;
                p1b += f1 * a1;
                p3a += r0 * a0;
                p3b += r1 * a1;
            };
            auto evenStep = [&] [[gnu::always_inline]] (const Double4& f0, const Double4& f1, const Double4& r0, const Double4& r1, int j)
            {
                p2a += (f0 + r0) * load(even + j);
                p2b += (f1 + r1) * load(even + j + 4);
            };
            {
                const Double4 f1 = load(newest + 4), r0 = load(oldest), r1 = load(oldest + 4);
                oddStep(first, f1, r0, r1, 0);
                evenStep(first, f1, r0, r1, 0);
            }
            for (int j = 8; j < half; j += 8)
            {
                const Double4 f0 = load(newest + j), f1 = load(newest + j + 4);
                const Double4 r0 = load(oldest + j), r1 = load(oldest + j + 4);
                oddStep(f0, f1, r0, r1, j);
                evenStep(f0, f1, r0, r1, j);
            }
            for (int j = half; j < length - 8; j += 8)
            {
                const Double4 f0 = load(newest + j), f1 = load(newest + j + 4);
                const Double4 r0 = load(oldest + j), r1 = load(oldest + j + 4);
                oddStep(f0, f1, r0, r1, j);
            }
            {
                const int j = length - 8;
                const Double4 f0 = load(newest + j), f1 = load(newest + j + 4), r0 = load(oldest + j);
                oddStep(f0, f1, r0, last, j);
            }

            // The factor 4 restores the gain lost to the three zeros inserted between input samples
            // (exact: a power of two).
            const Double4 s1 = p1a + p1b, s2 = p2a + p2b, s3 = p3a + p3b;
            for (int c = 0; c < Lanes; ++c)
            {
                out[c][0] = 4.0 * (newest[m / 2 * Lanes + c] * kernel.centre);
                out[c][1] = 4.0 * channelSum(s1, c);
                out[c][2] = 4.0 * channelSum(s2, c);
                out[c][3] = 4.0 * channelSum(s3, c);
            }

            put(upNewest, upNewestAt, m, x);
            const int end = upOldestAt + m - 1;
            put(upOldest, end >= m ? end - m : end, m, x);
        }

        // in[c]: four oversampled samples of channel c in time order; y[c]: the filtered value at in[c][0].
        [[gnu::always_inline]] void down(const Kernel& kernel, const simd::Double4* in, double* y) noexcept
        {
            using namespace simd;
            const int m = kernel.phaseTaps;
            // Only the past groups meet non-zero taps, apart from the centre one: with g(k) the group k + 1
            // steps back, y = centre x value 0 M / 2 steps back + sum odd[k] (g(k)[3] + g(M - 1 - k)[1])
            // + sum over the first half of even[k] (g(k)[2] + g(M - 1 - k)[2]).
            const double* newest3 = downNewest3 + downNewestAt * Lanes;
            const double* newest2 = downNewest2 + downNewestAt * Lanes;
            const double* oldest1 = downOldest1 + downOldestAt * Lanes;
            const double* oldest2 = downOldest2 + downOldestAt * Lanes;
            const double* odd = Lanes == 1 ? kernel.odd : kernel.oddPairs;
            const double* even = Lanes == 1 ? kernel.even : kernel.evenPairs;
            const int length = m * Lanes;
            const int half = length / 2;

            Double4 s1a = {}, s1b = {}, s2a = {}, s2b = {}, s3a = {}, s3b = {};
            for (int j = 0; j < half; j += 8)
            {
                const Double4 a0 = load(odd + j), a1 = load(odd + j + 4);
                s3a += a0 * load(newest3 + j);
                s3b += a1 * load(newest3 + j + 4);
                s1a += a0 * load(oldest1 + j);
                s1b += a1 * load(oldest1 + j + 4);
                s2a += load(even + j) * (load(newest2 + j) + load(oldest2 + j));
                s2b += load(even + j + 4) * (load(newest2 + j + 4) + load(oldest2 + j + 4));
            }
            for (int j = half; j < length; j += 8)
            {
                const Double4 a0 = load(odd + j), a1 = load(odd + j + 4);
                s3a += a0 * load(newest3 + j);
                s3b += a1 * load(newest3 + j + 4);
                s1a += a0 * load(oldest1 + j);
                s1b += a1 * load(oldest1 + j + 4);
            }
            const Double4 s = ((s1a + s1b) + (s3a + s3b)) + (s2a + s2b);
            for (int c = 0; c < Lanes; ++c)
                y[c] = centreDelay[centreAt * Lanes + c] * kernel.centre + channelSum(s, c);

            if (--downNewestAt < 0)
                downNewestAt += m;
            if (++downOldestAt == m)
                downOldestAt = 0;
            const int end = downOldestAt + m - 1;
            const int oldestSlot = end >= m ? end - m : end;
            double values[4][Lanes];
            for (int c = 0; c < Lanes; ++c)
                for (int i = 0; i < 4; ++i)
                    values[i][c] = in[c][i];
            put(downNewest3, downNewestAt, m, values[3]);
            put(downNewest2, downNewestAt, m, values[2]);
            put(downOldest1, oldestSlot, m, values[1]);
            put(downOldest2, oldestSlot, m, values[2]);
            for (int c = 0; c < Lanes; ++c)
                centreDelay[centreAt * Lanes + c] = values[0][c];
            if (++centreAt == m / 2)
                centreAt = 0;
        }
    };

    void bindDefaultKernel() noexcept;

    History<1> history;
    int tapCount = normalTaps;
    int historyLength = maxRows; // (tapCount + 3) / 4: base-rate samples the kernel spans
    const Kernel* kernel = nullptr;
};

/** Two channels through the same filters as two `Oversampler`s, in one pass (alternate vector lanes).

    The functions are inline so that they compile into the per-sample code of the stage that uses them
    (and into its AVX2 clone). Results equal those of two single-channel instances to rounding.
*/
class Oversampler::Pair
{
public:
    /** Selects the kernel and returns both histories to silence. */
    void setLowLatency(bool lowLatency) noexcept
    {
        kernel = &kernelFor(lowLatency);
        history.clear();
    }

    /** One base-rate sample of each channel in, four oversampled samples of each out, in time order. */
    [[gnu::always_inline]] void up(double left, double right, simd::Double4& outLeft, simd::Double4& outRight) noexcept
    {
        if (kernel == nullptr)
            kernel = &kernelFor(false);
        const double x[2] = {left, right};
        simd::Double4 out[2];
        history.up(*kernel, x, out);
        outLeft = out[0];
        outRight = out[1];
    }

    /** Four oversampled samples of each channel in; the filtered values at the position of in[0] out. */
    [[gnu::always_inline]] void down(const simd::Double4& inLeft, const simd::Double4& inRight, double& left,
                                     double& right) noexcept
    {
        if (kernel == nullptr)
            kernel = &kernelFor(false);
        const simd::Double4 in[2] = {inLeft, inRight};
        double y[2];
        history.down(*kernel, in, y);
        left = y[0];
        right = y[1];
    }

    int getTapCount() const noexcept { return kernel == nullptr ? normalTaps : kernel->tapCount; }

private:
    History<2> history;
    const Kernel* kernel = nullptr;
};

} // namespace vimbrel::dsp
