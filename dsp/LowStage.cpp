#include "LowStage.h"

#include "BassNote.h"
#include "VectorMath.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vimbrel::dsp
{

namespace
{

constexpr double detectorFrequency = 300.0; // Hz: the level follows the low end only
constexpr double dcBlockerFrequency = 20.0; // Hz: removes the constant of the even-harmonic term
constexpr double butterworthQ = 0.7071;

constexpr double powerTime = 0.01;    // s
constexpr double releaseTime = 0.3;   // s
constexpr double harmonicTime = 0.05; // s

constexpr double contourQs[LowStage::numContourFilters] = {1.2704, 1.3714};

// dB of the peak of a sine whose mean power is p: 10 log10(p) + 10 log10(2).
constexpr double sinePeakDb = 3.0103;

constexpr double silenceLevelDb = -120.0;

constexpr double ln10 = 2.302585092994046;

// 10 / ln(10), for 10 log10(p) as one natural logarithm.
constexpr double powerToDb = 4.342944819032518;

// The four level weights (1 + 10^((x + offset) / spread))^exponent of contour, bass 0, bass 1, bass 2.
constexpr double weightOffsets[4] = {23.374, 2.605, 78.229, 89.981};
constexpr double weightSpreads[4] = {13.23, 24.749, 31.831, 41.146};
constexpr double weightExponents[4] = {-0.2936, -1.645, -0.182, -0.351};

// The level x (dB) the re-design sees is held to +-1000 dB, far outside anything the detector produces
// (-120 .. about +20 dB for any finite programme), so that every exponential stays in its domain.
constexpr double designLevelLimit = 1000.0;

// The detector's level in dB, 10 log10(p) + sinePeakDb for a power p > 0 (a positive normal number: the
// detector adds 1e-12 to its power), from a table of 128 subintervals of the mantissa and a short series.
// With p = 2^e z, z in [0.7056, 1.4112), and z = c (1 + r), c the middle of the subinterval of z and
// |r| < 0.0039: 10 log10(p) = e 10 log10(2) + 10 log10(c) + 10 log10(1 + r). The series of ln(1 + r) to r^6
// leaves out less than 1e-17 dB; each table value is rounded once; the result is within 2e-14 dB of the
// exact value (as close as 10 log10 through the library's logarithm). No division: from p to the level is a
// load, a multiply-add and three steps of the series.
class DetectorDecibels
{
public:
    DetectorDecibels() noexcept
    {
        for (std::uint64_t i = 0; i < tableSize; ++i)
        {
            const double centre =
                explog::fromBits(offset + (i << (52 - tableBits)) + (1ULL << (51 - tableBits)));
            const double inverse = 1.0 / centre;
            entries[i].inverseCentre = inverse;
            entries[i].decibels = sinePeakDb - powerToDb * std::log(inverse);
        }
    }

    double operator()(double p) const noexcept
    {
        // An overflowed power gives an infinite level and a NaN a NaN, as through the library's logarithm.
        if (!(p <= 1.7976931348623157e308))
            return p;

        const std::uint64_t bits = explog::toBits(p);
        const std::uint64_t shifted = bits - offset;
        const auto& entry = entries[(shifted >> (52 - tableBits)) % tableSize];
        const double e = static_cast<double>(static_cast<std::int64_t>(shifted) >> 52);
        const double z = explog::fromBits(bits - (shifted & (0xfffULL << 52)));
        const double r = z * entry.inverseCentre - 1.0;

        // 10 log10(1 + r) + e x (the low part of 10 log10(2)) in Estrin's order.
        const double r2 = r * r;
        const double r4 = r2 * r2;
        const double first = r * powerToDb + e * decibelsPerOctaveLow;
        const double second = r * (powerToDb / 3.0) - powerToDb / 2.0;
        const double third = r * (powerToDb / 5.0) - powerToDb / 4.0 + r2 * (-powerToDb / 6.0);
        const double series = r2 * second + first + r4 * third;
        return (e * decibelsPerOctaveHigh + entry.decibels) + series;
    }

private:
    static constexpr int tableBits = 7;
    static constexpr std::uint64_t tableSize = 1u << tableBits;
    // Bits of 0.7056: subtracting them leaves the exponent e and the subinterval of z in the top bits.
    static constexpr std::uint64_t offset = 0x3fe6955500000000ULL;
    // 10 log10(2) = 3.01029995663981195214 split into 40 leading bits, so that e x high is exact for every
    // exponent, and the rest.
    static constexpr double decibelsPerOctaveHigh = 3.010299956640665;
    static constexpr double decibelsPerOctaveLow = -8.532344317057106e-13;

    struct Entry
    {
        double inverseCentre; // 1 / c
        double decibels;      // 10 log10(c) + sinePeakDb
    };
    Entry entries[tableSize];
};

const DetectorDecibels detectorDecibels;

double onePoleCoefficient(double seconds, double sampleRate) noexcept
{
    return std::exp(-1.0 / (seconds * sampleRate));
}

} // namespace

LowStage::Settings LowStage::settingsFromParameters(float bassOn, float bass, float bassNote,
                                                    float roundness) noexcept
{
    Settings s;
    s.frequency = static_cast<double>(bassNoteFrequency(bassNote));

    if (!(bassOn > 0.5f))
    {
        s.amount = -1.0;
    }
    else
    {
        const double b = static_cast<double>(bass) / 100.0;
        s.amount =
            b > 0.0 ? (std::sqrt(std::min(1.0, b) * 9.884 * 31.09 + 4.45843225) - 2.1115) / 15.545 : 0.0;
    }

    s.roundness = static_cast<double>(roundness) / 100.0;
    return s;
}

void LowStage::prepare(double newSampleRate, bool /*lowLatency*/) noexcept
{
    sampleRate = newSampleRate;

    detector.setLowPass(detectorFrequency, butterworthQ, sampleRate);
    dcBlocker.setHighPass(dcBlockerFrequency, butterworthQ, sampleRate);

    powerCoefficient = onePoleCoefficient(powerTime, sampleRate);
    releaseCoefficient = onePoleCoefficient(releaseTime, sampleRate);
    harmonicCoefficient = onePoleCoefficient(harmonicTime, sampleRate);
    powerGain = 1.0 - powerCoefficient;
    twoBandPowerGain = 2.0 - 2.0 * harmonicCoefficient;
    cubicSquareGain = 6.0 * harmonicCoefficient - 2.0;
    cubicPowerGain = 6.0 * harmonicCoefficient;

    set(settings);
    reset();
}

void LowStage::reset() noexcept
{
    for (auto& filter : bassFilters)
        filter.reset();
    for (auto& filter : contourFilters)
        filter.reset();
    detector.reset();
    dcBlocker.reset();
    for (auto& filter : harmonicFilters)
        filter.reset();

    detectorPower = 0.0;
    bandPower = 0.0;
    thirdPower = 0.0;
    levelDb = silenceLevelDb;
    updateCountdown = 0;
}

void LowStage::set(const Settings& newSettings) noexcept
{
    settings = newSettings;
    active = settings.amount >= 0.0;

    // Rise time constant 100^(1 - roundness) x 3 ms: 300 ms at 0, 30 ms at 0.5, 3 ms at 1. A roundness
    // outside 0 .. 1 is held to it (NaN takes the middle), so the detector can never run away.
    double roundness = settings.roundness;
    if (std::isnan(roundness))
        roundness = 0.5;
    roundness = std::clamp(roundness, 0.0, 1.0);
    attackCoefficient = std::exp(-1.0 / (std::pow(100.0, 1.0 - roundness) * 3.0 * 0.001 * sampleRate));

    if (!active)
        return;

    const double a = settings.amount;

    // The tuning note from the parameter is always 32.7 .. 123.5 Hz; a frequency that is not a positive
    // number falls back to A1 rather than turning every coefficient into NaN.
    const double f =
        std::isfinite(settings.frequency) && settings.frequency > 0.0 ? settings.frequency : 55.0;
    const double d = std::log2(f / 55.0);

    contourFrequencies[0] = 1.0928 * f;
    contourGainsDb[0] = 2.3923 * (1.0 - 0.0089 * d);
    contourFrequencies[1] = 0.514 * f;
    contourGainsDb[1] = -0.8069;

    bassFrequencies[0] = f * (0.9695 - 0.0281 * a - 0.0513 * d);
    bassQs[0] = std::max(0.2, 3.0222 - 1.8505 * a);
    bassGainsDb[0] = (1.0 - 0.0404 * d) * std::max(0.0, 2.1115 * a + 7.7725 * a * a);

    bassFrequencies[1] = f * (1.2554 + 0.1957 * a - 0.1663 * d);
    bassQs[1] = std::max(0.2, 1.4173 - 0.0083 * a);
    bassGainsDb[1] = (1.0 + 0.6378 * d) * std::max(0.0, 13.4333 * a - 6.7214 * a * a);

    bassFrequencies[2] = f * (0.5836 - 0.148 * a + 0.0181 * d);
    bassQs[2] = std::max(0.2, 1.7703 + 0.3487 * a);
    bassGainsDb[2] = -(1.0 + 0.7646 * d) * std::max(0.0, 13.8427 * a - 0.9977 * a * a);

    // Lanes: contour 0, contour 1, bass 0, bass 1, bass 2.
    const double peakFrequencies[5] = {contourFrequencies[0], contourFrequencies[1], bassFrequencies[0],
                                       bassFrequencies[1], bassFrequencies[2]};
    const double peakQs[5] = {contourQs[0], contourQs[1], bassQs[0], bassQs[1], bassQs[2]};
    const double peakGainsDb[5] = {contourGainsDb[0], contourGainsDb[1], bassGainsDb[0], bassGainsDb[1],
                                   bassGainsDb[2]};
    for (int i = 0; i < 5; ++i)
    {
        const auto [sine, cosine] = Biquad::sinCos(peakFrequencies[i], sampleRate);
        peakAlpha[i] = sine / (2.0 * peakQs[i]);
        peakMinusTwoCos[i] = -2.0 * cosine;
        amplitudeScale[i] = peakGainsDb[i] * (ln10 / 40.0);
    }

    harmonicFilters[0].setLowPass(0.8026 * f, 0.6433, sampleRate);
    harmonicFilters[1].setLowPass(0.7502 * f, 0.4225, sampleRate);

    // 0 dB up to an amount of 0.125, then -0.5 dB per doubling of the amount: -1 dB at 0.5, -1.5 dB at 1.
    const double makeupDb = a > 0.0 ? std::min(0.0, -0.5 * std::log2(a) - 1.5) : 0.0;
    makeup = std::pow(10.0, makeupDb / 20.0);
    amountDb = a > 0.0 ? 20.0 * std::log10(a) : 0.0;
    inverseMakeup = 1.0 / makeup;
    dcInputGains[0] = dcBlocker.b1 / (makeup * dcBlocker.b0);
    dcInputGains[1] = dcBlocker.b2 / (makeup * dcBlocker.b0);
    secondExponent = (1.336 * amountDb - 3.709) * (ln10 / 20.0);
    thirdExponent = (1.164 * amountDb - 6.336) * (ln10 / 20.0);

    updateCountdown = 0;
}

VIMBREL_AVX2_FMA_CLONES void LowStage::designForLevel(double level) noexcept
{
    using simd::Double4;
    const double x = std::min(std::max(level, -designLevelLimit), designLevelLimit);

    // Level weights: (1 + p)^exponent with p = 10^((x + offset) / spread), as exp(exponent ln(1 + p)). The
    // sum 1 + p rounds p by at most half a unit of 1, so ln(1 + p) is off by at most 1.2e-16 absolute; times
    // an exponent of at most 1.645 that is a few units in the last place of the weight, even where p is tiny.
    const Double4 xs = Double4{} + x;
    const Double4 scales = {ln10 / weightSpreads[0], ln10 / weightSpreads[1], ln10 / weightSpreads[2],
                            ln10 / weightSpreads[3]};
    const Double4 offsets = {weightOffsets[0] * scales[0], weightOffsets[1] * scales[1],
                             weightOffsets[2] * scales[2], weightOffsets[3] * scales[3]};
    const Double4 exponents = {weightExponents[0], weightExponents[1], weightExponents[2],
                               weightExponents[3]};

    // The softplus terms sp(u) = ln(1 + e^u) of the two harmonic gains, side by side with them, as
    // max(u, 0) + ln(1 + e^-|u|), which never overflows.
    const double u2 = (-22.036 - x) / 20.0;
    const double u3 = (-19.353 - x) / 5.703;
    const Double4 us = {u2, u3, 0.0, 0.0};
    const Double4 negativeMagnitudes = us < 0.0 ? us : -us;

    Double4 powers, tails;
    simd::exp(Double4(xs * scales + offsets), powers);
    simd::exp(negativeMagnitudes, tails);
    Double4 logs, tailLogs;
    simd::log(Double4(1.0 + powers), logs);
    simd::log(Double4(1.0 + tails), tailLogs);
    Double4 weights;
    simd::exp(Double4(exponents * logs), weights);

    const double softPlus2 = std::max(u2, 0.0) + tailLogs[0];
    const double softPlus3 = std::max(u3, 0.0) + tailLogs[1];

    // The five peaking amplitudes A = 10^(weight x gainDb / 40) and the two harmonic gains in one pass.
    const Double4 weightsA = __builtin_shufflevector(weights, weights, 0, 0, 1, 2);
    const Double4 argumentsA =
        weightsA * Double4{amplitudeScale[0], amplitudeScale[1], amplitudeScale[2], amplitudeScale[3]};
    const Double4 argumentsB = {weights[3] * amplitudeScale[4],
                                secondExponent - 27.68 * (ln10 / 20.0) * softPlus2,
                                thirdExponent - 5.035749 * (ln10 / 20.0) * softPlus3, 0.0};
    Double4 amplitudesA, amplitudesB;
    simd::exp(argumentsA, amplitudesA);
    simd::exp(argumentsB, amplitudesB);

    // The cookbook peaking form with numerator and denominator multiplied by A, so that one division
    // serves all five coefficients: b0 = (A + alpha A^2) / (A + alpha), b1 = a1 = -2 cos(w0) A / (A + alpha),
    // b2 = (A - alpha A^2) / (A + alpha), a2 = (A - alpha) / (A + alpha).
    const auto design = [](const Double4& amplitude, const double* alpha, const double* minusTwoCos,
                           Double4& b0, Double4& b1, Double4& b2, Double4& a2)
    {
        const Double4 al = {alpha[0], alpha[1], alpha[2], alpha[3]};
        const Double4 inverse = 1.0 / (amplitude + al);
        const Double4 alphaA2 = al * amplitude * amplitude;
        b0 = (amplitude + alphaA2) * inverse;
        b1 = Double4{minusTwoCos[0], minusTwoCos[1], minusTwoCos[2], minusTwoCos[3]} * amplitude * inverse;
        b2 = (amplitude - alphaA2) * inverse;
        a2 = (amplitude - al) * inverse;
    };
    Double4 b0A, b1A, b2A, a2A, b0B, b1B, b2B, a2B;
    design(amplitudesA, peakAlpha, peakMinusTwoCos, b0A, b1A, b2A, a2A);
    design(amplitudesB, peakAlpha + 4, peakMinusTwoCos + 4, b0B, b1B, b2B, a2B);

    Biquad* const filters[5] = {&contourFilters[0], &contourFilters[1], &bassFilters[0], &bassFilters[1],
                                &bassFilters[2]};
    for (int i = 0; i < 4; ++i)
    {
        filters[i]->b0 = b0A[i];
        filters[i]->b1 = b1A[i];
        filters[i]->b2 = b2A[i];
        filters[i]->a1 = b1A[i];
        filters[i]->a2 = a2A[i];
    }
    filters[4]->b0 = b0B[0];
    filters[4]->b1 = b1B[0];
    filters[4]->b2 = b2B[0];
    filters[4]->a1 = b1B[0];
    filters[4]->a2 = a2B[0];

    if (settings.amount > 0.0)
    {
        secondGain = amplitudesB[1];
        thirdGain = amplitudesB[2];
    }
    else
    {
        secondGain = 0.0;
        thirdGain = 0.0;
    }
    // Products along the peaking cascade: a sample reaches the output of filter k scaled by the b0 of
    // filters 0 .. k.
    cascadeGains[0] = filters[0]->b0;
    for (int i = 1; i < 5; ++i)
        cascadeGains[i] = cascadeGains[i - 1] * filters[i]->b0;

    twoPowerGain = twoBandPowerGain * cascadeGains[4];

    const double outputScale = makeup * dcBlocker.b0;
    thirdOutputScale = outputScale * thirdGain;
    secondOutputScale = -2.0 * outputScale * secondGain;
}

namespace
{

// The state step of a transposed direct form II section whose output for `input` is already known. The
// terms of the output come last, so that (with fused multiply-adds) the next state is one step after the
// output.
inline __attribute__((always_inline)) void advance(Biquad& filter, double input, double output) noexcept
{
    const double fromInput1 = filter.b1 * input + filter.z2;
    const double fromInput2 = filter.b2 * input;
    filter.z1 = fromInput1 - filter.a1 * output;
    filter.z2 = fromInput2 - filter.a2 * output;
}

// Biquad::process with the state step above.
inline __attribute__((always_inline)) double step(Biquad& filter, double input) noexcept
{
    const double output = filter.b0 * input + filter.z1;
    advance(filter, input, output);
    return output;
}

// x held to -limit .. limit by a maximum and a minimum (a NaN comes out as -limit).
inline __attribute__((always_inline)) simd::Double2 clampTo(const simd::Double2& x, double limit) noexcept
{
#if defined(__SSE2__)
    return _mm_min_pd(_mm_max_pd(x, _mm_set1_pd(-limit)), _mm_set1_pd(limit));
#else
    const simd::Double2 low = simd::Double2{} - limit;
    const simd::Double2 high = simd::Double2{} + limit;
    const simd::Double2 raised = x > low ? x : low;
    return raised < high ? raised : high;
#endif
}

} // namespace

// The level detector: power of the low end, then peak-of-sine dB with a rise set by roundness.
inline __attribute__((always_inline)) void LowStage::detect(double mid) noexcept
{
    // The power as (1 - c) h^2 + c power: two steps from h.
    const double h = step(detector, mid);
    const double hScaled = powerGain * h;
    const double held = powerCoefficient * detectorPower;
    detectorPower = h * hScaled + held;
    const double k = detectorDecibels(h * hScaled + (held + 1e-12));
    // Rise or fall picked by a vector compare: the level hovers around the detector's value, where a branch
    // would mispredict often.
    const simd::Double2 rising = simd::Double2{k} > simd::Double2{levelDb}
                                     ? simd::Double2{attackCoefficient}
                                     : simd::Double2{releaseCoefficient};
    levelDb = k + rising[0] * (levelDb - k);
}

// The parts of the peaking filters' outputs that the states and b0 give before the next sample arrives:
// state k = b0 of filter k x state k-1 + z1 of filter k, from z1 of filter 0. Formed after every state step
// and every re-design, so that it always matches the states and coefficients the next sample meets.
inline __attribute__((always_inline)) void LowStage::sumCascadeStates() noexcept
{
    cascadeStates[0] = contourFilters[1].b0 * contourFilters[0].z1 + contourFilters[1].z1;
    cascadeStates[1] = bassFilters[0].b0 * cascadeStates[0] + bassFilters[0].z1;
    cascadeStates[2] = bassFilters[1].b0 * cascadeStates[1] + bassFilters[1].z1;
    cascadeStates[3] = bassFilters[2].b0 * cascadeStates[2] + bassFilters[2].z1;
}

// The peaking filters, the harmonic generator and the make-up gain.
inline __attribute__((always_inline)) double LowStage::shape(double mid) noexcept
{
    // The five peaking filters in series (contour 0, contour 1, bass 0, bass 1, bass 2). Each output is
    // b0 x input + z1, so the output of filter k is the sample times the product of the b0 of filters 0 .. k
    // plus a sum of the states that is known before the sample arrives (`cascadeStates`, formed at the end
    // of the previous sample): the sample reaches every output in one step instead of a chain of five.
    Biquad& p0 = contourFilters[0];
    Biquad& p1 = contourFilters[1];
    Biquad& p2 = bassFilters[0];
    Biquad& p3 = bassFilters[1];
    Biquad& p4 = bassFilters[2];
    const double state1 = cascadeStates[0];
    const double state2 = cascadeStates[1];
    const double state3 = cascadeStates[2];
    const double state4 = cascadeStates[3];
    const double y0 = cascadeGains[0] * mid + p0.z1;
    const double y1 = cascadeGains[1] * mid + state1;
    const double y2 = cascadeGains[2] * mid + state2;
    const double y3 = cascadeGains[3] * mid + state3;
    const double y = cascadeGains[4] * mid + state4;

    // Harmonic generator: the filtered bass normalised by its running peak, shaped by Chebyshev
    // polynomials (4 s^3 - 3 s for the third harmonic, -2 s^2 for the second) and scaled back. The clamp
    // keeps a transient far above the recent power from driving the cubic term. Twice the power is tracked
    // on the way (doubling is exact), as y x 2 (1 - c) y + c (2 bandPower), with 2 (1 - c) y formed from the
    // sample beside y itself: two steps from the sample to the square root.
    const double c = harmonicCoefficient;
    const double twoPower = y * (twoPowerGain * mid + twoBandPowerGain * state4) + c * (2.0 * bandPower);
    const double r = std::sqrt(twoPower) + 1e-9;

    // The filter states for the next sample early in the order of the code: the next sample's chain
    // starts from them.
    bandPower = 0.5 * twoPower;
    advance(p0, mid, y0);
    advance(p1, y0, y1);
    advance(p2, y1, y2);
    advance(p3, y2, y3);
    advance(p4, y3, y);
    sumCascadeStates();
    const double secondSource = step(harmonicFilters[0], y);
    const double thirdSource = step(harmonicFilters[1], y);

    // Both sources divided by r in one vector division, held to +-1.5 by a maximum and a minimum. The
    // normalised sources rarely leave that range, so the clamp sits behind a branch that is almost never
    // taken, which keeps its two steps off the chain to the output.
    simd::Double2 sources = simd::Double2{secondSource, thirdSource} / r;
    if (std::abs(sources[0]) > 1.5 || std::abs(sources[1]) > 1.5)
        sources = clampTo(sources, 1.5);
    const double s2 = sources[0];
    const double s3 = sources[1];
    const double s3Squared = s3 * s3;
    const double previousThirdPower = thirdPower;
    thirdPower = s3Squared + c * (previousThirdPower - s3Squared);

    // The output (y + dcBlocker(e)) x makeup, with e = r (thirdGain s3 (4 s3^2 - 6 thirdPower) -
    // 2 secondGain s2^2) the generated term, expanded so that three steps lead from the sources to the
    // output: 4 s3^2 - 6 thirdPower = (6 c - 2) s3^2 - 6 c thirdPower', where thirdPower' is the power
    // before this sample.
    Biquad& dc = dcBlocker;
    const double base = y * makeup + dc.z1 * makeup;
    const double cubic = cubicSquareGain * s3Squared - cubicPowerGain * previousThirdPower;
    const double output =
        ((thirdOutputScale * r) * s3) * cubic + (((secondOutputScale * r) * s2) * s2 + base);

    // The generated term reaches the output as makeup x dcBlocker.b0 x e = output - base; the DC blocker's
    // state step takes it in that form (its input coefficients divided by makeup x b0).
    const double generated = output - base;
    const double dcOutput = generated * inverseMakeup + dc.z1;
    const double fromInput1 = dcInputGains[0] * generated + dc.z2;
    const double fromInput2 = dcInputGains[1] * generated;
    dc.z1 = fromInput1 - dc.a1 * dcOutput;
    dc.z2 = fromInput2 - dc.a2 * dcOutput;
    return output;
}

VIMBREL_AVX2_FMA_CLONES double LowStage::process(double mid) noexcept
{
    if (!active)
        return mid;

    if (updateCountdown == 0)
    {
        // A re-design needs this sample's level before the filters run.
        detect(mid);
        designForLevel(levelDb);
        sumCascadeStates();
        updateCountdown = updateInterval - 1;
        return shape(mid);
    }

    // Otherwise the filters and the harmonic generator go first: theirs is the long chain to the output,
    // and the detector's work overlaps with it.
    --updateCountdown;
    const double output = shape(mid);
    // Keeps the compiler from moving the detector's code (the same in both branches) in front of the
    // filters; the processor still overlaps the two.
#if defined(__GNUC__)
    asm volatile("" ::: "memory");
#endif
    detect(mid);
    return output;
}

} // namespace vimbrel::dsp
