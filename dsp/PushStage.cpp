#include "dsp/PushStage.h"

#include "dsp/ExpLog.h"
#include "dsp/ShortExpLog.h"
#include "dsp/Simd.h"
#include "dsp/VectorMath.h"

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
// 20 / ln(10): a natural logarithm in decibels.
constexpr double decibelsPerNeper = 8.6858896380650365530;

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

typedef double Double2 __attribute__((vector_size(16)));

// The same filter on both channels, one channel per lane, with the states held by value (in registers
// over a run) and written back at its end. Each lane computes exactly what `Biquad::process` does.
struct BiquadPair
{
    explicit BiquadPair(const std::array<Biquad, 2>& filters) noexcept
        : b0{filters[0].b0, filters[1].b0}, b1{filters[0].b1, filters[1].b1}, b2{filters[0].b2, filters[1].b2},
          a1{filters[0].a1, filters[1].a1}, a2{filters[0].a2, filters[1].a2}, z1{filters[0].z1, filters[1].z1},
          z2{filters[0].z2, filters[1].z2}
    {
    }

    [[gnu::always_inline]] void process(const Double2& input, Double2& output) noexcept
    {
        const Double2 y = b0 * input + z1;
        z1 = b1 * input - a1 * y + z2;
        z2 = b2 * input - a2 * y;
        output = y;
    }

    void store(std::array<Biquad, 2>& filters) const noexcept
    {
        for (int c = 0; c < 2; ++c)
        {
            filters[static_cast<std::size_t>(c)].z1 = z1[c];
            filters[static_cast<std::size_t>(c)].z2 = z2[c];
        }
    }

    Double2 b0, b1, b2, a1, a2, z1, z2;
};

// True when any lane of a comparison's result is set.
[[gnu::always_inline]] inline bool anyLane(const Int4& mask) noexcept
{
    const Int4 folded = mask | __builtin_shufflevector(mask, mask, 2, 3, 0, 1);
    return (folded[0] | folded[1]) != 0;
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

// ---- History ----------------------------------------------------------------------------------

void PushStage::History::prepare(std::size_t longestDelay, std::size_t runLength)
{
    values.assign(longestDelay + runLength, 0.0);
    at = 0;
}

void PushStage::History::clear() noexcept
{
    std::fill(values.begin(), values.end(), 0.0);
    at = 0;
}

void PushStage::History::write(const double* in, std::size_t count) noexcept
{
    const std::size_t size = values.size();
    const std::size_t first = std::min(count, size - at);
    std::copy_n(in, first, values.data() + at);
    std::copy_n(in + first, count - first, values.data());
    at = (at + count) % size;
}

void PushStage::History::read(std::size_t distance, double* out, std::size_t count) const noexcept
{
    // The ring holds the run just written and at least `distance` values before it.
    const std::size_t size = values.size();
    const std::size_t from = (at + 2 * size - count - distance) % size;
    const std::size_t first = std::min(count, size - from);
    std::copy_n(values.data() + from, first, out);
    std::copy_n(values.data(), count - first, out + first);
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
    upKernel = &Oversampler::kernelFor(lowLatency);
    downTaps = &RunOversampler::downTapsFor(lowLatency);
    phaseTaps = upKernel->phaseTaps;
    // Whole vectors from a line's start, and room for the history, the runs and one vector past them.
    lineStride = static_cast<std::size_t>(phaseTaps + span + 4);
    lines.assign(2 * lineCount * lineStride, 0.0);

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
    smoothingMinimum.prepare(static_cast<std::size_t>(delay) + 1);

    // The split kernel is loaded in both modes, so that its memory does not depend on the mode.
    designSplitKernel();

    const auto averageRing = static_cast<std::size_t>(averageLength) + 1;
    fullMinimum.prepare(averageRing);
    filteredMinimum.prepare(averageRing);
    slowHold.prepare(static_cast<std::size_t>(roundToInt(0.025 * sampleRate)) + 1);

    fastRelease = std::exp(-1.0 / (0.0001 * sampleRate));
    attackCoefficient = std::exp(-1.0 / (std::max(attackMs, 0.1) * 0.001 * sampleRate));
    releaseCoefficient = std::exp(-1.0 / (std::max(releaseMs, 0.1) * 0.001 * sampleRate));
    setCeiling(ceilingDb);

    const int splitLag = lowLatency ? 0 : firDelay + 256;
    const int passes = oversamplingLatency();
    dryDelay = splitLag + delay + 2 * passes + lookahead + passes; // the wet road's delay
    for (auto& history : dry)
        history.prepare(static_cast<std::size_t>(dryDelay), maxRun);
    for (auto& history : limiterDelay)
        history.prepare(static_cast<std::size_t>(lookahead), maxRun);
    alignLeft.assign(static_cast<std::size_t>(splitLag) + 1, 0.0);
    alignRight.assign(alignLeft.size(), 0.0);
    fullAverages.assign(averageRing, 0.0);
    inverseAverageCount = 1.0 / static_cast<double>(averageRing);
    filteredAverages.assign(averageRing, 0.0);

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
    std::fill(lines.begin(), lines.end(), 0.0);
    fill = 0;
    run = Run{};
    for (auto& history : dry)
        history.clear();
    std::fill(alignLeft.begin(), alignLeft.end(), 0.0);
    std::fill(alignRight.begin(), alignRight.end(), 0.0);
    alignIndex = smoothIndex = 0;
    smoothingMinimum.reset();
    smoothReductionDb = 0.0;
    detectorHighPass[0].reset();
    detectorHighPass[1].reset();
    fullMinimum.reset();
    filteredMinimum.reset();
    slowHold.reset();
    std::fill(fullAverages.begin(), fullAverages.end(), 0.0);
    std::fill(filteredAverages.begin(), filteredAverages.end(), 0.0);
    for (auto& history : limiterDelay)
        history.clear();
    averageIndex = 0;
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
    enabled = on;
}

void PushStage::delayedInput(double* left, double* right, std::size_t count) const noexcept
{
    delayedInput(0, left, static_cast<int>(count));
    delayedInput(1, right, static_cast<int>(count));
}

void PushStage::delayedInput(int channel, double* out, int count) const noexcept
{
    dry[static_cast<std::size_t>(channel)].read(static_cast<std::size_t>(dryDelay), out,
                                                static_cast<std::size_t>(count));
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

// ---- Processing ---------------------------------------------------------------------------------

VIMBREL_AVX2_FMA_CLONES void PushStage::process(double* left, double* right, std::size_t count) noexcept
{
    // The mode is fixed by `prepare`: each mode gets its own copy of the run, with its oversampling
    // kernel and its split known at compile time.
    while (count > 0)
    {
        const int length = static_cast<int>(std::min<std::size_t>(count, maxRun));
        if (fill + length > span)
            shiftLines();
        if (lowLatency)
            processRun<(Oversampler::lowLatencyTaps - 1) / 4>(left, right, length);
        else
            processRun<(Oversampler::normalTaps - 1) / 4>(left, right, length);
        fill += length;
        left += length;
        right += length;
        count -= static_cast<std::size_t>(length);
    }
}

void PushStage::shiftLines() noexcept
{
    // The last M values of every line become its history at the start.
    const auto history = static_cast<std::size_t>(phaseTaps);
    for (std::size_t start = 0; start < lines.size(); start += lineStride)
        std::copy_n(lines.begin() + static_cast<std::ptrdiff_t>(start + static_cast<std::size_t>(fill)), history,
                    lines.begin() + static_cast<std::ptrdiff_t>(start));
    fill = 0;
}

template <int M>
[[gnu::always_inline]] inline void PushStage::processRun(double* left, double* right, int count) noexcept
{
    run.length = count;
    splitAndSmooth<M>(left, right, count);

    // The clipper and the limiter run whether the section is on or off, so that switching it on continues
    // from the present instead of from silence or from what they held when it was switched off. While off,
    // their output only keeps the last pass current, and the clipping read-out ignores them.
    if (enabled)
        clipAndLimit<M>(count);
    else
        clipAndLimitWhileOff<M>(count);

    // The last clip at four times the rate, a clamp at the ceiling, and the dry road while off.
    const auto finalL = rows(0, finalDown);
    const auto finalR = rows(1, finalDown);
    up<M>(finalIn, [&](int phase, int n, Double4& valuesL, Double4& valuesR) {
        clamp(valuesL, ceilingGain);
        clamp(valuesR, ceilingGain);
        simd::at(finalL[phase] + n) = valuesL;
        simd::at(finalR[phase] + n) = valuesR;
    });
    down<M>(finalDown, run.out[0], run.out[1]);
    if (enabled)
    {
        for (int n = 0; n < count; ++n)
        {
            left[n] = std::min(ceilingGain, std::max(-ceilingGain, run.out[0][n]));
            right[n] = std::min(ceilingGain, std::max(-ceilingGain, run.out[1][n]));
        }
    }
    else
    {
        std::copy_n(run.dry[0], count, left);
        std::copy_n(run.dry[1], count, right);
    }
}

template <int M>
[[gnu::always_inline]] inline void PushStage::clipAndLimit(int count) noexcept
{
    // The clip curve is chosen once per run: a plain clamp without softness.
    if (softness <= 0.0)
        clipStages<M, false>(count);
    else
        clipStages<M, true>(count);
    limit(count);
}

template <int M>
VIMBREL_AVX2_FMA_CLONES void PushStage::clipAndLimitWhileOff(int count) noexcept
{
    const double heldInputPeak = inputPeak;
    const double heldOutputPeak = outputPeak;
    clipAndLimit<M>(count);
    inputPeak = heldInputPeak;
    outputPeak = heldOutputPeak;
    for (int c = 0; c < 2; ++c)
        delayedInput(c, run.dry[c], count);
}

template <int M>
[[gnu::always_inline]] inline void PushStage::splitAndSmooth(const double* left, const double* right,
                                                             int count) noexcept
{
    // In low-latency mode the split is a biquad with no lag and the smoothing has no lookahead, so
    // those rings would hold a single value: they return what was just written and are left out.
    constexpr bool brief = M == (Oversampler::lowLatencyTaps - 1) / 4;
    // Dry road, used while the section is off.
    dry[0].write(left, static_cast<std::size_t>(count));
    dry[1].write(right, static_cast<std::size_t>(count));
    // Both channels' filters run side by side, their states held in registers over the run.
    BiquadPair split(splitLowPass);
    BiquadPair smoothing(smoothLowPass);
    for (int n = 0; n < count; ++n)
    {
        const Double2 in = {left[n], right[n]};

        // Band split; the high band is the aligned input minus the low band, so the two sum exactly.
        Double2 aligned = in, low;
        if constexpr (brief)
        {
            split.process(in, low);
        }
        else
        {
            aligned[0] = writeThenRead(alignLeft, alignIndex, in[0]);
            aligned[1] = writeThenRead(alignRight, alignIndex, in[1]);
            alignIndex = next(alignIndex, alignLeft.size());
            low[0] = splitFilters[0].process(in[0]);
            low[1] = splitFilters[1].process(in[1]);
        }
        const Double2 high = aligned - low;

        // The softening's detector: the driven high band's peak, over the lookahead (without one, it is
        // taken four samples at a time below).
        if constexpr (!brief)
        {
            const double drivenPeak = -std::max(std::abs(high[0]), std::abs(high[1])) * highDrive;
            run.smoothing[n] = 1e-12 - smoothingMinimum.push(drivenPeak);
        }

        // The softening applies to the bands D samples later.
        Double2 smoothed;
        smoothing.process(high, smoothed);
        const Double2 upper = high - smoothed;
        if constexpr (brief)
        {
            for (int c = 0; c < 2; ++c)
            {
                run.low[c][n] = low[c];
                run.high[c][n] = high[c];
                run.upper[c][n] = upper[c];
            }
        }
        else
        {
            const std::size_t readIndex = next(smoothIndex, smoothLow[0].size());
            for (std::size_t c = 0; c < 2; ++c)
            {
                smoothLow[c][smoothIndex] = low[c];
                smoothHigh[c][smoothIndex] = high[c];
                smoothUpper[c][smoothIndex] = upper[c];
                run.low[c][n] = smoothLow[c][readIndex];
                run.high[c][n] = smoothHigh[c][readIndex];
                run.upper[c][n] = smoothUpper[c][readIndex];
            }
            smoothIndex = readIndex;
        }
    }
    split.store(splitLowPass);
    smoothing.store(smoothLowPass);

    // Softening of the high band's upper part: the deeper the driven high band reaches into the 12 dB
    // below the ceiling, the more (up to 6 dB at the ceiling, scaled by "Clipper Smooth"). The level in
    // dB is taken only where the detector reaches that range.
    for (int n = 0; n < count; n += 4)
    {
        if constexpr (brief)
        {
            const Double4 magnitudeL = (Double4) ((Int4) simd::load(run.high[0] + n) & INT64_MAX);
            const Double4 magnitudeR = (Double4) ((Int4) simd::load(run.high[1] + n) & INT64_MAX);
            // std::max's choice, so that a NaN in the left channel is passed on as in the scalar form.
            const Double4 peak = magnitudeL < magnitudeR ? magnitudeR : magnitudeL;
            simd::at(run.smoothing + n) = 1e-12 + peak * highDrive;
        }
        const Double4 detected = simd::load(run.smoothing + n);
        const Int4 inRange = detected >= smoothSkipLevel;
        Double4 target = {};
        if (smooth != 0.0 && anyLane(inRange))
        {
            Double4 logLevel;
            simd::log(detected, logLevel);
            const Double4 level = logLevel * decibelsPerNeper;
            Double4 t = (level - (ceilingDb - 12.0)) / 12.0;
            t = t < 1.0 ? t : 1.0;
            t = t < 0.0 ? 0.0 : t;
            target = inRange ? smooth * maxSmoothDb * t : target;
        }
        simd::at(run.smoothing + n) = target;
    }
    double reduction = smoothReductionDb;
    for (int n = 0; n < count; ++n)
    {
        const double target = run.smoothing[n];
        if (target > reduction)
            reduction = target;
        else
            reduction = target + (reduction - target) * smoothRelease;
        run.smoothing[n] = reduction;
    }
    smoothReductionDb = reduction;
    for (int n = 0; n < count; n += 4)
    {
        const Double4 reductionDb = simd::load(run.smoothing + n);
        const Int4 reduced = reductionDb != 0.0;
        if (!anyLane(reduced))
            continue;
        Double4 gain;
        simd::exp(-reductionDb * nepersPerDb, gain);
        const Double4 cut = reduced ? 1.0 - gain : Double4{};
        for (int c = 0; c < 2; ++c)
            simd::at(run.high[c] + n) = simd::load(run.high[c] + n) - simd::load(run.upper[c] + n) * cut;
    }
}

template <bool Soft>
[[gnu::always_inline]] inline void PushStage::clip(Double4& left, Double4& right) const noexcept
{
    if constexpr (!Soft)
    {
        clamp(left, ceilingGain);
        clamp(right, ceilingGain);
        return;
    }
    // Linear up to the knee k, then a tanh that approaches the ceiling without reaching it. The tanh is
    // evaluated only when a value of either channel lies beyond the knee (a NaN does not, and passes
    // unchanged); the values within the knee are left as they are.
    const Double4 magnitudeL = (Double4) ((Int4) left & INT64_MAX);
    const Double4 magnitudeR = (Double4) ((Int4) right & INT64_MAX);
    const Int4 beyondL = magnitudeL > clipKnee;
    const Int4 beyondR = magnitudeR > clipKnee;
    if (!anyLane(beyondL | beyondR))
        return;
    Double4 tL, tR;
    tanhOfPositive((magnitudeL - clipKnee) * inverseClipRange, tL);
    tanhOfPositive((magnitudeR - clipKnee) * inverseClipRange, tR);
    const Double4 shapedL = tL * clipRange + clipKnee;
    const Double4 shapedR = tR * clipRange + clipKnee;
    left = beyondL ? (left < 0.0 ? -shapedL : shapedL) : left;
    right = beyondR ? (right < 0.0 ? -shapedR : shapedR) : right;
}

template <int M, typename Emit>
[[gnu::always_inline]] inline void PushStage::up(int input, Emit&& emit) noexcept
{
    const double* const in[2] = {line(0, input), line(1, input)};
    RunOversampler::up<M>(*upKernel, in, run.length, emit);
}

template <int M>
[[gnu::always_inline]] inline void PushStage::down(int input, double* left, double* right) noexcept
{
    const double* const in[2][4] = {
        {line(0, input), line(0, input + 1), line(0, input + 2), line(0, input + 3)},
        {line(1, input), line(1, input + 1), line(1, input + 2), line(1, input + 3)}};
    double* const out[2] = {left, right};
    RunOversampler::down<M>(*downTaps, in, out, run.length);
}

template <int M, bool Soft>
[[gnu::always_inline]] inline void PushStage::clipStages(int count) noexcept
{
    // The driven bands, and the peak of their sum.
    for (int c = 0; c < 2; ++c)
    {
        double* high = line(c, highIn);
        double* low = line(c, lowIn);
        Double4 peak = {};
        for (int n = 0; n < count; n += 4)
        {
            const Double4 drivenHigh = simd::load(run.high[c] + n) * highDrive;
            const Double4 drivenLow = simd::load(run.low[c] + n) * lowDrive;
            simd::at(high + n) = drivenHigh;
            simd::at(low + n) = drivenLow;
            const Double4 sum = simd::load(run.high[c] + n) * highDrive + simd::load(run.low[c] + n) * lowDrive;
            const Double4 magnitude = (Double4) ((Int4) sum & INT64_MAX);
            peak = n + 4 <= count ? (peak < magnitude ? magnitude : peak) : peak;
        }
        for (int n = count & ~3; n < count; ++n)
            inputPeak = std::max(inputPeak, std::abs(run.high[c][n] * highDrive + run.low[c][n] * lowDrive));
        inputPeak = std::max({inputPeak, peak[0], peak[1], peak[2], peak[3]});
    }

    // Each band at four times the rate, clipped; one decimator takes the sum of both, which is the sum of
    // their decimated values to rounding, since decimation is linear and both use the same kernel.
    const auto bandsL = rows(0, bandsDown);
    const auto bandsR = rows(1, bandsDown);
    up<M>(highIn, [&](int phase, int n, Double4& valuesL, Double4& valuesR) {
        clip<Soft>(valuesL, valuesR);
        simd::at(bandsL[phase] + n) = valuesL;
        simd::at(bandsR[phase] + n) = valuesR;
    });
    up<M>(lowIn, [&](int phase, int n, Double4& valuesL, Double4& valuesR) {
        clip<Soft>(valuesL, valuesR);
        simd::at(bandsL[phase] + n) += valuesL;
        simd::at(bandsR[phase] + n) += valuesR;
    });
    down<M>(bandsDown, line(0, bandsIn), line(1, bandsIn));

    const auto sumL = rows(0, sumDown);
    const auto sumR = rows(1, sumDown);
    up<M>(bandsIn, [&](int phase, int n, Double4& valuesL, Double4& valuesR) {
        clip<Soft>(valuesL, valuesR);
        simd::at(sumL[phase] + n) = valuesL;
        simd::at(sumR[phase] + n) = valuesR;
    });
    down<M>(sumDown, run.clipped[0], run.clipped[1]);

    Double4 peak = {};
    for (int n = 0; n + 4 <= count; n += 4)
    {
        const Double4 magnitudeL = (Double4) ((Int4) simd::load(run.clipped[0] + n) & INT64_MAX);
        const Double4 magnitudeR = (Double4) ((Int4) simd::load(run.clipped[1] + n) & INT64_MAX);
        peak = peak < magnitudeL ? magnitudeL : peak;
        peak = peak < magnitudeR ? magnitudeR : peak;
    }
    for (int n = count & ~3; n < count; ++n)
        outputPeak = std::max({outputPeak, std::abs(run.clipped[0][n]), std::abs(run.clipped[1][n])});
    outputPeak = std::max({outputPeak, peak[0], peak[1], peak[2], peak[3]});
}

[[gnu::always_inline]] inline void PushStage::wanted(const double* left, const double* right, double* result,
                                                    int count) const noexcept
{
    // Wanted reduction in dB so that the peak times the limiter gain sits at the ceiling; the level in dB
    // is taken only where it can reach the ceiling.
    for (int n = 0; n < count; n += 4)
    {
        const Double4 magnitudeL = (Double4) ((Int4) simd::load(left + n) & INT64_MAX);
        const Double4 magnitudeR = (Double4) ((Int4) simd::load(right + n) & INT64_MAX);
        const Double4 peak = magnitudeL < magnitudeR ? magnitudeR : magnitudeL;
        const Double4 level = peak * limiterGain + 1e-12;
        const Int4 reaches = level >= limiterSkipLevel;
        Double4 cut = {};
        if (anyLane(reaches))
        {
            Double4 logLevel;
            simd::log(level, logLevel);
            const Double4 v = ceilingDb - logLevel * decibelsPerNeper;
            cut = reaches && v < 0.0 ? v : cut;
        }
        simd::at(result + n) = cut;
    }
}

[[gnu::always_inline]] inline void PushStage::limit(int count) noexcept
{
    BiquadPair highPass(detectorHighPass);
    for (int n = 0; n < count; ++n)
    {
        Double2 filtered;
        highPass.process(Double2{run.clipped[0][n], run.clipped[1][n]}, filtered);
        run.filtered[0][n] = filtered[0];
        run.filtered[1][n] = filtered[1];
    }
    highPass.store(detectorHighPass);
    wanted(run.clipped[0], run.clipped[1], run.fullWanted, count);
    wanted(run.filtered[0], run.filtered[1], run.filteredWanted, count);
    limiterGains(count);

    // The gain would lag by A - W and the signal lags by A, so that the reduction a peak needs is complete
    // when the peak leaves the lookahead; W is A in both modes (5 ms is more than either lookahead, and
    // W is 1 where A is 0), so the gain needs no delay.
    double* wetL = line(0, finalIn);
    double* wetR = line(1, finalIn);
    for (int c = 0; c < 2; ++c)
    {
        limiterDelay[c].write(run.clipped[c], static_cast<std::size_t>(count));
        limiterDelay[c].read(static_cast<std::size_t>(lookahead), line(c, finalIn), static_cast<std::size_t>(count));
    }
    for (int n = 0; n < count; n += 4)
    {
        const Double4 gainDb = simd::load(run.gainDb + n);
        Double4 gain;
        simd::exp(gainDb * nepersPerDb, gain);
        gain = gainDb == 0.0 ? limiterGain : limiterGain * gain;
        simd::at(wetL + n) = simd::load(wetL + n) * gain;
        simd::at(wetR + n) = simd::load(wetR + n) * gain;
    }
}

[[gnu::always_inline]] inline void PushStage::limiterGains(int count) noexcept
{
    const auto length = static_cast<std::size_t>(count);
    fullMinimum.pushRun(run.fullWanted, run.fullMinimum, length);
    filteredMinimum.pushRun(run.filteredWanted, run.filteredMinimum, length);

    // The first W samples after a start meet the silence of the cleared delay lines.
    int start = 0;
    while (start < count && warmup < averageLength)
    {
        ++warmup;
        run.gainDb[start++] = 0.0;
    }

    double full = fullSum, filtered = filteredSum;
    std::size_t at = averageIndex;
    for (int n = start; n < count; ++n)
    {
        const double fullMin = run.fullMinimum[n];
        const double filteredMin = run.filteredMinimum[n];
        full += fullMin - fullAverages[at];
        fullAverages[at] = fullMin;
        filtered += filteredMin - filteredAverages[at];
        filteredAverages[at] = filteredMin;
        at = next(at, fullAverages.size());
        run.fullAverage[n] = full * inverseAverageCount;
        run.slowTarget[n] = filtered * inverseAverageCount;
    }
    fullSum = full;
    filteredSum = filtered;
    averageIndex = at;
    slowHold.pushRun(run.slowTarget + start, run.slowTarget + start, static_cast<std::size_t>(count - start));

    double fast = fastEnvelopeDb, slow = slowEnvelopeDb;
    for (int n = start; n < count; ++n)
    {
        const double fullAverage = run.fullAverage[n];
        const double slowTarget = run.slowTarget[n];
        if (fast > fullAverage)
            fast = fullAverage;
        else
            fast = fullAverage + (fast - fullAverage) * fastRelease;

        if (slow > slowTarget)
            slow = slow + (1.0 - attackCoefficient) * (slowTarget - slow);
        else
            slow = slowTarget + (slow - slowTarget) * releaseCoefficient;

        run.gainDb[n] = slow < fast ? slow : fast;
    }
    fastEnvelopeDb = fast;
    slowEnvelopeDb = slow;
}

} // namespace vimbrel::dsp
