/*
 * Checks the vectorised exp, expm1, log and tanh against the standard library. The first test
 * draws arguments from each case's range and evaluates four lanes at once. It tracks the largest
 * error in units of the reference's last place, and requires the two-lane form to match lanes 2
 * and 3 bit for bit. The second test pins exact values and tanh's saturation.
 */
#include "dsp/VectorMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace simd = vimbrel::dsp::simd;

namespace
{

enum class Function
{
    exp,
    expm1,
    log,
    tanh
};

struct Case
{
    const char* name;
    Function function;
    double low, high; // arguments drawn uniformly from low .. high, or log-uniformly when `logarithmic`
    bool logarithmic;
};

double reference(Function f, double x)
{
    switch (f)
    {
    case Function::exp:
        return std::exp(x);
    case Function::expm1:
        return std::expm1(x);
    case Function::log:
        return std::log(x);
    case Function::tanh:
        return std::tanh(x);
    }
    // Reached only for a value outside the enumeration, since every listed case returns.
    return 0.0;
}

// Results are returned through references, so that no vector crosses a call by value.
template <typename V>
void apply(Function f, const V& x, V& y)
{
    switch (f)
    {
    case Function::exp:
        simd::exp(x, y);
        break;
    case Function::expm1:
        simd::expm1(x, y);
        break;
    case Function::log:
        simd::log(x, y);
        break;
    case Function::tanh:
        simd::tanh(x, y);
        break;
    }
}

// Largest error over many arguments, in units of the reference's last place.
TEST(VectorMath, FunctionsStayWithinThreeUnitsInTheLastPlaceOfTheStandardLibrary)
{
    const Case cases[] = {
        {"exp", Function::exp, -700.0, 700.0, false},
        {"exp near 0", Function::exp, -1e-3, 1e-3, false},
        {"expm1", Function::expm1, -40.0, 40.0, false},
        {"expm1 near 0", Function::expm1, -0.4, 0.4, false},
        {"log", Function::log, 1e-300, 1e300, true},
        {"log near 1", Function::log, 0.9, 1.1, false},
        {"tanh", Function::tanh, -25.0, 25.0, false},
        {"tanh near 0", Function::tanh, -1e-4, 1e-4, false},
    };

    std::mt19937_64 generator(11);
    for (const auto& c : cases)
    {
        // A logarithmic case draws the exponent instead: log's 1e-300..1e300 becomes about
        // -690.8..690.8, so arguments spread evenly across magnitudes.
        std::uniform_real_distribution<double> draw(c.logarithmic ? std::log(c.low) : c.low,
                                                    c.logarithmic ? std::log(c.high) : c.high);
        double worst = 0.0;
        for (int n = 0; n < 100000; ++n)
        {
            simd::Double4 x;
            for (int i = 0; i < 4; ++i)
                x[i] = c.logarithmic ? std::exp(draw(generator)) : draw(generator);
            simd::Double4 y4;
            simd::Double2 y2;
            apply(c.function, x, y4);
            apply(c.function, simd::Double2{x[2], x[3]}, y2);
            for (int i = 0; i < 4; ++i)
            {
                const double expected = reference(c.function, x[i]);
                // The gap from the reference's magnitude to the next double above it; for an
                // expected 1.0 this is about 2.2e-16.
                const double unit = std::nextafter(std::abs(expected), INFINITY) - std::abs(expected);
                worst = std::max(worst, std::abs(y4[i] - expected) / unit);
                if (i >= 2)
                {
                    ASSERT_EQ(y2[i - 2], y4[i]) << c.name << " at " << x[i];
                }
            }
        }
        EXPECT_LE(worst, 3.0) << c.name;
    }
}

TEST(VectorMath, ExactValuesAndLimitsHold)
{
    // Both signed zeros go in, and EXPECT_EQ compares with ==, so -0.0 also satisfies the expm1
    // check.
    const simd::Double4 zeros = {0.0, -0.0, 0.0, -0.0};
    simd::Double4 e, m, t, l;
    simd::exp(zeros, e);
    simd::expm1(zeros, m);
    // ±30 and 1e300 must saturate to exactly ±1 rather than overflow.
    simd::tanh(simd::Double4{0.0, 30.0, -30.0, 1e300}, t);
    simd::log(simd::Double4{1.0, 2.0, 0.5, 1024.0}, l);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(e[i], 1.0);
        EXPECT_EQ(m[i], 0.0);
    }
    EXPECT_EQ(t[0], 0.0);
    EXPECT_EQ(t[1], 1.0);
    EXPECT_EQ(t[2], -1.0);
    EXPECT_EQ(t[3], 1.0);
    EXPECT_EQ(l[0], 0.0);
    EXPECT_EQ(l[1], std::log(2.0));
    EXPECT_EQ(l[2], -std::log(2.0));
    // 1024 is 2^10, so the result must be exactly ten times log 2.
    EXPECT_EQ(l[3], 10.0 * std::log(2.0));
}

} // namespace
