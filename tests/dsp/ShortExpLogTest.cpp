/*
 * Checks the short exp, expm1 and log10 routines against the standard library with fixed-seed
 * random arguments over several ranges. Each result must lie within a relative error of 1e-15 of
 * std::exp, std::expm1 or std::log10, and a few special inputs (zero, negative infinity, NaN) are
 * checked exactly.
 */
#include "dsp/ShortExpLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace shortexplog = vimbrel::dsp::shortexplog;

TEST(ShortExpLog, ExpMatchesTheLibraryToWithinAFewUlpsOverTheGainRange)
{
    std::mt19937 rng(1);
    // The widest range stays inside ±700, below the point near 709.78 where exp of a double
    // overflows.
    for (const auto& [low, high] : {std::pair{-1e-6, 1e-6}, std::pair{-1.0, 1.0}, std::pair{-100.0, 10.0},
                                    std::pair{-700.0, 700.0}})
    {
        std::uniform_real_distribution<double> dist(low, high);
        for (int i = 0; i < 100000; ++i)
        {
            const double x = dist(rng);
            const double expected = std::exp(x);
            // The tolerance scales with the expected value, so results as small as exp(-700) are
            // still held to a relative bound.
            ASSERT_NEAR(shortexplog::exp(x), expected, 1e-15 * expected) << "x " << x;
        }
    }
    EXPECT_EQ(shortexplog::exp(0.0), 1.0);
    EXPECT_EQ(shortexplog::exp(-std::numeric_limits<double>::infinity()), 0.0);
    EXPECT_TRUE(std::isnan(shortexplog::exp(std::nan(""))));
}

TEST(ShortExpLog, Expm1OfAReducedArgumentMatchesTheLibraryForScalarsAndVectors)
{
    // Four doubles in one GCC/Clang vector type, so the lane-wise overload of expm1Reduced is
    // exercised.
    typedef double Double4 __attribute__((vector_size(32)));
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> dist(-0.3466, 0.3466); // |r| <= ln 2 / 2
    for (int i = 0; i < 100000; ++i)
    {
        // The fourth lane is scaled by 1e-9 to cover tiny arguments, where expm1 carries nearly
        // all the significant digits.
        const Double4 r = {dist(rng), dist(rng), dist(rng), 1e-9 * dist(rng)};
        Double4 result;
        shortexplog::expm1Reduced(r, result);
        for (int lane = 0; lane < 4; ++lane)
        {
            const double expected = std::expm1(r[lane]);
            ASSERT_NEAR(result[lane], expected, 1e-15 * std::abs(expected)) << "r " << r[lane];
            double scalar;
            shortexplog::expm1Reduced(r[lane], scalar);
            // The scalar and vector overloads must agree bit for bit, not just within tolerance.
            ASSERT_EQ(scalar, result[lane]);
        }
    }
}

TEST(ShortExpLog, Log10MatchesTheLibraryToWithinAFewUlpsAcrossTheLevelRange)
{
    std::mt19937 rng(2);
    for (const auto& [lowExponent, highExponent] :
         {std::pair{-12.0, 3.0}, std::pair{-1e-3, 1e-3}, std::pair{-300.0, 300.0}})
    {
        std::uniform_real_distribution<double> dist(lowExponent, highExponent);
        for (int i = 0; i < 100000; ++i)
        {
            // Drawing the exponent makes x span many decades; the narrow ±1e-3 range keeps x near
            // 1, where log10 is close to zero.
            const double x = std::pow(10.0, dist(rng));
            const double expected = std::log10(x);
            // The 1e-300 floor keeps the tolerance above zero when x is exactly 1 and the expected
            // log10 is 0.
            ASSERT_NEAR(shortexplog::log10(x), expected, 1e-15 * std::abs(expected) + 1e-300) << "x " << x;
        }
    }
    for (const double x : {1.0, 10.0, 1e-12, 0.5, 2.0})
        EXPECT_NEAR(shortexplog::log10(x), std::log10(x), 1e-15 * std::abs(std::log10(x))) << x;
    EXPECT_TRUE(std::isnan(shortexplog::log10(std::nan(""))));
    // Zero must map exactly to negative infinity.
    EXPECT_EQ(shortexplog::log10(0.0), -std::numeric_limits<double>::infinity());
}
