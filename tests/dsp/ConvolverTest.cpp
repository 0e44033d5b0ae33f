/*
 * Tests a convolver that returns each output one block after its input. Each test prepares it for
 * a response length, gives it a response either at once or as pending, feeds samples one at a time
 * through `run`, and compares the result with a direct convolution shifted by one block. A pending
 * response fades in over the block after the next block boundary. The tests also cover the order
 * of calls: `prepare` comes first, and calling `prepare` again drops both the response and the
 * input history. `clearHistory` drops only the history and keeps responses and a pending fade.
 */
#include "dsp/Convolver.h"
#include "tests/dsp/TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using vimbrel::dsp::Convolver;

namespace
{
// The fade weights below divide by 256, so every expectation in this file assumes this block size
// is 256 samples.
constexpr std::size_t block = Convolver::blockSize;

using vimbrel::dsp::testing::directConvolution;
using vimbrel::dsp::testing::randomVector;

// Each `process` call takes one input sample and returns one output sample, so y[t] belongs to
// x[t]. The convolver's state, including where the next block boundary falls, carries over from
// one `run` call to the next.
std::vector<double> run(Convolver& convolver, const std::vector<double>& x)
{
    std::vector<double> y(x.size());
    for (std::size_t t = 0; t < x.size(); ++t)
        y[t] = convolver.process(x[t]);
    return y;
}

// Builds a response with a single nonzero tap. For example, unitTap(3, 0.5) is {0, 0, 0, 0.5},
// which scales the input by one half and delays it by 3 samples on top of the block latency.
std::vector<double> unitTap(std::size_t delay = 0, double value = 1.0)
{
    std::vector<double> h(delay + 1, 0.0);
    h[delay] = value;
    return h;
}

// Expects y[t] = reference[t - 256] (0 before), within tolerance times the largest reference value.
void expectDelayedBy256(const std::vector<double>& y, const std::vector<double>& reference, double tolerance)
{
    // Starting above zero keeps the allowed error positive even when the reference is entirely
    // silent.
    double scale = 1e-300;
    for (const double r : reference)
        scale = std::max(scale, std::abs(r));
    for (std::size_t t = 0; t < y.size(); ++t)
    {
        // For the first block nothing has come out yet, so the output must be zero. After that,
        // output sample t must equal reference sample t - 256.
        const double expected = t < block ? 0.0 : reference[t - block];
        ASSERT_NEAR(y[t], expected, tolerance * scale) << "sample " << t;
    }
}
} // namespace

TEST(Convolver, MatchesDirectConvolutionOfALongRandomResponse)
{
    const auto h = randomVector(4000, 11);
    const auto x = randomVector(9000, 12);

    Convolver convolver;
    convolver.prepare(h.size());
    // 4000 taps in partitions of 256 taps give 15.6 partitions, which rounds up to 16.
    EXPECT_EQ(convolver.getPartitionCount(), 16u);
    // Passing false installs the response at once, with no fade.
    convolver.setFilter(h, false);

    // The allowed error is 1e-12 times the peak of the direct convolution.
    expectDelayedBy256(run(convolver, x), directConvolution(x, h), 1e-12);
}

TEST(Convolver, IsSilentUntilItIsGivenAResponse)
{
    Convolver convolver;
    convolver.prepare(1000);
    for (const double y : run(convolver, randomVector(3000, 3)))
        ASSERT_EQ(y, 0.0);
}

TEST(Convolver, AUnitTapDelaysByExactlyOneBlock)
{
    const auto x = randomVector(2000, 4);
    Convolver convolver;
    // One partition holding a unit tap at 0 makes the output exactly the input, 256 samples later.
    convolver.prepare(1);
    convolver.setFilter(unitTap(), false);
    expectDelayedBy256(run(convolver, x), x, 1e-15);
}

TEST(Convolver, APendingResponseAfterPrepareFadesInOverOneBlock)
{
    const auto x = randomVector(1200, 5);
    Convolver convolver;
    convolver.prepare(1);
    // A pending response waits for the next block boundary. In that block, sample i is weighted by
    // (i + 0.5) / 256. For example, i = 0 gives 1/512 and i = 255 gives 511/512, so within the
    // block the weight never reaches 0 or 1.
    convolver.setFilter(unitTap(), true);
    const auto y = run(convolver, x);

    // Before the fade the convolver has no response, so the first block is exactly silent.
    for (std::size_t t = 0; t < block; ++t)
        ASSERT_EQ(y[t], 0.0);
    for (std::size_t i = 0; i < block; ++i)
        ASSERT_NEAR(y[block + i], x[i] * (i + 0.5) / 256.0, 1e-15) << "fade sample " << i;
    for (std::size_t t = 2 * block; t < y.size(); ++t)
        ASSERT_NEAR(y[t], x[t - block], 1e-15) << "sample " << t;
}

TEST(Convolver, AFadeBetweenTwoResponsesWeightsBothOutputsOverOneBlock)
{
    const auto x = randomVector(8 * block, 6);
    const auto oldResponse = randomVector(600, 7);
    const auto newResponse = randomVector(700, 8);
    const auto oldOutput = directConvolution(x, oldResponse);
    const auto newOutput = directConvolution(x, newResponse);

    Convolver convolver;
    convolver.prepare(700);
    convolver.setFilter(oldResponse, false);
    std::vector<double> y(x.size());
    for (std::size_t t = 0; t < x.size(); ++t)
    {
        // The new response is set 100 samples into block 3. The fade covers block 4 (samples 1024
        // to 1279), and from block 5 on only the new response is heard.
        if (t == 3 * block + 100) // the fade starts at the next block boundary
            convolver.setFilter(newResponse, true);
        y[t] = convolver.process(x[t]);
    }

    // The check starts at one block so that source = t - block is never negative.
    for (std::size_t t = block; t < x.size(); ++t)
    {
        const std::size_t source = t - block;
        double expected = oldOutput[source];
        if (t >= 5 * block)
            expected = newOutput[source];
        else if (t >= 4 * block)
        {
            // The weight counts from the start of the fade block. For example, t = 4 x 256 + 10
            // gives w = 10.5 / 256.
            const double w = (static_cast<double>(t - 4 * block) + 0.5) / 256.0;
            expected = (1.0 - w) * oldOutput[source] + w * newOutput[source];
        }
        // This tolerance is absolute and is not scaled to the size of the output.
        ASSERT_NEAR(y[t], expected, 1e-12 * 30.0) << "sample " << t;
    }
}

TEST(Convolver, AFadeMixesWhatEachResponseGivesOnItsOwnBitForBit)
{
    // The fade block weighs the outputs of a convolver that keeps the old response and of one that has had
    // the new response all along, exactly as the fade's formula says; before it the output is the old
    // response's, after it the new one's, to the last bit. Even and odd partition counts, the response
    // given as pending directly or handed over as spectra.
    for (const std::size_t length : {1000u, 1200u})
        for (const bool handOver : {false, true})
        {
            SCOPED_TRACE(std::to_string(length) + (handOver ? " handed over" : " set as pending"));
            // The change comes when every partition has input to weigh.
            const auto x = randomVector(9 * block, 21);
            // 1000 taps need 4 partitions of 256 taps and 1200 need 5, so the two lengths cover
            // both an even and an odd partition count.
            const auto oldResponse = randomVector(length, 22);
            const auto newResponse = randomVector(length, 23);
            // All three are prepared and timed identically. `fading` gets the change, `keeping`
            // never changes, and `changed` has the new response from the first sample. Their
            // outputs are the two halves of the expected mix.
            Convolver fading, keeping, changed;
            for (Convolver* convolver : {&fading, &keeping, &changed})
            {
                convolver->prepare(length);
                convolver->setFilter(oldResponse, false);
            }
            // The second immediate `setFilter` replaces the old response before any input arrives.
            changed.setFilter(newResponse, false);

            std::vector<double> y(x.size()), old(x.size()), now(x.size());
            for (std::size_t t = 0; t < x.size(); ++t)
            {
                // The change comes 40 samples into block 6, so the fade fills block 7.
                if (t == 6 * block + 40 && !handOver)
                    fading.setFilter(newResponse, true);
                if (t == 6 * block + 40 && handOver)
                {
                    // This convolver is prepared only to supply the partition count. The spectra
                    // buffer holds one 2 x 256-value spectrum per partition, made with an FFT of
                    // twice the block size.
                    Convolver transformer;
                    transformer.prepare(length);
                    std::vector<double> timeBlock(2 * block), spectra(transformer.getPartitionCount() * 2 * block);
                    vimbrel::dsp::Fft fft;
                    fft.prepare(2 * block);
                    vimbrel::dsp::partitioned::transformPartitions(fft, newResponse, transformer.getPartitionCount(),
                                                                   timeBlock, spectra.data());
                    // Handing over spectra must be accepted, and it must then act exactly like
                    // setting the response as pending.
                    ASSERT_TRUE(fading.takePending(spectra));
                }
                y[t] = fading.process(x[t]);
                old[t] = keeping.process(x[t]);
                now[t] = changed.process(x[t]);
            }
            for (std::size_t t = 0; t < x.size(); ++t)
            {
                // The block boundary after the change starts the fade block.
                double expected = t < 7 * block ? old[t] : now[t];
                if (t >= 7 * block && t < 8 * block)
                {
                    const double w = (static_cast<double>(t - 7 * block) + 0.5) / 256.0;
                    expected = (1.0 - w) * old[t] + w * now[t];
                }
                // The comparison is exact: the fade must weigh the two outputs with exactly this
                // formula, with no other rounding.
                ASSERT_EQ(y[t], expected) << "sample " << t;
            }
        }
}

TEST(Convolver, OnlyTheLastResponseSetBeforeABlockBoundaryCounts)
{
    const auto x = randomVector(4 * block, 9);
    // The expected output is the input at half gain, delayed by 3 samples.
    const auto expected = directConvolution(x, unitTap(3, 0.5));

    // Pending, then immediate: no fade, the second response is in effect.
    Convolver immediate;
    immediate.prepare(16);
    immediate.setFilter(unitTap(1), true);
    // An immediate response set after a pending one replaces it, so no fade follows and the output
    // matches from the first block.
    immediate.setFilter(unitTap(3, 0.5), false);
    expectDelayedBy256(run(immediate, x), expected, 1e-15);

    // Pending twice: only the second response fades in.
    Convolver twice;
    twice.prepare(16);
    twice.setFilter(unitTap(1), true);
    // A second pending response replaces the first, so only unitTap(3, 0.5) fades in.
    twice.setFilter(unitTap(3, 0.5), true);
    const auto y = run(twice, x);
    for (std::size_t i = 0; i < block; ++i)
        ASSERT_NEAR(y[block + i], expected[i] * (i + 0.5) / 256.0, 1e-15) << "fade sample " << i;
    for (std::size_t t = 2 * block; t < y.size(); ++t)
        ASSERT_NEAR(y[t], expected[t - block], 1e-15) << "sample " << t;
}

TEST(Convolver, TapsBeyondThePreparedPartitionsAreIgnored)
{
    const auto x = randomVector(3000, 10);
    const auto h = randomVector(900, 13);

    Convolver convolver;
    convolver.prepare(300); // two partitions: 512 taps
    convolver.setFilter(h, false);

    // Only the first two partitions' worth of taps (2 x 256) take part, so the reference is built
    // from them alone.
    const std::vector<double> kept(h.begin(), h.begin() + 512);
    expectDelayedBy256(run(convolver, x), directConvolution(x, kept), 1e-12);
}

TEST(Convolver, ATapAtTheStartOfTheSecondPartitionArrivesTwoBlocksLater)
{
    Convolver convolver;
    // 257 taps need two partitions. Tap 256 is the first tap of the second partition. The impulse
    // at sample 10 comes out at 10 + 256 + 256: the tap's delay plus the block latency.
    convolver.prepare(257);
    convolver.setFilter(unitTap(256), false);
    std::vector<double> x(1200, 0.0);
    x[10] = 1.0;
    const auto y = run(convolver, x);
    for (std::size_t t = 0; t < y.size(); ++t)
        ASSERT_NEAR(y[t], t == 10 + 512 ? 1.0 : 0.0, 1e-15) << "sample " << t;
}

TEST(Convolver, ClearHistorySilencesTheInputButKeepsTheResponses)
{
    const auto h = randomVector(500, 14);
    // 1000 = 3 x 256 + 232, so the clear comes partway through a block.
    const auto before = randomVector(1000, 15); // ends in the middle of a block
    const auto after = randomVector(1500, 16);

    Convolver convolver;
    convolver.prepare(h.size());
    convolver.setFilter(h, false);
    run(convolver, before);
    convolver.clearHistory();
    // No part of `before`, including its unfinished block, may leak into the output after the
    // clear.
    expectDelayedBy256(run(convolver, after), directConvolution(after, h), 1e-12);
}

TEST(Convolver, ClearHistoryKeepsAPendingFade)
{
    const auto x = randomVector(3 * block, 17);
    Convolver convolver;
    convolver.prepare(4);
    // 100 samples are run before the fade is set, but the fade block still lands on samples 256 to
    // 511 of x. So after `clearHistory` the block count starts again from the next input.
    run(convolver, randomVector(100, 18));
    convolver.setFilter(unitTap(), true);
    convolver.clearHistory();

    const auto y = run(convolver, x);
    for (std::size_t t = 0; t < block; ++t)
        ASSERT_EQ(y[t], 0.0);
    for (std::size_t i = 0; i < block; ++i)
        ASSERT_NEAR(y[block + i], x[i] * (i + 0.5) / 256.0, 1e-15) << "fade sample " << i;
    for (std::size_t t = 2 * block; t < y.size(); ++t)
        ASSERT_NEAR(y[t], x[t - block], 1e-15) << "sample " << t;
}

TEST(Convolver, PrepareAgainForgetsTheResponseAndTheHistory)
{
    Convolver convolver;
    convolver.prepare(10);
    convolver.setFilter(unitTap(), false);
    run(convolver, randomVector(700, 19));
    // A second `prepare` leaves the convolver as it was before any response was given, so its
    // output is silent.
    convolver.prepare(10);
    for (const double y : run(convolver, randomVector(1000, 20)))
        ASSERT_EQ(y, 0.0);
}
