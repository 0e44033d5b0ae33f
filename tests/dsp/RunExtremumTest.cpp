#include "dsp/RunExtremum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vimbrel::dsp
{
namespace
{
// Random values with runs of equal values, pushed one at a time and in runs of uneven lengths through a
// stride, against the extreme of the last `window` values taken directly; windows from 1 to longer than
// most runs, so that blocks close inside runs and at their ends.
template <bool KeepMaximum>
void checkAgainstDirectExtremes()
{
    std::mt19937 random(21);
    std::uniform_int_distribution<int> level(-6, 6);
    const std::size_t length = 3000;
    std::vector<double> values(length);
    for (std::size_t n = 0; n < length; ++n)
        values[n] = n % 7 < 3 ? 0.5 : 0.25 * level(random);

    for (const std::size_t window : {1u, 2u, 5u, 31u, 144u, 485u})
    {
        RunExtremum<KeepMaximum> single, runs;
        single.prepare(window);
        runs.prepare(window);
        // Every value sits in slot 1 of a row of three, read and written in place.
        std::vector<double> rows(3 * length);
        for (std::size_t n = 0; n < length; ++n)
            rows[3 * n + 1] = values[n];
        std::size_t start = 0;
        for (std::size_t r = 0; start < length; ++r)
        {
            const std::size_t count = std::min<std::size_t>(1 + (r * 13) % 70, length - start);
            runs.pushRun(rows.data() + 3 * start + 1, 3, rows.data() + 3 * start + 1, 3, count);
            start += count;
        }
        for (std::size_t n = 0; n < length; ++n)
        {
            const auto first = values.begin() + static_cast<std::ptrdiff_t>(n + 1 > window ? n + 1 - window : 0);
            const auto last = values.begin() + static_cast<std::ptrdiff_t>(n + 1);
            const double expected = KeepMaximum ? *std::max_element(first, last) : *std::min_element(first, last);
            ASSERT_EQ(single.push(values[n]), expected) << "window " << window << ", value " << n;
            ASSERT_EQ(rows[3 * n + 1], expected) << "window " << window << ", value " << n << " (runs)";
        }
    }
}

TEST(RunExtremum, MaximumOfTheWindowOneAtATimeAndInRuns)
{
    checkAgainstDirectExtremes<true>();
}

TEST(RunExtremum, MinimumOfTheWindowOneAtATimeAndInRuns)
{
    checkAgainstDirectExtremes<false>();
}

TEST(RunExtremum, ResetEmptiesTheWindow)
{
    RunMaximum maximum;
    maximum.prepare(4);
    for (const double v : {5.0, 1.0, 2.0})
        maximum.push(v);
    maximum.reset();
    EXPECT_EQ(maximum.push(-3.0), -3.0);
    EXPECT_EQ(maximum.push(-4.0), -3.0);
}
} // namespace
} // namespace vimbrel::dsp
