#pragma once

#include "dsp/Oversampler.h"
#include "dsp/Simd.h"

#include <cstring>

namespace vimbrel::dsp
{

/** The four-times decimator of `Oversampler` (`down`) for a stereo pair, with the same kernel and
    latency; results equal those of `Oversampler::Pair::down` to rounding (only the order of the sums
    differs).

    It keeps each group of four oversampled inputs whole, in one mirrored ring per channel, and takes
    the output as M multiply-adds of a past group with a row of four taps (M = 16, or 64 normally). That
    costs a quarter more multiply-adds than the phase-split form of `Oversampler`, whose rings need four
    scalar stores per channel and group; for the short low-latency kernel the stores are the larger
    cost, and this form is about half as many instructions. Nothing allocates.
*/
class StereoDecimator
{
public:
    static constexpr int maxRows = Oversampler::maxPhaseTaps;

    /** Selects the kernel and returns the history to silence. */
    void setLowLatency(bool lowLatency) noexcept
    {
        rows = &rowsFor(lowLatency);
        for (auto& ring : groups)
            for (double& v : ring)
                v = 0.0;
        at = 0;
    }

    /** Four oversampled samples of each channel in, in time order; the filtered values at the position of
        their first sample out. Taps is the kernel length of the mode chosen by `setLowLatency`. */
    template <int Taps>
    [[gnu::always_inline]] void down(const simd::Double4& inLeft, const simd::Double4& inRight, double& left,
                                     double& right) noexcept
    {
        using simd::Double4;
        constexpr int M = (Taps - 1) / 4;
        static_assert(M % 2 == 0 && M <= maxRows, "rows are taken in pairs");

        // groups[c][4 (at + k) ..] holds the group k + 1 steps back (mirrored at + M), so only past groups
        // are read and the new one is stored afterwards.
        const double* pastL = groups[0] + 4 * at;
        const double* pastR = groups[1] + 4 * at;
        Double4 l0 = {}, l1 = {}, r0 = {}, r1 = {};
#pragma GCC unroll 64
        for (int k = 0; k < M; k += 2)
        {
            Double4 row0, row1, gl0, gr0, gl1, gr1;
            load(rows->taps[k], row0);
            load(rows->taps[k + 1], row1);
            load(pastL + 4 * k, gl0);
            load(pastR + 4 * k, gr0);
            load(pastL + 4 * k + 4, gl1);
            load(pastR + 4 * k + 4, gr1);
            l0 += gl0 * row0;
            r0 += gr0 * row0;
            l1 += gl1 * row1;
            r1 += gr1 * row1;
        }
        const Double4 sumL = l0 + l1;
        const Double4 sumR = r0 + r1;
        const Double4 halves =
            __builtin_shufflevector(sumL, sumR, 0, 4, 2, 6) + __builtin_shufflevector(sumL, sumR, 1, 5, 3, 7);
        left = halves[0] + halves[2];
        right = halves[1] + halves[3];

        if (--at < 0)
            at += M;
        std::memcpy(groups[0] + 4 * at, &inLeft, sizeof inLeft);
        std::memcpy(groups[0] + 4 * (at + M), &inLeft, sizeof inLeft);
        std::memcpy(groups[1] + 4 * at, &inRight, sizeof inRight);
        std::memcpy(groups[1] + 4 * (at + M), &inRight, sizeof inRight);
    }

private:
    // Byte copies with the result through a reference, so that no vector crosses a function boundary by
    // value (its calling convention differs between the clones).
    [[gnu::always_inline]] static void load(const double* p, simd::Double4& v) noexcept
    {
        std::memcpy(&v, p, sizeof v);
    }

    struct Rows
    {
        explicit Rows(bool lowLatency) noexcept
        {
            // Value v of the group k + 1 steps back meets tap 4k + 4 - v; value 0 meets only the centre tap,
            // M / 2 steps back (the kernel's other taps at multiples of 4 from the centre are zero).
            const Oversampler::Kernel& kernel = Oversampler::kernelFor(lowLatency);
            const int m = kernel.phaseTaps;
            for (int k = 0; k < m; ++k)
            {
                taps[k][0] = k == m / 2 - 1 ? kernel.centre : 0.0;
                for (int v = 1; v < 4; ++v)
                    taps[k][v] = kernel.taps[4 * k + 4 - v];
            }
        }

        alignas(32) double taps[maxRows][4] = {};
    };

    // Both modes' rows, built on first use (thread-safe) and read-only afterwards.
    static const Rows& rowsFor(bool lowLatency) noexcept
    {
        static const Rows normal(false);
        static const Rows brief(true);
        return lowLatency ? brief : normal;
    }

    alignas(32) double groups[2][4 * 2 * maxRows] = {};
    int at = 0;
    const Rows* rows = &rowsFor(false);
};

} // namespace vimbrel::dsp
