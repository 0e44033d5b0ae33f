#include "dsp/KickStage.h"

#include "dsp/VectorMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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
    bandFilters.prepare(band.size());
    bandFilters.setFilter(band, true);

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
    detectorAttack = simd::Double2{fastAttack, clickAttack};
    detectorRelease = simd::Double2{fastRelease, clickRelease};
    levelAttack = simd::Double2{fastAttack, slowAttack};
    levelRelease = simd::Double2{fastRelease, slowRelease};

    const auto setLanes = [](LaneSections& lanes, int k, const Biquad& lane0, const Biquad& lane1) {
        lanes.b0[k] = simd::Double2{lane0.b0, lane1.b0};
        lanes.b1[k] = simd::Double2{lane0.b1, lane1.b1};
        lanes.b2[k] = simd::Double2{lane0.b2, lane1.b2};
        lanes.a1[k] = simd::Double2{lane0.a1, lane1.a1};
        lanes.a2[k] = simd::Double2{lane0.a2, lane1.a2};
        lanes.z1[k] = lanes.z2[k] = simd::Double2{};
    };
    for (int k = 0; k < 4; ++k)
    {
        setLanes(detectorState, k, lowDetector[k], clickDetector[k]);
        setLanes(bandState, k, bandLowPass[0], bandLowPass[1]);
    }

    dryLength = lowLatency ? 1 : static_cast<std::size_t>(latency());
    dryDelay.assign(2 * dryLength, 0.0);
    history.assign(2 * static_cast<std::size_t>(historyLength), 1.0); // 0 dB until overwritten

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
    detectorEnvelopes = levels = simd::Double2{};
    gainDb = 0.0;
    dryPosition = historyPosition = 0;
    clock = 0;
    lastOnset = -minInterval; // an onset may come at once
    blockStart = 0;
    boostsReady = false;
    lastAge = envelopeLength() - 1;
}

namespace
{
using simd::Double2;

// One section of each lane, in transposed direct form II, the arithmetic of `Biquad::process` lane by lane
// (with fused multiply-adds where the calling function has them).
inline __attribute__((always_inline)) Double2 runSection(KickStage::LaneSections& lanes, int k, Double2 x) noexcept
{
    const Double2 y = lanes.b0[k] * x + lanes.z1[k];
    lanes.z1[k] = lanes.b1[k] * x - lanes.a1[k] * y + lanes.z2[k];
    lanes.z2[k] = lanes.b2[k] * x - lanes.a2[k] * y;
    return y;
}

// The same without fused multiply-adds, whatever the function is compiled for: each product is rounded before
// it is summed, as in `Biquad::process`, so the low band of low-latency mode keeps its values bit for bit.
inline __attribute__((always_inline)) Double2 rounded(Double2 x) noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    // An empty statement that the compiler must assume may change the value in the register: the product is
    // thus complete (rounded) before the sum uses it and cannot be fused into it. No instruction is emitted.
    asm("" : "+x"(x));
#endif
    return x;
}

inline __attribute__((always_inline)) Double2 runSectionUnfused(KickStage::LaneSections& lanes, int k,
                                                                Double2 x) noexcept
{
    const Double2 y = rounded(lanes.b0[k] * x) + lanes.z1[k];
    lanes.z1[k] = rounded(rounded(lanes.b1[k] * x) - rounded(lanes.a1[k] * y)) + lanes.z2[k];
    lanes.z2[k] = rounded(lanes.b2[k] * x) - rounded(lanes.a2[k] * y);
    return y;
}

// Attack where the new value is above the follower, release otherwise: y = x + c (y - x), lane by lane.
inline __attribute__((always_inline)) void follow(Double2& y, Double2 x, Double2 attack, Double2 release) noexcept
{
    y = x + (x > y ? attack : release) * (y - x);
}

inline __attribute__((always_inline)) std::uint64_t bitsOf(double x) noexcept
{
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

inline __attribute__((always_inline)) Double2 magnitude(Double2 x) noexcept
{
    return (Double2)((simd::Bits2)x & 0x7fffffffffffffffULL);
}
} // namespace

// The whole stage is compiled with fused multiply-add where the processor has it; the detector's values
// round differently in their last bits from a build without, far too little to move an onset.
VIMBREL_AVX2_FMA_CLONES void KickStage::process(double& left, double& right) noexcept
{
    const double inL = left;
    const double inR = right;

    // Detector bands of the mid signal: the low band in lane 0, the click band in lane 1.
    Double2 bands = Double2{} + (inL + inR) * 0.5;
    for (int k = 0; k < 4; ++k)
        bands = runSection(detectorState, k, bands);
    follow(detectorEnvelopes, magnitude(bands), detectorAttack, detectorRelease);

    // Rise of both levels over the last 50 ms: a rise of 6 dB (3 dB) or more, compared as a ratio of
    // the levels plus their -180 dB floor, which saves two logarithms per sample.
    const Double2 now = detectorEnvelopes + 1e-9;
    double* const past = history.data() + 2 * historyPosition;
    const Double2 old{past[0], past[1]};
    past[0] = now[0];
    past[1] = now[1];
    if (++historyPosition == static_cast<std::size_t>(historyLength))
        historyPosition = 0;
    const auto risen = now >= Double2{lowRiseRatio, clickRiseRatio} * old;

    if ((risen[0] & risen[1]) != 0 && clock >= historyLength && clock - lastOnset >= minInterval)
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

    if (lowLatency)
    {
        // Envelope: overlapping onsets combine by their maximum.
        double e = 0.0;
        for (const long long start : onsets)
            e = std::max(e, envelopeAt(clock - start));
        // Entries are in time order, so the finished ones (their last contribution, 0, taken) form a prefix.
        while (!onsets.empty() && clock - onsets.front() >= lastAge)
            onsets.erase(onsets.begin());

        // Band split, then the levels of the low band, sample by sample.
        const Double2 lows = runSectionUnfused(bandState, 0, Double2{inL, inR});
        const double p = std::max(std::abs(lows[0]), std::abs(lows[1]));
        follow(levels, Double2{} + p, levelAttack, levelRelease);
        Double2 logLevels; // natural logarithms of both levels at once
        simd::log(Double2(levels + 1e-9), logLevels);
        const double d = neperToDb * (logLevels[0] - logLevels[1]); // dB
        // Both clamps as maxima and minima (the same values as std::clamp), so that no branch depends on the
        // sign of d.
        const double g = std::min(std::max(thumpAmount * d, 0.0), thumpDepth)
                         + std::min(std::max(-tailAmount * d, 0.0), tailDepth);
        gainDb = g + gainSmoothing * (gainDb - g);
        ++clock;
        if (enabled)
        {
            // 10^(e gainDb / 20) - 1, exactly 0 while no envelope is open.
            double boost = 0.0;
            if (e > 0.0)
            {
                Double2 power;
                simd::exp(Double2{e * gainDb * dbToNeper, 0.0}, power);
                boost = power[0] - 1.0;
            }
            left = inL + boost * lows[0];
            right = inR + boost * lows[1];
        }
        return;
    }

    // The envelopes of this block are in `boosts` already; an entry leaves the list once its envelope has
    // given its last contribution, 0 (at most one per sample, since the start times differ).
    if (!onsets.empty() && clock - onsets.front() >= lastAge)
        onsets.erase(onsets.begin());

    double* const dry = dryDelay.data() + 2 * dryPosition;
    const double dryL = dry[0];
    const double dryR = dry[1];
    dry[0] = inL;
    dry[1] = inR;
    if (++dryPosition == dryLength)
        dryPosition = 0;

    const std::size_t at = bandFilters.getPosition();
    if (at == 0)
        beginBlock();
    else
    {
        // The amounts the block's gains were made with, compared bit for bit.
        if ((bitsOf(thumpAmount) ^ bitsOf(blockAmounts[0])) | (bitsOf(thumpDepth) ^ bitsOf(blockAmounts[1]))
            | (bitsOf(tailAmount) ^ bitsOf(blockAmounts[2])) | (bitsOf(tailDepth) ^ bitsOf(blockAmounts[3])))
            gainsFrom(at);
    }
    double lowL, lowR;
    bandFilters.process(inL, inR, lowL, lowR);
    gainDb = gains[at];
    ++clock;

    if (enabled)
    {
        if (!boostsReady)
            boostsFrom(at);
        left = dryL + boosts[at] * lowL;
        right = dryR + boosts[at] * lowR;
    }
    else
    {
        left = dryL;
        right = dryR;
    }
}

namespace
{
// The gain in dB for a level difference of d dB: both clamps as maxima and minima (the same values as
// std::clamp), so that no branch depends on the sign of d.
inline __attribute__((always_inline)) double gainFor(double d, const double amounts[4]) noexcept
{
    return std::min(std::max(amounts[0] * d, 0.0), amounts[1]) + std::min(std::max(-amounts[2] * d, 0.0), amounts[3]);
}
} // namespace

VIMBREL_AVX2_FMA_CLONES void KickStage::beginBlock() noexcept
{
    blockStart = clock;
    const double amounts[4] = {thumpAmount, thumpDepth, tailAmount, tailDepth};
    std::memcpy(blockAmounts, amounts, sizeof amounts);
    boostsReady = false;

    // Three steps per group of four samples: the level followers, the logarithms of both levels (two samples
    // per vector), and the smoothed gain of the group before, whose logarithms are known by then. The two
    // followers and the smoothing are chains of dependent operations, one step after the other; in one loop
    // the processor runs them side by side.
    constexpr std::size_t group = 4;
    const double* lowL = bandFilters.outputLeft();
    const double* lowR = bandFilters.outputRight();
    Double2 followers = levels;
    double smoothed = gainDb; // after the sample before the block
    for (std::size_t start = 0; start <= StereoConvolver::blockSize; start += group)
    {
        if (start < StereoConvolver::blockSize)
        {
            for (std::size_t i = start; i < start + group; ++i)
            {
                const double p = std::max(std::abs(lowL[i]), std::abs(lowR[i]));
                follow(followers, Double2{} + p, levelAttack, levelRelease);
                levelWork[2 * i] = followers[0] + 1e-9;
                levelWork[2 * i + 1] = followers[1] + 1e-9;
            }
            for (std::size_t i = start; i < start + group; i += 2)
            {
                simd::Double4 logLevels;
                simd::log(simd::load(levelWork.data() + 2 * i), logLevels);
                levelDifferences[i] = neperToDb * (logLevels[0] - logLevels[1]);
                levelDifferences[i + 1] = neperToDb * (logLevels[2] - logLevels[3]);
            }
        }
        if (start > 0)
            for (std::size_t i = start - group; i < start; ++i)
            {
                const double g = gainFor(levelDifferences[i], amounts);
                smoothed = g + gainSmoothing * (smoothed - g);
                gains[i] = smoothed;
            }
    }
    levels = followers;

    if (enabled)
        boostsFrom(0);
}

VIMBREL_AVX2_FMA_CLONES void KickStage::gainsFrom(std::size_t first) noexcept
{
    const double amounts[4] = {thumpAmount, thumpDepth, tailAmount, tailDepth};
    std::memcpy(blockAmounts, amounts, sizeof amounts);
    double smoothed = gainDb; // after the sample before `first`
    for (std::size_t i = first; i < StereoConvolver::blockSize; ++i)
    {
        const double g = gainFor(levelDifferences[i], amounts);
        smoothed = g + gainSmoothing * (smoothed - g);
        gains[i] = smoothed;
    }
    boostsReady = false;
}

VIMBREL_AVX2_FMA_CLONES void KickStage::boostsFrom(std::size_t first) noexcept
{
    using simd::Double4;
    boostsReady = true;
    const std::size_t from = first & ~std::size_t{3}; // whole vectors; the ones before `first` come out the same
    if (onsets.empty())
    {
        std::fill(boosts.begin() + static_cast<std::ptrdiff_t>(from), boosts.end(), 0.0);
        return;
    }
    const double attack = attackLength;
    const double attackAndHold = attackLength + holdLength;
    const double total = static_cast<double>(envelopeLength());
    const double decay = decayLength;
    const double fallOffset = attackAndHold - 1.0;
    for (std::size_t i = from; i < StereoConvolver::blockSize; i += 4)
    {
        const double base = static_cast<double>(blockStart + static_cast<std::int64_t>(i));
        const Double4 now = Double4{0.0, 1.0, 2.0, 3.0} + base;
        // The envelope of each onset by its age (exact integers as doubles), the largest of them.
        Double4 e{};
        for (const long long start : onsets)
        {
            const Double4 age = now - static_cast<double>(start);
            const Double4 rise = (age + 1.0) / attack;
            const Double4 fall = 1.0 - (age - fallOffset) / decay;
            Double4 contribution = age < attackAndHold ? Double4{1.0, 1.0, 1.0, 1.0} : fall;
            contribution = age < attack ? rise : contribution;
            contribution = ((age < 0.0) | (age >= total)) ? Double4{} : contribution;
            e = e < contribution ? contribution : e;
        }
        // 10^(e gainDb / 20) - 1, exactly 0 while no envelope is open.
        Double4 power;
        simd::exp(Double4(e * simd::load(gains.data() + i) * dbToNeper), power);
        simd::at(boosts.data() + i) = e > 0.0 ? power - 1.0 : Double4{};
    }
}

} // namespace vimbrel::dsp
