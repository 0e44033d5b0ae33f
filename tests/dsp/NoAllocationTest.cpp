// Counts every global allocation of this test binary, to show that the real-time building blocks allocate
// nothing once prepared.
#include "dsp/Convolver.h"
#include "dsp/LoudStage.h"
#include "dsp/Oversampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

namespace
{
// Only the difference between two loads on the test's own thread matters, so relaxed increments
// suffice.
std::atomic<long> allocations{0};
}

// Replacing the global operator new counts every allocation in the binary, including any inside
// standard containers the building blocks might use. A zero size is rounded up to one byte so that
// malloc never returns null for it, which would be taken as failure.
void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

// Releases through free to pair with the malloc in operator new.
void operator delete(void* p) noexcept
{
    std::free(p);
}

// The sized form is replaced too, so both delete paths release through free.
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

using namespace vimbrel::dsp;

TEST(NoAllocation, PreparedBuildingBlocksNeverAllocateWhileRunning)
{
    const std::vector<double> response(3000, 0.001);
    Convolver convolver;
    convolver.prepare(response.size());
    Oversampler oversampler;
    oversampler.setLowLatency(false);
    LoudStage::SlidingMax maximum;
    maximum.prepare(480);
    LoudStage::SlidingMin minimum;
    minimum.prepare(100);
    LoudStage::Pass pass;
    pass.prepare(64, 32);
    LoudStage::Ring<double> ring;
    ring.assign(50);

    // The baseline is taken after every prepare and assign call, so only the running phase and the
    // later resets are counted.
    const long before = allocations.load();
    // setFilter is inside the counted region: installing a response of the prepared length has to
    // reuse existing storage.
    convolver.setFilter(response, false);
    std::array<double, 4> block{};
    double sink = 0;
    for (int n = 0; n < 20000; ++n)
    {
        // 500 samples of a ramp in [-48, 48] alternate with 500 steps between 0 and -12.
        const double x = (n % 1000 < 500) ? n % 97 - 48.0 : -(n % 13) * 1.0;
        if (n == 5000)
            convolver.setFilter(response, true);
        if (n == 9000)
            convolver.clearHistory();
        if (n == 15000)
            oversampler.setLowLatency(true);
        sink += convolver.process(x);
        oversampler.up(x, block);
        sink += oversampler.down(block);
        // The pass stage receives non-positive values and a flag that is true on even samples.
        sink += maximum.push(x) + minimum.push(x) + pass.process(-std::abs(x), n % 2 == 0);
        ring.push(x);
        sink += ring.delayed(49);
    }
    maximum.reset();
    pass.reset();
    ring.clear();
    EXPECT_EQ(allocations.load(), before);
    EXPECT_TRUE(std::isfinite(sink));
}
