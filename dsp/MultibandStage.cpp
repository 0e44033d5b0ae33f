#include "dsp/MultibandStage.h"

#include "dsp/VectorMath.h"

#include <algorithm>
#include <cmath>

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

using simd::Double2;
using simd::Double4;

// One step of four sections in lanes, in place on x: the arithmetic of Biquad::process lane by lane.
inline __attribute__((always_inline)) void runLanes(MultibandStage::Lanes& s, Double4& x) noexcept
{
    using simd::at;
    using simd::load;
    const Double4 y = load(s.b0) * x + load(s.z1);
    at(s.z1) = load(s.b1) * x - load(s.a1) * y + load(s.z2);
    at(s.z2) = load(s.b2) * x - load(s.a2) * y;
    x = y;
}

// The static curve of the band gain computer, on one value or on four bands at once.
inline __attribute__((always_inline)) void curveOf(double u, double knee, double& c) noexcept
{
    const double g = 1.0 / (1.0 + u);
    c = std::min(1.0, g + (knee + 1.0) * (1.0 - g) * g * g);
}

inline __attribute__((always_inline)) void curveOf(const Double4& u, const Double4& knee, Double4& c) noexcept
{
    const Double4 one = Double4{} + 1.0;
    const Double4 g = 1.0 / (1.0 + u);
    const Double4 v = g + (knee + 1.0) * (1.0 - g) * g * g;
    c = v < one ? v : one;
}

void designAllPasses(Biquad (&sections)[3], double sampleRate) noexcept
{
    sections[0].setAllPass(middleFrequency, crossoverQ, sampleRate);
    sections[1].setAllPass(trebleFrequency, crossoverQ, sampleRate);
    sections[2].setAllPass(bassFrequency, crossoverQ, sampleRate);
}

} // namespace

// ---- Split ---------------------------------------------------------------------------------------

void MultibandStage::Split::design(double sampleRate) noexcept
{
    for (auto& section : middleLowPass)
        section.setLowPass(middleFrequency, crossoverQ, sampleRate);
    middleAllPass.setAllPass(middleFrequency, crossoverQ, sampleRate);
    lowCompensation.setAllPass(trebleFrequency, crossoverQ, sampleRate);
    highCompensation.setAllPass(bassFrequency, crossoverQ, sampleRate);
    for (auto& section : bassLowPass)
        section.setLowPass(bassFrequency, crossoverQ, sampleRate);
    bassAllPass.setAllPass(bassFrequency, crossoverQ, sampleRate);
    for (auto& section : trebleLowPass)
        section.setLowPass(trebleFrequency, crossoverQ, sampleRate);
    trebleAllPass.setAllPass(trebleFrequency, crossoverQ, sampleRate);
}

void MultibandStage::Split::reset() noexcept
{
    for (Biquad* section : {&middleLowPass[0], &middleLowPass[1], &middleAllPass, &lowCompensation,
                            &highCompensation, &bassLowPass[0], &bassLowPass[1], &bassAllPass,
                            &trebleLowPass[0], &trebleLowPass[1], &trebleAllPass})
        section->reset();
}

void MultibandStage::Split::run(double x, std::array<double, 4>& bands) noexcept
{
    const double low = middleLowPass[1].process(middleLowPass[0].process(x));
    const double high = middleAllPass.process(x) - low;
    const double lowBranch = lowCompensation.process(low);
    const double highBranch = highCompensation.process(high);
    bands[0] = bassLowPass[1].process(bassLowPass[0].process(lowBranch));
    bands[1] = bassAllPass.process(lowBranch) - bands[0];
    bands[2] = trebleLowPass[1].process(trebleLowPass[0].process(highBranch));
    bands[3] = trebleAllPass.process(highBranch) - bands[2];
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

// ---- Band ----------------------------------------------------------------------------------------

double MultibandStage::Band::staticCurve(double peak) const noexcept
{
    // 1 far below the threshold, tending to threshold / peak far above it.
    double c;
    curveOf(peak * inverseThreshold, knee, c);
    return c;
}

double MultibandStage::Band::slidingMinimum(double c, std::size_t clock) noexcept
{
    // Over the last `minimumWindow` samples.
    const std::size_t minimumLength = minimumValues.size();
    while (minimumCount > 0 && minimumValues[wrap(minimumHead + minimumCount - 1, minimumLength)] >= c)
        --minimumCount;
    const std::size_t minimumTail = wrap(minimumHead + minimumCount, minimumLength);
    minimumValues[minimumTail] = c;
    minimumStamps[minimumTail] = clock;
    ++minimumCount;
    while (minimumStamps[minimumHead] + minimumWindow <= clock)
    {
        minimumHead = wrap(minimumHead + 1, minimumLength);
        --minimumCount;
    }
    return minimumValues[minimumHead];
}

double MultibandStage::Band::releaseShape() const noexcept
{
    // exp(0) = 1 for the flat curves of the upper bands.
    return curved ? std::exp(curveAt(gainCurve, std::min(gain, slowGain)) + curveAt(slowCurve, slowGain)) : 1.0;
}

double MultibandStage::Band::follow(double c, std::size_t clock) noexcept
{
    const double m = slidingMinimum(c, clock);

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

double MultibandStage::Band::steadyLift(double y, std::size_t clock, double steadyMids, std::size_t steadyWindow,
                                        double steadySmoothing) noexcept
{
    // Hold the band up toward its recent (80 ms) maximum, by at most 3 dB x steadyMids.
    const std::size_t maximumLength = maximumValues.size();
    while (maximumCount > 0 && maximumValues[wrap(maximumHead + maximumCount - 1, maximumLength)] <= y)
        --maximumCount;
    const std::size_t maximumTail = wrap(maximumHead + maximumCount, maximumLength);
    maximumValues[maximumTail] = y;
    maximumStamps[maximumTail] = clock;
    ++maximumCount;
    while (maximumStamps[maximumHead] + steadyWindow <= clock)
    {
        maximumHead = wrap(maximumHead + 1, maximumLength);
        --maximumCount;
    }
    steadyLevelDb += (maximumValues[maximumHead] - steadyLevelDb) * steadySmoothing;
    return std::min(3.0 * steadyMids, std::max(0.0, steadyLevelDb - y));
}

double MultibandStage::Band::process(double left, double right, std::size_t clock, double steadyMids,
                                     std::size_t steadyWindow, double steadySmoothing, int index) noexcept
{
    double e = follow(staticCurve(std::max(std::abs(left), std::abs(right))), clock);

    // Steady Mids on the two middle bands. The floor keeps e above 0, so the logarithm is defined.
    if (steadyMids > 0.0 && (index == 1 || index == 2))
    {
        const double boostDb = steadyLift(20.0 * std::log10(e), clock, steadyMids, steadyWindow, steadySmoothing);
        if (boostDb > 0.0) // 0 dB is a factor of exactly 1
            e *= std::exp(boostDb * decibelsToNepers);
    }

    return e * makeup;
}

// ---- Phase ---------------------------------------------------------------------------------------

void MultibandStage::Phase::prepare(double sampleRate, bool lowLatency)
{
    designAllPasses(leftAllPasses, sampleRate);
    designAllPasses(rightAllPasses, sampleRate);
    for (int i = 0; i < 3; ++i)
    {
        leftAllPasses[i].reset();
        rightAllPasses[i].reset();
    }
    const auto length = static_cast<std::size_t>(lookaheadFor(sampleRate, lowLatency)) + 1;
    delayLeft.assign(length, 0.0);
    delayRight.assign(length, 0.0);
    position = 0;
}

void MultibandStage::Phase::process(double& left, double& right, bool glueOn) noexcept
{
    double filteredLeft = left;
    double filteredRight = right;
    for (int i = 0; i < 3; ++i)
    {
        filteredLeft = leftAllPasses[i].process(filteredLeft);
        filteredRight = rightAllPasses[i].process(filteredRight);
    }
    delayLeft[position] = glueOn ? filteredLeft : left;
    delayRight[position] = glueOn ? filteredRight : right;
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
    const auto ringLength = static_cast<std::size_t>(lookahead) + 1;
    delayLeft.assign(ringLength, 0.0);
    delayRight.assign(ringLength, 0.0);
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
            band.delayLeft.assign(static_cast<std::size_t>(lookahead) + 1, 0.0);
            band.delayRight.assign(static_cast<std::size_t>(lookahead) + 1, 0.0);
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
            std::fill(band.delayLeft.begin(), band.delayLeft.end(), 0.0);
            std::fill(band.delayRight.begin(), band.delayRight.end(), 0.0);
        }
        std::fill(delayLeft.begin(), delayLeft.end(), 0.0);
        std::fill(delayRight.begin(), delayRight.end(), 0.0);
        delayPosition = 0;
        clock = 0;
    }
    designed = true;
}

VIMBREL_AVX2_CLONES void MultibandStage::process(double& left, double& right) noexcept
{
    const double inputLeft = left;
    const double inputRight = right;
    const std::size_t ringLength = delayLeft.size();
    const std::size_t next = wrap(delayPosition + 1, ringLength);
    delayLeft[delayPosition] = inputLeft;
    delayRight[delayPosition] = inputRight;
    const double delayedLeft = delayLeft[next];
    const double delayedRight = delayRight[next];

    // Both crossovers, the formulas of `Split::run` with left and right side by side.
    Double4 x = {inputLeft, inputRight, inputLeft, inputRight};
    runLanes(crossover[0], x); // middle low-pass (lanes 0, 1) and middle all-pass (2, 3)
    Double4 low = {x[0], x[1], 0.0, 0.0};
    runLanes(crossover[1], low);
    Double4 branches = {low[0], low[1], x[2] - low[0], x[3] - low[1]};
    runLanes(crossover[2], branches); // low and high branch through their compensating all-passes
    Double4 lowPassed = branches;
    runLanes(crossover[3], lowPassed);
    runLanes(crossover[4], lowPassed); // bands 0 (lanes 0, 1) and 2 (lanes 2, 3)
    Double4 allPassed = branches;
    runLanes(crossover[5], allPassed);
    const Double4 rest = allPassed - lowPassed; // bands 1 and 3
    const Double4 bandsLeft = {lowPassed[0], rest[0], lowPassed[2], rest[2]};
    const Double4 bandsRight = {lowPassed[1], rest[1], lowPassed[3], rest[3]};

    // The four gain computers side by side (the steps of `Band::process`, lane i for band i), except
    // for the sliding minima, which run band by band.
    using simd::load;
    const BandLanes& k = bandLanes;
    const Double4 magnitudeLeft = bandsLeft < 0.0 ? -bandsLeft : bandsLeft;
    const Double4 magnitudeRight = bandsRight < 0.0 ? -bandsRight : bandsRight;
    const Double4 peak = magnitudeRight > magnitudeLeft ? magnitudeRight : magnitudeLeft;
    Double4 c;
    curveOf(peak * load(k.inverseThreshold), load(k.knee), c);

    Double4 m, shape;
    for (int i = 0; i < 4; ++i)
    {
        m[i] = bands[i].slidingMinimum(c[i], clock);
        // Only a rising gain reads the release shape; its exponential is skipped otherwise.
        shape[i] = bands[i].gain < m[i] ? bands[i].releaseShape() : 1.0;
    }
    Double4 gain = {bands[0].gain, bands[1].gain, bands[2].gain, bands[3].gain};
    Double4 slowGain = {bands[0].slowGain, bands[1].slowGain, bands[2].slowGain, bands[3].slowGain};

    // Fast gain: fixed attack while falling, the programme-dependent release while rising.
    const Double4 depth = 1.0 + load(k.gainDepthWeight) * (1.0 - gain) + load(k.slowDepthWeight) * (1.0 - slowGain);
    const Double4 one = Double4{} + 1.0;
    const Double4 release = (load(k.releaseCoefficient) / depth) * shape;
    const Double4 rate = gain >= m ? load(k.attackCoefficient) : (release < one ? release : one);
    gain += (m - gain) * rate;
    slowGain += (gain - slowGain) * (slowGain < gain ? load(k.slowRise) : load(k.slowFall));

    // Moving averages of the deeper gain, then the depth floors.
    const Double4 deeper = gain < slowGain ? gain : slowGain;
    double e[4];
    for (int i = 0; i < 4; ++i)
    {
        Band& band = bands[i];
        band.gain = gain[i];
        band.slowGain = slowGain[i];
        band.averageSum += deeper[i] - band.averageRing[band.averagePosition];
        band.averageRing[band.averagePosition] = deeper[i];
        band.averagePosition = wrap(band.averagePosition + 1, band.averageWindow);
        e[i] = band.floor + band.averageSum * band.averageScale;
    }

    // Steady Mids on the two middle bands, their logarithms and lifts side by side.
    if (steadyMids > 0.0)
    {
        Double2 y;
        simd::log(Double2{e[1], e[2]}, y);
        y *= 20.0 / 2.302585092994046; // dB
        const Double2 boostDb = {bands[1].steadyLift(y[0], clock, steadyMids, steadyWindow, steadySmoothing),
                                 bands[2].steadyLift(y[1], clock, steadyMids, steadyWindow, steadySmoothing)};
        if (boostDb[0] > 0.0 || boostDb[1] > 0.0)
        {
            Double2 lift; // exactly 1 at 0 dB
            simd::exp(Double2(boostDb * decibelsToNepers), lift);
            e[1] *= lift[0];
            e[2] *= lift[1];
        }
    }

    // The gain comes from the current band samples and is applied to the delayed ones: the lookahead.
    double sumLeft = 0.0;
    double sumRight = 0.0;
    for (int i = 0; i < 4; ++i)
    {
        Band& band = bands[i];
        const double g = e[i] * k.makeup[i];
        band.delayLeft[delayPosition] = bandsLeft[i];
        band.delayRight[delayPosition] = bandsRight[i];
        sumLeft += g * band.delayLeft[next];
        sumRight += g * band.delayRight[next];
    }
    delayPosition = next;
    ++clock;

    if (enabled)
    {
        left = sumLeft;
        right = sumRight;
    }
    else
    {
        left = delayedLeft;
        right = delayedRight;
    }
}

} // namespace vimbrel::dsp
