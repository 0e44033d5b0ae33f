/*
 * Checks a four-times oversampler in two modes against reference numbers and against independent
 * computations: the Kaiser-windowed sinc kernels, the polyphase up and down paths, their
 * latencies, their gain on a constant, and their rejection of images and aliases. Sines are
 * analysed by fitSine after discarding a settling stretch. literalKernel rebuilds the kernel
 * straight from besselI0, so direct convolution gives a reference that shares no filter code. The
 * last tests compare the two-channel Pair, its fixed-tap upFor and downFor calls, and
 * RunOversampler's run-at-a-time forms with single instances or with the Pair, sample by sample.
 */
#include "dsp/Oversampler.h"
#include "dsp/RunOversampler.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <type_traits>
#include <vector>

using vimbrel::dsp::Oversampler;

namespace
{
constexpr double pi = 3.14159265358979323846;

// Per-mode expectations for the normalised kernel, indexed from the centre tap c = (taps - 1) / 2.
struct KernelReference
{
    bool lowLatency;
    int taps;
    double besselOfBeta;
    // Sum of the taps before normalisation; because the unscaled centre tap is 1, this equals 1 /
    // centre.
    double unscaledSum;
    double centre;
    double nextToCentre; // tap c + 1
    double thirdFromCentre; // tap c + 3
    double second; // tap 1
};

// Reference values from scipy.special.i0 and numpy.kaiser.
const KernelReference kernelReferences[] = {
    {false, 257, 2815.716628466254, 3.999992608606642, 0.2500004619629385, 0.2250143452501026,
     0.07483125287444532, -8.992110642994214e-07},
    {true, 65, 427.56411572180474, 3.9999589655043746, 0.2500025646822867, 0.2242604209082338,
     0.07259551078005994, -3.82902027854903e-05},
};

// The mode is set before any sample is processed, and setLowLatency also clears the history.
Oversampler makeOversampler(bool lowLatency)
{
    Oversampler o;
    o.setLowLatency(lowLatency);
    return o;
}

// Amplitude of the component at `cycles` cycles per `length` samples, and the rms of what remains.
struct SineFit
{
    double amplitude;
    double residualRms;
};

// Correlates the window with a cosine and a sine at `cycles`, then scales each sum by 2 / length
// to get the component's amplitude. The two are orthogonal over the window only for a whole number
// of cycles. For example, a unit sine at 10 cycles gives s = 2 / L × L / 2 = 1 and c = 0, so the
// amplitude is 1 and the residual is 0.
SineFit fitSine(const std::vector<double>& y, std::size_t start, std::size_t length, double cycles)
{
    double c = 0, s = 0;
    for (std::size_t n = 0; n < length; ++n)
    {
        const double phase = 2.0 * pi * cycles * static_cast<double>(n) / static_cast<double>(length);
        c += y[start + n] * std::cos(phase);
        s += y[start + n] * std::sin(phase);
    }
    c *= 2.0 / static_cast<double>(length);
    s *= 2.0 / static_cast<double>(length);
    double residual = 0;
    for (std::size_t n = 0; n < length; ++n)
    {
        const double phase = 2.0 * pi * cycles * static_cast<double>(n) / static_cast<double>(length);
        // The fitted component is subtracted, and the rest is treated as images or noise.
        const double r = y[start + n] - c * std::cos(phase) - s * std::sin(phase);
        residual += r * r;
    }
    return {std::hypot(c, s), std::sqrt(residual / static_cast<double>(length))};
}

double decibels(double gain)
{
    return 20.0 * std::log10(gain);
}

constexpr std::size_t analysisLength = 1024; // base-rate samples, after settling
// 256 base-rate samples of settling cover the 130 that the normal kernel's round trip spans.
constexpr std::size_t settle = 256;
} // namespace

TEST(Oversampler, BesselSeriesMatchesTheReferenceValues)
{
    // The checks compare ratios with 1, because the values run into the thousands.
    EXPECT_NEAR(Oversampler::besselI0(10.0) / 2815.716628466254, 1.0, 1e-14);
    EXPECT_NEAR(Oversampler::besselI0(8.0) / 427.56411572180474, 1.0, 1e-14);
    // I0(0) is exactly 1, so exact equality is required.
    EXPECT_EQ(Oversampler::besselI0(0.0), 1.0);
}

TEST(Oversampler, KernelsMatchTheKaiserWindowedSinc)
{
    for (const auto& r : kernelReferences)
    {
        const double* h = Oversampler::coefficients(r.lowLatency);
        const int n = Oversampler::getTapCount(r.lowLatency);
        // The centre index is 128 for 257 taps and 32 for 65.
        const int c = (n - 1) / 2;
        ASSERT_EQ(n, r.taps);

        // The centre tap before normalisation is 1, so the unscaled sum is its reciprocal.
        EXPECT_NEAR(h[c], r.centre, 1e-15);
        EXPECT_NEAR(1.0 / h[c], r.unscaledSum, 1e-13);
        EXPECT_NEAR(h[c + 1], r.nextToCentre, 1e-15);
        EXPECT_NEAR(h[c + 3], r.thirdFromCentre, 1e-15);
        // Tap 1 is tiny (about 1e-6 or 1e-5), so its tolerance is tighter.
        EXPECT_NEAR(h[1], r.second, 1e-17);

        double sum = 0;
        for (int i = 0; i < n; ++i)
        {
            sum += h[i];
            // A symmetric kernel gives linear phase, which is why each latency below is a whole
            // number of samples.
            EXPECT_NEAR(h[i], h[n - 1 - i], 1e-16) << "tap " << i << " of " << n;
        }
        // Normalised to a sum of 1, so down passes a constant at unity.
        EXPECT_NEAR(sum, 1.0, 1e-14);
    }
}

// Zero-stuffing puts the impulse on phase 0 only, so call k reads out taps 4k to 4k+3, scaled by 4
// to keep unity gain. (n + 3) / 4 calls cover all taps: 65 calls for 257 taps, 17 for 65. Four
// further calls have to produce only zeros.
TEST(Oversampler, UpOfAnImpulseReadsOutTheKernelTimesFourPhaseByPhase)
{
    for (const bool lowLatency : {false, true})
    {
        auto o = makeOversampler(lowLatency);
        const double* h = Oversampler::coefficients(lowLatency);
        const int n = o.getTapCount();
        std::array<double, 4> out{};
        for (int call = 0; call < (n + 3) / 4 + 4; ++call)
        {
            o.up(call == 0 ? 1.0 : 0.0, out);
            for (int p = 0; p < 4; ++p)
            {
                const int i = 4 * call + p;
                // Exact equality is possible because each output is a single product of the
                // impulse and a tap.
                ASSERT_EQ(out[static_cast<std::size_t>(p)], i < n ? 4.0 * h[i] : 0.0) << "call " << call;
            }
        }
    }
}

// The up latency is the centre tap divided by the factor of 4: 128 / 4 = 32 and 32 / 4 = 8. The
// round trip doubles this. upPeak is 4 times the centre tap, for example 4 × 0.2500004619629385 ≈
// 1.0000018.
TEST(Oversampler, LatencyIsHalfTheKernelForUpAndTheWholeKernelForTheRoundTrip)
{
    struct Case
    {
        bool lowLatency;
        int up;
        int roundTrip;
        double upPeak;
    };
    for (const Case c : {Case{false, 32, 64, 1.0000018}, Case{true, 8, 16, 1.0000103}})
    {
        auto o = makeOversampler(c.lowLatency);
        EXPECT_EQ(o.upLatency(), c.up);
        EXPECT_EQ(o.roundTripLatency(), c.roundTrip);

        int upPeakAt = -1, downPeakAt = -1;
        double upPeak = 0, downPeak = 0;
        std::array<double, 4> out{};
        for (int call = 0; call < 200; ++call)
        {
            // down is fed up's own output, so its impulse response passes through both kernels.
            o.up(call == 0 ? 1.0 : 0.0, out);
            for (int p = 0; p < 4; ++p)
                if (std::abs(out[static_cast<std::size_t>(p)]) > std::abs(upPeak))
                {
                    upPeak = out[static_cast<std::size_t>(p)];
                    upPeakAt = 4 * call + p;
                }
            const double y = o.down(out);
            if (std::abs(y) > std::abs(downPeak))
            {
                downPeak = y;
                downPeakAt = call;
            }
        }
        // The peak sits at oversampled index 4 × 32 = 128, the centre tap.
        EXPECT_EQ(upPeakAt, 4 * c.up) << "low latency " << c.lowLatency;
        EXPECT_NEAR(upPeak, c.upPeak, 1e-7);
        // The round-trip peak arrives at base-rate call 32 + 32 = 64 in normal mode and 8 + 8 = 16
        // in low-latency mode.
        EXPECT_EQ(downPeakAt, c.roundTrip) << "low latency " << c.lowLatency;
    }
}

TEST(Oversampler, ANeverConfiguredInstanceWorksInNormalMode)
{
    Oversampler fresh;
    auto normal = makeOversampler(false);
    // A default-constructed instance uses the 257-tap normal kernel and matches an explicitly
    // configured one bit for bit.
    EXPECT_EQ(fresh.getTapCount(), 257);

    std::mt19937 rng(3);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::array<double, 4> a{}, b{};
    for (int n = 0; n < 500; ++n)
    {
        const double x = dist(rng);
        fresh.up(x, a);
        normal.up(x, b);
        ASSERT_EQ(a, b);
        ASSERT_EQ(fresh.down(a), normal.down(b));
    }
}

// Each up phase sums only every fourth tap, times 4, so each phase's gain on a constant differs
// slightly from 1, more so in low-latency mode. The round trip is held far tighter.
TEST(Oversampler, AConstantSettlesToUnityGain)
{
    for (const auto& [lowLatency, upTolerance] : {std::pair{false, 2e-6}, std::pair{true, 1.1e-5}})
    {
        auto o = makeOversampler(lowLatency);
        std::array<double, 4> out{};
        for (int n = 0; n < 300; ++n)
        {
            o.up(1.0, out);
            const double y = o.down(out);
            if (n < 130) // both kernels span 65 base-rate samples
                continue;
            for (const double v : out)
                ASSERT_NEAR(v, 1.0, upTolerance);
            ASSERT_NEAR(y, 1.0, 1e-10);
        }
    }
}

TEST(Oversampler, SetLowLatencyAlwaysClearsTheHistory)
{
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (const bool lowLatency : {false, true})
    {
        // The instance starts in the opposite mode and is then given 100 random samples, so its
        // history is non-zero before the switch.
        auto used = makeOversampler(!lowLatency);
        std::array<double, 4> a{}, b{};
        for (int n = 0; n < 100; ++n)
        {
            used.up(dist(rng), a);
            used.down(a);
        }
        used.setLowLatency(lowLatency);
        used.setLowLatency(lowLatency); // the mode already in effect: clears all the same
        auto fresh = makeOversampler(lowLatency);
        // The tap count follows the mode: 65 for low latency, 257 for normal.
        EXPECT_EQ(used.getTapCount(), lowLatency ? 65 : 257);
        for (int n = 0; n < 100; ++n)
        {
            const double x = dist(rng);
            used.up(x, a);
            fresh.up(x, b);
            ASSERT_EQ(a, b);
            ASSERT_EQ(used.down(a), fresh.down(b));
        }
    }
}

// Sines in the passband: unity gain through `up`, images near multiples of the base rate suppressed, and
// the round trip through `down` flat as well.
TEST(Oversampler, UpIsFlatInThePassbandAndRejectsImages)
{
    struct Case
    {
        bool lowLatency;
        double highestFrequency; // fraction of the base rate
        double flatnessDb;
        double imagesDb;
    };
    for (const Case c : {Case{false, 0.4, 1e-4, -100.0}, Case{true, 0.3, 1e-3, -80.0}})
    {
        // The frequencies are whole numbers of cycles (10, 61, 112, ...) so that fitSine's
        // projection is exact. Normal mode tests eight of them, up to 367 (below 0.4 × 1024 ≈
        // 409.6); low-latency mode tests six, up to 265.
        for (double cycles = 10.0; cycles <= c.highestFrequency * analysisLength; cycles += 51.0)
        {
            auto o = makeOversampler(c.lowLatency);
            std::vector<double> up, roundTrip;
            std::array<double, 4> out{};
            for (std::size_t n = 0; n < settle + analysisLength; ++n)
            {
                // The base-rate sine completes `cycles` periods in every 1024 samples.
                o.up(std::sin(2.0 * pi * cycles * static_cast<double>(n) / analysisLength), out);
                // up's four outputs are appended in phase order, so `up` holds the oversampled
                // signal.
                up.insert(up.end(), out.begin(), out.end());
                roundTrip.push_back(o.down(out));
            }

            // The same tone spans `cycles` periods per 4096 oversampled samples, so the fit skips
            // 4 × settle samples and covers 4 × 1024.
            const auto fitUp = fitSine(up, 4 * settle, 4 * analysisLength, cycles);
            EXPECT_NEAR(decibels(fitUp.amplitude), 0.0, c.flatnessDb) << "cycles " << cycles;
            // rms × √2 is the peak of a sine with that rms, so the leftover is expressed as an
            // amplitude relative to the unit input.
            EXPECT_LT(decibels(fitUp.residualRms * std::sqrt(2.0)), c.imagesDb) << "cycles " << cycles;

            const auto fitBack = fitSine(roundTrip, settle, analysisLength, cycles);
            // The round trip passes through two filters, so the flatness allowance is doubled.
            EXPECT_NEAR(decibels(fitBack.amplitude), 0.0, 2.0 * c.flatnessDb) << "cycles " << cycles;
            EXPECT_LT(decibels(fitBack.residualRms * std::sqrt(2.0)), c.imagesDb) << "cycles " << cycles;
        }
    }
}

// Sines above the base-rate Nyquist frequency fed to `down` at the oversampled rate must not alias back.
TEST(Oversampler, DownRejectsContentAboveTheBaseNyquistFrequency)
{
    struct Case
    {
        bool lowLatency;
        double lowestFrequency; // fraction of the base rate
        double rejectionDb;
    };
    for (const Case c : {Case{false, 0.6, -100.0}, Case{true, 0.7, -80.0}})
    {
        // The sweep runs from 0.6 × 1024 ≈ 614 cycles up to just below 2048, the oversampled
        // Nyquist frequency, in steps of 97. The cycle counts are not whole numbers, so total
        // energy is measured rather than a fitted sine.
        for (double cycles = c.lowestFrequency * analysisLength; cycles < 2.0 * analysisLength; cycles += 97.0)
        {
            auto o = makeOversampler(c.lowLatency);
            std::vector<double> y;
            std::array<double, 4> in{};
            for (std::size_t n = 0; n < settle + analysisLength; ++n)
            {
                for (std::size_t p = 0; p < 4; ++p)
                    in[p] = std::sin(2.0 * pi * cycles * static_cast<double>(4 * n + p) / (4.0 * analysisLength));
                const double v = o.down(in);
                if (n >= settle)
                    y.push_back(v);
            }
            double energy = 0;
            for (const double v : y)
                energy += v * v;
            // √(2 × mean square) is the amplitude of a sine with the measured energy, and whatever
            // aliases back has to stay below rejectionDb.
            EXPECT_LT(decibels(std::sqrt(2.0 * energy / static_cast<double>(y.size()))), c.rejectionDb)
                << "cycles " << cycles;
        }
    }
}

namespace
{
// The kernel exactly as its formula reads (the library sine's rounding noise left in the taps whose sinc
// is zero), for a reference that shares no code with the polyphase filters.
std::vector<double> literalKernel(int n, double beta)
{
    const int c = (n - 1) / 2;
    std::vector<double> h(static_cast<std::size_t>(n));
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        // π/4 per tap places the sinc's zeros on every fourth tap from the centre, so the cutoff
        // is the base-rate Nyquist frequency.
        const double x = static_cast<double>(i - c) * 0.25 * pi;
        const double s = i == c ? 1.0 : std::sin(x) / x;
        // t runs from -1 at the first tap to 1 at the last, giving the Kaiser window I0(β√(1−t²))
        // / I0(β).
        const double t = 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) - 1.0;
        h[static_cast<std::size_t>(i)] = s * Oversampler::besselI0(beta * std::sqrt(1.0 - t * t)) / Oversampler::besselI0(beta);
        sum += h[static_cast<std::size_t>(i)];
    }
    // Normalising to a sum of 1 absorbs whatever the window and sinc sum to, as the unscaledSum
    // references show.
    for (auto& v : h)
        v /= sum;
    return h;
}
} // namespace

TEST(Oversampler, UpAndDownEqualDirectConvolutionWithTheKernel)
{
    // up: the input with three zeros after every sample, convolved with 4 h; down: the oversampled input
    // convolved with h, kept at every group's first sample. Inputs within +-1, so 1e-14 is a few hundred
    // roundings of the largest product.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (const auto& [lowLatency, beta] : {std::pair{false, 10.0}, std::pair{true, 8.0}})
    {
        const auto h = literalKernel(Oversampler::getTapCount(lowLatency), beta);
        const int n = static_cast<int>(h.size());
        auto o = makeOversampler(lowLatency);
        std::vector<double> x, v; // base-rate input of up; oversampled input of down
        for (int call = 0; call < 400; ++call)
        {
            x.push_back(dist(rng));
            std::array<double, 4> out{};
            o.up(x.back(), out);
            for (int p = 0; p < 4; ++p)
            {
                double expected = 0.0;
                // Phase p of this call takes tap 4k + p against the input from k calls back. k
                // stops at `call`, because inputs before the start count as zero.
                for (int k = 0; 4 * k + p < n && k <= call; ++k)
                    expected += x[static_cast<std::size_t>(call - k)] * 4.0 * h[static_cast<std::size_t>(4 * k + p)];
                ASSERT_NEAR(out[static_cast<std::size_t>(p)], expected, 1e-14) << "call " << call << ", phase " << p;
            }

            std::array<double, 4> in{};
            for (auto& value : in)
                value = dist(rng);
            v.insert(v.end(), in.begin(), in.end());
            const int now = 4 * call; // index of in[0] in v
            double expected = 0.0;
            // i runs back over the oversampled history from in[0], the sample that down keeps.
            // Older samples are treated as zero.
            for (int i = 0; i < n && i <= now; ++i)
                expected += v[static_cast<std::size_t>(now - i)] * h[static_cast<std::size_t>(i)];
            ASSERT_NEAR(o.down(in), expected, 1e-14) << "call " << call;
        }
    }
}

// Each lane of the Pair has to follow its own single instance, within 1e-15.
TEST(Oversampler, APairCarriesTwoChannelsLikeTwoSingleInstances)
{
    using vimbrel::dsp::simd::Double4;
    std::mt19937 rng(6);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (const bool lowLatency : {false, true})
    {
        Oversampler::Pair pair;
        pair.setLowLatency(lowLatency);
        auto left = makeOversampler(lowLatency);
        auto right = makeOversampler(lowLatency);
        for (int call = 0; call < 300; ++call)
        {
            const double l = dist(rng), r = dist(rng);
            Double4 upLeft, upRight;
            pair.up(l, r, upLeft, upRight);
            std::array<double, 4> expectedLeft{}, expectedRight{};
            left.up(l, expectedLeft);
            right.up(r, expectedRight);
            for (std::size_t p = 0; p < 4; ++p)
            {
                ASSERT_NEAR(upLeft[p], expectedLeft[p], 1e-15) << "call " << call;
                ASSERT_NEAR(upRight[p], expectedRight[p], 1e-15) << "call " << call;
            }

            // Different material into down, so that the two channels' histories differ.
            Double4 inLeft, inRight;
            std::array<double, 4> groupLeft{}, groupRight{};
            for (std::size_t p = 0; p < 4; ++p)
            {
                inLeft[p] = groupLeft[p] = dist(rng);
                inRight[p] = groupRight[p] = dist(rng);
            }
            double downLeft, downRight;
            pair.down(inLeft, inRight, downLeft, downRight);
            ASSERT_NEAR(downLeft, left.down(groupLeft), 1e-15) << "call " << call;
            ASSERT_NEAR(downRight, right.down(groupRight), 1e-15) << "call " << call;
        }
    }
}

TEST(Oversampler, FixedModeCallsMatchThePair)
{
    // upFor (either order of the sums) and downFor compute the pair's up and down; the newest-last order
    // sums in another order: within a few roundings of values of order 1.
    using vimbrel::dsp::simd::Double4;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    const auto run = [&](auto taps, bool lowLatency)
    {
        // Passing the tap count as an integral_constant makes it a compile-time value usable as
        // upFor's and downFor's template argument.
        constexpr int Taps = decltype(taps)::value;
        Oversampler::Pair reference, inOrder, newestLast;
        for (auto* pair : {&reference, &inOrder, &newestLast})
            pair->setLowLatency(lowLatency);
        for (int call = 0; call < 300; ++call)
        {
            const double l = dist(rng), r = dist(rng);
            Double4 expectedL, expectedR, aL, aR, bL, bR;
            reference.up(l, r, expectedL, expectedR);
            inOrder.upFor<Taps>(l, r, aL, aR);
            newestLast.upFor<Taps, true>(l, r, bL, bR);
            for (std::size_t p = 0; p < 4; ++p)
            {
                // upFor in the default order has to give bit-identical results, not merely close
                // ones.
                ASSERT_EQ(aL[p], expectedL[p]) << "call " << call; // the same sums in the same order
                ASSERT_EQ(aR[p], expectedR[p]) << "call " << call;
                ASSERT_NEAR(bL[p], expectedL[p], 1e-15) << "call " << call;
                ASSERT_NEAR(bR[p], expectedR[p], 1e-15) << "call " << call;
            }

            Double4 inL, inR;
            for (std::size_t p = 0; p < 4; ++p)
            {
                inL[p] = dist(rng);
                inR[p] = dist(rng);
            }
            double downL, downR, fixedL, fixedR;
            reference.down(inL, inR, downL, downR);
            inOrder.downFor<Taps>(inL, inR, fixedL, fixedR);
            // downFor is also held to exact equality with the Pair's down.
            ASSERT_EQ(fixedL, downL) << "call " << call;
            ASSERT_EQ(fixedR, downR) << "call " << call;
        }
    };
    run(std::integral_constant<int, Oversampler::normalTaps>{}, false);
    run(std::integral_constant<int, Oversampler::lowLatencyTaps>{}, true);
}

TEST(Oversampler, TheRunFormsMatchThePairOverRunsOfAnyLength)
{
    // RunOversampler keeps the oversampled signal phase by phase and takes a run at a time, its histories
    // in the memory before each row; the sums are those of the pair in another order. Runs of uneven
    // lengths (down to a single sample, whose vector reaches three values past the run) must join up. The
    // sums of up to 64 terms of order 1 may differ by a few roundings.
    constexpr double tolerance = 4e-15;
    using vimbrel::dsp::RunOversampler;
    using vimbrel::dsp::simd::Double4;
    const auto run = [](auto taps, bool lowLatency)
    {
        // M is the number of base-rate history samples the kernel reaches back: 64 for 257 taps,
        // 16 for 65.
        constexpr int M = (decltype(taps)::value - 1) / 4;
        constexpr int length = 400;
        // The nine run lengths sum to 188, so 400 samples take two full cycles of them (376) and
        // then runs of 1, 3, 16 and a final 17 clipped to 4.
        constexpr int runs[] = {1, 3, 16, 17, 64, 5, 32, 2, 48};
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> dist(-1.0, 1.0);

        // Base-rate inputs of both channels and oversampled inputs for the decimator, each after M samples
        // of silent history and with room for a vector past the end.
        std::vector<double> in[2], groups[2][4], upRows[2][4], downOut[2];
        for (int c = 0; c < 2; ++c)
        {
            // M leading zeros stand in for silent history before the first run, and 4 extra slots
            // leave room for a vector that reads past the end.
            in[c].assign(M + length + 4, 0.0);
            for (int n = 0; n < length; ++n)
                in[c][static_cast<std::size_t>(M + n)] = dist(rng);
            for (int p = 0; p < 4; ++p)
            {
                groups[c][p].assign(M + length + 4, 0.0);
                for (int n = 0; n < length; ++n)
                    groups[c][p][static_cast<std::size_t>(M + n)] = dist(rng);
                // The rows have 4 slots of room after `length` for the vector writes past a run.
                upRows[c][p].assign(length + 4, 0.0);
            }
            downOut[c].assign(length + 4, 0.0);
        }

        const Oversampler::Kernel& kernel = Oversampler::kernelFor(lowLatency);
        const RunOversampler::DownTaps& downTaps = RunOversampler::downTapsFor(lowLatency);
        for (int start = 0, k = 0; start < length; ++k)
        {
            // The final run is clipped so that start never passes `length`.
            const int count = std::min(runs[k % 9], length - start);
            const double* const runIn[2] = {in[0].data() + M + start, in[1].data() + M + start};
            // The callback receives a phase, the sample offset within the run and four consecutive
            // values per channel. It stores them from start + n onwards.
            RunOversampler::up<M>(kernel, runIn, count, [&](int phase, int n, Double4& left, Double4& right) {
                // Values past the run are written into the room after it, as a caller's rows would be.
                for (int i = 0; i < 4; ++i)
                {
                    upRows[0][phase][static_cast<std::size_t>(start + n + i)] = left[i];
                    upRows[1][phase][static_cast<std::size_t>(start + n + i)] = right[i];
                }
            });
            const double* const runGroups[2][4] = {
                {groups[0][0].data() + M + start, groups[0][1].data() + M + start, groups[0][2].data() + M + start,
                 groups[0][3].data() + M + start},
                {groups[1][0].data() + M + start, groups[1][1].data() + M + start, groups[1][2].data() + M + start,
                 groups[1][3].data() + M + start}};
            double* const out[2] = {downOut[0].data() + start, downOut[1].data() + start};
            // down reads each phase's groups from `start` on, with the M samples before it serving
            // as history, and writes `count` outputs per channel.
            RunOversampler::down<M>(downTaps, runGroups, out, count);
            start += count;
        }

        // The reference Pair runs one sample at a time over the same inputs, starting from a
        // cleared history, which matches the M leading zeros.
        Oversampler::Pair pair;
        pair.setLowLatency(lowLatency);
        for (int n = 0; n < length; ++n)
        {
            // The offset M skips the silent history, so index n here lines up with sample n of the
            // runs.
            const auto at = static_cast<std::size_t>(M + n);
            Double4 upL, upR;
            pair.up(in[0][at], in[1][at], upL, upR);
            const Double4 groupL = {groups[0][0][at], groups[0][1][at], groups[0][2][at], groups[0][3][at]};
            const Double4 groupR = {groups[1][0][at], groups[1][1][at], groups[1][2][at], groups[1][3][at]};
            double downL, downR;
            pair.down(groupL, groupR, downL, downR);
            for (int p = 0; p < 4; ++p)
            {
                ASSERT_NEAR(upRows[0][p][static_cast<std::size_t>(n)], upL[p], tolerance) << "sample " << n;
                ASSERT_NEAR(upRows[1][p][static_cast<std::size_t>(n)], upR[p], tolerance) << "sample " << n;
            }
            ASSERT_NEAR(downOut[0][static_cast<std::size_t>(n)], downL, tolerance) << "sample " << n;
            ASSERT_NEAR(downOut[1][static_cast<std::size_t>(n)], downR, tolerance) << "sample " << n;
        }
    };
    run(std::integral_constant<int, Oversampler::normalTaps>{}, false);
    run(std::integral_constant<int, Oversampler::lowLatencyTaps>{}, true);
}
