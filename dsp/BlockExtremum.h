#pragma once

#include "Simd.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

namespace vimbrel::dsp
{

/** Maximum (KeepMaximum true) or minimum of the last `window` values of a stream, without branches on the
    values.

    The stream is cut into blocks of `window` pushes. The window ending at offset j of the current block is
    the tail of the previous block from offset j + 1 together with the head of the current block up to j,
    so its extreme is the better of two running extremes: the extreme of the current block so far, updated
    by every push, and the extreme of the previous block from j + 1 to its end, tabulated once per block
    when the block completes. Each push thus costs one store, two comparisons and an increment, whatever
    the material, where a monotonic queue pays a mispredicted branch on almost every noisy value.

    The result is the extreme of exactly the same values a monotonic queue would hold, so it is exact.
    Before `window` values have been pushed since `reset`, the window holds only the values pushed so far.

    Real-time use: only `prepare` allocates; `push`, `pushRun` and `reset` do not.
*/
template <bool KeepMaximum>
class BlockExtremum
{
public:
    /** Sizes the blocks for a window of `length` values (at least 1) and empties the window. */
    void prepare(std::size_t length)
    {
        window = std::max<std::size_t>(1, length);
        values.assign(window, worst);
        tails.assign(window + 1, worst);
        reset();
    }

    /** Forgets every value; the window stays. */
    void reset() noexcept
    {
        std::fill(tails.begin(), tails.end(), worst);
        head = worst;
        position = 0;
    }

    /** Adds one value and returns the extreme of the last `window` values, this one included. */
    double push(double value) noexcept
    {
        values[position] = value;
        head = better(head, value);
        const double result = better(head, tails[position + 1]);
        if (++position == window)
            closeBlock();
        return result;
    }

    /** `count` values in[k x inStride] pushed in turn; after each, the extreme of the window goes to
        out[k x outStride] (`in` and `out` may be the same). The same results as `push`, with the block's
        position and running extreme held in registers over the run instead of stored and reloaded on every
        value. */
    [[gnu::always_inline]] void pushRun(const double* in, std::size_t inStride, double* out,
                                        std::size_t outStride, std::size_t count) noexcept
    {
        if (inStride == 1 && outStride == 1)
        {
            pushRun(in, out, count);
            return;
        }
        double* block = values.data();
        double* suffix = tails.data();
        std::size_t at = position;
        double best = head;
        for (std::size_t k = 0; k < count; ++k)
        {
            const double value = in[k * inStride];
            block[at] = value;
            best = better(best, value);
            out[k * outStride] = better(best, suffix[at + 1]);
            if (++at == window)
            {
                closeBlock();
                best = worst;
                at = 0;
            }
        }
        position = at;
        head = best;
    }

    /** `count` values in[k] pushed in turn; after each, the extreme of the window goes to out[k] (`out` may
        be `in`). Inside a block the extremes so far are a running scan: four values per vector, scanned
        within the vector in two steps and joined to the scan before them. */
    [[gnu::always_inline]] void pushRun(const double* in, double* out, std::size_t count) noexcept
    {
        using namespace simd;
        for (std::size_t k = 0; k < count;)
        {
            std::size_t room = std::min(count - k, window - position);
            if (room >= 4)
            {
                const Double4 identity = Double4{} + worst;
                double* block = values.data() + position;
                const double* suffix = tails.data() + position + 1;
                Double4 best = Double4{} + head;
                std::size_t i = 0;
                for (; i + 4 <= room; i += 4)
                {
                    const Double4 v = load(in + k + i);
                    at(block + i) = v;
                    Double4 scan = v;
                    keepBetter(scan, __builtin_shufflevector(v, identity, 4, 0, 1, 2));
                    keepBetter(scan, __builtin_shufflevector(scan, identity, 4, 5, 0, 1));
                    keepBetter(scan, best);
                    best = __builtin_shufflevector(scan, scan, 3, 3, 3, 3);
                    keepBetter(scan, load(suffix + i));
                    at(out + k + i) = scan;
                }
                head = best[0];
                position += i;
                k += i;
                room -= i;
                if (position == window)
                    closeBlock();
            }
            for (; room > 0; --room, ++k)
                out[k] = push(in[k]);
        }
    }

    std::size_t getWindow() const noexcept { return window; }

private:
    // The identity of the comparison: beaten by every value.
    static constexpr double worst =
        KeepMaximum ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();

    static double better(double a, double b) noexcept { return KeepMaximum ? std::max(a, b) : std::min(a, b); }

    [[gnu::always_inline]] static void keepBetter(simd::Double4& a, const simd::Double4& b) noexcept
    {
        a = KeepMaximum ? (a > b ? a : b) : (a < b ? a : b);
    }

    // The completed block becomes the previous one: tails[j] = extreme of its values j .. window - 1,
    // scanned from the end four values per vector; tails[window] stays the identity, for the window that
    // lies entirely in the new block.
    void closeBlock() noexcept
    {
        using namespace simd;
        // The storage through local pointers: the vector stores may alias the vectors' own members.
        const double* block = values.data();
        double* suffix = tails.data();
        double tail = worst;
        std::size_t j = window;
        for (; j % 4 != 0; --j)
        {
            tail = better(tail, block[j - 1]);
            suffix[j - 1] = tail;
        }
        const Double4 identity = Double4{} + worst;
        Double4 later = Double4{} + tail;
        for (; j > 0; j -= 4)
        {
            const Double4 v = load(block + j - 4);
            Double4 scan = v;
            keepBetter(scan, __builtin_shufflevector(v, identity, 1, 2, 3, 4));
            keepBetter(scan, __builtin_shufflevector(scan, identity, 2, 3, 4, 5));
            keepBetter(scan, later);
            later = __builtin_shufflevector(scan, scan, 0, 0, 0, 0);
            at(suffix + j - 4) = scan;
        }
        head = worst;
        position = 0;
    }

    std::size_t window = 1;
    std::size_t position = 0; // offset of the next push in the current block
    double head = worst;      // extreme of the current block so far
    std::vector<double> values = std::vector<double>(1, worst);    // the current block
    std::vector<double> tails = std::vector<double>(2, worst);     // suffix extremes of the previous block
};

using BlockMaximum = BlockExtremum<true>;
using BlockMinimum = BlockExtremum<false>;

} // namespace vimbrel::dsp
