#pragma once

#include "dsp/Oversampler.h"
#include "dsp/Simd.h"

namespace vimbrel::dsp
{

/** The four-times interpolator and decimator of `Oversampler`, over a run of base-rate samples at a time.

    The oversampled signal is kept phase by phase: phase p holds value p of every group of four, so a run
    of n base-rate samples has four rows of n values. Each output vector then holds four successive
    samples of one phase, and each tap is one broadcast multiply-add with a run of inputs, with no sums
    across lanes and no per-sample ring bookkeeping. Results equal those of `Oversampler` to rounding
    (only the order of the sums differs).

    Both channels of a stereo pair go through together, so that each tap loaded serves both. The caller
    keeps the histories: every row passed in is preceded in memory by at least M values of the same stream (M = (taps - 1) / 4, the taps of each of phases 1 to 3), the newest last. Counts are
    rounded up to whole vectors: up to three values past the end of a run are read and written, so rows
    need that much room after the run. Nothing allocates.
*/
class RunOversampler
{
public:
    /** The decimator's taps, by the phase of the oversampled value they meet. */
    struct DownTaps
    {
        explicit DownTaps(bool lowLatency) noexcept
        {
            // Value v of the group k + 1 steps back meets tap 4k + 4 - v; value 0 meets only the centre tap,
            // M / 2 groups back (the kernel's other taps at multiples of 4 from the centre are zero).
            const Oversampler::Kernel& kernel = Oversampler::kernelFor(lowLatency);
            phaseTaps = kernel.phaseTaps;
            centre = kernel.centre;
            for (int v = 1; v < 4; ++v)
                for (int k = 0; k < phaseTaps; ++k)
                    taps[v - 1][k] = kernel.taps[4 * k + 4 - v];
        }

        int phaseTaps = 0;
        double centre = 0.0;
        alignas(32) double taps[3][Oversampler::maxPhaseTaps] = {};
    };

    /** Both modes' decimator taps, built on first use (thread-safe) and read-only afterwards. */
    static const DownTaps& downTapsFor(bool lowLatency) noexcept
    {
        static const DownTaps normal(false);
        static const DownTaps brief(true);
        return lowLatency ? brief : normal;
    }

    /** Interpolates both channels' base-rate samples in[c][0 .. count) and hands each vector of four outputs,
        one phase of both channels, to emit(phase, n, left, right), which may change them and stores them:
        value n + i of `left` is oversampled value `phase` of base-rate sample n + i. M is kernel.phaseTaps;
        in[c][-M .. -1] is the history. */
    template <int M, typename Emit>
    [[gnu::always_inline]] static void up(const Oversampler::Kernel& kernel, const double* const* in, int count,
                                          Emit&& emit) noexcept
    {
        int n = 0;
        for (; n + 16 <= count; n += 16)
            upVectors<M, 4>(kernel, in, n, emit);
        for (; n < count; n += 4)
            upVectors<M, 1>(kernel, in, n, emit);
    }

    /** Decimates both channels' oversampled values in[c][p][0 .. count), p = 0 .. 3, into out[c][0 .. count):
        out[c][n] is the filtered value at the position of in[c][0][n]. M is taps.phaseTaps; in[c][p][-M .. -1]
        is the history. */
    template <int M>
    [[gnu::always_inline]] static void down(const DownTaps& taps, const double* const (&in)[2][4],
                                            double* const* out, int count) noexcept
    {
        int n = 0;
        for (; n + 16 <= count; n += 16)
            downVectors<M, 4>(taps, in, out, n);
        for (; n < count; n += 4)
            downVectors<M, 1>(taps, in, out, n);
    }

private:
    // The same pointer, with its relation to other pointers hidden from the compiler. Taps four apart read
    // the same inputs one vector apart; seeing that, the compiler would keep those loads in registers,
    // run out of them and spill, instead of reading each input where a multiply-add needs it.
    [[gnu::always_inline]] static const double* opaque(const double* p) noexcept
    {
        __asm__("" : "+r"(p));
        return p;
    }

    // left[v] += sum over k < M of taps[k] x[4v - k], with x the left and the right input, for V vectors:
    // each tap is broadcast once and meets 2V runs of inputs.
    template <int M, int V>
    [[gnu::always_inline]] static void addTaps(const double* taps, const double* inLeft, const double* inRight,
                                               simd::Double4 (&left)[V], simd::Double4 (&right)[V]) noexcept
    {
        using namespace simd;
#pragma GCC unroll 4
        for (int k = 0; k < M; k += 4)
        {
            const double* l = opaque(inLeft - k);
            const double* r = opaque(inRight - k);
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j)
            {
                const double tap = taps[k + j];
#pragma GCC unroll 4
                for (int v = 0; v < V; ++v)
                {
                    left[v] += tap * load(l + 4 * v - j);
                    right[v] += tap * load(r + 4 * v - j);
                }
            }
        }
    }

    // V vectors of outputs of each channel from position n: each tap is broadcast once and meets 2V runs of
    // inputs.
    template <int M, int V, typename Emit>
    [[gnu::always_inline]] static void upVectors(const Oversampler::Kernel& kernel, const double* const* in, int n,
                                                 Emit& emit) noexcept
    {
        using namespace simd;
        // Phases 1 to 3: out[p][n] = 4 sum over k of taps[4k + p] in[n - k] (the factor 4 is in upPhases).
        for (int p = 0; p < 3; ++p)
        {
            Double4 left[V] = {}, right[V] = {};
            addTaps<M, V>(kernel.upPhases[p], in[0] + n, in[1] + n, left, right);
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v)
                emit(p + 1, n + 4 * v, left[v], right[v]);
        }
        // Phase 0 meets only the centre tap.
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v)
        {
            Double4 left = kernel.upCentre * load(in[0] + n + 4 * v - M / 2);
            Double4 right = kernel.upCentre * load(in[1] + n + 4 * v - M / 2);
            emit(0, n + 4 * v, left, right);
        }
    }

    template <int M, int V>
    [[gnu::always_inline]] static void downVectors(const DownTaps& taps, const double* const (&in)[2][4],
                                                   double* const* out, int n) noexcept
    {
        using namespace simd;
        // Only past groups meet taps, apart from the centre one: value v of group n - 1 - k meets
        // taps[v - 1][k], value 0 of group n - M / 2 the centre tap.
        Double4 left[V], right[V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v)
        {
            left[v] = taps.centre * load(in[0][0] + n + 4 * v - M / 2);
            right[v] = taps.centre * load(in[1][0] + n + 4 * v - M / 2);
        }
        for (int p = 1; p < 4; ++p)
        {
            addTaps<M, V>(taps.taps[p - 1], in[0][p] + n - 1, in[1][p] + n - 1, left, right);
        }
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v)
        {
            at(out[0] + n + 4 * v) = left[v];
            at(out[1] + n + 4 * v) = right[v];
        }
    }
};

} // namespace vimbrel::dsp
