#pragma once

#include <array>
#include <atomic>

namespace vimbrel::dsp
{

/** Hands the newest of a stream of values from one producer thread to one consumer thread without a lock,
    a wait or an allocation. Of three slots, the producer owns one (`back`), the consumer owns one (`front`),
    and the third sits in the middle; publishing and taking each exchange an owned slot with the middle one
    in a single atomic operation. A value published before the consumer took the previous one replaces it,
    so the consumer always gets the newest.

    A slot that the consumer hands back through `take` reaches the producer again as `back`, with whatever
    the consumer left in it: the producer fills a slot completely before it publishes.
*/
template <typename T>
class TripleBuffer
{
public:
    /** Producer: the slot to fill before `publish`. */
    T& back() noexcept { return slots[backIndex]; }

    /** Producer: makes `back` the newest value and takes a free slot as the next `back`. */
    void publish() noexcept { backIndex = middle.exchange(backIndex | fresh, std::memory_order_acq_rel) & index; }

    /** Consumer: when a value was published since the last take, makes it `front` and returns true. */
    bool take() noexcept
    {
        if ((middle.load(std::memory_order_relaxed) & fresh) == 0)
            return false;
        frontIndex = middle.exchange(frontIndex, std::memory_order_acq_rel) & index;
        return true;
    }

    /** Consumer: the value taken last. */
    T& front() noexcept { return slots[frontIndex]; }

    /** Only while neither thread uses the buffer: forgets a value not taken yet. */
    void reset() noexcept
    {
        backIndex = 0;
        middle.store(1, std::memory_order_relaxed);
        frontIndex = 2;
    }

    /** Only while neither thread uses the buffer: every slot, to size them. */
    std::array<T, 3>& allSlots() noexcept { return slots; }

private:
    static constexpr unsigned index = 3; // the slot index in `middle`
    static constexpr unsigned fresh = 4; // set in `middle` by `publish`, cleared by `take`
    static_assert(std::atomic<unsigned>::is_always_lock_free);

    std::array<T, 3> slots{};
    unsigned backIndex = 0;
    std::atomic<unsigned> middle{1};
    unsigned frontIndex = 2;
};

} // namespace vimbrel::dsp
