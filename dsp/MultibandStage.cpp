#include "dsp/MultibandStage.h"

#include "dsp/GlueMath.h"
#include "dsp/VectorMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vimbrel::dsp
{
namespace
{

// Crossover frequencies in Hz. The design constants are the angular frequencies 2 pi f in rad/s;
// dividing them by 2 pi here and multiplying again in the design reproduces them to the last bit or two.
constexpr double twoPi = 2.0 * 3.141592653589793;
constexpr double bassFrequency = 564.7098638029478 / twoPi;    // 89.88 Hz
constexpr double middleFrequency = 3263.4285813454558 / twoPi; // 519.39 Hz
constexpr double trebleFrequency = 32669.95169958948 / twoPi;  // 5199.58 Hz
constexpr double crossoverQ = 0.75; // alpha = sin(w0) / 1.5

constexpr double normalLookaheadSeconds = 0.00145;
constexpr double lowLatencyLookaheadSeconds = 0.0005;
constexpr double steadyWindowSeconds = 0.08;
constexpr double steadySmoothingSeconds = 0.02;
constexpr double decibelsToNepers = 0.11512925464970229; // ln(10) / 20: 10^(dB / 20) = exp(dB x this)

// Design tables over the density (or Low Hold) position 0 .. 4; element [5] is never reached.
constexpr double densityShift[6] = {29.49, 21.45, 16.76, 10.74, 0.0, 0.0};   // threshold raise, dB
constexpr double densityMakeup[6] = {0.71, 3.03, 5.71, 9.78, 17.14, 0.0};    // make-up, dB
constexpr double lowHoldMakeup[6] = {-6.0, -2.65, 0.0, 1.78, 2.96, 0.0};     // band 0 make-up, dB
constexpr double curveKnots[6] = {0.02, 0.05, 0.1, 0.2, 0.5, 1.0};           // gain values

// Fitted per-band constants, lowest band first. Columns: 0 threshold offset dB, 1 knee, 2 sliding
// minimum ms, 3 attack ms at full density, 4 release ms, 5 release slow-down by the fast gain's
// depth, 6 slow fall ms, 7 slow rise ms, 8 moving average ms, 9 release slow-down by the slow gain's
// depth, 10 floor at full density dB, 11 .. 15 gain curve, 16 .. 20 slow curve.
constexpr double fitted[4][21] = {
    {-34.018879, 0.155468, 4.097139, 10.104074, 0.05, 0.0, 178.541108, 68.387758, 0.654863, 16.171838,
     -24.0, 6.0, 3.145007, -0.217123, -3.69157, -5.999902, -5.999946, -6.0, -2.935309, 0.053194,
     2.480034},
    {-31.774513, 0.355232, 4.416573, 1.070165, 0.050045, 0.0, 150.526812, 84.113988, 1.45, 0.0, -24.0, 0.0,
     0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
    {-29.686424, 0.241407, 3.0, 0.956411, 0.050126, 0.000578, 141.715972, 74.829749, 1.45, 1.986482,
     -24.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
    {-37.710164, 0.243681, 1.325616, 0.711027, 0.220989, 2e-06, 145.164749, 60.0778, 0.5, 18.452106,
     -24.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
};

struct TablePosition
{
    int index;       // 0 .. 3
    double fraction; // 0 .. 1
};

// A setting 0 .. 1 as a position on the five table points; below 0 reads point 0, above 1 point 4.
TablePosition tablePosition(double setting) noexcept
{
    const double p = setting < 0.0 ? 0.0 : 4.0 * std::min(1.0, setting);
    const int k = std::min(3, static_cast<int>(p));
    return {k, p - k};
}

double interpolate(const double (&table)[6], TablePosition at) noexcept
{
    return table[at.index] + (table[at.index + 1] - table[at.index]) * at.fraction;
}

// One-pole coefficient k = 1 - exp(-1 / (t fs)) for a time in milliseconds.
double coefficientForMs(double ms, double sampleRate) noexcept
{
    return 1.0 - std::exp(-1.0 / (0.001 * ms * sampleRate));
}

double decibelsToGain(double db) noexcept
{
    return std::pow(10.0, db / 20.0);
}

// Piecewise-linear exponent curve over `curveKnots`: flat below the first knot, 0 above 1.
double curveAt(const double (&table)[6], double v) noexcept
{
    if (v <= curveKnots[0])
        return table[0];
    if (v > curveKnots[5])
        return table[5];
    int j = 1;
    while (curveKnots[j] < v)
        ++j;
    return table[j - 1] + (v - curveKnots[j - 1]) * (table[j] - table[j - 1]) / (curveKnots[j] - curveKnots[j - 1]);
}

// A ring index that has run at most one length past the end, wrapped without a division.
std::size_t wrap(std::size_t index, std::size_t length) noexcept
{
    return index >= length ? index - length : index;
}

using simd::Bits4;
using simd::Double2;
using simd::Double4;

// Rounds a product on its own, so that it is never fused with the sum it feeds: the crossover's
// recursions, the static curve and the band sums keep their rounding in the clone built with fused
// multiply-add.
template <typename T> inline __attribute__((always_inline)) void roundAlone(T& product) noexcept
{
#if defined(__has_builtin)
#if __has_builtin(__builtin_assoc_barrier)
    product = __builtin_assoc_barrier(product);
#endif
#endif
    (void)product;
}

// One step of four sections in lanes, in place on x, with their states z1 and z2: the arithmetic of
// Biquad::process lane by lane.
inline __attribute__((always_inline)) void runLanes(const MultibandStage::Lanes& s, Double4& z1, Double4& z2,
                                                    Double4& x) noexcept
{
    using simd::load;
    Double4 b0x = load(s.b0) * x;
    roundAlone(b0x);
    const Double4 y = b0x + z1;
    Double4 b1x = load(s.b1) * x;
    Double4 a1y = load(s.a1) * y;
    Double4 b2x = load(s.b2) * x;
    Double4 a2y = load(s.a2) * y;
    roundAlone(b1x);
    roundAlone(a1y);
    roundAlone(b2x);
    roundAlone(a2y);
    z1 = b1x - a1y + z2;
    z2 = b2x - a2y;
    x = y;
}

// The static curve of the band gain computer, on one value or on four bands at once.
inline __attribute__((always_inline)) void curveOf(double u, double knee, double& c) noexcept
{
    const double g = 1.0 / (1.0 + u);
    c = std::min(1.0, g + (knee + 1.0) * (1.0 - g) * g * g);
}

// Every product is rounded on its own, so that the sliding minima see the same values as `Band`'s.
inline __attribute__((always_inline)) void curveOf(const Double4& peak, const Double4& inverseThreshold,
                                                   const Double4& knee, Double4& c) noexcept
{
    const Double4 one = Double4{} + 1.0;
    Double4 u = peak * inverseThreshold;
    roundAlone(u);
    const Double4 g = 1.0 / (1.0 + u);
    Double4 above = (knee + 1.0) * (1.0 - g) * g * g;
    roundAlone(above);
    const Double4 v = g + above;
    c = v < one ? v : one;
}

// Only the lowest band's release rate depends on its gains through curves; the others' are flat.
constexpr bool upperCurvesFlat() noexcept
{
    for (int i = 1; i < 4; ++i)
        for (int j = 11; j < 21; ++j)
            if (fitted[i][j] != 0.0)
                return false;
    return true;
}
static_assert(upperCurvesFlat(), "the stage evaluates the release-rate curves of the lowest band only");

inline Double2 load2(const double* p) noexcept
{
    Double2 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(double* p, const Double2& v) noexcept
{
    __builtin_memcpy(p, &v, sizeof v);
}

// Adds `step` to four ring indices at once and keeps the bits of `mask`.
inline __attribute__((always_inline)) void advance(std::uint64_t (&indices)[4], std::uint64_t step,
                                                   std::uint64_t mask) noexcept
{
    Bits4 v;
    __builtin_memcpy(&v, indices, sizeof v);
    v = (v + step) & mask;
    __builtin_memcpy(indices, &v, sizeof v);
}

// The release-rate factor of the lowest band, exp of its two curves, given its fast and slow gains:
// `curveAt` without branches, both curves side by side. (It is exactly 1 for the flat bands.)
inline __attribute__((always_inline)) double lowestReleaseShape(const MultibandStage::BandLanes& k,
                                                                double gain, double slowGain) noexcept
{
    const Double2 v = {slowGain < gain ? slowGain : gain, slowGain};
    // Each knot interval's line as intercept + v x slope, picked by a tree of comparisons.
    Double2 line[5];
    for (int j = 0; j < 5; ++j)
        line[j] = load2(k.curveIntercepts[j]) + v * load2(k.curveSlopes[j]);
    const Double2 below1 = v > curveKnots[0] ? line[0] : load2(k.curveEnds[0]);
    const Double2 below3 = v > curveKnots[2] ? line[2] : line[1];
    const Double2 below5 = v > curveKnots[4] ? line[4] : line[3];
    const Double2 above3 = v > curveKnots[5] ? load2(k.curveEnds[1]) : below5;
    const Double2 upTo3 = v > curveKnots[1] ? below3 : below1;
    const Double2 r = v > curveKnots[3] ? above3 : upTo3;
    return gluemath::exp(r[0] + r[1]);
}

constexpr double infinity = std::numeric_limits<double>::infinity();

// The Steady Mids constants, in the order of `BandLanes::steadyConstants`: those of the exponential's
// series (`simd::detail::expm1Reduced`) and 1.
enum SteadyConstant
{
    series2, series3, series4, series5, series6, series7, series8, series9, series10, series11, series12,
    series13, steadyOne, steadyConstantCount
};
constexpr double steadyConstantValues[steadyConstantCount] = {
    0.5, 1.0 / 6.0, 1.0 / 24.0, 1.0 / 120.0, 1.0 / 720.0, 1.0 / 5040.0, 1.0 / 40320.0, 1.0 / 362880.0,
    1.0 / 3628800.0, 1.0 / 39916800.0, 1.0 / 479001600.0, 1.0 / 6227020800.0, 1.0};
static_assert(steadyConstantCount ==
              sizeof(MultibandStage::BandLanes::steadyConstants) / (2 * sizeof(double)));

// e^r for 0 <= r <= 0.35: the terms and order of `simd::detail::expm1Reduced`, 1 + r added first.
inline __attribute__((always_inline)) Double2 steadyLift(const MultibandStage::BandLanes& k,
                                                         const Double2& r) noexcept
{
    const auto c = [&k](int i) { return load2(k.steadyConstants[i]); };
    const Double2 r2 = r * r;
    const Double2 r4 = r2 * r2;
    const Double2 r8 = r4 * r4;
    const Double2 p0 = c(series2) + r * c(series3);
    const Double2 p1 = c(series4) + r * c(series5);
    const Double2 p2 = c(series6) + r * c(series7);
    const Double2 p3 = c(series8) + r * c(series9);
    const Double2 p4 = c(series10) + r * c(series11);
    const Double2 p5 = c(series12) + r * c(series13);
    const Double2 q = (p0 + r2 * p1) + r4 * (p2 + r2 * p3) + r8 * (p4 + r2 * p5);
    return (c(steadyOne) + r) + r2 * q;
}

void designAllPasses(Biquad (&sections)[3], double sampleRate) noexcept
{
    sections[0].setAllPass(middleFrequency, crossoverQ, sampleRate);
    sections[1].setAllPass(trebleFrequency, crossoverQ, sampleRate);
    sections[2].setAllPass(bassFrequency, crossoverQ, sampleRate);
}

} // namespace

// ---- Split ---------------------------------------------------------------------------------------

void MultibandStage::Split::design(double rate) noexcept
{
    for (auto& section : middleLowPass)
        section.setLowPass(middleFrequency, crossoverQ, rate);
    middleAllPass.setAllPass(middleFrequency, crossoverQ, rate);
    lowCompensation.setAllPass(trebleFrequency, crossoverQ, rate);
    highCompensation.setAllPass(bassFrequency, crossoverQ, rate);
    for (auto& section : bassLowPass)
        section.setLowPass(bassFrequency, crossoverQ, rate);
    bassAllPass.setAllPass(bassFrequency, crossoverQ, rate);
    for (auto& section : trebleLowPass)
        section.setLowPass(trebleFrequency, crossoverQ, rate);
    trebleAllPass.setAllPass(trebleFrequency, crossoverQ, rate);
}

void MultibandStage::Split::reset() noexcept
{
    for (Biquad* section : {&middleLowPass[0], &middleLowPass[1], &middleAllPass, &lowCompensation,
                            &highCompensation, &bassLowPass[0], &bassLowPass[1], &bassAllPass,
                            &trebleLowPass[0], &trebleLowPass[1], &trebleAllPass})
        section->reset();
}

void MultibandStage::Split::run(double x, std::array<double, 4>& out) noexcept
{
    const double low = middleLowPass[1].process(middleLowPass[0].process(x));
    const double high = middleAllPass.process(x) - low;
    const double lowBranch = lowCompensation.process(low);
    const double highBranch = highCompensation.process(high);
    out[0] = bassLowPass[1].process(bassLowPass[0].process(lowBranch));
    out[1] = bassAllPass.process(lowBranch) - out[0];
    out[2] = trebleLowPass[1].process(trebleLowPass[0].process(highBranch));
    out[3] = trebleAllPass.process(highBranch) - out[2];
}

// ---- Lanes ---------------------------------------------------------------------------------------

void MultibandStage::Lanes::assign(int lane, const Biquad& design) noexcept
{
    b0[lane] = design.b0;
    b1[lane] = design.b1;
    b2[lane] = design.b2;
    a1[lane] = design.a1;
    a2[lane] = design.a2;
}

void MultibandStage::Lanes::reset() noexcept
{
    std::fill(z1, z1 + 4, 0.0);
    std::fill(z2, z2 + 4, 0.0);
}

// ---- GainLanes -----------------------------------------------------------------------------------

void MultibandStage::GainLanes::prepare(const std::size_t (&minimumWindows)[4],
                                        const std::size_t (&averageWindows)[4], std::size_t steadyLength)
{
    std::size_t longest = 1;
    for (int i = 0; i < 4; ++i)
    {
        minimumWindow[i] = minimumWindows[i];
        averageWindow[i] = averageWindows[i];
        // A minimum reads its whole block back; an average reads the value a window before the one
        // it writes, so its ring needs one slot more.
        longest = std::max({longest, minimumWindow[i], averageWindow[i] + 1});
    }
    std::size_t length = 1;
    while (length < longest)
        length *= 2;
    historyMask = length - 1;
    history.assign(8 * length, 1.0);
    minimumTails.assign(4 * length, infinity);
    steadyWindow = steadyLength;
    steadyValues.assign(2 * steadyWindow, 0.0);
    steadyTails.assign(2 * (steadyWindow + 1), -infinity);
    reset();
}

void MultibandStage::GainLanes::reset() noexcept
{
    // The history's deeper gains are the averages' initial contents (1.0); its curve values are always
    // written before a block close reads them.
    std::fill(history.begin(), history.end(), 1.0);
    std::fill(minimumTails.begin(), minimumTails.end(), infinity);
    for (int i = 0; i < 4; ++i)
    {
        gain[i] = slowGain[i] = 1.0;
        minimumHead[i] = infinity;
        minimumRemaining[i] = minimumWindow[i];
        // At clock 0 the value leaving the average is the one written a window before, mod the ring.
        averageIndex[i] = 8 * ((0 - averageWindow[i]) & historyMask) + 4 + static_cast<std::uint64_t>(i);
        averageSum[i] = static_cast<double>(averageWindow[i]);
    }
    untilBlock = blockSpan = *std::min_element(minimumRemaining, minimumRemaining + 4);
    steadyHead[0] = steadyHead[1] = -infinity;
    steadyLevel[0] = steadyLevel[1] = 0.0;
    steadyPosition = 0;
    steadyNext = 0;
    std::fill(steadyTails.begin(), steadyTails.end(), -infinity);
}

void MultibandStage::GainLanes::closeMinimumBlocks(std::size_t now) noexcept
{
    for (int i = 0; i < 4; ++i)
    {
        minimumRemaining[i] -= blockSpan;
        if (minimumRemaining[i] != 0)
            continue;
        // The block is the lane's last `window` curve values, the newest written at `now`. Its
        // suffix minima, from the end, go to the slots of the next block's samples: the sample at
        // offset j of the next block reads the minimum from offset j + 1 on. Both walks go
        // backwards through their rings, in runs that stop where either ring wraps; at step j,
        // `from` is the slot of the block's offset j - 1 and `to` that of the next block's.
        const std::size_t window = minimumWindow[i];
        const double* const values = history.data() + i;
        double* const tails = minimumTails.data() + i;
        double tail = infinity;
        std::size_t from = now & historyMask;
        std::size_t to = (now + window) & historyMask;
        for (std::size_t j = window; j > 0;)
        {
            const std::size_t run = std::min({j, from + 1, to + 1});
#pragma GCC unroll 4
            for (std::size_t n = 0; n < run; ++n)
            {
                tails[4 * (to - n)] = tail;
                const double value = values[8 * (from - n)];
                tail = tail < value ? tail : value;
            }
            j -= run;
            from = (from - run) & historyMask;
            to = (to - run) & historyMask;
        }
        minimumHead[i] = infinity;
        minimumRemaining[i] = window;
    }
    untilBlock = blockSpan = *std::min_element(minimumRemaining, minimumRemaining + 4);
}

void MultibandStage::GainLanes::closeSteadyBlock() noexcept
{
    double tail0 = -infinity;
    double tail1 = -infinity;
    for (std::size_t j = steadyWindow; j-- > 0;)
    {
        tail0 = std::max(tail0, steadyValues[2 * j]);
        tail1 = std::max(tail1, steadyValues[2 * j + 1]);
        steadyTails[2 * j] = tail0;
        steadyTails[2 * j + 1] = tail1;
    }
    steadyHead[0] = steadyHead[1] = -infinity;
    steadyPosition = 0;
}

void MultibandStage::GainLanes::skipSteady(std::size_t missing) noexcept
{
    if (missing >= steadyWindow)
    {
        // Every value in the window has expired.
        std::fill(steadyTails.begin(), steadyTails.end(), -infinity);
        steadyHead[0] = steadyHead[1] = -infinity;
        steadyPosition = 0;
        return;
    }
    for (std::size_t k = 0; k < missing; ++k)
    {
        steadyValues[2 * steadyPosition] = -infinity;
        steadyValues[2 * steadyPosition + 1] = -infinity;
        if (++steadyPosition == steadyWindow)
            closeSteadyBlock();
    }
}

// ---- Band ----------------------------------------------------------------------------------------

double MultibandStage::Band::staticCurve(double peak) const noexcept
{
    // 1 far below the threshold, tending to threshold / peak far above it.
    double c;
    curveOf(peak * inverseThreshold, knee, c);
    return c;
}

double MultibandStage::Band::slidingMinimum(double c, std::size_t now) noexcept
{
    // Over the last `minimumWindow` samples.
    const std::size_t minimumLength = minimumValues.size();
    while (minimumCount > 0 && minimumValues[wrap(minimumHead + minimumCount - 1, minimumLength)] >= c)
        --minimumCount;
    const std::size_t minimumTail = wrap(minimumHead + minimumCount, minimumLength);
    minimumValues[minimumTail] = c;
    minimumStamps[minimumTail] = now;
    ++minimumCount;
    while (minimumStamps[minimumHead] + minimumWindow <= now)
    {
        minimumHead = wrap(minimumHead + 1, minimumLength);
        --minimumCount;
    }
    return minimumValues[minimumHead];
}

double MultibandStage::Band::releaseShape() const noexcept
{
    // exp(0) = 1 for the flat curves of the upper bands.
    return curved ? std::exp(curveAt(gainCurve, std::min(gain, slowGain)) + curveAt(slowCurve, slowGain))
                  : 1.0;
}

double MultibandStage::Band::follow(double c, std::size_t now) noexcept
{
    const double m = slidingMinimum(c, now);

    // Fast gain: fixed attack; the release slows down the deeper the fast and slow gains are.
    if (gain >= m)
    {
        gain += (m - gain) * attackCoefficient;
    }
    else
    {
        const double depth = 1.0 + gainDepthWeight * (1.0 - gain) + slowDepthWeight * (1.0 - slowGain);
        double rate = releaseCoefficient / depth;
        if (curved)
            rate *= releaseShape();
        rate = std::min(1.0, rate);
        gain += (m - gain) * rate;
    }

    slowGain += (gain - slowGain) * (slowGain < gain ? slowRise : slowFall);

    // Moving average of the deeper gain, then the depth floor.
    const double x = std::min(slowGain, gain);
    averageSum += x - averageRing[averagePosition];
    averageRing[averagePosition] = x;
    averagePosition = wrap(averagePosition + 1, averageWindow);
    return floor + averageSum * averageScale;
}

double MultibandStage::Band::steadyLift(double y, std::size_t now, double amount, std::size_t window,
                                        double smoothing) noexcept
{
    // Hold the band up toward its recent (80 ms) maximum, by at most 3 dB x amount.
    const std::size_t maximumLength = maximumValues.size();
    while (maximumCount > 0 && maximumValues[wrap(maximumHead + maximumCount - 1, maximumLength)] <= y)
        --maximumCount;
    const std::size_t maximumTail = wrap(maximumHead + maximumCount, maximumLength);
    maximumValues[maximumTail] = y;
    maximumStamps[maximumTail] = now;
    ++maximumCount;
    while (maximumStamps[maximumHead] + window <= now)
    {
        maximumHead = wrap(maximumHead + 1, maximumLength);
        --maximumCount;
    }
    steadyLevelDb += (maximumValues[maximumHead] - steadyLevelDb) * smoothing;
    return std::min(3.0 * amount, std::max(0.0, steadyLevelDb - y));
}

double MultibandStage::Band::process(double left, double right, std::size_t now, double amount,
                                     std::size_t window, double smoothing, int index) noexcept
{
    double e = follow(staticCurve(std::max(std::abs(left), std::abs(right))), now);

    // Steady Mids on the two middle bands. The floor keeps e above 0, so the logarithm is defined.
    if (amount > 0.0 && (index == 1 || index == 2))
    {
        const double boostDb = steadyLift(20.0 * std::log10(e), now, amount, window, smoothing);
        if (boostDb > 0.0) // 0 dB is a factor of exactly 1
            e *= std::exp(boostDb * decibelsToNepers);
    }

    return e * makeup;
}

// ---- Phase ---------------------------------------------------------------------------------------

void MultibandStage::Phase::prepare(double rate, bool lowLatency)
{
    designAllPasses(leftAllPasses, rate);
    designAllPasses(rightAllPasses, rate);
    for (int i = 0; i < 3; ++i)
    {
        leftAllPasses[i].reset();
        rightAllPasses[i].reset();
        const Biquad* designs[2] = {&leftAllPasses[i], &rightAllPasses[i]};
        for (int channel = 0; channel < 2; ++channel)
        {
            const Biquad& d = *designs[channel];
            const double values[7] = {d.b0, d.b1, d.b2, d.a1, d.a2, 0.0, 0.0};
            for (int k = 0; k < 7; ++k)
                lanes[i][2 * k + channel] = values[k];
        }
    }
    const auto length = static_cast<std::size_t>(lookaheadFor(rate, lowLatency)) + 1;
    delayLeft.assign(length, 0.0);
    delayRight.assign(length, 0.0);
    position = 0;
}

void MultibandStage::Phase::process(double& left, double& right, bool glueOn) noexcept
{
    // The arithmetic of Biquad::process on both channels at once.
    Double2 x = {left, right};
    for (auto& section : lanes)
    {
        const Double2 y = load2(section) * x + load2(section + 10);
        store2(section + 10, load2(section + 2) * x - load2(section + 6) * y + load2(section + 12));
        store2(section + 12, load2(section + 4) * x - load2(section + 8) * y);
        x = y;
    }
    delayLeft[position] = glueOn ? x[0] : left;
    delayRight[position] = glueOn ? x[1] : right;
    position = wrap(position + 1, delayLeft.size());
    left = delayLeft[position];
    right = delayRight[position];
}

// ---- Stage ---------------------------------------------------------------------------------------

int MultibandStage::lookaheadFor(double sampleRate, bool lowLatency) noexcept
{
    const double seconds = lowLatency ? lowLatencyLookaheadSeconds : normalLookaheadSeconds;
    return static_cast<int>(std::lround(seconds * sampleRate));
}

void MultibandStage::prepare(double newSampleRate, bool lowLatency)
{
    sampleRate = newSampleRate;
    lookahead = lookaheadFor(sampleRate, lowLatency);
    for (int i = 0; i < steadyConstantCount; ++i)
        bandLanes.steadyConstants[i][0] = bandLanes.steadyConstants[i][1] = steadyConstantValues[i];
    for (auto& split : splits)
        split.design(sampleRate);
    for (int channel = 0; channel < 2; ++channel)
    {
        const Split& split = splits[channel];
        const Biquad* lanePairs[6][2] = {{&split.middleLowPass[0], &split.middleAllPass},
                                         {&split.middleLowPass[1], nullptr},
                                         {&split.lowCompensation, &split.highCompensation},
                                         {&split.bassLowPass[0], &split.trebleLowPass[0]},
                                         {&split.bassLowPass[1], &split.trebleLowPass[1]},
                                         {&split.bassAllPass, &split.trebleAllPass}};
        for (int k = 0; k < 6; ++k)
            for (int half = 0; half < 2; ++half)
                crossover[k].assign(2 * half + channel, lanePairs[k][half] ? *lanePairs[k][half] : Biquad{});
    }
    // A run writes all its samples before it reads the first delayed one.
    const auto ringLength = static_cast<std::size_t>(lookahead) + runLength;
    delayLeft.assign(ringLength, 0.0);
    delayRight.assign(ringLength, 0.0);
    bandDelay.assign(8 * ringLength, 0.0);
    steadyWindow = static_cast<std::size_t>(std::max(1L, std::lround(steadyWindowSeconds * sampleRate)));
    steadySmoothing = 1.0 - std::exp(-1.0 / (steadySmoothingSeconds * sampleRate));
    for (auto& band : bands)
    {
        band.maximumValues.assign(steadyWindow + 1, 0.0);
        band.maximumStamps.assign(steadyWindow + 1, 0);
    }
    designed = false;
    applySettings();
}

void MultibandStage::applySettings()
{
    const double d = density;
    const double fs = sampleRate;
    const double kSpeed = std::pow(2.0, 4.0 * (0.5 - speed));
    const double kLow = std::pow(2.0, 4.0 * (0.5 - lowHold));
    const TablePosition densityPosition = tablePosition(d);
    const double thresholdShiftDb = interpolate(densityShift, densityPosition);
    const double makeupDb = interpolate(densityMakeup, densityPosition);
    const double densityTime = std::pow(2.0, 2.0 * (1.0 - d)); // attack lengthens as density falls

    for (int i = 0; i < 4; ++i)
    {
        const double(&row)[21] = fitted[i];
        Band& band = bands[i];
        double thresholdDb = row[0] + thresholdShiftDb;
        double bandMakeupDb = makeupDb;
        double timeScale = kSpeed;
        if (i == 0)
        {
            // Low Hold: a lower threshold, faster times and more make-up for the bass band.
            thresholdDb += 16.0 * (0.5 - lowHold);
            bandMakeupDb += interpolate(lowHoldMakeup, tablePosition(lowHold));
            timeScale *= kLow;
        }
        band.threshold = decibelsToGain(thresholdDb);
        band.inverseThreshold = 1.0 / band.threshold;
        band.knee = row[1];
        band.attackCoefficient = coefficientForMs(row[3] * densityTime * timeScale, fs);
        band.releaseCoefficient = coefficientForMs(row[4] * timeScale, fs);
        band.gainDepthWeight = row[5];
        band.slowFall = coefficientForMs(row[6] * timeScale, fs);
        band.slowRise = coefficientForMs(row[7] * timeScale, fs);
        band.slowDepthWeight = row[9];
        band.floor = decibelsToGain((1.0 - d) * 18.0 + row[10]);
        band.makeup = decibelsToGain(bandMakeupDb);
        for (int j = 0; j < 5; ++j)
        {
            band.gainCurve[j] = row[11 + j];
            band.slowCurve[j] = row[16 + j];
        }
        band.gainCurve[5] = 0.0;
        band.slowCurve[5] = 0.0;
        band.curved = std::any_of(band.gainCurve, band.gainCurve + 6, [](double v) { return v != 0.0; }) ||
                      std::any_of(band.slowCurve, band.slowCurve + 6, [](double v) { return v != 0.0; });

        if (!designed)
        {
            // Window lengths are fixed for the whole preparation: a later design never resizes.
            band.minimumWindow = std::max<std::size_t>(1, static_cast<std::size_t>(row[2] * 0.001 * fs));
            band.averageWindow = static_cast<std::size_t>(std::max(1L, std::lround(row[8] * 0.001 * fs)));
            band.minimumValues.assign(band.minimumWindow + 1, 1.0);
            band.minimumStamps.assign(band.minimumWindow + 1, 0);
            band.averageRing.assign(band.averageWindow, 1.0);
        }
        band.averageScale = (1.0 - band.floor) / static_cast<double>(band.averageWindow);

        bandLanes.inverseThreshold[i] = band.inverseThreshold;
        bandLanes.knee[i] = band.knee;
        bandLanes.attackCoefficient[i] = band.attackCoefficient;
        bandLanes.releaseCoefficient[i] = band.releaseCoefficient;
        bandLanes.gainDepthWeight[i] = band.gainDepthWeight;
        bandLanes.slowDepthWeight[i] = band.slowDepthWeight;
        bandLanes.slowRise[i] = band.slowRise;
        bandLanes.slowFall[i] = band.slowFall;
        bandLanes.floor[i] = band.floor;
        bandLanes.averageScale[i] = band.averageScale;
        bandLanes.makeup[i] = band.makeup;
        if (i == 0)
        {
            const double* curves[2] = {band.gainCurve, band.slowCurve};
            for (int lane = 0; lane < 2; ++lane)
            {
                const double* curve = curves[lane];
                bandLanes.curveEnds[0][lane] = curve[0];
                bandLanes.curveEnds[1][lane] = curve[5];
                for (int j = 0; j < 5; ++j)
                {
                    const double slope = (curve[j + 1] - curve[j]) / (curveKnots[j + 1] - curveKnots[j]);
                    bandLanes.curveSlopes[j][lane] = slope;
                    bandLanes.curveIntercepts[j][lane] = curve[j] - curveKnots[j] * slope;
                }
            }
        }
    }

    if (!designed)
    {
        // Start from no reduction: gains at 1, averages full of 1.0, empty windows and silent rings.
        for (auto& split : splits)
            split.reset();
        for (auto& lanes : crossover)
            lanes.reset();
        for (auto& band : bands)
        {
            band.minimumHead = band.minimumCount = 0;
            std::fill(band.averageRing.begin(), band.averageRing.end(), 1.0);
            band.averagePosition = 0;
            band.averageSum = static_cast<double>(band.averageWindow);
            band.gain = band.slowGain = 1.0;
            band.maximumHead = band.maximumCount = 0;
            band.steadyLevelDb = 0.0;
        }
        const std::size_t minimumWindows[4] = {bands[0].minimumWindow, bands[1].minimumWindow,
                                               bands[2].minimumWindow, bands[3].minimumWindow};
        const std::size_t averageWindows[4] = {bands[0].averageWindow, bands[1].averageWindow,
                                               bands[2].averageWindow, bands[3].averageWindow};
        gainLanes.prepare(minimumWindows, averageWindows, steadyWindow);
        std::fill(delayLeft.begin(), delayLeft.end(), 0.0);
        std::fill(delayRight.begin(), delayRight.end(), 0.0);
        std::fill(bandDelay.begin(), bandDelay.end(), 0.0);
        delayPosition = 0;
        delayRead = wrap(delayLeft.size() - static_cast<std::size_t>(lookahead), delayLeft.size());
        clock = 0;
    }
    designed = true;
}

namespace
{

// Up to `MultibandStage::runLength` samples through the stage, in place, one step of the chain at a time
// over the whole run: the crossovers with the static curves and sliding minima, then the fast and slow
// gains and moving averages, then Steady Mids, then the outputs. Only the gain step carries a long chain
// from one sample to the next; run on its own, the steps around it no longer queue behind it, and their
// samples overlap one another. The arithmetic of each sample is the same whatever the run length, so a
// run of one gives the same results as any longer run.
inline __attribute__((always_inline)) void runBlock(MultibandStage& stage, double* left, double* right,
                                                    std::size_t count) noexcept
{
    using simd::at;
    using simd::load;
    const MultibandStage::BandLanes& k = stage.bandLanes;
    MultibandStage::GainLanes& s = stage.gainLanes;
    const std::size_t clock = stage.clock;
    const std::size_t ringLength = stage.delayLeft.size();
    double* const delayLeft = stage.delayLeft.data();
    double* const delayRight = stage.delayRight.data();
    double* const ring = stage.bandDelay.data();
    alignas(32) double minima[MultibandStage::runLength][4];
    alignas(32) double gains[MultibandStage::runLength][4];

    // Both crossovers, the formulas of `Split::run` with left and right side by side, their states held in
    // registers over the run; the band samples wait `lookahead` samples in the ring for the gains that this
    // sample's detectors start.
    alignas(32) double bandsLeft[MultibandStage::runLength][4];
    alignas(32) double bandsRight[MultibandStage::runLength][4];
    {
        MultibandStage::Lanes* const sections = stage.crossover;
        Double4 z1[6], z2[6];
        for (int i = 0; i < 6; ++i)
        {
            z1[i] = load(sections[i].z1);
            z2[i] = load(sections[i].z2);
        }
        std::size_t position = stage.delayPosition;
        for (std::size_t n = 0; n < count; ++n)
        {
            const double inputLeft = left[n];
            const double inputRight = right[n];
            delayLeft[position] = inputLeft;
            delayRight[position] = inputRight;
            Double4 x = {inputLeft, inputRight, inputLeft, inputRight};
            runLanes(sections[0], z1[0], z2[0], x); // middle low-pass (lanes 0, 1) and middle all-pass (2, 3)
            Double4 low = x;
            runLanes(sections[1], z1[1], z2[1], low); // second middle low-pass; lanes 2 and 3 pass through
            // The low branches (lanes 0, 1) and the high ones, all-pass less low-pass (2, 3).
            const Double4 differences = low - __builtin_shufflevector(low, low, 2, 3, 0, 1);
            Double4 branches = __builtin_shufflevector(low, differences, 0, 1, 6, 7);
            runLanes(sections[2], z1[2], z2[2], branches); // both branches through their compensating all-passes
            Double4 lowPassed = branches;
            runLanes(sections[3], z1[3], z2[3], lowPassed);
            runLanes(sections[4], z1[4], z2[4], lowPassed); // bands 0 (lanes 0, 1) and 2 (lanes 2, 3)
            Double4 allPassed = branches;
            runLanes(sections[5], z1[5], z2[5], allPassed);
            const Double4 rest = allPassed - lowPassed; // bands 1 and 3
            const Double4 bandLeft = {lowPassed[0], rest[0], lowPassed[2], rest[2]};
            const Double4 bandRight = {lowPassed[1], rest[1], lowPassed[3], rest[3]};
            at(ring + 8 * position) = bandLeft;
            at(ring + 8 * position + 4) = bandRight;
            at(bandsLeft[n]) = bandLeft;
            at(bandsRight[n]) = bandRight;
            position = wrap(position + 1, ringLength);
        }
        for (int i = 0; i < 6; ++i)
        {
            at(sections[i].z1) = z1[i];
            at(sections[i].z2) = z2[i];
        }
    }

    // The four gain computers' static curves and sliding minima, lane i for band i: the smaller of the
    // current block's running minimum and the previous block's minimum from the next offset on.
    {
        const Double4 inverseThreshold = load(k.inverseThreshold);
        const Double4 knee = load(k.knee);
        Double4 head = load(s.minimumHead);
        for (std::size_t n = 0; n < count; ++n)
        {
            const Double4 magnitudeLeft = (Double4)((Bits4)load(bandsLeft[n]) & 0x7fffffffffffffffULL);
            const Double4 magnitudeRight = (Double4)((Bits4)load(bandsRight[n]) & 0x7fffffffffffffffULL);
            const Double4 peak = magnitudeRight > magnitudeLeft ? magnitudeRight : magnitudeLeft;
            Double4 c;
            curveOf(peak, inverseThreshold, knee, c);
            const std::size_t slot = (clock + n) & s.historyMask;
            at(s.history.data() + 8 * slot) = c;
            const Double4 tail = load(s.minimumTails.data() + 4 * slot);
            const Double4 earlier = tail < head ? tail : head;
            head = c < head ? c : head;
            at(minima[n]) = c < earlier ? c : earlier;
            if (--s.untilBlock == 0)
            {
                at(s.minimumHead) = head;
                s.closeMinimumBlocks(clock + n);
                head = load(s.minimumHead);
            }
        }
        at(s.minimumHead) = head;
    }

    // Fast gain: fixed attack while falling; while rising, a release rate that slows down the deeper the
    // fast and slow gains are, and for the lowest band also follows its curves. Then the moving averages of
    // the deeper gain and the depth floors.
    {
        Double4 gain = load(s.gain);
        Double4 slowGain = load(s.slowGain);
        Double4 sum = load(s.averageSum);
        const Double4 one = Double4{} + 1.0;
        double* const all = s.history.data();
        for (std::size_t n = 0; n < count; ++n)
        {
            const Double4 m = load(minima[n]);
            const Double4 depth =
                1.0 + load(k.gainDepthWeight) * (1.0 - gain) + load(k.slowDepthWeight) * (1.0 - slowGain);
            const Double4 flat = load(k.releaseCoefficient) / depth;
            Double4 release = flat < one ? flat : one;
            // The lowest band rises and falls in long runs, so this branch is rarely mispredicted, and its
            // exponential is worked out only while the band rises. It sets the rate, which is known before
            // m, so that all four gains then take one step together.
            if (gain[0] < m[0])
            {
                const double curved = flat[0] * lowestReleaseShape(k, gain[0], slowGain[0]);
                release[0] = curved < 1.0 ? curved : 1.0;
            }
            gain += (m - gain) * (gain >= m ? load(k.attackCoefficient) : release);
            slowGain += (gain - slowGain) * (slowGain < gain ? load(k.slowRise) : load(k.slowFall));

            // The sum of the values that stay in the window is taken before the deeper gain is known,
            // which leaves one product and one sum after it.
            const Double4 deeper = gain < slowGain ? gain : slowGain;
            const Double4 oldest = {all[s.averageIndex[0]], all[s.averageIndex[1]], all[s.averageIndex[2]],
                                    all[s.averageIndex[3]]};
            advance(s.averageIndex, 8, 8 * s.historyMask + 7);
            at(all + 8 * ((clock + n) & s.historyMask) + 4) = deeper;
            const Double4 scale = load(k.averageScale);
            at(gains[n]) = (load(k.floor) + (sum - oldest) * scale) + deeper * scale;
            sum += deeper - oldest;
        }
        at(s.gain) = gain;
        at(s.slowGain) = slowGain;
        at(s.averageSum) = sum;
    }

    // Steady Mids on the two middle bands: their logarithms, sliding maxima and lifts side by side. Its
    // window advances only on samples that run it; samples skipped while it was off enter as empty slots.
    const double steadyMids = stage.steadyMids;
    if (steadyMids > 0.0)
    {
        if (clock != s.steadyNext)
            s.skipSteady(clock - s.steadyNext);
        s.steadyNext = clock + count;
        const Double2 smoothing = Double2{} + stage.steadySmoothing;
        const Double2 limit = Double2{} + 3.0 * decibelsToNepers * steadyMids;
        const bool lifting = stage.enabled;
        // The logarithms first, two samples at a time: they depend on nothing but the gains.
        alignas(32) double logarithms[MultibandStage::runLength][2];
        std::size_t n = 0;
        for (; n + 1 < count; n += 2)
        {
            const Double4 middles = {gains[n][1], gains[n][2], gains[n + 1][1], gains[n + 1][2]};
            Double4 y;
            gluemath::log(middles, y);
            at(logarithms[n]) = y;
        }
        if (n < count)
        {
            const Double2 middle = {gains[n][1], gains[n][2]};
            Double2 y;
            gluemath::log(middle, y);
            store2(logarithms[n], y);
        }
        Double2 level = load2(s.steadyLevel);
        Double2 steadyHead = load2(s.steadyHead);
        std::size_t steadyPosition = s.steadyPosition;
        const std::size_t steadyWindow = s.steadyWindow;
        double* const steadyValues = s.steadyValues.data();
        const double* const steadyTails = s.steadyTails.data();
        for (n = 0; n < count; ++n)
        {
            const Double2 y = load2(logarithms[n]); // nepers
            store2(steadyValues + 2 * steadyPosition, y);
            const Double2 previousHead = steadyHead;
            steadyHead = y > previousHead ? y : previousHead;
            const Double2 steadyTail = load2(steadyTails + 2 * (steadyPosition + 1));
            const Double2 earlierMaximum = steadyTail > previousHead ? steadyTail : previousHead;
            const Double2 maximum = y > earlierMaximum ? y : earlierMaximum;
            if (++steadyPosition == steadyWindow)
            {
                s.closeSteadyBlock();
                steadyHead = load2(s.steadyHead);
                steadyPosition = 0;
            }
            const Double2 previousLevel = level;
            level = previousLevel + (maximum - previousLevel) * smoothing;
            // The lift itself only shapes the output.
            if (lifting)
            {
                // The new level less y, which grows with the window maximum: the larger of its values for
                // the maximum y, (previous level - y)(1 - smoothing), and for the earlier maximum, the
                // level that this one gives less y. The second and 0 are at hand before y is, so two
                // steps follow the logarithm instead of four.
                const Double2 zero = {};
                const Double2 levelOnEarlier = previousLevel + (earlierMaximum - previousLevel) * smoothing;
                const Double2 onEarlier = levelOnEarlier - y;
                const Double2 onNew = (previousLevel - y) * (1.0 - smoothing);
                const Double2 earlierRaised = zero < onEarlier ? onEarlier : zero;
                const Double2 raised = earlierRaised < onNew ? onNew : earlierRaised;
                const Double2 boost = limit < raised ? limit : raised;
                // A band at or above its recent level is not lifted (a factor of exactly 1), and both
                // are, for a good part of the time, in long runs: the exponential is skipped then.
                if (boost[0] > 0.0 || boost[1] > 0.0)
                {
                    Double2 lift;
                    if (steadyMids <= 1.0)
                    {
                        // A lift of at most 3 dB is at most 0.3454 nepers, inside the range where the
                        // exponential's series alone is accurate.
                        lift = steadyLift(k, boost);
                    }
                    else
                    {
                        simd::exp(boost, lift);
                    }
                    // Lanes 0 and 3 lift by a factor of exactly 1.
                    const Double2 unity = Double2{} + 1.0;
                    at(gains[n]) = load(gains[n]) * __builtin_shufflevector(lift, unity, 2, 0, 1, 3);
                }
            }
        }
        store2(s.steadyLevel, level);
        store2(s.steadyHead, steadyHead);
        s.steadyPosition = steadyPosition;
    }

    // The outputs: the delayed band samples with their make-up gains and the gains summed, or, while the
    // stage is off, the input delayed (read after the write, so that a ring of lookahead + 1 slots with a
    // lookahead of 0 passes the current sample).
    std::size_t read = stage.delayRead;
    if (stage.enabled)
    {
        const Double4 makeup = load(k.makeup);
        for (std::size_t n = 0; n < count; ++n)
        {
            const Double4 e = load(gains[n]);
            const Double4 madeUpLeft = makeup * load(ring + 8 * read);
            const Double4 madeUpRight = makeup * load(ring + 8 * read + 4);
            Double4 productsLeft = e * madeUpLeft;
            Double4 productsRight = e * madeUpRight;
            roundAlone(productsLeft);
            roundAlone(productsRight);
            // Both channels' sums at once, pairs first: (0 + 1) + (2 + 3); adding 0 turns a sum of -0 into 0.
            const Double4 pairs = __builtin_shufflevector(productsLeft, productsRight, 0, 4, 2, 6) +
                                  __builtin_shufflevector(productsLeft, productsRight, 1, 5, 3, 7);
            const Double2 sums =
                (__builtin_shufflevector(pairs, pairs, 0, 1) + __builtin_shufflevector(pairs, pairs, 2, 3)) + 0.0;
            left[n] = sums[0];
            right[n] = sums[1];
            read = wrap(read + 1, ringLength);
        }
    }
    else
    {
        for (std::size_t n = 0; n < count; ++n)
        {
            left[n] = delayLeft[read];
            right[n] = delayRight[read];
            read = wrap(read + 1, ringLength);
        }
    }
    stage.delayRead = read;
    stage.delayPosition = wrap(stage.delayPosition + count, ringLength);
    stage.clock = clock + count;
}

} // namespace

void MultibandStage::process(double& left, double& right) noexcept
{
    process(&left, &right, 1);
}

VIMBREL_AVX2_FMA_CLONES void MultibandStage::process(double* left, double* right, std::size_t count) noexcept
{
    while (count > runLength)
    {
        runBlock(*this, left, right, runLength);
        left += runLength;
        right += runLength;
        count -= runLength;
    }
    if (count > 0)
        runBlock(*this, left, right, count);
}

void MultibandStage::delayedInput(double* left, double* right, std::size_t count) const noexcept
{
    // The rings hold `lookahead` + `runLength` samples, and nothing has overwritten those read last.
    const std::size_t ringLength = delayLeft.size();
    std::size_t read = wrap(delayRead + ringLength - count, ringLength);
    for (std::size_t n = 0; n < count; ++n)
    {
        const double* const slot = bandDelay.data() + 8 * read;
        left[n] = (slot[0] + slot[1]) + (slot[2] + slot[3]);
        right[n] = (slot[4] + slot[5]) + (slot[6] + slot[7]);
        read = wrap(read + 1, ringLength);
    }
}

} // namespace vimbrel::dsp
