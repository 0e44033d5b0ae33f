#include "dsp/KickStage.h"

#include "dsp/VectorMath.h"

#include <algorithm>
#include <cmath>

namespace vimbrel::dsp
{
namespace
{
// 2Q of the Butterworth sections (Q = 1/sqrt(2)).
constexpr double butterworthDivisor = 1.4142135623730951;
constexpr double pi = 3.141592653589793;

// 6 dB and 3 dB as amplitude ratios, ln(10) / 20 for dB to an exponent of e, and its inverse.
constexpr double lowRiseRatio = 1.9952623149688795;
constexpr double clickRiseRatio = 1.4125375446227544;
constexpr double dbToNeper = 0.11512925464970229;
constexpr double neperToDb = 8.685889638065035;

int lengthOf(double seconds, double sampleRate)
{
    return static_cast<int>(std::floor(seconds * sampleRate + 0.5));
}

double coefficientOf(double seconds, double sampleRate)
{
    return std::exp(-1.0 / (seconds * sampleRate));
}

// Zeroth-order modified Bessel function of the first kind, first 60 terms of its power series.
double besselI0(double z)
{
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 60; ++k)
    {
        const double factor = z / (2.0 * k);
        term *= factor * factor;
        sum += term;
    }
    return sum;
}

// Linear-phase low-pass at 140 Hz: a Kaiser-windowed (beta 6) sinc of 2 x centre + 1 taps, normalised
// to a DC gain of exactly 1.
std::vector<double> designBandFilter(int centre, double sampleRate)
{
    const int n = 2 * centre + 1;
    const double a = 280.0 / sampleRate;
    const double i0Beta = besselI0(6.0);
    std::vector<double> h(static_cast<std::size_t>(n));
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double x = pi * a * (i - centre);
        const double sinc = (i == centre) ? 1.0 : std::sin(x) / x;
        const double r = (n > 1) ? 2.0 * i / (n - 1) - 1.0 : 0.0;
        const double w = besselI0(6.0 * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0Beta;
        h[static_cast<std::size_t>(i)] = a * sinc * w;
        sum += h[static_cast<std::size_t>(i)];
    }
    for (auto& tap : h)
        tap /= sum;
    return h;
}

// Attack when the new value is above the follower, release otherwise: y = x + c (y - x).
void follow(double& y, double x, double attack, double release) noexcept
{
    y = x + (x > y ? attack : release) * (y - x);
}
} // namespace

void KickStage::prepare(double newSampleRate, bool lowLatencyMode)
{
    sampleRate = newSampleRate;
    lowLatency = lowLatencyMode;
    firDelay = lengthOf(0.023, sampleRate);
    historyLength = lengthOf(0.05, sampleRate);
    minInterval = lengthOf(0.12, sampleRate);
    preRoll = lengthOf(0.01, sampleRate);
    attackLength = lengthOf(0.005, sampleRate);
    holdLength = lengthOf(0.2, sampleRate);
    decayLength = lengthOf(0.05, sampleRate);

    const auto band = designBandFilter(firDelay, sampleRate);
    for (auto& filter : bandFilters)
    {
        filter.prepare(band.size());
        filter.setFilter(band, true);
    }

    const double q = butterworthDivisor / 2.0;
    for (auto& section : bandLowPass)
        section.setLowPass(140.0, q, sampleRate);
    lowDetector[0].setHighPass(30.0, q, sampleRate);
    lowDetector[1] = lowDetector[0];
    lowDetector[2].setLowPass(140.0, q, sampleRate);
    lowDetector[3] = lowDetector[2];
    clickDetector[0].setHighPass(2000.0, q, sampleRate);
    clickDetector[1] = clickDetector[0];
    clickDetector[2].setLowPass(8000.0, q, sampleRate);
    clickDetector[3] = clickDetector[2];

    fastAttack = coefficientOf(0.001, sampleRate);
    fastRelease = coefficientOf(0.04, sampleRate);
    clickAttack = coefficientOf(0.0005, sampleRate);
    clickRelease = coefficientOf(0.02, sampleRate);
    slowAttack = coefficientOf(0.025, sampleRate);
    slowRelease = coefficientOf(0.3, sampleRate);
    gainSmoothing = coefficientOf(0.008, sampleRate);

    const std::size_t dryLength = lowLatency ? 1 : static_cast<std::size_t>(latency());
    dryDelayLeft.assign(dryLength, 0.0);
    dryDelayRight.assign(dryLength, 0.0);
    lowHistory.assign(static_cast<std::size_t>(historyLength), 1.0); // 0 dB until overwritten
    clickHistory.assign(static_cast<std::size_t>(historyLength), 1.0);

    // An onset stays pending from its detection for this many samples, and onsets are at least
    // `minInterval` apart: reserve for the most that can be pending at once (3 at any audio rate).
    const long long pendingSpan = (lowLatency ? 0 : latency() - preRoll) + envelopeLength() - 1;
    const auto mostPending = static_cast<std::size_t>(std::max(0LL, pendingSpan) / std::max(1, minInterval) + 2);
    onsets.clear();
    if (onsets.capacity() < std::max<std::size_t>(16, mostPending))
        onsets.reserve(std::max<std::size_t>(16, mostPending));

    for (auto* section : {&bandLowPass[0], &bandLowPass[1], &lowDetector[0], &lowDetector[1], &lowDetector[2],
                          &lowDetector[3], &clickDetector[0], &clickDetector[1], &clickDetector[2],
                          &clickDetector[3]})
        section->reset();
    lowEnvelope = clickEnvelope = 0.0;
    fastLevel = slowLevel = gainDb = 0.0;
    dryPosition = historyPosition = 0;
    clock = 0;
    lastOnset = -minInterval; // an onset may come at once
}

double KickStage::envelopeAt(std::int64_t age) const noexcept
{
    if (age < 0 || age >= envelopeLength())
        return 0.0;
    if (age < attackLength)
        return static_cast<double>(age + 1) / attackLength;
    if (age < attackLength + holdLength)
        return 1.0;
    return 1.0 - static_cast<double>(age - attackLength - holdLength + 1) / decayLength;
}

VIMBREL_AVX2_CLONES void KickStage::process(double& left, double& right) noexcept
{
    const double inL = left;
    const double inR = right;

    // Detector bands of the mid signal.
    double lo = (inL + inR) * 0.5;
    double hi = lo;
    for (auto& section : lowDetector)
        lo = section.process(lo);
    for (auto& section : clickDetector)
        hi = section.process(hi);
    follow(lowEnvelope, std::abs(lo), fastAttack, fastRelease);
    follow(clickEnvelope, std::abs(hi), clickAttack, clickRelease);

    // Rise of both levels over the last 50 ms: a rise of 6 dB (3 dB) or more, compared as a ratio of
    // the levels plus their -180 dB floor, which saves two logarithms per sample.
    const double low = lowEnvelope + 1e-9;
    const double click = clickEnvelope + 1e-9;
    const double oldLow = lowHistory[historyPosition];
    const double oldClick = clickHistory[historyPosition];
    lowHistory[historyPosition] = low;
    clickHistory[historyPosition] = click;
    if (++historyPosition == lowHistory.size())
        historyPosition = 0;

    if (clock >= historyLength && low >= lowRiseRatio * oldLow && click >= clickRiseRatio * oldClick
        && clock - lastOnset >= minInterval)
    {
        lastOnset = clock;
        // Scheduled against the delayed audio, 10 ms ahead of the detected jump. Without a delay
        // (low latency) the envelope cannot lead the jump: it starts at the detection with its full
        // rise, since starting it part-way would switch the boost on in one step, an audible click.
        // The reserve made at preparation exceeds what can be pending; the guard only keeps that
        // promise absolute.
        if (onsets.size() == onsets.capacity())
            onsets.erase(onsets.begin());
        onsets.push_back(clock - std::min<long long>(preRoll, latency()) + latency());
    }

    // Band split.
    double dryL, dryR, lowL, lowR;
    if (lowLatency)
    {
        dryL = inL;
        dryR = inR;
        lowL = bandLowPass[0].process(inL);
        lowR = bandLowPass[1].process(inR);
    }
    else
    {
        dryL = dryDelayLeft[dryPosition];
        dryR = dryDelayRight[dryPosition];
        dryDelayLeft[dryPosition] = inL;
        dryDelayRight[dryPosition] = inR;
        lowL = bandFilters[0].process(inL);
        lowR = bandFilters[1].process(inR);
    }
    if (++dryPosition == dryDelayLeft.size())
        dryPosition = 0;

    // Envelope: overlapping onsets combine by their maximum; entries are in time order, so the
    // finished ones form a prefix.
    const std::int64_t total = envelopeLength();
    double e = 0.0;
    std::size_t finished = 0;
    for (const long long start : onsets)
    {
        const std::int64_t age = clock - start;
        e = std::max(e, envelopeAt(age));
        if (age >= total - 1)
            ++finished;
    }
    if (finished > 0)
        onsets.erase(onsets.begin(), onsets.begin() + static_cast<std::ptrdiff_t>(finished));

    // Fast against slow level of the low band.
    const double p = std::max(std::abs(lowL), std::abs(lowR));
    follow(fastLevel, p, fastAttack, fastRelease);
    follow(slowLevel, p, slowAttack, slowRelease);
    simd::Double2 levels; // natural logarithms of both levels at once
    simd::log(simd::Double2{fastLevel + 1e-9, slowLevel + 1e-9}, levels);
    const double d = neperToDb * (levels[0] - levels[1]); // dB

    const double g = std::clamp(thumpAmount * d, 0.0, thumpDepth) + std::clamp(-tailAmount * d, 0.0, tailDepth);
    gainDb = g + gainSmoothing * (gainDb - g);

    ++clock;

    if (enabled)
    {
        // 10^(e gainDb / 20) - 1, exactly 0 while no envelope is open.
        double boost = 0.0;
        if (e > 0.0)
        {
            simd::Double2 power;
            simd::exp(simd::Double2{e * gainDb * dbToNeper, 0.0}, power);
            boost = power[0] - 1.0;
        }
        left = dryL + boost * lowL;
        right = dryR + boost * lowR;
    }
    else
    {
        left = dryL;
        right = dryR;
    }
}

} // namespace vimbrel::dsp
