/*
 * Checks MultiConvolver against references: a bank of single Convolvers for bit-exact equality, a
 * direct convolution for the delayed linear result, and its own exact arithmetic for the fused
 * mode. Each test prepares the object with a maximum response length, a response count and a
 * channel count, then sets the filters. After that it feeds one sample per channel per `process`
 * or `processRow` call. Output for channel c and response r sits at `c * stride + r`. The padded
 * slots must read zero.
 */
#include "dsp/Convolver.h"
#include "dsp/MultiConvolver.h"
#include "tests/dsp/TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vimbrel::dsp
{
namespace
{
// The per-sample latency: expected outputs are the reference shifted later by this many samples.
constexpr std::size_t block = MultiConvolver::blockSize;

using testing::directConvolution;
using testing::randomVector;

// Responses of different lengths (one partition, an odd and an even number of partitions) on one, two
// and three channels: every output equals that of its own Convolver bit for bit, through pending fades, an
// immediate change and a cleared history.
TEST(MultiConvolver, EqualsABankOfConvolversBitForBit)
{
    const std::vector<std::vector<double>> first = {randomVector(100, 1), randomVector(2209, 2),
                                                    randomVector(700, 3)};
    const std::vector<std::vector<double>> second = {randomVector(90, 4), randomVector(1500, 5),
                                                     randomVector(2209, 6)};
    // 2209 is the longest response in either set, so every `setFilter` call stays within the
    // prepared size.
    const std::size_t maxLength = 2209, length = 6000;

    for (const std::size_t channels : {1, 2, 3})
    {
        MultiConvolver multi;
        multi.prepare(maxLength, first.size(), channels);
        ASSERT_EQ(multi.paddedResponses(), 4u);
        // One reference Convolver per channel and response, `bank[c][r]`, each prepared with the
        // same maximum length as the MultiConvolver.
        std::vector<std::vector<Convolver>> bank(channels, std::vector<Convolver>(first.size()));
        for (std::size_t r = 0; r < first.size(); ++r)
        {
            multi.setFilter(r, first[r], true);
            for (auto& convolvers : bank)
            {
                convolvers[r].prepare(maxLength);
                convolvers[r].setFilter(first[r], true);
            }
        }

        std::vector<std::vector<double>> inputs;
        for (std::size_t c = 0; c < channels; ++c)
            inputs.push_back(randomVector(length, static_cast<unsigned>(10 + c)));

        const std::size_t stride = 5; // wider than the padded responses
        std::vector<double> in(channels), out(channels * stride);
        for (std::size_t t = 0; t < length; ++t)
        {
            if (t == 1000) // mid-block: takes effect, faded, at the next block boundary
            {
                multi.setFilter(1, second[1], true);
                for (auto& convolvers : bank)
                    convolvers[1].setFilter(second[1], true);
            }
            // Response 2 changes immediately while response 0 starts a fade, both in the same
            // sample, so both kinds of change are compared at once.
            if (t == 2100)
            {
                multi.setFilter(2, second[2], false);
                multi.setFilter(0, second[0], true);
                for (auto& convolvers : bank)
                {
                    convolvers[2].setFilter(second[2], false);
                    convolvers[0].setFilter(second[0], true);
                }
            }
            if (t == 3333)
            {
                // Clearing mid-stream drops every channel's input history; the bank is cleared at
                // the same sample so its state keeps matching.
                multi.clearHistory();
                for (auto& convolvers : bank)
                    for (auto& convolver : convolvers)
                        convolver.clearHistory();
            }

            for (std::size_t c = 0; c < channels; ++c)
                in[c] = inputs[c][t];
            // `stride` only sets the spacing between channels in `out`; slot 4 of each channel is
            // never read.
            multi.process(in.data(), out.data(), stride);
            for (std::size_t c = 0; c < channels; ++c)
            {
                for (std::size_t r = 0; r < first.size(); ++r)
                    ASSERT_EQ(out[c * stride + r], bank[c][r].process(in[c]))
                        << channels << " channels, channel " << c << ", response " << r << ", sample " << t;
                ASSERT_EQ(out[c * stride + 3], 0.0) << "the padding output";
            }
        }
    }
}

// Once the first fade is over, each output is its channel's linear convolution with its response,
// delayed by 256 samples: with the exact arithmetic through `process`, and with the fused arithmetic
// through `processRow`.
TEST(MultiConvolver, OutputsTheDelayedLinearConvolutionOfEveryChannelWithEveryResponse)
{
    const std::vector<std::vector<double>> responses = {randomVector(300, 21), randomVector(1111, 22)};
    const std::size_t channels = 2, length = 4000;
    // The same check runs once with the exact path through `process` and once with fused
    // arithmetic through `processRow`.
    for (const bool fused : {false, true})
    {
        MultiConvolver multi;
        multi.prepare(1111, responses.size(), channels);
        multi.setFusedArithmetic(fused);
        // Filters are set without a fade, so the delayed convolution is expected from the first
        // sample on.
        for (std::size_t r = 0; r < responses.size(); ++r)
            multi.setFilter(r, responses[r], false);

        const std::vector<std::vector<double>> inputs = {randomVector(length, 23), randomVector(length, 24)};
        std::vector<std::vector<double>> outputs(channels * responses.size(), std::vector<double>(length));
        // `copied` uses `paddedResponses()` as its stride, the same layout the row from
        // `processRow` has, so one indexing formula reads either.
        std::vector<double> in(channels), copied(channels * multi.paddedResponses());
        for (std::size_t t = 0; t < length; ++t)
        {
            for (std::size_t c = 0; c < channels; ++c)
                in[c] = inputs[c][t];
            // Defaults to the caller's buffer; in fused mode it is replaced by the pointer
            // `processRow` returns for this sample.
            const double* out = copied.data();
            if (fused)
                out = multi.processRow(in.data());
            else
                multi.process(in.data(), copied.data(), multi.paddedResponses());
            for (std::size_t c = 0; c < channels; ++c)
                for (std::size_t r = 0; r < responses.size(); ++r)
                    outputs[c * responses.size() + r][t] = out[c * multi.paddedResponses() + r];
        }

        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t r = 0; r < responses.size(); ++r)
            {
                const std::vector<double> reference = directConvolution(inputs[c], responses[r]);
                const std::vector<double>& y = outputs[c * responses.size() + r];
                for (std::size_t t = 0; t < length; ++t)
                {
                    // For the first `block` samples nothing has come through yet, so zero is
                    // expected; after that sample t matches the reference at t − block.
                    const double expected = t < block ? 0.0 : reference[t - block];
                    // The tolerance is 2e-11, allowing for rounding that differs from the direct
                    // sum.
                    ASSERT_NEAR(y[t], expected, 1e-12 * 20.0)
                        << (fused ? "fused" : "exact") << ", channel " << c << ", response " << r << ", t " << t;
                }
            }
    }
}

// The fused arithmetic follows the exact one within rounding through pending fades, an immediate change
// and a cleared history; `processRow` gives the same outputs as `process`, also across block boundaries.
TEST(MultiConvolver, FusedArithmeticStaysWithinRoundingOfTheExactOutputs)
{
    const std::vector<std::vector<double>> first = {randomVector(100, 31), randomVector(2209, 32),
                                                    randomVector(700, 33)};
    const std::vector<std::vector<double>> second = {randomVector(90, 34), randomVector(1500, 35),
                                                     randomVector(2209, 36)};
    const std::size_t channels = 2, length = 6000;
    // `exact` gives the reference values, `fused` is read through `processRow`, and `fusedCopy`
    // uses fused arithmetic through `process`. This separates any arithmetic difference from any
    // difference between the two calls.
    MultiConvolver exact, fused, fusedCopy;
    for (MultiConvolver* multi : {&exact, &fused, &fusedCopy})
    {
        multi->prepare(2209, first.size(), channels);
        for (std::size_t r = 0; r < first.size(); ++r)
            multi->setFilter(r, first[r], true);
    }
    fused.setFusedArithmetic(true);
    fusedCopy.setFusedArithmetic(true);

    const std::vector<std::vector<double>> inputs = {randomVector(length, 37), randomVector(length, 38)};
    // All three share the padded layout, so index i covers every channel's slots, padding
    // included.
    const std::size_t stride = exact.paddedResponses();
    std::vector<double> in(channels), expected(channels * stride), copied(channels * stride);
    for (std::size_t t = 0; t < length; ++t)
    {
        // All three objects get the same filter changes and clear at the same samples, so their
        // states only diverge through arithmetic.
        for (MultiConvolver* multi : {&exact, &fused, &fusedCopy})
        {
            if (t == 1000)
                multi->setFilter(1, second[1], true);
            if (t == 2100)
            {
                multi->setFilter(2, second[2], false);
                multi->setFilter(0, second[0], true);
            }
            if (t == 3333)
                multi->clearHistory();
        }
        for (std::size_t c = 0; c < channels; ++c)
            in[c] = inputs[c][t];
        exact.process(in.data(), expected.data(), stride);
        fusedCopy.process(in.data(), copied.data(), stride);
        const double* row = fused.processRow(in.data());
        for (std::size_t i = 0; i < channels * stride; ++i)
        {
            // Sums of up to 2209 products of values below 1: rounding stays far below 1e-12.
            ASSERT_NEAR(row[i], expected[i], 1e-12) << "sample " << t << ", output " << i;
            // `processRow` must give exactly what `process` writes when both use fused arithmetic.
            ASSERT_EQ(row[i], copied[i]) << "sample " << t << ", output " << i;
        }
    }
}

} // namespace
} // namespace vimbrel::dsp
