/*
 * Checks two implementations of e^x and log10, one with the series in Horner's order and one in
 * Estrin's order, against the standard library. Each is sampled at random over several ranges with
 * a relative tolerance of 1e-15, and special inputs are checked as well. A table of function
 * pointers lets each test run the same checks on both implementations. A last test checks that the
 * Estrin expm1 on a reduced argument gives the same bits for a four-lane vector as for a single
 * scalar.
 */
#include "dsp/ExpLog.h"
#include "dsp/ShortExpLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace
{

namespace explog = vimbrel::dsp::explog;
namespace shortexplog = vimbrel::dsp::shortexplog;

// The same series in Horner's order and in Estrin's order: both must stay within a few ulps of the library.
struct Family
{
    const char* name;
    double (*exp)(double);
    double (*log10)(double);
};

// Each test loops over this table and labels its failures with the family's name.
const Family families[] = {{"Horner", explog::exp, explog::log10}, {"Estrin", shortexplog::exp, shortexplog::log10}};

} // namespace

TEST(ExpLog, ExpMatchesTheLibraryToWithinAFewUlpsOverTheGainRange)
{
    // The gain computers take e^x of -100 .. +10 nepers (about -870 .. +87 dB); the rest of +-700 as well.
    for (const Family& family : families)
    {
        SCOPED_TRACE(family.name);
        std::mt19937 rng(1);
        // The ranges are: a tiny interval around 0, the unit interval, the gain computers' span,
        // and ±700, close to where the result of e^x would leave the range of doubles.
        for (const auto& [low, high] : {std::pair{-1e-6, 1e-6}, std::pair{-1.0, 1.0}, std::pair{-100.0, 10.0},
                                        std::pair{-700.0, 700.0}})
        {
            std::uniform_real_distribution<double> dist(low, high);
            for (int i = 0; i < 100000; ++i)
            {
                const double x = dist(rng);
                const double expected = std::exp(x);
                // A relative tolerance of 1e-15 is about 4.5 units of 2^-52, which is the "few
                // ulps" the test name refers to.
                ASSERT_NEAR(family.exp(x), expected, 1e-15 * expected) << "x " << x;
            }
        }
        EXPECT_EQ(family.exp(0.0), 1.0);
        EXPECT_EQ(family.exp(-std::numeric_limits<double>::infinity()), 0.0);
        EXPECT_TRUE(std::isnan(family.exp(std::nan(""))));
    }
}

TEST(ExpLog, Log10MatchesTheLibraryToWithinAFewUlpsAcrossTheLevelRange)
{
    // Levels reach the logarithm from 1e-12 up; around 1 (0 dB) the result is small and checked relative
    // to itself.
    for (const Family& family : families)
    {
        SCOPED_TRACE(family.name);
        std::mt19937 rng(2);
        // These are the exponents of 10, so the inputs span 1e-12 to 1e3, a narrow band around 1,
        // and 1e-300 to 1e300.
        for (const auto& [lowExponent, highExponent] :
             {std::pair{-12.0, 3.0}, std::pair{-1e-3, 1e-3}, std::pair{-300.0, 300.0}})
        {
            std::uniform_real_distribution<double> dist(lowExponent, highExponent);
            for (int i = 0; i < 100000; ++i)
            {
                const double x = std::pow(10.0, dist(rng));
                const double expected = std::log10(x);
                // The extra 1e-300 keeps the tolerance positive where the expected value is 0 (x =
                // 1).
                ASSERT_NEAR(family.log10(x), expected, 1e-15 * std::abs(expected) + 1e-300) << "x " << x;
            }
        }
        for (const double x : {1.0, 10.0, 1e-12, 0.5, 2.0})
            EXPECT_NEAR(family.log10(x), std::log10(x), 1e-15 * std::abs(std::log10(x))) << x;
        EXPECT_TRUE(std::isnan(family.log10(std::nan(""))));
        EXPECT_EQ(family.log10(0.0), -std::numeric_limits<double>::infinity());
    }
}

TEST(ExpLog, EstrinExpm1OfAReducedArgumentMatchesTheLibraryForScalarsAndVectors)
{
    // A vector of four doubles using the GCC and Clang vector extension. Each lane is computed on
    // its own.
    typedef double Double4 __attribute__((vector_size(32)));
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> dist(-0.3466, 0.3466); // |r| <= ln 2 / 2
    for (int i = 0; i < 100000; ++i)
    {
        // The last lane is scaled down to near 1e-9, where expm1(r) is close to r and cancellation
        // would show.
        const Double4 r = {dist(rng), dist(rng), dist(rng), 1e-9 * dist(rng)};
        Double4 result;
        shortexplog::expm1Reduced(r, result);
        for (int lane = 0; lane < 4; ++lane)
        {
            const double expected = std::expm1(r[lane]);
            ASSERT_NEAR(result[lane], expected, 1e-15 * std::abs(expected)) << "r " << r[lane];
            double scalar;
            shortexplog::expm1Reduced(r[lane], scalar);
            // The scalar overload must agree with the vector lane bit for bit, not merely within
            // the tolerance.
            ASSERT_EQ(scalar, result[lane]);
        }
    }
}
