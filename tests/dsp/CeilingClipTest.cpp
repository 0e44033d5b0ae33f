#include "dsp/CeilingClip.h"
#include "dsp/Oversampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace vimbrel::dsp
{
namespace
{
// Two single-channel oversamplers with the clip between `up` and `down`: the clip's literal form.
struct LiteralClip
{
    explicit LiteralClip(bool lowLatency)
    {
        for (auto& o : channels)
            o.setLowLatency(lowLatency);
    }

    double process(int c, double x, double ceiling)
    {
        std::array<double, 4> up{};
        channels[c].up(x, up);
        for (double& s : up)
            s = s < -ceiling ? -ceiling : std::min(ceiling, s);
        return channels[c].down(up);
    }

    Oversampler channels[2];
};

// Noise well above the ceiling (most oversampled values are clipped) with quiet stretches (none are),
// through runs of every length up to the longest and single samples, long enough for the histories to
// wrap many times: the same outputs as the literal form to rounding of the reordered sums, in both modes.
TEST(CeilingClip, MatchesOversamplerUpClipDownInRunsAndSingleSamples)
{
    for (const bool lowLatency : {false, true})
    {
        CeilingClip clip;
        clip.prepare(lowLatency);
        LiteralClip literal(lowLatency);

        std::mt19937 random(3);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        const std::size_t length = 20000;
        std::vector<double> left(length), right(length);
        for (std::size_t n = 0; n < length; ++n)
        {
            const double level = (n / 1500) % 3 == 1 ? 0.2 : 2.5;
            left[n] = level * uniform(random);
            right[n] = level * uniform(random);
        }

        const double ceiling = 0.9;
        double worst = 0.0, largest = 0.0;
        std::size_t start = 0;
        for (std::size_t run = 0; start < length; ++run)
        {
            const std::size_t count = std::min(run % 5 == 4 ? 1 : 1 + (run * 7) % CeilingClip::maxRun, length - start);
            std::vector<double> outLeft(count), outRight(count);
            clip.process(left.data() + start, right.data() + start, outLeft.data(), outRight.data(), count, ceiling);
            for (std::size_t k = 0; k < count; ++k)
            {
                const double expectedLeft = literal.process(0, left[start + k], ceiling);
                const double expectedRight = literal.process(1, right[start + k], ceiling);
                worst = std::max({worst, std::abs(outLeft[k] - expectedLeft), std::abs(outRight[k] - expectedRight)});
                largest = std::max(largest, std::abs(expectedLeft));
            }
            start += count;
        }
        EXPECT_GT(largest, 0.9) << "the clip must be driven";
        EXPECT_LT(worst, 1e-14) << "low latency " << lowLatency;
    }
}

// After `reset` the histories are silent: a run starts from silence like a newly prepared clip.
TEST(CeilingClip, ResetForgetsTheHistories)
{
    CeilingClip fresh, used;
    fresh.prepare(true);
    used.prepare(true);
    std::vector<double> loud(40, 3.0), out(40), again(40);
    used.process(loud.data(), loud.data(), out.data(), out.data(), loud.size(), 1.0);
    used.reset();

    std::vector<double> step(40, 0.5);
    fresh.process(step.data(), step.data(), out.data(), again.data(), step.size(), 1.0);
    std::vector<double> outUsed(40), againUsed(40);
    used.process(step.data(), step.data(), outUsed.data(), againUsed.data(), step.size(), 1.0);
    EXPECT_EQ(out, outUsed);
}
} // namespace
} // namespace vimbrel::dsp
