#include "dsp/PushStage.h"

#include "dsp/ExpLog.h"
#include "dsp/ShortExpLog.h"
#include "dsp/Simd.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vimbrel::dsp
{

namespace
{
constexpr double pi = 3.141592653589793;
constexpr double butterworthQ = 0.7071067811865476; // 1 / sqrt(2)
constexpr double splitFrequency = 120.0;              // Hz, band split and slow detector
constexpr double smoothFrequency = 4000.0;            // Hz, lower edge of the softened part
constexpr double maxSmoothDb = 6.0;                   // deepest softening of that part
// A level at most this factor of a threshold gives a dB value below the threshold by far more than
// rounding, so the comparison is decided without the logarithm.
constexpr double skipMargin = 1.0 - 1e-9;
// ln(10) / 20: per-sample decibels become a gain by one exp, within a few ulps of 10^(dB / 20).
constexpr double nepersPerDb = 0.11512925464970229;

// Advances a ring index by one.
inline std::size_t next(std::size_t index, std::size_t size) noexcept
{
    return index + 1 == size ? 0 : index + 1;
}

// Writes a value and returns the one written size - 1 pushes ago (the value itself for size 1).
inline double writeThenRead(std::vector<double>& ring, std::size_t index, double value) noexcept
{
    ring[index] = value;
    return ring[next(index, ring.size())];
}

// Modified Bessel function I0 by 59 terms of its power series, as the split kernel's window uses it.
double besselI0(double y) noexcept
{
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 59; ++k)
    {
        const double q = y / (2.0 * k);
        term *= q * q;
        sum += term;
    }
    return sum;
}

int roundToInt(double value) noexcept
{
    return static_cast<int>(std::lround(value));
}

using simd::Double4;
typedef std::int64_t Int4 __attribute__((vector_size(32)));

// tanh(y) for four lanes of y >= 0, within a few ulps of std::tanh: -e / (2 + e) with e = expm1(-2y).
// Beyond y = 20 tanh is 1 to double precision, so y is limited there. The series is the scalar `explog`
// one (Horner's order), not the Estrin form of `simd::expm1`, so that the results keep their last bits.
[[gnu::always_inline]] inline void tanhOfPositive(const Double4& y, Double4& result) noexcept
{
    const Double4 z = -2.0 * (y < 20.0 ? y : 20.0);

    // z = n ln 2 + r; expm1(z) = 2^n expm1(r) + (2^n - 1), n a whole number in -58 .. 0.
    Double4 shifted, r, expm1r;
    explog::splitLn2(z, shifted, r);
    shortexplog::expm1Reduced(r, expm1r);
    const Double4 twoToN = (Double4) (((Int4) shifted + 1023) << 52);
    const Double4 e = twoToN * expm1r + (twoToN - 1.0);
    result = -e / (2.0 + e);
}

// min(ceiling, max(-ceiling, v)) lane by lane, with the same result as the scalar form for every input.
[[gnu::always_inline]] inline void clamp(Double4& v, double ceiling) noexcept
{
    const Double4 raised = -ceiling < v ? v : -ceiling;
    v = raised < ceiling ? raised : ceiling;
}
} // namespace

// ---- SlidingMin ---------------------------------------------------------------------------------

void PushStage::SlidingMin::prepare(std::size_t windowLength)
{
    window = std::max<std::size_t>(windowLength, 1);
    std::size_t capacity = 1;
    while (capacity < window)
        capacity *= 2;
    indices.assign(capacity, 0);
    values.assign(capacity, 0.0);
    mask = capacity - 1;
    reset();
}

void PushStage::SlidingMin::reset() noexcept
{
    head = 0;
    size = 0;
    counter = 0;
}

// ---- PushStage ----------------------------------------------------------------------------------

PushStage::PushStage() = default;

void PushStage::prepare(double newSampleRate, bool newLowLatency)
{
    sampleRate = newSampleRate;
    lowLatency = newLowLatency;
    firDelay = roundToInt(0.023 * sampleRate);
    delay = lowLatency ? 0 : roundToInt(0.001 * sampleRate);
    lookahead = roundToInt((lowLatency ? 0.0005 : 0.005) * sampleRate);
    averageLength = std::clamp(roundToInt(0.005 * sampleRate), 1, std::max(lookahead, 1));
    for (auto& oversampler : oversamplers)
        oversampler.setLowLatency(lowLatency);
    for (auto& decimator : decimators)
        decimator.setLowLatency(lowLatency);

    for (int channel = 0; channel < 2; ++channel)
    {
        splitLowPass[channel].setLowPass(splitFrequency, butterworthQ, sampleRate);
        smoothLowPass[channel].setLowPass(smoothFrequency, butterworthQ, sampleRate);
        detectorHighPass[channel].setHighPass(splitFrequency, butterworthQ, sampleRate);
        smoothLow[channel].assign(static_cast<std::size_t>(delay) + 1, 0.0);
        smoothHigh[channel].assign(static_cast<std::size_t>(delay) + 1, 0.0);
        smoothUpper[channel].assign(static_cast<std::size_t>(delay) + 1, 0.0);
    }
    smoothRelease = std::exp(-1.0 / (0.02 * sampleRate));
    lookaheadMinima[0].prepare(static_cast<std::size_t>(delay) + 1);

    // The split kernel is loaded in both modes, so that its memory does not depend on the mode.
    designSplitKernel();

    const auto averageRing = static_cast<std::size_t>(averageLength) + 1;
    lookaheadMinima[1].prepare(averageRing);
    lookaheadMinima[2].prepare(averageRing);
    lookaheadMinima[3].prepare(static_cast<std::size_t>(roundToInt(0.025 * sampleRate)) + 1);

    fastRelease = std::exp(-1.0 / (0.0001 * sampleRate));
    attackCoefficient = std::exp(-1.0 / (std::max(attackMs, 0.1) * 0.001 * sampleRate));
    releaseCoefficient = std::exp(-1.0 / (std::max(releaseMs, 0.1) * 0.001 * sampleRate));
    setCeiling(ceilingDb);

    const int splitLag = lowLatency ? 0 : firDelay + 256;
    const int passes = oversamplingLatency();
    dryLeft.assign(static_cast<std::size_t>(lookahead + 2 * passes + splitLag + delay + 1), 0.0);
    dryRight.assign(dryLeft.size(), 0.0);
    alignLeft.assign(static_cast<std::size_t>(splitLag) + 1, 0.0);
    alignRight.assign(alignLeft.size(), 0.0);
    fullAverages.assign(averageRing, 0.0);
    inverseAverageCount = 1.0 / static_cast<double>(averageRing);
    filteredAverages.assign(averageRing, 0.0);
    limiterLeft.assign(static_cast<std::size_t>(lookahead) + 1, 0.0);
    limiterRight.assign(limiterLeft.size(), 0.0);
    outputDryLeft.assign(static_cast<std::size_t>(passes), 0.0);
    outputDryRight.assign(outputDryLeft.size(), 0.0);

    clearAll();
}

void PushStage::designSplitKernel()
{
    const int length = 2 * firDelay + 1;
    const double step = splitFrequency * 2.0 / sampleRate; // 240 / sampleRate
    const double windowNorm = besselI0(6.0);
    std::vector<double> kernel(static_cast<std::size_t>(length));
    double sum = 0.0;
    for (int i = 0; i < length; ++i)
    {
        const double x = (i - firDelay) * step * pi;
        const double s = x == 0.0 ? 1.0 : std::sin(x) / x;
        const double t = 2.0 * i / (length - 1) - 1.0;
        const double u = std::max(0.0, 1.0 - t * t);
        kernel[static_cast<std::size_t>(i)] = s * step * besselI0(6.0 * std::sqrt(u)) / windowNorm;
        sum += kernel[static_cast<std::size_t>(i)];
    }
    for (auto& tap : kernel)
        tap /= sum;

    for (auto& filter : splitFilters)
    {
        filter.prepare(static_cast<std::size_t>(length));
        filter.setFilter(kernel, false);
    }
}

void PushStage::clearAll() noexcept
{
    // The convolvers were just prepared and loaded, so their history is already silent.
    for (int channel = 0; channel < 2; ++channel)
    {
        splitLowPass[channel].reset();
        smoothLowPass[channel].reset();
        std::fill(smoothLow[channel].begin(), smoothLow[channel].end(), 0.0);
        std::fill(smoothHigh[channel].begin(), smoothHigh[channel].end(), 0.0);
        std::fill(smoothUpper[channel].begin(), smoothUpper[channel].end(), 0.0);
    }
    oversamplers[3].setLowLatency(lowLatency);
    decimators[3].setLowLatency(lowLatency);
    std::fill(dryLeft.begin(), dryLeft.end(), 0.0);
    std::fill(dryRight.begin(), dryRight.end(), 0.0);
    std::fill(alignLeft.begin(), alignLeft.end(), 0.0);
    std::fill(alignRight.begin(), alignRight.end(), 0.0);
    std::fill(outputDryLeft.begin(), outputDryLeft.end(), 0.0);
    std::fill(outputDryRight.begin(), outputDryRight.end(), 0.0);
    dryIndex = alignIndex = smoothIndex = outputDryIndex = 0;
    lookaheadMinima[0].reset();
    smoothReductionDb = 0.0;
    restartLimiter();
}

void PushStage::restartLimiter() noexcept
{
    for (std::size_t i = 0; i < 3; ++i)
    {
        oversamplers[i].setLowLatency(lowLatency);
        decimators[i].setLowLatency(lowLatency);
    }
    detectorHighPass[0].reset();
    detectorHighPass[1].reset();
    for (int i = 1; i < 4; ++i)
        lookaheadMinima[static_cast<std::size_t>(i)].reset();
    std::fill(fullAverages.begin(), fullAverages.end(), 0.0);
    std::fill(filteredAverages.begin(), filteredAverages.end(), 0.0);
    std::fill(limiterLeft.begin(), limiterLeft.end(), 0.0);
    std::fill(limiterRight.begin(), limiterRight.end(), 0.0);
    averageIndex = limiterIndex = 0;
    fullSum = filteredSum = 0.0;
    fastEnvelopeDb = slowEnvelopeDb = 0.0;
    warmup = 0;
}

int PushStage::latency() const noexcept
{
    return lowLatency ? 48 + delay + lookahead : firDelay + 448 + delay + lookahead;
}

// ---- Settings -----------------------------------------------------------------------------------

void PushStage::setEnabled(bool on) noexcept
{
    // What the clipper and limiter held when the section was switched off is stale by now.
    if (on && !enabled)
        restartLimiter();
    enabled = on;
}

void PushStage::setLimiterDb(double db) noexcept
{
    if (db != limiterDb)
    {
        limiterDb = db;
        limiterGain = std::pow(10.0, db / 20.0);
    }
}

void PushStage::setSoftness(double percent) noexcept
{
    softness = percent > 0.0 ? std::min(percent / 100.0, 1.0) : 0.0;
    updateKnee();
}

void PushStage::updateKnee() noexcept
{
    clipKnee = (1.0 - softness) * ceilingGain;
    clipRange = ceilingGain - clipKnee;
    inverseClipRange = 1.0 / clipRange;
}

void PushStage::setSmooth(double percent) noexcept
{
    smooth = percent > 0.0 ? std::min(percent / 100.0, 1.0) : 0.0;
}

void PushStage::setClipDb(double db) noexcept
{
    const double value = db > 0.0 ? db : 0.0;
    if (value != clipDb)
    {
        clipDb = value;
        highDrive = std::pow(10.0, clipDb / 20.0);
        lowDrive = std::pow(10.0, clipDb / 40.0);
    }
}

void PushStage::setAttackRelease(double newAttackMs, double newReleaseMs) noexcept
{
    // A NaN compares unequal and so counts as a change.
    if (newAttackMs == attackMs && newReleaseMs == releaseMs)
        return;
    attackMs = newAttackMs;
    releaseMs = newReleaseMs;
    attackCoefficient = std::exp(-1.0 / (std::max(attackMs, 0.1) * 0.001 * sampleRate));
    releaseCoefficient = std::exp(-1.0 / (std::max(releaseMs, 0.1) * 0.001 * sampleRate));
}

void PushStage::setCeiling(double db) noexcept
{
    ceilingDb = db;
    ceilingGain = std::pow(10.0, db / 20.0);
    limiterSkipLevel = ceilingGain * skipMargin;
    smoothSkipLevel = std::pow(10.0, (db - 12.0) / 20.0) * skipMargin;
    updateKnee();
}

// ---- Per sample ---------------------------------------------------------------------------------

VIMBREL_AVX2_FMA_CLONES void PushStage::process(double& left, double& right) noexcept
{
    // The mode is fixed by `prepare`: each mode gets its own copy of the per-sample path, with its
    // oversampling kernel and its split known at compile time.
    if (lowLatency)
        processFor<Oversampler::lowLatencyTaps>(left, right);
    else
        processFor<Oversampler::normalTaps>(left, right);
}

template <int Taps>
[[gnu::always_inline]] inline void PushStage::processFor(double& left, double& right) noexcept
{
    // In low-latency mode the split is a biquad with no lag and the smoothing has no lookahead, so
    // those rings hold a single value: they return what was just written and are left out.
    constexpr bool brief = Taps == Oversampler::lowLatencyTaps;
    const double inL = left;
    const double inR = right;

    // Dry road, used while the section is off.
    const double dryL = writeThenRead(dryLeft, dryIndex, inL);
    const double dryR = writeThenRead(dryRight, dryIndex, inR);
    dryIndex = next(dryIndex, dryLeft.size());

    // Band split; the high band is the aligned input minus the low band, so the two sum exactly.
    double alignedL = inL, alignedR = inR, lowL, lowR;
    if constexpr (brief)
    {
        lowL = splitLowPass[0].process(inL);
        lowR = splitLowPass[1].process(inR);
    }
    else
    {
        alignedL = writeThenRead(alignLeft, alignIndex, inL);
        alignedR = writeThenRead(alignRight, alignIndex, inR);
        alignIndex = next(alignIndex, alignLeft.size());
        lowL = splitFilters[0].process(inL);
        lowR = splitFilters[1].process(inR);
    }
    const double highL = alignedL - lowL;
    const double highR = alignedR - lowR;

    // Softening of the high band's upper part: the deeper the driven high band reaches into the
    // 12 dB below the ceiling, the more (up to 6 dB at the ceiling, scaled by "Clipper Smooth").
    const double drivenPeak = -std::max(std::abs(highL), std::abs(highR)) * highDrive;
    const double negatedPeak = brief ? drivenPeak : lookaheadMinima[0].push(drivenPeak);
    double target = 0.0;
    const double detected = 1e-12 - negatedPeak;
    if (smooth != 0.0 && detected >= smoothSkipLevel)
    {
        const double level = 20.0 * shortexplog::log10(detected);
        double t = std::min(1.0, (level - (ceilingDb - 12.0)) / 12.0);
        if (t < 0.0)
            t = 0.0;
        target = smooth * maxSmoothDb * t;
    }
    if (target > smoothReductionDb)
        smoothReductionDb = target;
    else
        smoothReductionDb = target + (smoothReductionDb - target) * smoothRelease;
    const double smoothGain = smoothReductionDb == 0.0 ? 1.0 : shortexplog::exp(-smoothReductionDb * nepersPerDb);

    // The smoothing's lookahead: the reduction applies to the bands D samples later.
    const double upperL = highL - smoothLowPass[0].process(highL);
    const double upperR = highR - smoothLowPass[1].process(highR);
    double lowDL = lowL, lowDR = lowR, highDL = highL, highDR = highR, upperDL = upperL, upperDR = upperR;
    if constexpr (!brief)
    {
        const std::size_t readIndex = next(smoothIndex, smoothLow[0].size());
        smoothLow[0][smoothIndex] = lowL;
        smoothHigh[0][smoothIndex] = highL;
        smoothUpper[0][smoothIndex] = upperL;
        smoothLow[1][smoothIndex] = lowR;
        smoothHigh[1][smoothIndex] = highR;
        smoothUpper[1][smoothIndex] = upperR;
        smoothIndex = readIndex;
        lowDL = smoothLow[0][readIndex];
        lowDR = smoothLow[1][readIndex];
        highDL = smoothHigh[0][readIndex];
        highDR = smoothHigh[1][readIndex];
        upperDL = smoothUpper[0][readIndex];
        upperDR = smoothUpper[1][readIndex];
    }
    const double shapedL = highDL - upperDL * (1.0 - smoothGain);
    const double shapedR = highDR - upperDR * (1.0 - smoothGain);

    if (!enabled)
    {
        finish<Taps>(left, right, dryL, dryR, dryL, dryR);
        return;
    }

    double clippedL, clippedR;
    clipStages<Taps>(shapedL, shapedR, lowDL, lowDR, clippedL, clippedR);
    inputPeak = std::max({inputPeak, std::abs(shapedL * highDrive + lowDL * lowDrive),
                          std::abs(shapedR * highDrive + lowDR * lowDrive)});
    outputPeak = std::max({outputPeak, std::abs(clippedL), std::abs(clippedR)});

    const double gainDb = limiterGainDb(clippedL, clippedR);

    // The gain would lag by A - W and the signal lags by A, so that the reduction a peak needs is complete
    // when the peak leaves the lookahead; W is A in both modes (5 ms is more than either lookahead, and
    // W is 1 where A is 0), so the gain needs no delay.
    const double delayedGainDb = gainDb;
    const double limitedL = writeThenRead(limiterLeft, limiterIndex, clippedL);
    const double limitedR = writeThenRead(limiterRight, limiterIndex, clippedR);
    limiterIndex = next(limiterIndex, limiterLeft.size());
    const double gain =
        delayedGainDb == 0.0 ? limiterGain : limiterGain * shortexplog::exp(delayedGainDb * nepersPerDb);
    finish<Taps>(left, right, limitedL * gain, limitedR * gain, dryL, dryR);
}

[[gnu::always_inline]] inline void PushStage::clip(Double4& blockL, Double4& blockR) const noexcept
{
    if (softness <= 0.0)
    {
        clamp(blockL, ceilingGain);
        clamp(blockR, ceilingGain);
        return;
    }
    // Linear up to the knee k, then a tanh that approaches the ceiling without reaching it. The tanh is
    // evaluated only when a value of either channel lies beyond the knee (a NaN does not, and passes
    // unchanged); the lanes within the knee keep their values.
    const Double4 magnitudeL = (Double4) ((Int4) blockL & INT64_MAX);
    const Double4 magnitudeR = (Double4) ((Int4) blockR & INT64_MAX);
    const Int4 beyondL = magnitudeL > clipKnee;
    const Int4 beyondR = magnitudeR > clipKnee;
    const Int4 beyond = beyondL | beyondR;
    if (((beyond[0] | beyond[1]) | (beyond[2] | beyond[3])) == 0)
        return;
    Double4 tL, tR;
    tanhOfPositive((magnitudeL - clipKnee) * inverseClipRange, tL);
    tanhOfPositive((magnitudeR - clipKnee) * inverseClipRange, tR);
    const Double4 shapedL = tL * clipRange + clipKnee;
    const Double4 shapedR = tR * clipRange + clipKnee;
    blockL = beyondL ? (blockL < 0.0 ? -shapedL : shapedL) : blockL;
    blockR = beyondR ? (blockR < 0.0 ? -shapedR : shapedR) : blockR;
}

template <int Taps>
[[gnu::always_inline]] inline void PushStage::clipStages(double highLeft, double highRight, double lowLeft,
                                                         double lowRight, double& clippedLeft,
                                                         double& clippedRight) noexcept
{
    auto& highPass = oversamplers[0];
    auto& lowPass = oversamplers[1];
    auto& sumPass = oversamplers[2];
    Double4 highL, highR, lowL, lowR, sumL, sumR;
    highPass.upFor<Taps, true>(highLeft * highDrive, highRight * highDrive, highL, highR);
    lowPass.upFor<Taps, true>(lowLeft * lowDrive, lowRight * lowDrive, lowL, lowR);
    clip(highL, highR);
    clip(lowL, lowR);
    // Decimation is linear and both bands use the same kernel, so one pass over the sum of the clipped
    // bands gives the sum of their decimated values (to rounding).
    double bandsL, bandsR;
    down<Taps>(0, highL + lowL, highR + lowR, bandsL, bandsR);
    sumPass.upFor<Taps, true>(bandsL, bandsR, sumL, sumR);
    clip(sumL, sumR);
    down<Taps>(2, sumL, sumR, clippedLeft, clippedRight);
}

template <int Taps>
[[gnu::always_inline]] inline void PushStage::down(std::size_t pass, const Double4& inLeft, const Double4& inRight,
                                                   double& left, double& right) noexcept
{
    if constexpr (Taps == Oversampler::lowLatencyTaps)
        decimators[pass].down<Taps>(inLeft, inRight, left, right);
    else
        oversamplers[pass].downFor<Taps>(inLeft, inRight, left, right);
}

[[gnu::always_inline]] inline double PushStage::limiterGainDb(double clippedL, double clippedR) noexcept
{
    // Wanted reduction in dB so that the peak times the limiter gain sits at the ceiling.
    const auto wanted = [this](double peak)
    {
        const double level = peak * limiterGain + 1e-12;
        if (level < limiterSkipLevel)
            return 0.0;
        return std::min(0.0, ceilingDb - 20.0 * shortexplog::log10(level));
    };

    const double fullMin = lookaheadMinima[1].push(wanted(std::max(std::abs(clippedL), std::abs(clippedR))));
    const double filteredL = detectorHighPass[0].process(clippedL);
    const double filteredR = detectorHighPass[1].process(clippedR);
    const double filteredMin = lookaheadMinima[2].push(wanted(std::max(std::abs(filteredL), std::abs(filteredR))));

    // The first W samples after a start meet the silence of the cleared delay lines.
    if (warmup < averageLength)
    {
        ++warmup;
        return 0.0;
    }

    fullSum += fullMin - fullAverages[averageIndex];
    fullAverages[averageIndex] = fullMin;
    filteredSum += filteredMin - filteredAverages[averageIndex];
    filteredAverages[averageIndex] = filteredMin;
    averageIndex = next(averageIndex, fullAverages.size());
    const double fullAverage = fullSum * inverseAverageCount;
    const double slowTarget = lookaheadMinima[3].push(filteredSum * inverseAverageCount);

    if (fastEnvelopeDb > fullAverage)
        fastEnvelopeDb = fullAverage;
    else
        fastEnvelopeDb = fullAverage + (fastEnvelopeDb - fullAverage) * fastRelease;

    if (slowEnvelopeDb > slowTarget)
        slowEnvelopeDb = slowEnvelopeDb + (1.0 - attackCoefficient) * (slowTarget - slowEnvelopeDb);
    else
        slowEnvelopeDb = slowTarget + (slowEnvelopeDb - slowTarget) * releaseCoefficient;

    return slowEnvelopeDb < fastEnvelopeDb ? slowEnvelopeDb : fastEnvelopeDb;
}

template <int Taps>
[[gnu::always_inline]] inline void PushStage::finish(double& left, double& right, double wetLeft, double wetRight,
                                                     double dryInLeft, double dryInRight) noexcept
{
    Double4 blockL, blockR;
    oversamplers[3].upFor<Taps, true>(wetLeft, wetRight, blockL, blockR);
    clamp(blockL, ceilingGain);
    clamp(blockR, ceilingGain);
    double wetOutL, wetOutR;
    down<Taps>(3, blockL, blockR, wetOutL, wetOutR);
    wetOutL = std::min(ceilingGain, std::max(-ceilingGain, wetOutL));
    wetOutR = std::min(ceilingGain, std::max(-ceilingGain, wetOutR));

    const double delayedDryL = outputDryLeft[outputDryIndex];
    const double delayedDryR = outputDryRight[outputDryIndex];
    outputDryLeft[outputDryIndex] = dryInLeft;
    outputDryRight[outputDryIndex] = dryInRight;
    outputDryIndex = next(outputDryIndex, outputDryLeft.size());

    left = enabled ? wetOutL : delayedDryL;
    right = enabled ? wetOutR : delayedDryR;
}

} // namespace vimbrel::dsp
