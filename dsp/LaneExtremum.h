#pragma once

#include "Simd.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

namespace vimbrel::dsp
{

/** Maximum (KeepMaximum true) or minimum of the last `window` values of several streams at once, all with
    the same window: the block algorithm of `BlockExtremum`, run on four lanes per vector operation.

    Each push takes one value per lane from `in` and writes each lane's extreme to `out`. Lanes are handled
    in whole vectors of four: `push` reads and writes `paddedLanes()` values, and the results of the lanes
    beyond `lanes` are meaningless (the caller lays the streams out so that those places are either
    rewritten afterwards or unused). Every lane's result is exact, as with a monotonic queue.

    Real-time use: only `prepare` allocates; `push` and `reset` do not.
*/
template <bool KeepMaximum>
class LaneExtremum
{
public:
    static constexpr std::size_t width = 4;

    /** Sizes the blocks for a window of `length` values (at least 1) on `lanes` streams, and empties them. */
    void prepare(std::size_t length, std::size_t lanes)
    {
        window = std::max<std::size_t>(1, length);
        stride = std::max<std::size_t>(width, (lanes + width - 1) / width * width);
        values.assign(window * stride, 0.0);
        tails.assign((window + 1) * stride, worst);
        heads.assign(stride, worst);
        reset();
    }

    /** Forgets every value; the window stays. */
    void reset() noexcept
    {
        std::fill(tails.begin(), tails.end(), worst);
        std::fill(heads.begin(), heads.end(), worst);
        position = 0;
    }

    /** One value per lane in, the extreme of each lane's last `window` values out (`paddedLanes()` each). */
    void push(const double* in, double* out) noexcept
    {
        using namespace simd;
        double* row = values.data() + position * stride;
        const double* tail = tails.data() + (position + 1) * stride;
        for (std::size_t v = 0; v < stride; v += width)
        {
            const Double4 x = load(in + v);
            at(row + v) = x;
            Double4 head = load(heads.data() + v);
            keepBetter(head, x);
            at(heads.data() + v) = head;
            keepBetter(head, load(tail + v));
            at(out + v) = head;
        }
        if (++position == window)
            closeBlock();
    }

    std::size_t getWindow() const noexcept { return window; }
    std::size_t paddedLanes() const noexcept { return stride; }

private:
    static constexpr double worst =
        KeepMaximum ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();

    // Written through a reference, so that no vector crosses a call boundary by value.
    static void keepBetter(simd::Double4& a, const simd::Double4& b) noexcept
    {
        a = KeepMaximum ? (a > b ? a : b) : (a < b ? a : b);
    }

    // The completed block becomes the previous one: row j of `tails` holds each lane's extreme of the
    // block's values j .. window - 1; row `window` stays the identity.
    void closeBlock() noexcept
    {
        using namespace simd;
        for (std::size_t v = 0; v < stride; v += width)
        {
            Double4 tail = load(tails.data() + window * stride + v);
            for (std::size_t j = window; j-- > 0;)
            {
                keepBetter(tail, load(values.data() + j * stride + v));
                at(tails.data() + j * stride + v) = tail;
            }
            at(heads.data() + v) = load(tails.data() + window * stride + v);
        }
        position = 0;
    }

    std::size_t window = 1;
    std::size_t stride = width; // lanes rounded up to whole vectors
    std::size_t position = 0;   // offset of the next push in the current block
    std::vector<double> values = std::vector<double>(width, 0.0);     // the current block, row by row
    std::vector<double> tails = std::vector<double>(2 * width, worst); // suffix extremes of the previous block
    std::vector<double> heads = std::vector<double>(width, worst);     // extremes of the current block so far
};

using LaneMaximum = LaneExtremum<true>;
using LaneMinimum = LaneExtremum<false>;

} // namespace vimbrel::dsp
