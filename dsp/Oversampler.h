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
    therefore a few contiguous dot products over base-rate histories, kept in mirrored rings (every value
    stored twice, so no read wraps). Nothing allocates.

    `Pair` does the same for two channels in one pass, every tap loaded once for both; stages that always
    carry a stereo pair use it.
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
        // phases[p - 1][k] = taps[4k + p] for k < M: phases 1 to 3. Phase 3 is phase 1 reversed and
        // phase 2 is symmetric, since the kernel is.
        alignas(32) double phases[3][maxPhaseTaps] = {};
        // The same taps times 4 for `up`, which restores so the gain lost to the three zeros inserted
        // between input samples (exact: a power of two).
        alignas(32) double upPhases[3][maxPhaseTaps] = {};
        double upCentre = 0.0;
    };

    /** The kernel of a mode; both are built on the first call (thread-safe) and never change. */
    static const Kernel& kernelFor(bool lowLatency) noexcept;

    class Pair;

private:
    // The histories of one or two channels that are filtered together, so that every tap loaded serves
    // both. Each ring holds M base-rate steps, mirrored at + M, so a window of M steps is contiguous
    // from its position.
    template <int Channels>
    struct History
    {
        static constexpr int ringSize = 2 * maxPhaseTaps;

        // Base-rate input, newest first.
        alignas(32) double upNewest[Channels][ringSize];
        // Past groups of four oversampled inputs for the decimator: value 3 and value 2 newest group
        // first, value 1 and value 2 oldest group first.
        alignas(32) double downNewest3[Channels][ringSize];
        alignas(32) double downNewest2[Channels][ringSize];
        alignas(32) double downOldest1[Channels][ringSize];
        alignas(32) double downOldest2[Channels][ringSize];
        // Value 0 of the last M / 2 groups: the only one the centre tap reaches.
        double centreDelay[Channels][maxPhaseTaps / 2];
        int upAt = 0;
        int downNewestAt = 0;
        int downOldestAt = 0;
        int centreAt = 0;

        History() noexcept { clear(); }

        void clear() noexcept
        {
            for (int c = 0; c < Channels; ++c)
            {
                for (double* ring : {upNewest[c], downNewest3[c], downNewest2[c], downOldest1[c], downOldest2[c]})
                    for (int i = 0; i < ringSize; ++i)
                        ring[i] = 0.0;
                for (double& v : centreDelay[c])
                    v = 0.0;
            }
            upAt = downNewestAt = downOldestAt = centreAt = 0;
        }

        [[gnu::always_inline]] static double laneSum(const simd::Double4& v) noexcept
        {
            return (v[0] + v[1]) + (v[2] + v[3]);
        }

        // The lane sums of four vectors a, b, c, d, as the four lanes of one.
        [[gnu::always_inline]] static void laneSums(const simd::Double4& a, const simd::Double4& b,
                                                    const simd::Double4& c, const simd::Double4& d,
                                                    simd::Double4& sums) noexcept
        {
            using simd::Double4;
            const Double4 ab = __builtin_shufflevector(a, b, 0, 4, 2, 6) + __builtin_shufflevector(a, b, 1, 5, 3, 7);
            const Double4 cd = __builtin_shufflevector(c, d, 0, 4, 2, 6) + __builtin_shufflevector(c, d, 1, 5, 3, 7);
            sums = __builtin_shufflevector(ab, cd, 0, 1, 6, 7) + __builtin_shufflevector(ab, cd, 2, 3, 4, 5);
        }

        // x[c]: the new base-rate sample of channel c; out[c]: its four oversampled samples.
        [[gnu::always_inline]] void up(const Kernel& filter, const double* x, simd::Double4* out) noexcept
        {
            if (filter.phaseTaps == maxPhaseTaps)
                upWith<maxPhaseTaps>(filter, x, out);
            else
                upWith<(lowLatencyTaps - 1) / 4>(filter, x, out);
        }

        // in[c]: four oversampled samples of channel c in time order; y[c]: the filtered value at in[c][0].
        [[gnu::always_inline]] void down(const Kernel& filter, const simd::Double4* in, double* y) noexcept
        {
            if (filter.phaseTaps == maxPhaseTaps)
                downWith<maxPhaseTaps>(filter, in, y);
            else
                downWith<(lowLatencyTaps - 1) / 4>(filter, in, y);
        }

        // NewestLast: the group of taps that meets the new sample is added last instead of first, so that
        // the sums over the history need not wait for it (a shorter path from input to output; the sums
        // are rounded in another order).
        template <int M, bool NewestLast = false>
        [[gnu::always_inline]] void upWith(const Kernel& filter, const double* x, simd::Double4* out) noexcept
        {
            using namespace simd;
            if (--upAt < 0)
                upAt += M;

            // out[p] = 4 sum over k of x[k] taps[4k + p] (the factor 4 is in upPhases); of phase 0 only the
            // centre tap counts. x[0] is stored only after the dot products, so that no load waits on that
            // store: its slot still holds the value that has just left the window, replaced in the register.
            // A single channel alternates between two sets of partial sums, so that its additions overlap
            // as a pair's two channels do.
            constexpr int sets = Channels == 1 ? 2 : Channels;
            Double4 sums[sets][3] = {};
#pragma GCC unroll 16
            for (int step = 0; step < M; step += 4)
            {
                const int j = NewestLast ? (step + 4) % M : step;
                const Double4 a1 = load(filter.upPhases[0] + j);
                const Double4 a2 = load(filter.upPhases[1] + j);
                const Double4 a3 = load(filter.upPhases[2] + j);
#pragma GCC unroll 2
                for (int c = 0; c < Channels; ++c)
                {
                    Double4 h = load(upNewest[c] + upAt + j);
                    if (j == 0)
                        h[0] = x[c];
                    const int set = Channels == 1 ? (step / 4) % 2 : c;
                    sums[set][0] += h * a1;
                    sums[set][1] += h * a2;
                    sums[set][2] += h * a3;
                }
            }
#pragma GCC unroll 2
            for (int c = 0; c < Channels; ++c)
            {
                const Double4 centreTerm = {upNewest[c][upAt + M / 2] * filter.upCentre, 0.0, 0.0, 0.0};
                if constexpr (Channels == 1)
                    laneSums(centreTerm, sums[0][0] + sums[1][0], sums[0][1] + sums[1][1], sums[0][2] + sums[1][2], out[c]);
                else
                    laneSums(centreTerm, sums[c][0], sums[c][1], sums[c][2], out[c]);
                upNewest[c][upAt] = x[c];
                upNewest[c][upAt + M] = x[c];
            }
        }

        template <int M>
        [[gnu::always_inline]] void downWith(const Kernel& filter, const simd::Double4* in, double* y) noexcept
        {
            using namespace simd;
            // Only past groups meet non-zero taps, apart from the centre one. With g(k) the group k + 1
            // steps back: y = centre x value 0 of M / 2 steps back + sum over k of taps[4k + 1] g(k)[3]
            // + taps[4k + 2] g(k)[2] + taps[4k + 3] g(k)[1], where taps[4k + 3] = taps[4(M - 1 - k) + 1]
            // and the symmetric phase 2 folds onto its first half.
            const double* odd = filter.phases[0];
            const double* even = filter.phases[1];
            constexpr int sets = Channels == 1 ? 2 : Channels; // as in upWith
            Double4 sums[sets][3] = {};
#pragma GCC unroll 16
            for (int j = 0; j < M; j += 4)
            {
                const Double4 a = load(odd + j);
#pragma GCC unroll 2
                for (int c = 0; c < Channels; ++c)
                {
                    const int set = Channels == 1 ? (j / 4) % 2 : c;
                    sums[set][0] += a * load(downNewest3[c] + downNewestAt + j);
                    sums[set][1] += a * load(downOldest1[c] + downOldestAt + j);
                }
                if (j < M / 2)
                {
                    const Double4 b = load(even + j);
#pragma GCC unroll 2
                    for (int c = 0; c < Channels; ++c)
                    {
                        const int set = Channels == 1 ? (j / 4) % 2 : c;
                        sums[set][2] += b * (load(downNewest2[c] + downNewestAt + j) + load(downOldest2[c] + downOldestAt + j));
                    }
                }
            }
            if constexpr (Channels == 1)
            {
                y[0] = centreDelay[0][centreAt] * filter.centre
                       + laneSum(((sums[0][0] + sums[1][0]) + (sums[0][1] + sums[1][1])) + (sums[0][2] + sums[1][2]));
            }
            else
            {
                const Double4 left = (sums[0][0] + sums[0][1]) + sums[0][2];
                const Double4 right = (sums[1][0] + sums[1][1]) + sums[1][2];
                const Double4 halves = __builtin_shufflevector(left, right, 0, 4, 2, 6)
                                       + __builtin_shufflevector(left, right, 1, 5, 3, 7);
                y[0] = centreDelay[0][centreAt] * filter.centre + (halves[0] + halves[2]);
                y[1] = centreDelay[1][centreAt] * filter.centre + (halves[1] + halves[3]);
            }

            if (--downNewestAt < 0)
                downNewestAt += M;
            if (++downOldestAt == M)
                downOldestAt = 0;
            const int end = downOldestAt + M - 1; // the newest slot of the oldest-first rings
            const int mirror = end >= M ? end - M : end + M;
            for (int c = 0; c < Channels; ++c)
            {
                downNewest3[c][downNewestAt] = downNewest3[c][downNewestAt + M] = in[c][3];
                downNewest2[c][downNewestAt] = downNewest2[c][downNewestAt + M] = in[c][2];
                downOldest1[c][end] = downOldest1[c][mirror] = in[c][1];
                downOldest2[c][end] = downOldest2[c][mirror] = in[c][2];
                centreDelay[c][centreAt] = in[c][0];
            }
            if (++centreAt == M / 2)
                centreAt = 0;
        }
    };

    void bindDefaultKernel() noexcept;

    History<1> history;
    int tapCount = normalTaps;
    int historyLength = maxRows; // (tapCount + 3) / 4: base-rate samples the kernel spans
    const Kernel* kernel = nullptr;
};

/** Two channels through the same filters as two `Oversampler`s, in one pass.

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

    /** `up` and `down` for a mode known where they are called (Taps: normalTaps or lowLatencyTaps), without
        the run-time choice of kernel; `setLowLatency` must have selected that same mode. With NewestLast,
        `up` adds the new sample's terms last (see History::upWith): the same values to rounding. */
    template <int Taps, bool NewestLast = false>
    [[gnu::always_inline]] void upFor(double left, double right, simd::Double4& outLeft,
                                      simd::Double4& outRight) noexcept
    {
        const double x[2] = {left, right};
        simd::Double4 out[2];
        history.template upWith<(Taps - 1) / 4, NewestLast>(*kernel, x, out);
        outLeft = out[0];
        outRight = out[1];
    }

    template <int Taps>
    [[gnu::always_inline]] void downFor(const simd::Double4& inLeft, const simd::Double4& inRight, double& left,
                                        double& right) noexcept
    {
        const simd::Double4 in[2] = {inLeft, inRight};
        double y[2];
        history.template downWith<(Taps - 1) / 4>(*kernel, in, y);
        left = y[0];
        right = y[1];
    }

private:
    History<2> history;
    const Kernel* kernel = nullptr;
};

} // namespace vimbrel::dsp

