#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vimbrel::dsp
{

/** Maximum (KeepMaximum true) or minimum of the last `window` values of a stream.

    A monotonic queue of (push index, value) candidates, oldest first: a new value removes the newer
    candidates it beats or equals, a candidate leaves once it is a window old, and the oldest candidate is
    the result. The queue lives in a fixed ring of `window` entries allocated by `prepare`, so `push`
    (amortised constant time) and `reset` never allocate.
*/
template <bool KeepMaximum>
class SlidingExtremum
{
public:
    /** Sizes the ring for a window of `length` values (at least 1) and empties it. */
    void prepare(std::size_t length)
    {
        window = std::max<std::size_t>(1, length);
        indices.resize(window);
        values.resize(window);
        reset();
    }

    /** Forgets every value; the window stays. */
    void reset() noexcept
    {
        count = 0;
        head = 0;
        held = 0;
    }

    /** Adds one value and returns the extreme of the last `window` values, this one included. */
    double push(double value) noexcept
    {
        // The oldest candidate leaves first, so the ring never needs more than `window` slots.
        if (held > 0 && indices[head] + window <= count)
        {
            if (++head == window)
                head = 0;
            --held;
        }
        while (held > 0 && beatenOrEqualled(values[slot(held - 1)], value))
            --held;

        const std::size_t back = slot(held);
        indices[back] = count;
        values[back] = value;
        ++held;
        ++count;
        return values[head];
    }

    /** The current extreme; only valid after a push. */
    double front() const noexcept { return values[head]; }

    std::size_t getWindow() const noexcept { return window; }
    std::size_t size() const noexcept { return held; }
    std::size_t pushes() const noexcept { return count; }

private:
    static bool beatenOrEqualled(double candidate, double value) noexcept
    {
        return KeepMaximum ? candidate <= value : candidate >= value;
    }

    std::size_t slot(std::size_t offset) const noexcept
    {
        const std::size_t s = head + offset;
        return s < window ? s : s - window;
    }

    std::size_t window = 1;
    std::size_t count = 0;                // pushes since the last reset; the next push gets this index
    std::size_t head = 0;                 // ring slot of the oldest candidate
    std::size_t held = 0;                 // candidates in the ring
    std::vector<std::size_t> indices = std::vector<std::size_t>(1);
    std::vector<double> values = std::vector<double>(1);
};

using SlidingMaximum = SlidingExtremum<true>;
using SlidingMinimum = SlidingExtremum<false>;

} // namespace vimbrel::dsp
