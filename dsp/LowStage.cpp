#include "LowStage.h"

#include "BassNote.h"
#include "VectorMath.h"

#include <algorithm>
#include <cmath>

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

// ln(10): powers of ten below are taken as exp(v ln 10), which costs a fraction of std::pow and
// differs from it by a few units in the last place.
constexpr double ln10 = 2.302585092994046;

// 10 / ln(10), for 10 log10(p) as one natural logarithm.
constexpr double powerToDb = 4.342944819032518;

double powerOfTen(double v) noexcept
{
    return std::exp(v * ln10);
}

// Softplus ln(1 + e^u), without overflow for large u.
double softPlus(double u) noexcept
{
    return u > 30.0 ? u + std::log1p(std::exp(-u)) : std::log1p(std::exp(u));
}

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

    for (size_t i = 0; i < contourShapes.size(); ++i)
        contourShapes[i] = peakShape(contourFrequencies[i], contourQs[i], sampleRate);
    for (size_t i = 0; i < bassShapes.size(); ++i)
        bassShapes[i] = peakShape(bassFrequencies[i], bassQs[i], sampleRate);

    harmonicFilters[0].setLowPass(0.8026 * f, 0.6433, sampleRate);
    harmonicFilters[1].setLowPass(0.7502 * f, 0.4225, sampleRate);

    // 0 dB up to an amount of 0.125, then -0.5 dB per doubling of the amount: -1 dB at 0.5, -1.5 dB at 1.
    const double makeupDb = a > 0.0 ? std::min(0.0, -0.5 * std::log2(a) - 1.5) : 0.0;
    makeup = std::pow(10.0, makeupDb / 20.0);
    amountDb = a > 0.0 ? 20.0 * std::log10(a) : 0.0;

    updateCountdown = 0;
}

VIMBREL_AVX2_CLONES double LowStage::process(double mid) noexcept
{
    if (!active)
        return mid;

    // Level detector: power of the low end, then peak-of-sine dB with a rise set by roundness.
    const double h = detector.process(mid);
    const double h2 = h * h;
    detectorPower = h2 + powerCoefficient * (detectorPower - h2);
    const double k = powerToDb * std::log(detectorPower + 1e-12) + sinePeakDb;
    // Rise or fall picked by a vector compare: the level hovers around the detector's value, where a branch
    // would mispredict often.
    const simd::Double2 rising = simd::Double2{k} > simd::Double2{levelDb} ? simd::Double2{attackCoefficient}
                                                                           : simd::Double2{releaseCoefficient};
    levelDb = k + rising[0] * (levelDb - k);

    if (updateCountdown == 0)
    {
        designForLevel(levelDb);
        updateCountdown = updateInterval - 1;
    }
    else
    {
        --updateCountdown;
    }

    double y = contourFilters[0].process(mid);
    y = contourFilters[1].process(y);
    y = bassFilters[0].process(y);
    y = bassFilters[1].process(y);
    y = bassFilters[2].process(y);

    // Harmonic generator: the filtered bass normalised by its running peak, shaped by Chebyshev
    // polynomials (4 s^3 - 3 s for the third harmonic, -2 s^2 for the second) and scaled back. The clamp
    // keeps a transient far above the recent power from driving the cubic term.
    const double y2 = y * y;
    bandPower = y2 + harmonicCoefficient * (bandPower - y2);
    const double r = std::sqrt(2.0 * bandPower) + 1e-9;

    // Both sources divided by r in one vector division.
    const simd::Double2 sources = simd::Double2{harmonicFilters[0].process(y), harmonicFilters[1].process(y)} / r;
    // The clamps as maxima and minima (the values of std::clamp), without branches.
    const double s2 = std::min(std::max(sources[0], -1.5), 1.5);
    const double s3 = std::min(std::max(sources[1], -1.5), 1.5);
    const double s3Squared = s3 * s3;
    thirdPower = s3Squared + harmonicCoefficient * (thirdPower - s3Squared);

    const double e =
        r * (thirdGain * (4.0 * s3Squared * s3 - 6.0 * thirdPower * s3) - 2.0 * secondGain * s2 * s2);

    return (y + dcBlocker.process(e)) * makeup;
}

void LowStage::designForLevel(double x) noexcept
{
    // The four level weights (1 + 10^((x + offset) / spread))^exponent: 1 at low levels, falling toward 0 as
    // the level x (dB) rises; each as exp(exponent x log1p(10^((x + offset) / spread))). Their chains of
    // library calls are independent, so each step is taken for all four side by side, which lets the calls
    // overlap.
    const double contourPower = powerOfTen((x + 23.374) / 13.23);
    const double bassPower0 = powerOfTen((x + 2.605) / 24.749);
    const double bassPower1 = powerOfTen((x + 78.229) / 31.831);
    const double bassPower2 = powerOfTen((x + 89.981) / 41.146);
    const double contourLog = std::log1p(contourPower);
    const double bassLog0 = std::log1p(bassPower0);
    const double bassLog1 = std::log1p(bassPower1);
    const double bassLog2 = std::log1p(bassPower2);
    const double contourWeight = std::exp(-0.2936 * contourLog);
    const double bassWeight0 = std::exp(-1.645 * bassLog0);
    const double bassWeight1 = std::exp(-0.182 * bassLog1);
    const double bassWeight2 = std::exp(-0.351 * bassLog2);

    // The five peaking amplitudes A = 10^(gainDb / 40), side by side for the same reason.
    const double contourAmplitude0 = powerOfTen(contourWeight * contourGainsDb[0] / 40.0);
    const double contourAmplitude1 = powerOfTen(contourWeight * contourGainsDb[1] / 40.0);
    const double bassAmplitude0 = powerOfTen(bassWeight0 * bassGainsDb[0] / 40.0);
    const double bassAmplitude1 = powerOfTen(bassWeight1 * bassGainsDb[1] / 40.0);
    const double bassAmplitude2 = powerOfTen(bassWeight2 * bassGainsDb[2] / 40.0);
    setPeakAmplitude(contourFilters[0], contourShapes[0], contourAmplitude0);
    setPeakAmplitude(contourFilters[1], contourShapes[1], contourAmplitude1);
    setPeakAmplitude(bassFilters[0], bassShapes[0], bassAmplitude0);
    setPeakAmplitude(bassFilters[1], bassShapes[1], bassAmplitude1);
    setPeakAmplitude(bassFilters[2], bassShapes[2], bassAmplitude2);

    if (settings.amount > 0.0)
    {
        secondGain = powerOfTen((1.336 * amountDb - 3.709 - 27.68 * softPlus((-22.036 - x) / 20.0)) / 20.0);
        thirdGain =
            powerOfTen((1.164 * amountDb - 6.336 - 5.035749 * softPlus((-19.353 - x) / 5.703)) / 20.0);
    }
    else
    {
        secondGain = 0.0;
        thirdGain = 0.0;
    }
}

LowStage::PeakShape LowStage::peakShape(double f, double q, double sampleRate) noexcept
{
    const auto [s, c] = Biquad::sinCos(f, sampleRate);
    return {s / (2.0 * q), c};
}

// The cookbook peaking form, term for term as Biquad::setPeak computes it, from the cached shape and the
// amplitude A (taken through exp, within a few units in the last place of the std::pow that Biquad uses).
void LowStage::setPeakAmplitude(Biquad& filter, const PeakShape& shape, double a) noexcept
{
    const double alphaTimesA = shape.alpha * a;
    const double alphaOverA = shape.alpha / a;
    const double a0 = 1.0 + alphaOverA;
    const double minusTwoCos = -2.0 * shape.cosine;

    filter.b0 = (1.0 + alphaTimesA) / a0;
    filter.b1 = minusTwoCos / a0;
    filter.b2 = (1.0 - alphaTimesA) / a0;
    filter.a1 = minusTwoCos / a0;
    filter.a2 = (1.0 - alphaOverA) / a0;
}

} // namespace vimbrel::dsp
