#include "LoudStage.h"

#include "Simd.h"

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

// Deepest cut (dB) of the branch-free exponential in `powersOfTen`; deeper cuts, which only an input beyond
// 10^299 can cause, take std::pow.
constexpr double deepestFastCutDb = -6000.0;

using simd::Double4;
using simd::load;
using simd::at;
typedef long long Int4 __attribute__((vector_size(32)));

__attribute__((always_inline)) inline void minimum(Double4& a, const simd::UnalignedDouble4& b) noexcept
{
    a = a < b ? a : b;
}

__attribute__((always_inline)) inline void maximum(Double4& a, const simd::UnalignedDouble4& b) noexcept
{
    a = a > b ? a : b;
}

__attribute__((always_inline)) inline void magnitude(Double4& a) noexcept
{
    a = (Double4)((Int4)a & 0x7fffffffffffffffLL); // clears the sign bit, as std::abs does
}

// The smallest and the largest of the first `count` values (a multiple of four).
__attribute__((always_inline)) inline double smallestOf(const double* values, std::size_t count) noexcept
{
    Double4 m = load(values);
    for (std::size_t v = 4; v < count; v += 4)
        minimum(m, load(values + v));
    return std::min(std::min(m[0], m[1]), std::min(m[2], m[3]));
}

__attribute__((always_inline)) inline double largestOf(const double* values, std::size_t count) noexcept
{
    Double4 m = load(values);
    for (std::size_t v = 4; v < count; v += 4)
        maximum(m, load(values + v));
    return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

typedef long long MaskBits __attribute__((vector_size(32), aligned(8), may_alias));

// The lanes of `value` where the group's mask is set replace those of row[lane .. lane + 3].
__attribute__((always_inline)) inline void mergeLanes(double* row, const simd::UnalignedDouble4& value,
                                                      const long long* mask) noexcept
{
    const MaskBits m = *reinterpret_cast<const MaskBits*>(mask);
    const Double4 current = load(row), incoming = value;
    at(row) = (Double4)(((Int4)current & ~m) | ((Int4)incoming & m));
}

// A row that window groups fill through their masks starts at 0.
__attribute__((always_inline)) inline void clear(LoudStage::Row& row) noexcept
{
    for (std::size_t v = 0; v < LoudStage::rowSize; v += 4)
        at(row.data() + v) = Double4{};
}

// gains[k] = 10^(cuts[k] / 20) for the first `count` values (a multiple of four).
//
// Cuts from deepestFastCutDb to 0 take a branch-free exponential, within 1e-14 relative down to -60 dB and
// 2e-13 at the deepest: exp(x) = 2^n x e^r with |r| <= ln(2) / 2, e^r by its Taylor polynomial of degree
// 11 (truncation below 7e-15 relative), four bands per vector operation.
__attribute__((always_inline)) inline void powersOfTen(const double* cuts, double* gains, std::size_t count) noexcept
{
    if (smallestOf(cuts, count) < deepestFastCutDb)
    {
        for (std::size_t k = 0; k < count; ++k)
            gains[k] = std::pow(10.0, cuts[k] / 20.0);
        return;
    }

    constexpr double dbToLog = 0.11512925464970229; // ln(10) / 20
    constexpr double log2e = 1.4426950408889634;
    constexpr double ln2High = 0.693145751953125; // 21 significant bits, so that n x ln2High is exact
    constexpr double ln2Low = 1.4286068203094172321e-06;
    constexpr double shifter = 6755399441055744.0; // 1.5 x 2^52: adding it rounds to an integer
    constexpr long long shifterBits = 0x4338000000000000LL;
    constexpr double taylor[] = {
        1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0,
        1.0 / 120.0,      1.0 / 24.0,      1.0 / 6.0,      0.5,           1.0,          1.0};

    for (std::size_t v = 0; v < count; v += 4)
    {
        const Double4 x = load(cuts + v) * dbToLog;
        const Double4 shifted = x * log2e + shifter;
        const Double4 n = shifted - shifter;
        const Double4 r = (x - n * ln2High) - n * ln2Low;
        Double4 p = r * taylor[0] + taylor[1];
        for (std::size_t c = 2; c < std::size(taylor); ++c)
            p = p * r + taylor[c];
        // 2^n built in the exponent field; the low bits of `shifted` hold n + 2^51.
        const Int4 scaleBits = (((Int4)shifted - shifterBits) + 1023) << 52;
        at(gains + v) = p * (Double4)scaleBits;
    }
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
                         : firDelay + static_cast<int>(MultiConvolver::latency) + 3 * (window - 1) + roundTrip;

    // Both splits are designed in either mode.
    const std::size_t kernelLength = static_cast<std::size_t>(2 * firDelay + 1);
    sectionBank = SectionBank{};
    bandFilters.prepare(kernelLength, edgeCount, 2);
    for (int k = 0; k < edgeCount; ++k)
    {
        const std::vector<double> kernel = designEdgeKernel(edges[k], sampleRate, firDelay);
        for (int c = 0; c < 2; ++c)
        {
            Biquad& section = edgeSections[k][c];
            section.setLowPass(edges[k], butterworthQ, sampleRate);
            const std::size_t lane = static_cast<std::size_t>(c * bandCount + k);
            sectionBank.b0[lane] = section.b0;
            sectionBank.b1[lane] = section.b1;
            sectionBank.b2[lane] = section.b2;
            sectionBank.a1[lane] = section.a1;
            sectionBank.a2[lane] = section.a2;
        }
        // Pending, so that each low-pass fades in over its first block of output.
        bandFilters.setFilter(static_cast<std::size_t>(k), kernel, true);
    }

    const std::size_t splitDelay = static_cast<std::size_t>(firDelay) + MultiConvolver::latency;
    splitDelayLeft.assign(splitDelay, 0.0);
    splitDelayRight.assign(splitDelay, 0.0);

    // Window groups: runs of bands with equal windows (the windows never rise with the band index).
    const auto longestWindow = static_cast<std::size_t>(window);
    groupCount = 0;
    for (std::size_t k = 0; k < bandCount; ++k)
    {
        const auto w = static_cast<std::size_t>(bandWindows[k]);
        if (groupCount == 0 || groups[groupCount - 1].window != w)
        {
            groups[groupCount] = WindowGroup{};
            groups[groupCount].first = k;
            groups[groupCount].lanes = 0;
            groups[groupCount].window = w;
            ++groupCount;
        }
        ++groups[groupCount - 1].lanes;
        residualPasses[k].prepare(w, longestWindow - w);
        inverseWindows[k] = 1.0 / static_cast<double>(w);
    }
    std::size_t shortestWindow = longestWindow;
    for (std::size_t g = 0; g < groupCount; ++g)
    {
        WindowGroup& group = groups[g];
        group.firstLane = group.first / 4 * 4;
        group.vectorLanes = (group.first + group.lanes + 3) / 4 * 4 - group.firstLane;
        for (std::size_t k = group.first; k < group.first + group.lanes; ++k)
            group.mask[k] = -1;
        // Normal mode centres the band's window on the sample W - 1 behind the newest.
        group.maxima.prepare(lowLatency ? group.window : 2 * group.window - 1, group.vectorLanes);
        group.minima.prepare(group.window, group.vectorLanes);
        shortestWindow = std::min(shortestWindow, group.window);
    }

    levelRows.assign(longestWindow - shortestWindow + 1);
    minimaRows.assign(longestWindow + 1);
    averageRows.assign(longestWindow - shortestWindow + 1);
    cutRows.assign(longestWindow);
    firstGainRows.assign(longestWindow);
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
            edgeSections[k][c].reset();
    bandFilters.clearHistory();
    sectionBank.z1.fill(0.0);
    sectionBank.z2.fill(0.0);

    std::fill(splitDelayLeft.begin(), splitDelayLeft.end(), 0.0);
    std::fill(splitDelayRight.begin(), splitDelayRight.end(), 0.0);
    splitDelayIndex = 0;

    for (std::size_t g = 0; g < groupCount; ++g)
    {
        groups[g].maxima.reset();
        groups[g].minima.reset();
    }
    for (auto& pass : residualPasses)
        pass.reset();
    levelRows.clear();
    minimaRows.clear();
    averageRows.clear();
    averageSums.fill(0.0);
    cutRows.clear();
    firstGainRows.clear();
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
    // A level this far below the ceiling gives ceilingDb - 20 log10(level) > 8e-9 dB, positive whatever the
    // rounding of the logarithm, so its headroom is 0 exactly.
    quietLevel = ceilingGain * (1.0 - 1e-9);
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

__attribute__((always_inline)) inline void LoudStage::splitBands(double xL, double xR, BandPlanes& bands) noexcept
{
    // The eleven low-passes of each channel in order of their edges, then the (delayed) input as the
    // twelfth: band k is the difference of low-pass k and the one below it (0 below the first).
    constexpr std::size_t vectors = bandCount / 4;
    Double4 lows[2][vectors];
    if (lowLatency)
    {
        SectionBank& s = sectionBank;
        for (std::size_t v = 0; v < SectionBank::lanes; v += 4)
        {
            const double x = v < static_cast<std::size_t>(bandCount) ? xL : xR;
            const Double4 y = load(s.b0.data() + v) * x + load(s.z1.data() + v);
            at(s.z1.data() + v) = load(s.b1.data() + v) * x - load(s.a1.data() + v) * y + load(s.z2.data() + v);
            at(s.z2.data() + v) = load(s.b2.data() + v) * x - load(s.a2.data() + v) * y;
            lows[v / bandCount][v % bandCount / 4] = y;
        }
    }
    else
    {
        alignas(32) double filtered[2][bandCount];
        const double inputs[2] = {xL, xR};
        bandFilters.process(inputs, filtered[0], bandCount);
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t v = 0; v < vectors; ++v)
                lows[c][v] = load(filtered[c] + 4 * v);

        // The top band takes the input delayed as far as the low-passes delay it.
        const double topL = splitDelayLeft[splitDelayIndex];
        const double topR = splitDelayRight[splitDelayIndex];
        splitDelayLeft[splitDelayIndex] = xL;
        splitDelayRight[splitDelayIndex] = xR;
        if (++splitDelayIndex == splitDelayLeft.size())
            splitDelayIndex = 0;
        xL = topL;
        xR = topR;
    }
    lows[0][vectors - 1][3] = xL;
    lows[1][vectors - 1][3] = xR;

    // The differences with the neighbour below, shifted in across the vectors in registers.
    const Double4 zero = {};
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t v = 0; v < vectors; ++v)
        {
            const Double4& below = v == 0 ? zero : lows[c][v - 1];
            at(bands[c].data() + 4 * v) = lows[c][v] - __builtin_shufflevector(below, lows[c][v], 3, 4, 5, 6);
        }
}

// The first pass of every band up to its moving average: the band's share of the headroom, its window
// minimum (the newest row of `minimaRows`) and the average of the window minima (into `averages`).
__attribute__((always_inline)) inline void LoudStage::firstPass(const Row& maxima, double headroomDb,
                                                                Row& averages) noexcept
{
    // M: the loudest band peak, at least the level floor.
    const double loudest = std::max(levelFloor, largestOf(maxima.data(), bandCount));
    const double open = openness;
    Row wanted;
    for (std::size_t v = 0; v < bandCount; v += 4)
        at(wanted.data() + v) = ((load(maxima.data() + v) / loudest) * (1.0 - open) + open) * headroomDb;

    Row& minima = minimaRows.advance();
    for (std::size_t g = 0; g < groupCount; ++g)
    {
        WindowGroup& group = groups[g];
        const std::size_t lane = group.firstLane;
        group.minima.push(wanted.data() + lane, group.result.data() + lane);
        for (std::size_t v = lane; v < lane + group.vectorLanes; v += 4)
            mergeLanes(minima.data() + v, load(group.result.data() + v), group.mask.data() + v);
    }
    for (std::size_t v = 0; v < bandCount; v += 4)
    {
        Double4 m = load(minima.data() + v);
        minimum(m, Double4{} + 0.0);
        at(minima.data() + v) = m;
    }

    // Each band's running sum drops the minimum that leaves its window of w samples.
    Row leaving;
    clear(leaving);
    for (std::size_t g = 0; g < groupCount; ++g)
    {
        const WindowGroup& group = groups[g];
        const Row& old = minimaRows.delayed(group.window);
        for (std::size_t v = group.firstLane; v < group.firstLane + group.vectorLanes; v += 4)
            mergeLanes(leaving.data() + v, load(old.data() + v), group.mask.data() + v);
    }
    for (std::size_t v = 0; v < bandCount; v += 4)
    {
        const Double4 sum = load(averageSums.data() + v) - load(leaving.data() + v) + load(minima.data() + v);
        at(averageSums.data() + v) = sum;
        at(averages.data() + v) = sum * load(inverseWindows.data() + v);
    }
}

// The residual pass: one per window group, all taking the overshoot left after the first pass. Writes each
// band's residual cut and its gain 10^(cut / 20).
__attribute__((always_inline)) inline void LoudStage::residualCuts(double headroomDb, bool lowLatencyForm,
                                                                   Row& cuts, Row& gains) noexcept
{
    alignas(32) double groupCuts[bandCount + 4], groupGains[bandCount + 4];
    at(groupCuts + groupCount / 4 * 4) = Double4{}; // the spare lanes of the exponential
    for (std::size_t g = 0; g < groupCount; ++g)
        groupCuts[g] = residualPasses[groups[g].first].process(headroomDb, lowLatencyForm);
    const std::size_t count = (groupCount + 3) / 4 * 4;
    powersOfTen(groupCuts, groupGains, count);

    for (std::size_t g = 0; g < groupCount; ++g)
    {
        const WindowGroup& group = groups[g];
        const Double4 cut = Double4{} + groupCuts[g], cutGain = Double4{} + groupGains[g];
        for (std::size_t v = group.firstLane; v < group.firstLane + group.vectorLanes; v += 4)
        {
            mergeLanes(cuts.data() + v, cut, group.mask.data() + v);
            mergeLanes(gains.data() + v, cutGain, group.mask.data() + v);
        }
    }
}

// The broadband headroom left once the first pass's gains (with the band trims) are applied to `bands`.
__attribute__((always_inline)) inline double LoudStage::headroomAfter(const Row& gains,
                                                                      const BandPlanes& bands) const noexcept
{
    Double4 firstL = {}, firstR = {};
    for (std::size_t v = 0; v < bandCount; v += 4)
    {
        const Double4 g = load(gains.data() + v) * load(bandTrims.data() + v);
        firstL += g * load(bands[0].data() + v);
        firstR += g * load(bands[1].data() + v);
    }
    return headroom(std::max(std::abs(simd::sum(firstL)), std::abs(simd::sum(firstR))));
}

// The residual pass on the headroom the first pass left, then the output: T_k = c_k + r_k, and 10^(T_k / 20)
// as the product of the two passes' gains applied to `bands`. `cuts` and `gains` are the first pass's,
// aligned with `bands`. Returns the deepest total cut (at most 0).
__attribute__((always_inline)) inline double LoudStage::secondPass(double headroomDb, bool lowLatencyForm,
                                                                   const Row& cuts, const Row& gains,
                                                                   const BandPlanes& bands, double& outL,
                                                                   double& outR) noexcept
{
    Row residuals, residualGains, totals;
    clear(residuals);
    clear(residualGains);
    residualCuts(headroomDb, lowLatencyForm, residuals, residualGains);
    Double4 sumOutL = {}, sumOutR = {};
    for (std::size_t v = 0; v < bandCount; v += 4)
    {
        at(totals.data() + v) = load(cuts.data() + v) + load(residuals.data() + v);
        const Double4 g = load(gains.data() + v) * load(residualGains.data() + v) * load(bandTrims.data() + v);
        sumOutL += g * load(bands[0].data() + v);
        sumOutR += g * load(bands[1].data() + v);
    }
    outL = simd::sum(sumOutL);
    outR = simd::sum(sumOutR);
    return std::min(0.0, smallestOf(totals.data(), bandCount));
}

__attribute__((always_inline)) inline double LoudStage::cutNormal(const BandPlanes& bands, double& outL,
                                                                  double& outR) noexcept
{
    // Every pass looks W - 1 samples ahead; the bands are taken from the history with matching delays, so
    // that each cut is centred on the peak that causes it.
    const auto longest = static_cast<std::size_t>(window);
    const auto lookahead = longest - 1;

    Row& peaks = levelRows.advance();
    Double4 sumL = {}, sumR = {};
    for (std::size_t v = 0; v < bandCount; v += 4)
    {
        Double4 l = load(bands[0].data() + v), r = load(bands[1].data() + v);
        sumL += l;
        sumR += r;
        magnitude(l);
        magnitude(r);
        maximum(l, r);
        at(peaks.data() + v) = l;
    }
    const double sumPeak = std::max(std::abs(simd::sum(sumL)), std::abs(simd::sum(sumR)));
    headroomHistory.push(headroom(sumPeak));
    const double h = headroomHistory.delayed(lookahead);


    // The largest band peaks within w - 1 samples either side of the sample W - 1 behind the newest.
    Row maxima;
    clear(maxima);
    for (std::size_t g = 0; g < groupCount; ++g)
    {
        WindowGroup& group = groups[g];
        const std::size_t lane = group.firstLane;
        group.maxima.push(levelRows.delayed(longest - group.window).data() + lane, group.result.data() + lane);
        for (std::size_t v = lane; v < lane + group.vectorLanes; v += 4)
            mergeLanes(maxima.data() + v, load(group.result.data() + v), group.mask.data() + v);
    }
    for (std::size_t v = 0; v < bandCount; v += 4)
    {
        Double4 m = load(maxima.data() + v);
        maximum(m, Double4{} + 0.0);
        at(maxima.data() + v) = m;
    }

    // First pass, each band's average delayed by W - w.
    Row& averages = averageRows.advance();
    firstPass(maxima, h, averages);
    Row& cuts = cutRows.advance();
    Row& gains = firstGainRows.advance();
    for (std::size_t g = 0; g < groupCount; ++g)
    {
        const WindowGroup& group = groups[g];
        const Row& aligned = averageRows.delayed(longest - group.window);
        for (std::size_t v = group.firstLane; v < group.firstLane + group.vectorLanes; v += 4)
            mergeLanes(cuts.data() + v, load(aligned.data() + v), group.mask.data() + v);
    }
    powersOfTen(cuts.data(), gains.data(), bandCount);

    const double residual = headroomAfter(gains, bandHistory.delayed(2 * lookahead));
    return secondPass(residual, false, cutRows.delayed(lookahead), firstGainRows.delayed(lookahead),
                      bandHistory.delayed(3 * lookahead), outL, outR);
}

__attribute__((always_inline)) inline double LoudStage::cutLowLatency(const BandPlanes& bands, double& outL,
                                                                      double& outR) noexcept
{
    Row peaks, maxima;
    clear(maxima);
    Double4 sumL = {}, sumR = {};
    for (std::size_t v = 0; v < bandCount; v += 4)
    {
        Double4 l = load(bands[0].data() + v), r = load(bands[1].data() + v);
        sumL += l;
        sumR += r;
        magnitude(l);
        magnitude(r);
        maximum(l, r);
        at(peaks.data() + v) = l;
    }
    for (std::size_t g = 0; g < groupCount; ++g)
    {
        WindowGroup& group = groups[g];
        const std::size_t lane = group.firstLane;
        group.maxima.push(peaks.data() + lane, group.result.data() + lane);
        for (std::size_t v = lane; v < lane + group.vectorLanes; v += 4)
            mergeLanes(maxima.data() + v, load(group.result.data() + v), group.mask.data() + v);
    }
    for (std::size_t v = 0; v < bandCount; v += 4)
    {
        Double4 m = load(maxima.data() + v);
        maximum(m, Double4{} + 0.0);
        at(maxima.data() + v) = m;
    }
    const double h = headroom(std::max(std::abs(simd::sum(sumL)), std::abs(simd::sum(sumR))));

    // First pass: the full window minimum at once, released along the moving average.
    Row averages, cuts, gains;
    firstPass(maxima, h, averages);
    const Row& minima = minimaRows.delayed(0);
    for (std::size_t v = 0; v < bandCount; v += 4)
    {
        Double4 c = load(averages.data() + v);
        minimum(c, load(minima.data() + v));
        at(cuts.data() + v) = c;
    }
    powersOfTen(cuts.data(), gains.data(), bandCount);

    const double residual = headroomAfter(gains, bands);
    return secondPass(residual, true, cuts, gains, bands, outL, outR);
}

__attribute__((always_inline)) inline double LoudStage::clip(Oversampler& oversampler, double x) const noexcept
{
    const double g = ceilingGain;
    std::array<double, 4> upsampled;
    oversampler.up(x, upsampled);
    for (double& s : upsampled)
        s = s < -g ? -g : std::min(g, s);
    const double y = oversampler.down(upsampled);
    return y < -g ? -g : std::min(g, y);
}

// Runs as one function (the helpers above are inlined into it), compiled a second time for AVX2.
VIMBREL_AVX2_CLONES void LoudStage::process(double& left, double& right) noexcept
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

    // Normal mode keeps the bands in their history, low-latency mode uses them at once.
    BandPlanes newest;
    BandPlanes& bands = lowLatency ? newest : bandHistory.advance();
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

} // namespace vimbrel::dsp
