#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

namespace vimbrel::dsp
{

/** Maximum (KeepMaximum true) or minimum of the last `window` values of a stream: the block algorithm of
    `BlockExtremum` (the extreme of the current block so far against the suffix extremes of the previous
    block, tabulated once per block), with the same results, and a form that takes a whole run of values
    with its state held in registers instead of being stored and reloaded on every value.

    Real-time use: only `prepare` allocates; `push`, `pushRun` and `reset` do not.
*/
template <bool KeepMaximum>
class RunExtremum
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
        {
            closeBlock();
            head = worst;
            position = 0;
        }
        return result;
    }

    /** `count` values in[k x inStride] pushed in turn; after each, the extreme of the window goes to
        out[k x outStride]. */
    [[gnu::always_inline]] void pushRun(const double* in, std::size_t inStride, double* out,
                                        std::size_t outStride, std::size_t count) noexcept
    {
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

    std::size_t getWindow() const noexcept { return window; }

private:
    // The identity of the comparison: beaten by every value.
    static constexpr double worst =
        KeepMaximum ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();

    static double better(double a, double b) noexcept { return KeepMaximum ? std::max(a, b) : std::min(a, b); }

    // The completed block becomes the previous one: tails[j] = extreme of its values j .. window - 1;
    // tails[window] stays the identity, for the window that lies entirely in the new block.
    void closeBlock() noexcept
    {
        double tail = worst;
        for (std::size_t j = window; j-- > 0;)
        {
            tail = better(tail, values[j]);
            tails[j] = tail;
        }
    }

    std::size_t window = 1;
    std::size_t position = 0; // offset of the next push in the current block
    double head = worst;      // extreme of the current block so far
    std::vector<double> values = std::vector<double>(1, worst); // the current block
    std::vector<double> tails = std::vector<double>(2, worst);  // suffix extremes of the previous block
};

using RunMaximum = RunExtremum<true>;
using RunMinimum = RunExtremum<false>;

} // namespace vimbrel::dsp
