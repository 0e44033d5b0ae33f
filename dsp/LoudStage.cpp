#include "LoudStage.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace vimbrel::dsp
{

namespace
{
constexpr double pi = 3.14159265358979323846;

// The eleven band edges (Hz): band 0 lies below edge 0, band k between edges k - 1 and k, band 11 above
// edge 10.
constexpr double edges[LoudStage::edgeCount] = {70.0,   140.0,  250.0,  400.0,  630.0,  1000.0,
                                                1600.0, 2500.0, 4000.0, 6300.0, 10000.0};

// Band centres (Hz), the geometric means of the band limits with 35 Hz below band 0 and 16 kHz above
// band 11. A band's window is half a period of its centre.
constexpr double centres[LoudStage::bandCount] = {
    49.49747468305833,  98.99494936611666, 187.08286933869707, 316.22776601683796,
    501.9960159204453,  793.7253933193772, 1264.9110640673518, 2000.0,
    3162.2776601683795, 5019.960159204454, 7937.253933193771,  12649.110640673518};

constexpr double butterworthQ = 0.7071067811865476;

// Level below every ceiling: keeps the logarithm finite on silence.
constexpr double levelFloor = 1e-12;

// Deepest cut (dB) of the branch-free exponential in `gainsOfCuts`; deeper cuts, which only an input beyond
// 10^299 can cause, take std::pow.
constexpr double deepestFastCutDb = -6000.0;

// gains[k] = 10^(cuts[k] / 20) for the twelve bands; `deepest` is the smallest of the cuts.
//
// Cuts from deepestFastCutDb to 0 take a branch-free exponential, within 1e-14 relative down to -60 dB and
// 2e-13 at the deepest: exp(x) = 2^n x e^r with |r| <= ln(2) / 2, e^r by its Taylor polynomial of degree
// 11 (truncation below 7e-15 relative). Each step runs across all twelve bands, so that the compiler
// vectorises it and the twelve evaluations overlap instead of waiting on one another.
void gainsOfCuts(const double* cuts, double deepest, double* gains) noexcept
{
    constexpr int count = LoudStage::bandCount;
    if (deepest < deepestFastCutDb)
    {
        for (int k = 0; k < count; ++k)
            gains[k] = std::pow(10.0, cuts[k] / 20.0);
        return;
    }

    constexpr double dbToLog = 0.11512925464970229; // ln(10) / 20
    constexpr double log2e = 1.4426950408889634;
    constexpr double ln2High = 0.693145751953125; // 21 significant bits, so that n x ln2High is exact
    constexpr double ln2Low = 1.4286068203094172321e-06;
    constexpr double shifter = 6755399441055744.0; // 1.5 x 2^52: adding it rounds to an integer
    constexpr double taylor[] = {
        1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0,
        1.0 / 120.0,      1.0 / 24.0,      1.0 / 6.0,      0.5,           1.0,          1.0};

    double shifted[count], r[count], p[count];
    for (int k = 0; k < count; ++k)
    {
        const double x = cuts[k] * dbToLog;
        shifted[k] = x * log2e + shifter;
        const double n = shifted[k] - shifter;
        r[k] = (x - n * ln2High) - n * ln2Low;
        p[k] = taylor[0];
    }
    for (std::size_t c = 1; c < std::size(taylor); ++c)
    {
        const double coefficient = taylor[c];
        for (int k = 0; k < count; k += 2)
        {
            p[k] = p[k] * r[k] + coefficient;
            p[k + 1] = p[k + 1] * r[k + 1] + coefficient;
        }
    }

    // 2^n built in the exponent field; the low bits of `shifted` hold n + 2^51.
    std::int64_t shifterBits;
    std::memcpy(&shifterBits, &shifter, sizeof shifter);
    for (int k = 0; k < count; ++k)
    {
        std::int64_t shiftedBits;
        std::memcpy(&shiftedBits, &shifted[k], sizeof shiftedBits);
        const std::uint64_t scaleBits = static_cast<std::uint64_t>(shiftedBits - shifterBits + 1023) << 52;
        double scale;
        std::memcpy(&scale, &scaleBits, sizeof scale);
        gains[k] = p[k] * scale;
    }
}

double peakOf(double left, double right) noexcept
{
    return std::max(std::abs(left), std::abs(right));
}

// I0 by its power series, always 59 terms, for the Kaiser window of the band-edge kernels.
double besselI0(double z) noexcept
{
    double sum = 1.0;
    double term = 1.0;
    for (int m = 1; m <= 59; ++m)
    {
        const double ratio = z / (2.0 * m);
        term *= ratio * ratio;
        sum += term;
    }
    return sum;
}

// Linear-phase low-pass at `edge` Hz: a Kaiser-windowed (beta 6) sinc of 2 D + 1 taps, unit gain at 0 Hz.
std::vector<double> designEdgeKernel(double edge, double sampleRate, int centreTap)
{
    const int length = 2 * centreTap + 1;
    const double u = 2.0 * edge / sampleRate;
    const double i0Beta = besselI0(6.0);

    std::vector<double> h(static_cast<std::size_t>(length));
    double sum = 0.0;
    for (int i = 0; i < length; ++i)
    {
        const double x = static_cast<double>(i - centreTap);
        const double s = i == centreTap ? 1.0 : std::sin(pi * u * x) / (pi * u * x);
        const double t = 2.0 * static_cast<double>(i) / static_cast<double>(length - 1) - 1.0;
        const double r = std::sqrt(std::max(0.0, 1.0 - t * t));
        h[static_cast<std::size_t>(i)] = s * u * (besselI0(6.0 * r) / i0Beta);
        sum += h[static_cast<std::size_t>(i)];
    }
    for (double& tap : h)
        tap /= sum;
    return h;
}
} // namespace

void LoudStage::prepare(double newSampleRate, bool newLowLatency)
{
    sampleRate = newSampleRate;
    lowLatency = newLowLatency;
    firDelay = static_cast<int>(std::lround(0.023 * sampleRate));

    // Half a period of each band's centre, at least 3 ms (and at least one sample).
    int longest = 1;
    for (int k = 0; k < bandCount; ++k)
    {
        const double length = std::max(0.003 * sampleRate, 0.5 * sampleRate / centres[k]);
        bandWindows[static_cast<std::size_t>(k)] = std::max(1, static_cast<int>(std::lround(length)));
        longest = std::max(longest, bandWindows[static_cast<std::size_t>(k)]);
    }
    window = longest;

    for (auto& oversampler : oversamplers)
        oversampler.setLowLatency(lowLatency);

    // Normal mode: the FIR split with the convolver's block delay, three lookahead alignments of W - 1
    // samples each, and the oversampler's round trip. Low-latency mode: the oversampler alone.
    const int roundTrip = oversamplers[0].roundTripLatency();
    latency = lowLatency ? roundTrip
                         : firDelay + static_cast<int>(Convolver::latency) + 3 * (window - 1) + roundTrip;

    // Both splits are designed in either mode.
    const std::size_t kernelLength = static_cast<std::size_t>(2 * firDelay + 1);
    for (int k = 0; k < edgeCount; ++k)
    {
        const std::vector<double> kernel = designEdgeKernel(edges[k], sampleRate, firDelay);
        for (int c = 0; c < 2; ++c)
        {
            edgeSections[k][c].setLowPass(edges[k], butterworthQ, sampleRate);
            // Pending, so that each low-pass fades in over its first block of output.
            bandFilters[k][c].prepare(kernelLength);
            bandFilters[k][c].setFilter(kernel, true);
        }
    }

    const std::size_t splitDelay = static_cast<std::size_t>(firDelay) + Convolver::latency;
    splitDelayLeft.assign(splitDelay, 0.0);
    splitDelayRight.assign(splitDelay, 0.0);

    const auto longestWindow = static_cast<std::size_t>(window);
    for (std::size_t k = 0; k < bandCount; ++k)
    {
        const auto w = static_cast<std::size_t>(bandWindows[k]);
        // Normal mode centres the band's window on the sample W - 1 behind the newest.
        bandMaxima[k].prepare(lowLatency ? w : 2 * w - 1);
        levelRings[k].assign(longestWindow - w + 1);
        spreadPasses[k].prepare(w, longestWindow - w);
        residualPasses[k].prepare(w, longestWindow - w);
        cutRings[k].assign(longestWindow);
        // The first band of the same window, whose residual pass stands for this band's.
        residualSources[k] = k;
        for (std::size_t j = 0; j < k; ++j)
            if (bandWindows[j] == bandWindows[k])
            {
                residualSources[k] = j;
                break;
            }
    }
    headroomHistory.assign(longestWindow);
    bandHistory.assign(3 * (longestWindow - 1) + 1);

    bypassLeft.assign(static_cast<std::size_t>(latency), 0.0);
    bypassRight.assign(static_cast<std::size_t>(latency), 0.0);

    smoothing = std::exp(-1.0 / (0.02 * sampleRate));
    firstBlock = true;

    reset();
}

void LoudStage::reset() noexcept
{
    for (int k = 0; k < edgeCount; ++k)
        for (int c = 0; c < 2; ++c)
        {
            edgeSections[k][c].reset();
            bandFilters[k][c].clearHistory();
        }

    std::fill(splitDelayLeft.begin(), splitDelayLeft.end(), 0.0);
    std::fill(splitDelayRight.begin(), splitDelayRight.end(), 0.0);
    splitDelayIndex = 0;

    for (std::size_t k = 0; k < bandCount; ++k)
    {
        bandMaxima[k].reset();
        levelRings[k].clear();
        spreadPasses[k].reset();
        residualPasses[k].reset();
        cutRings[k].clear();
    }
    headroomHistory.clear();
    bandHistory.clear();

    for (auto& oversampler : oversamplers)
        oversampler.setLowLatency(lowLatency);

    std::fill(bypassLeft.begin(), bypassLeft.end(), 0.0);
    std::fill(bypassRight.begin(), bypassRight.end(), 0.0);
    bypassIndex = 0;
    deepestCutDb = 0.0;
}

void LoudStage::setCeiling(double newCeilingDb) noexcept
{
    if (newCeilingDb == ceilingDb)
        return;
    ceilingDb = newCeilingDb;
    ceilingGain = std::pow(10.0, ceilingDb / 20.0);
}

void LoudStage::setTargets(float loud, float densityTrim, float independence, float bassShelf) noexcept
{
    // The gain is summed in single precision, as the parameters arrive.
    const float gainDb = loud + densityTrim;
    if (!(gainDb == cachedGainDb))
    {
        cachedGainDb = gainDb;
        targetGain = std::pow(10.0, static_cast<double>(gainDb) / 20.0);
    }

    // Independence 0 % gives every band the full cut (1); 100 % scales a band's cut by its share of the
    // peak level, down to 0.2 for a silent band.
    targetOpenness =
        independence < 0.0f ? 1.0 : 1.0 - std::min(static_cast<double>(independence), 100.0) * 0.8 / 100.0;

    // Bass shelf: the full shelf on band 0, fading out by a smoothstep over the octave around 150 Hz.
    if (!(bassShelf == cachedBassShelf))
    {
        cachedBassShelf = bassShelf;
        const double shelfDb = static_cast<double>(bassShelf);
        targetBandTrims[0] = std::pow(10.0, shelfDb / 20.0);
        for (int j = 1; j < bandCount; ++j)
        {
            const double upper = j < edgeCount ? edges[j] : 16000.0;
            const double centre = std::sqrt(edges[j - 1] * upper);
            const double t = std::clamp((std::log2(centre / 150.0) + 1.0) * 0.5, 0.0, 1.0);
            const double q = t * t * (3.0 - 2.0 * t);
            targetBandTrims[static_cast<std::size_t>(j)] = std::pow(10.0, (1.0 - q) * shelfDb / 20.0);
        }
    }

    if (firstBlock)
    {
        gain = targetGain;
        openness = targetOpenness;
        bandTrims = targetBandTrims;
        firstBlock = false;
    }
}

void LoudStage::process(double& left, double& right) noexcept
{
    const double dryLeft = bypassLeft[bypassIndex];
    const double dryRight = bypassRight[bypassIndex];
    bypassLeft[bypassIndex] = left;
    bypassRight[bypassIndex] = right;
    if (++bypassIndex == bypassLeft.size())
        bypassIndex = 0;

    gain = targetGain + (gain - targetGain) * smoothing;
    openness = targetOpenness + (openness - targetOpenness) * smoothing;
    for (std::size_t k = 0; k < bandCount; ++k)
        bandTrims[k] = targetBandTrims[k] + (bandTrims[k] - targetBandTrims[k]) * smoothing;

    BandPairs bands;
    splitBands(left * gain, right * gain, bands);

    double outL = 0.0, outR = 0.0;
    const double deepestCut = lowLatency ? cutLowLatency(bands, outL, outR) : cutNormal(bands, outL, outR);
    deepestCutDb = 0.0 - deepestCut; // 0.0 - 0.0 keeps an uncut sample at +0

    const double clippedLeft = clip(oversamplers[0], outL);
    const double clippedRight = clip(oversamplers[1], outR);

    if (enabled)
    {
        left = clippedLeft;
        right = clippedRight;
    }
    else
    {
        left = dryLeft;
        right = dryRight;
    }
}

void LoudStage::splitBands(double xL, double xR, BandPairs& bands) noexcept
{
    double lowL[edgeCount], lowR[edgeCount];
    double topL = xL, topR = xR;
    if (lowLatency)
    {
        for (int k = 0; k < edgeCount; ++k)
        {
            lowL[k] = edgeSections[k][0].process(xL);
            lowR[k] = edgeSections[k][1].process(xR);
        }
    }
    else
    {
        for (int k = 0; k < edgeCount; ++k)
        {
            lowL[k] = bandFilters[k][0].process(xL);
            lowR[k] = bandFilters[k][1].process(xR);
        }
        // The top band takes the input delayed as far as the low-passes delay it.
        topL = splitDelayLeft[splitDelayIndex];
        topR = splitDelayRight[splitDelayIndex];
        splitDelayLeft[splitDelayIndex] = xL;
        splitDelayRight[splitDelayIndex] = xR;
        if (++splitDelayIndex == splitDelayLeft.size())
            splitDelayIndex = 0;
    }

    bands[0] = {lowL[0], lowR[0]};
    for (int k = 1; k < edgeCount; ++k)
        bands[static_cast<std::size_t>(k)] = {lowL[k] - lowL[k - 1], lowR[k] - lowR[k - 1]};
    bands[edgeCount] = {topL - lowL[edgeCount - 1], topR - lowR[edgeCount - 1]};
}

double LoudStage::cutNormal(const BandPairs& bands, double& outL, double& outR) noexcept
{
    // Every pass looks W - 1 samples ahead; the bands are taken from the history with matching delays, so
    // that each cut is centred on the peak that causes it.
    const auto longest = static_cast<std::size_t>(window);
    const auto lookahead = longest - 1;

    double sumL = 0.0, sumR = 0.0;
    for (const auto& band : bands)
    {
        sumL += band[0];
        sumR += band[1];
    }
    headroomHistory.push(headroom(sumL, sumR));
    const double h = headroomHistory.delayed(lookahead);

    bandHistory.push(bands);

    // The largest band peaks within w_k - 1 samples either side of the sample W - 1 behind the newest.
    double maxima[bandCount];
    double loudest = levelFloor;
    for (std::size_t k = 0; k < bandCount; ++k)
    {
        levelRings[k].push(peakOf(bands[k][0], bands[k][1]));
        maxima[k] =
            bandMaxima[k].push(levelRings[k].delayed(longest - static_cast<std::size_t>(bandWindows[k])));
        loudest = std::max(loudest, maxima[k]);
    }

    double cuts[bandCount], gains[bandCount];
    double deepestFirst = 0.0;
    for (std::size_t k = 0; k < bandCount; ++k)
    {
        cuts[k] = spreadPasses[k].process(spread(maxima[k], loudest, h), false);
        deepestFirst = std::min(deepestFirst, cuts[k]);
    }
    gainsOfCuts(cuts, deepestFirst, gains);

    const BandPairs& firstBands = bandHistory.delayed(2 * lookahead);
    double firstL = 0.0, firstR = 0.0;
    for (std::size_t k = 0; k < bandCount; ++k)
    {
        const double g = gains[k] * bandTrims[k];
        firstL += g * firstBands[k][0];
        firstR += g * firstBands[k][1];
    }
    const double residual = headroom(firstL, firstR);

    // Every residual pass takes the same overshoot, so bands of equal window share one pass's result.
    double residuals[bandCount], totals[bandCount];
    double deepest = 0.0;
    for (std::size_t k = 0; k < bandCount; ++k)
    {
        const std::size_t source = residualSources[k];
        residuals[k] = source == k ? residualPasses[k].process(residual, false) : residuals[source];
        cutRings[k].push(cuts[k]);
        totals[k] = cutRings[k].delayed(lookahead) + residuals[k];
        deepest = std::min(deepest, totals[k]);
    }
    gainsOfCuts(totals, deepest, gains);

    const BandPairs& lastBands = bandHistory.delayed(3 * lookahead);
    for (std::size_t k = 0; k < bandCount; ++k)
    {
        const double g = gains[k] * bandTrims[k];
        outL += g * lastBands[k][0];
        outR += g * lastBands[k][1];
    }
    return deepest;
}

double LoudStage::cutLowLatency(const BandPairs& bands, double& outL, double& outR) noexcept
{
    double maxima[bandCount];
    double loudest = levelFloor;
    double sumL = 0.0, sumR = 0.0;
    for (std::size_t k = 0; k < bandCount; ++k)
    {
        maxima[k] = bandMaxima[k].push(peakOf(bands[k][0], bands[k][1]));
        loudest = std::max(loudest, maxima[k]);
        sumL += bands[k][0];
        sumR += bands[k][1];
    }
    const double h = headroom(sumL, sumR);

    double cuts[bandCount], gains[bandCount];
    double deepestFirst = 0.0;
    for (std::size_t k = 0; k < bandCount; ++k)
    {
        cuts[k] = spreadPasses[k].process(spread(maxima[k], loudest, h), true);
        deepestFirst = std::min(deepestFirst, cuts[k]);
    }
    gainsOfCuts(cuts, deepestFirst, gains);

    double firstL = 0.0, firstR = 0.0;
    for (std::size_t k = 0; k < bandCount; ++k)
    {
        const double g = gains[k] * bandTrims[k];
        firstL += g * bands[k][0];
        firstR += g * bands[k][1];
    }
    const double residual = headroom(firstL, firstR);

    // Every residual pass takes the same overshoot, so bands of equal window share one pass's result.
    double residuals[bandCount], totals[bandCount];
    double deepest = 0.0;
    for (std::size_t k = 0; k < bandCount; ++k)
    {
        const std::size_t source = residualSources[k];
        residuals[k] = source == k ? residualPasses[k].process(residual, true) : residuals[source];
        totals[k] = cuts[k] + residuals[k];
        deepest = std::min(deepest, totals[k]);
    }
    gainsOfCuts(totals, deepest, gains);

    for (std::size_t k = 0; k < bandCount; ++k)
    {
        const double g = gains[k] * bandTrims[k];
        outL += g * bands[k][0];
        outR += g * bands[k][1];
    }
    return deepest;
}

double LoudStage::clip(Oversampler& oversampler, double x) const noexcept
{
    const double g = ceilingGain;
    std::array<double, 4> upsampled;
    oversampler.up(x, upsampled);
    for (double& s : upsampled)
        s = s < -g ? -g : std::min(g, s);
    const double y = oversampler.down(upsampled);
    return y < -g ? -g : std::min(g, y);
}

} // namespace vimbrel::dsp
