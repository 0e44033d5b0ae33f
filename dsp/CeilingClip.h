#pragma once

#include "Oversampler.h"
#include "Simd.h"

#include <cstddef>
#include <cstring>

namespace vimbrel::dsp
{

/** A stereo pair clipped at a ceiling with four-times oversampling: `Oversampler`'s interpolator, a hard
    clip of every oversampled value at +-ceiling, and its decimator, with the same kernels and latencies
    (up then down: 64 samples normally, 16 in low-latency mode), the sums taken in another order.

    The histories are kept in time order (base-rate input, and each phase of the clipped oversampled
    signal), so that a run of samples is filtered four output samples per vector, every tap broadcast
    across them. Nothing allocates.
*/
class CeilingClip
{
public:
    /** The longest run that `process` takes at once. */
    static constexpr std::size_t maxRun = 64;

    /** Selects the kernel of the mode and returns the histories to silence. */
    void prepare(bool lowLatency) noexcept
    {
        const int tapCount = Oversampler::getTapCount(lowLatency);
        const double* kernel = Oversampler::coefficients(lowLatency);
        phaseTaps = (tapCount - 1) / 4;
        const int m = phaseTaps;
        centre = kernel[2 * m];
        // Taps in time order, oldest history value first: the interpolator's phase p meets x[n - k] with
        // kernel[4k + p], and the decimator meets phase 4 - p of the group k + 1 samples back with the
        // same tap.
        for (int t = 0; t < m; ++t)
            for (int p = 1; p < 4; ++p)
            {
                for (int lane = 0; lane < 4; ++lane)
                    spreadTaps[p - 1][t][lane] = kernel[4 * (m - 1 - t) + p];
            }
        reset();
    }

    /** Silence in every history, without changing the kernel. */
    void reset() noexcept
    {
        std::memset(input, 0, sizeof input);
        std::memset(phases, 0, sizeof phases);
        position = historyLength;
    }

    /** `count` samples (at most `maxRun`) of both channels through the clip at +-ceiling. */
    [[gnu::always_inline]] void process(const double* inLeft, const double* inRight, double* outLeft,
                                        double* outRight, std::size_t count, double ceiling) noexcept
    {
        if (phaseTaps == (Oversampler::lowLatencyTaps - 1) / 4)
            run<(Oversampler::lowLatencyTaps - 1) / 4>(inLeft, inRight, outLeft, outRight, count, ceiling);
        else
            run<(Oversampler::normalTaps - 1) / 4>(inLeft, inRight, outLeft, outRight, count, ceiling);
    }

private:
    static constexpr int maxPhaseTaps = (Oversampler::normalTaps - 1) / 4;
    // Each history holds the last `maxPhaseTaps` values before `position` and room for a run after it
    // (plus three slots, written by the last vector of a run that is not a multiple of four).
    static constexpr std::size_t historyLength = maxPhaseTaps;
    static constexpr std::size_t capacity = historyLength + 2 * maxRun + 4;

    // Moves the last `historyLength` values of every history to the front once a run would not fit.
    void makeRoom(std::size_t count) noexcept
    {
        if (position + count + 3 < capacity)
            return;
        const std::size_t from = position - historyLength;
        for (int c = 0; c < 2; ++c)
        {
            std::memmove(input[c], input[c] + from, historyLength * sizeof(double));
            for (int p = 0; p < 4; ++p)
                std::memmove(phases[c][p], phases[c][p] + from, historyLength * sizeof(double));
        }
        position = historyLength;
    }

    // The four phases of the oversampled values of sample i (slot i of `input` holds it), scaled by 4,
    // clipped, stored; lanes are four successive samples i .. i + 3.
    template <int M>
    [[gnu::always_inline]] void upFour(int c, std::size_t i, const simd::Double4& lower,
                                       const simd::Double4& upper) noexcept
    {
        using namespace simd;
        // One base pointer for every load (and one for the stores): the taps are constant offsets from it,
        // which keeps the compiler from holding a pointer per tap.
        const double* x = input[c] + i - (M - 1);
        double* out = phases[c][0] + i;
        __asm__("" : "+r"(x), "+r"(out));
        // Two sums per phase (even and odd taps), to halve the chains of dependent additions.
        Double4 sums[2][3] = {};
#pragma GCC unroll 64
        for (int t = 0; t < M; ++t)
        {
            const Double4 h = load(x + t);
            for (int p = 0; p < 3; ++p)
            {
                sums[t % 2][p] += h * load(spreadTaps[p][t]);
            }
        }
        Double4 v[4];
        v[0] = load(x + (M - 1) - M / 2) * centre;
        for (int p = 0; p < 3; ++p)
            v[p + 1] = sums[0][p] + sums[1][p];
        for (int p = 0; p < 4; ++p)
        {
            // The factor 4 restores the gain lost to the zeros inserted between input samples (exact).
            Double4 s = v[p] * 4.0;
            s = s < upper ? s : upper;
            s = s < lower ? lower : s;
            at(out + p * capacity) = s;
        }
    }

    // The decimated values of samples i .. i + 3: past groups only, and value 0 of M / 2 samples back. The
    // kernel is symmetric, so phase 1 meets the same taps as phase 3 in reverse order, and phase 2 its
    // own taps reversed: each tap serves two values, added first.
    template <int M>
    [[gnu::always_inline]] void downFour(int c, std::size_t i, simd::Double4& y) const noexcept
    {
        using namespace simd;
        // One base pointer for every load (see `upFour`).
        const double* at0 = phases[c][0] + i;
        __asm__("" : "+r"(at0));
        const double* first = at0 + capacity;
        const double* second = at0 + 2 * capacity;
        const double* third = at0 + 3 * capacity;
        Double4 sums[2] = {load(at0 - M / 2) * centre, Double4{}};
#pragma GCC unroll 64
        for (int t = 0; t < M; ++t)
        {
            const std::ptrdiff_t older = t - M, newer = -1 - t;
            sums[t % 2] += (load(third + older) + load(first + newer)) * load(spreadTaps[0][t]);
            if (t < M / 2)
                sums[t % 2] += (load(second + older) + load(second + newer)) * load(spreadTaps[1][t]);
        }
        y = sums[0] + sums[1];
    }

    template <int M>
    [[gnu::always_inline]] void run(const double* inLeft, const double* inRight, double* outLeft,
                                    double* outRight, std::size_t count, double ceiling) noexcept
    {
        using namespace simd;
        makeRoom(count);
        const std::size_t start = position;
        std::memcpy(input[0] + start, inLeft, count * sizeof(double));
        std::memcpy(input[1] + start, inRight, count * sizeof(double));
        const Double4 upper = Double4{} + ceiling, lower = -upper;
        for (std::size_t i = 0; i < count; i += 4)
            for (int c = 0; c < 2; ++c)
                upFour<M>(c, start + i, lower, upper);
        // Every output reads groups before its own only, all of them known now.
        double* outs[2] = {outLeft, outRight};
        for (std::size_t i = 0; i < count; i += 4)
            for (int c = 0; c < 2; ++c)
            {
                Double4 y;
                downFour<M>(c, start + i, y);
                const std::size_t left = count - i;
                if (left >= 4)
                    at(outs[c] + i) = y;
                else
                    for (std::size_t k = 0; k < left; ++k)
                        outs[c][i + k] = y[k];
            }
        position += count;
    }

    int phaseTaps = (Oversampler::lowLatencyTaps - 1) / 4;
    double centre = 0.0;
    alignas(32) double spreadTaps[3][maxPhaseTaps][4] = {}; // phases 1 to 3 in time order, in all four lanes
    alignas(32) double input[2][capacity] = {};
    alignas(32) double phases[2][4][capacity] = {};
    std::size_t position = historyLength;
};

} // namespace vimbrel::dsp
