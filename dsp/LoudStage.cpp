#include "LoudStage.h"

#include "Simd.h"
#include "ExpLog.h"
#include "VectorMath.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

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

constexpr std::size_t vectors = LoudStage::bandCount / 4; // the bands as three vectors of four

__attribute__((always_inline)) inline void minimum(Double4& a, const Double4& b) noexcept
{
    a = a < b ? a : b;
}

__attribute__((always_inline)) inline void maximum(Double4& a, const Double4& b) noexcept
{
    a = a > b ? a : b;
}

__attribute__((always_inline)) inline void magnitude(Double4& a) noexcept
{
    a = (Double4)((Int4)a & 0x7fffffffffffffffLL); // clears the sign bit, as std::abs does
}

// Replaces lanes 0 and 1 of v by a and b, built in registers (a vector assembled in memory from
// scalar stores could not be forwarded to the next vector load).
__attribute__((always_inline)) inline void setLowLanes(Double4& v, double a, double b) noexcept
{
    typedef double Double2 __attribute__((vector_size(16)));
    const Double2 low = {a, b};
    const Double4 wide = __builtin_shufflevector(low, low, 0, 1, 0, 1);
    v = __builtin_shufflevector(wide, v, 0, 1, 6, 7);
}

__attribute__((always_inline)) inline double smallestOf(const Double4& m) noexcept
{
    return std::min(std::min(m[0], m[1]), std::min(m[2], m[3]));
}

__attribute__((always_inline)) inline double largestOf(const Double4& m) noexcept
{
    return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

__attribute__((always_inline)) inline void loadRow(const LoudStage::Row& row, Double4 (&v)[vectors]) noexcept
{
    for (std::size_t i = 0; i < vectors; ++i)
        v[i] = load(row.data() + 4 * i);
}

__attribute__((always_inline)) inline void storeRow(const Double4 (&v)[vectors], LoudStage::Row& row) noexcept
{
    for (std::size_t i = 0; i < vectors; ++i)
        at(row.data() + 4 * i) = v[i];
}

// Whether any lane, or every lane, of a comparison's result is set: the two halves joined, then their sign
// bits where the target has them at hand.
__attribute__((always_inline)) inline bool anyLane(const Int4& mask) noexcept
{
#if defined(__SSE2__)
    typedef double Double2 __attribute__((vector_size(16)));
    typedef long long Int2 __attribute__((vector_size(16)));
    const Int2 low = __builtin_shufflevector(mask, mask, 0, 1), high = __builtin_shufflevector(mask, mask, 2, 3);
    return __builtin_ia32_movmskpd((Double2)(low | high)) != 0;
#else
    return (mask[0] | mask[1] | mask[2] | mask[3]) != 0;
#endif
}

__attribute__((always_inline)) inline bool everyLane(const Int4& mask) noexcept
{
#if defined(__SSE2__)
    typedef double Double2 __attribute__((vector_size(16)));
    typedef long long Int2 __attribute__((vector_size(16)));
    const Int2 low = __builtin_shufflevector(mask, mask, 0, 1), high = __builtin_shufflevector(mask, mask, 2, 3);
    return __builtin_ia32_movmskpd((Double2)(low & high)) == 3;
#else
    return (mask[0] & mask[1] & mask[2] & mask[3]) != 0;
#endif
}

// The 4 x 4 block of rows[0 .. 3] transposed: out[j] holds lane j of the four rows.
__attribute__((always_inline)) inline void transpose(const double (*rows)[4], Double4 (&out)[4]) noexcept
{
    const Double4 a = load(rows[0]), b = load(rows[1]), c = load(rows[2]), d = load(rows[3]);
    const Double4 abEven = __builtin_shufflevector(a, b, 0, 4, 2, 6), abOdd = __builtin_shufflevector(a, b, 1, 5, 3, 7);
    const Double4 cdEven = __builtin_shufflevector(c, d, 0, 4, 2, 6), cdOdd = __builtin_shufflevector(c, d, 1, 5, 3, 7);
    out[0] = __builtin_shufflevector(abEven, cdEven, 0, 1, 4, 5);
    out[1] = __builtin_shufflevector(abOdd, cdOdd, 0, 1, 4, 5);
    out[2] = __builtin_shufflevector(abEven, cdEven, 2, 3, 6, 7);
    out[3] = __builtin_shufflevector(abOdd, cdOdd, 2, 3, 6, 7);
}

// gains[i] = 10^(cuts[i] / 20), four values per vector.
//
// Cuts from deepestFastCutDb to 0 take the branch-free vector exponential (a few ulps); deeper cuts, which
// only an input beyond 10^299 can cause, take std::pow.
template <std::size_t Count>
__attribute__((always_inline)) inline void powersOfTen(const Double4 (&cuts)[Count], Double4 (&gains)[Count]) noexcept
{
    constexpr double dbToLog = 0.11512925464970229; // ln(10) / 20
    Double4 deepest = cuts[0];
    for (std::size_t i = 1; i < Count; ++i)
        minimum(deepest, cuts[i]);
    if (smallestOf(deepest) < deepestFastCutDb)
    {
        for (std::size_t i = 0; i < Count; ++i)
            for (int lane = 0; lane < 4; ++lane)
                gains[i][lane] = std::pow(10.0, cuts[i][lane] / 20.0);
        return;
    }
    for (std::size_t i = 0; i < Count; ++i)
        simd::exp(Double4(cuts[i] * dbToLog), gains[i]);
}

// 20 log10(x) for the headroom, with a short chain of dependent operations (it lies on the path from each
// sample's bands to its output): x = 2^e m, m in [1, 2) split at its top seven bits into c_j m / c_j with
// c_j the centre of one of 128 subintervals, ln(m / c_j) = ln(1 + r) with |r| < 1 / 256 by its Taylor
// series to r^7 (the first term left out is below 2e-19), and ln(c_j) from a table. Within a few units in
// the last place of the library's value for positive normal x; other arguments go to the library.
struct LogTable
{
    static constexpr int bits = 7;
    static constexpr int size = 1 << bits;
    double inverseCentre[size];
    double logCentre[size]; // -ln(inverseCentre[j]): the logarithm of the centre the table actually uses

    LogTable() noexcept
    {
        for (int j = 0; j < size; ++j)
        {
            inverseCentre[j] = 1.0 / (1.0 + (j + 0.5) / size);
            logCentre[j] = -std::log(inverseCentre[j]);
        }
    }
};

const LogTable logTable;

__attribute__((always_inline)) inline double decibels(double x) noexcept
{
    constexpr double ln2High = explog::ln2High, ln2Low = explog::ln2Low;
    constexpr double dbPerNeper = 8.6858896380650365530; // 20 / ln(10)
    if (!(x >= 2.2250738585072014e-308 && x <= 1.7976931348623157e308))
        return 20.0 * std::log10(x);
    const std::uint64_t bits = explog::toBits(x);
    const auto e = static_cast<double>(static_cast<int>(bits >> 52) - 1023);
    const auto j = static_cast<std::size_t>((bits >> (52 - LogTable::bits)) & (LogTable::size - 1));
    const double m = explog::fromBits((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
    const double r = m * logTable.inverseCentre[j] - 1.0;
    const double r2 = r * r;
    const double p = ((-1.0 / 2.0) + r * (1.0 / 3.0)) + r2 * ((-1.0 / 4.0) + r * (1.0 / 5.0))
                     + (r2 * r2) * ((-1.0 / 6.0) + r * (1.0 / 7.0));
    const double lnX = (e * ln2High + logTable.logCentre[j]) + (r + (r2 * p + e * ln2Low));
    return lnX * dbPerNeper;
}

// ceiling - 20 log10(x) for four positive normal numbers x at once: the same operations as
// `ceilingDb - decibels(x)`, lane by lane.
__attribute__((always_inline)) inline void belowCeiling(const Double4& ceiling, const Double4& x, Double4& out) noexcept
{
    constexpr double ln2High = explog::ln2High, ln2Low = explog::ln2Low;
    constexpr double dbPerNeper = 8.6858896380650365530; // 20 / ln(10)
    const Int4 bits = (Int4)x;
    // The biased exponent placed in the mantissa of 2^52, which makes its conversion a subtraction.
    const Double4 e = (Double4)((bits >> 52) | 0x4330000000000000LL) - (4503599627370496.0 + 1023.0);
    const Int4 j = (bits >> (52 - LogTable::bits)) & (LogTable::size - 1);
    const Double4 inverseCentre = {logTable.inverseCentre[j[0]], logTable.inverseCentre[j[1]],
                                   logTable.inverseCentre[j[2]], logTable.inverseCentre[j[3]]};
    const Double4 logCentre = {logTable.logCentre[j[0]], logTable.logCentre[j[1]], logTable.logCentre[j[2]],
                               logTable.logCentre[j[3]]};
    const Double4 m = (Double4)((bits & 0x000fffffffffffffLL) | 0x3ff0000000000000LL);
    const Double4 r = m * inverseCentre - 1.0;
    const Double4 r2 = r * r;
    const Double4 p = ((-1.0 / 2.0) + r * (1.0 / 3.0)) + r2 * ((-1.0 / 4.0) + r * (1.0 / 5.0))
                      + (r2 * r2) * ((-1.0 / 6.0) + r * (1.0 / 7.0));
    const Double4 lnX = (e * ln2High + logCentre) + (r + (r2 * p + e * ln2Low));
    Double4 db = lnX * dbPerNeper;
    // The product rounded on its own, as the scalar form has it: an empty statement on each half keeps the
    // compiler from fusing it into the subtraction.
    typedef double Double2 __attribute__((vector_size(16)));
    Double2 low = __builtin_shufflevector(db, db, 0, 1), high = __builtin_shufflevector(db, db, 2, 3);
    __asm__("" : "+x"(low), "+x"(high));
    db = __builtin_shufflevector(low, high, 0, 1, 2, 3);
    out = ceiling - db;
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

// The Kaiser window (beta 6) of 2 D + 1 taps that every band-edge kernel shares.
std::vector<double> kaiserWindow(int centreTap)
{
    const int length = 2 * centreTap + 1;
    const double i0Beta = besselI0(6.0);
    std::vector<double> v(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i)
    {
        const double t = 2.0 * static_cast<double>(i) / static_cast<double>(length - 1) - 1.0;
        const double r = std::sqrt(std::max(0.0, 1.0 - t * t));
        v[static_cast<std::size_t>(i)] = besselI0(6.0 * r) / i0Beta;
    }
    return v;
}

// Linear-phase low-pass at `edge` Hz: a sinc of 2 D + 1 taps under `window`, unit gain at 0 Hz.
std::vector<double> designEdgeKernel(double edge, double sampleRate, int centreTap, const std::vector<double>& window)
{
    const int length = 2 * centreTap + 1;
    const double u = 2.0 * edge / sampleRate;

    std::vector<double> h(static_cast<std::size_t>(length));
    double sum = 0.0;
    for (int i = 0; i < length; ++i)
    {
        const double x = static_cast<double>(i - centreTap);
        const double s = i == centreTap ? 1.0 : std::sin(pi * u * x) / (pi * u * x);
        h[static_cast<std::size_t>(i)] = s * u * window[static_cast<std::size_t>(i)];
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

    // Normal mode: the FIR split with the convolver's block delay, three lookahead alignments of W - 1
    // samples each, and the oversampler's round trip. Low-latency mode: the oversampler alone.
    const int roundTrip = (Oversampler::getTapCount(lowLatency) - 1) / 4;
    latency = lowLatency ? roundTrip
                         : firDelay + static_cast<int>(MultiConvolver::latency) + 3 * (window - 1) + roundTrip;

    // Both splits are designed in either mode.
    const std::size_t kernelLength = static_cast<std::size_t>(2 * firDelay + 1);
    sectionBank = SectionBank{};
    // Lane 11 of each channel: y = 1 x + 0, the input itself (+0 for -0), for the top band.
    sectionBank.b0[edgeCount] = 1.0;
    sectionBank.b0[bandCount + edgeCount] = 1.0;
    bandFilters.prepare(kernelLength, edgeCount, 2);
    bandFilters.setFusedArithmetic(true);
    const std::vector<double> kaiser = kaiserWindow(firDelay);
    for (int k = 0; k < edgeCount; ++k)
    {
        const std::vector<double> kernel = designEdgeKernel(edges[k], sampleRate, firDelay, kaiser);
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

    // Bands 2 .. 11 run as lanes of one window, bands 0 and 1 on their own (see `commonWindow`).
    const auto longestWindow = static_cast<std::size_t>(window);
    commonWindow = static_cast<std::size_t>(bandWindows[bandCount - 1]);
    for (std::size_t k = 0; k < bandCount; ++k)
        inverseWindows[k] = 1.0 / static_cast<double>(bandWindows[k]);
    // Normal mode centres each band's maximum on the sample W - 1 behind the newest.
    auto maximumWindow = [&](std::size_t w) { return lowLatency ? w : 2 * w - 1; };
    commonMaxima.prepare(maximumWindow(commonWindow));
    commonMinima.prepare(commonWindow);
    for (std::size_t k = 0; k < ownBands; ++k)
    {
        const auto w = static_cast<std::size_t>(bandWindows[k]);
        ownMaxima[k].prepare(maximumWindow(w));
        ownMinima[k].prepare(w);
        residualPasses[k].prepare(w, longestWindow - w);
    }
    residualPasses[ownBands].prepare(commonWindow, longestWindow - commonWindow);
    for (std::size_t g = 0; g <= ownBands; ++g)
        residualRuns[g].prepare(lowLatency ? (g < ownBands ? static_cast<std::size_t>(bandWindows[g]) : commonWindow) : 1,
                                runLength);
    const std::size_t shortestWindow = commonWindow;
    minimaHistory.assign((lowLatency ? longestWindow + 1 : 1) * rowSize, 0.0);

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

    commonMaxima.reset();
    commonMinima.reset();
    for (std::size_t k = 0; k < ownBands; ++k)
    {
        ownMaxima[k].reset();
        ownMinima[k].reset();
    }
    for (auto& pass : residualPasses)
        pass.reset();
    for (auto& pass : residualRuns)
        pass.reset();
    std::fill(minimaHistory.begin(), minimaHistory.end(), 0.0);
    minimaPosition = 0;
    deepSeen = false;
    levelRows.clear();
    minimaRows.clear();
    averageRows.clear();
    averageSums.fill(0.0);
    cutRows.clear();
    firstGainRows.clear();
    headroomHistory.clear();
    bandHistory.clear();

    oversamplers.setLowLatency(lowLatency);
    clip.prepare(lowLatency);

    std::fill(bypassLeft.begin(), bypassLeft.end(), 0.0);
    std::fill(bypassRight.begin(), bypassRight.end(), 0.0);
    bypassIndex = 0;
    deepestCutDb = 0.0;
}

__attribute__((always_inline)) inline double LoudStage::headroom(double peak) const noexcept
{
    const double level = peak + 1e-12;
    if (level < quietLevel)
        return 0.0;
    return std::min(0.0, ceilingDb - decibels(level));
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
    // Once every smoothed value equals its target the glide is a no-op, and `process` skips it.
    settled = gain == targetGain && openness == targetOpenness && bandTrims == targetBandTrims;
}


// One step of the 20 ms glide of the gain, the openness and the band trims.
__attribute__((always_inline)) inline void LoudStage::smooth() noexcept
{
    gain = targetGain + (gain - targetGain) * smoothing;
    openness = targetOpenness + (openness - targetOpenness) * smoothing;
    for (std::size_t k = 0; k < bandCount; ++k)
        bandTrims[k] = targetBandTrims[k] + (bandTrims[k] - targetBandTrims[k]) * smoothing;
    settled = gain == targetGain && openness == targetOpenness && bandTrims == targetBandTrims;
}

// The bands from the low-passes of both channels and the input of the top band: band k is the difference
// of low-pass k and the one below it (0 below the first), the top band the input less the last low-pass.
namespace
{
// The band differences of one channel: band k is low-pass k less low-pass k - 1 (0 below the first), the
// top band (lane 11, the input itself) less the last low-pass; shifted across the vectors in registers.
__attribute__((always_inline)) inline void channelDifferences(const Double4 (&lows)[vectors], LoudStage::Row& bands) noexcept
{
    const Double4 zero = {};
    for (std::size_t v = 0; v < vectors; ++v)
    {
        const Double4& below = v == 0 ? zero : lows[v - 1];
        at(bands.data() + 4 * v) = lows[v] - __builtin_shufflevector(below, lows[v], 3, 4, 5, 6);
    }
}

__attribute__((always_inline)) inline void differences(Double4 (&lows)[2][vectors], double xL, double xR,
                                                     LoudStage::BandPlanes& bands) noexcept
{
    // Lane 3 of the last vector, set in registers (a lane stored to memory would stall the vector load).
    const Double4 topL = {xL, xL, xL, xL}, topR = {xR, xR, xR, xR};
    lows[0][vectors - 1] = __builtin_shufflevector(lows[0][vectors - 1], topL, 0, 1, 2, 7);
    lows[1][vectors - 1] = __builtin_shufflevector(lows[1][vectors - 1], topR, 0, 1, 2, 7);

    // The differences with the neighbour below, shifted in across the vectors in registers.
    const Double4 zero = {};
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t v = 0; v < vectors; ++v)
        {
            const Double4& below = v == 0 ? zero : lows[c][v - 1];
            at(bands[c].data() + 4 * v) = lows[c][v] - __builtin_shufflevector(below, lows[c][v], 3, 4, 5, 6);
        }
}
} // namespace

__attribute__((always_inline)) inline void LoudStage::splitBands(double xL, double xR, BandPlanes& bands,
                                                                  double& sumL, double& sumR) noexcept
{
    // The eleven low-passes of each channel in order of their edges, then the (delayed) input as the
    // twelfth: band k is the difference of low-pass k and the one below it (0 below the first).
    Double4 lows[2][vectors];
    if (lowLatency)
    {
        SectionBank& s = sectionBank;
        for (std::size_t v = 0; v < SectionBank::lanes; v += 4)
        {
            const double x = v < static_cast<std::size_t>(bandCount) ? xL : xR;
            Double4 z1 = load(s.z1.data() + v), z2 = load(s.z2.data() + v);
            section(s, v, x, z1, z2, lows[v / bandCount][v % bandCount / 4]);
            at(s.z1.data() + v) = z1;
            at(s.z2.data() + v) = z2;
        }
    }
    else
    {
        const double inputs[2] = {xL, xR};
        const double* filtered = bandFilters.processRow(inputs);
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t v = 0; v < vectors; ++v)
                lows[c][v] = load(filtered + c * bandCount + 4 * v);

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
    differences(lows, xL, xR, bands);
    // The bands telescope to the input of the top band: their sum is that input, up to rounding.
    sumL = xL;
    sumR = xR;
}

namespace
{
// The peak of every band, max(|left|, |right|).
__attribute__((always_inline)) inline void bandPeaks(const LoudStage::BandPlanes& bands, Double4 (&peaks)[vectors]) noexcept
{
    for (std::size_t i = 0; i < vectors; ++i)
    {
        Double4 l = load(bands[0].data() + 4 * i), r = load(bands[1].data() + 4 * i);
        magnitude(l);
        magnitude(r);
        maximum(l, r);
        peaks[i] = l;
    }
}

// The bands weighted by `weights`, summed per channel (c) in three parts: band 0, band 1, and bands 2 .. 11
// (the bands of the three residual passes).
__attribute__((always_inline)) inline void groupSums(const Double4 (&weights)[vectors], const LoudStage::BandPlanes& bands,
                                                     double (&sums)[2][3]) noexcept
{
    for (std::size_t c = 0; c < 2; ++c)
    {
        const double* b = bands[c].data();
        const Double4 low = weights[0] * load(b);
        const Double4 rest = weights[1] * load(b + 4) + weights[2] * load(b + 8);
        sums[c][0] = low[0];
        sums[c][1] = low[1];
        sums[c][2] = (low[2] + low[3]) + simd::sum(rest);
    }
}

// Each band's share of the headroom h: ((m_k / M) (1 - openness) + openness) h, with M the loudest band
// peak (at least the level floor).
__attribute__((always_inline)) inline void spread(const Double4 (&maxima)[vectors], double open, double h,
                                                  Double4 (&wanted)[vectors]) noexcept
{
    Double4 loudest = maxima[0];
    maximum(loudest, maxima[1]);
    maximum(loudest, maxima[2]);
    // As m_k ((1 - openness) h / M) + openness h: one division, started as soon as M is known.
    const double share = (1.0 - open) * h / std::max(levelFloor, largestOf(loudest));
    const double everyBand = open * h;
    for (std::size_t i = 0; i < vectors; ++i)
        wanted[i] = maxima[i] * share + everyBand;
}
} // namespace

// The window minima of the first pass and the running sums of their averages (`averageSums`).
__attribute__((always_inline)) inline void LoudStage::firstPassMinima(const Double4 (&wanted)[vectors],
                                                                      Double4 (&minima)[vectors]) noexcept
{
    commonMinima.push(wanted, minima);
    setLowLanes(minima[0], ownMinima[0].push(wanted[0][0]), ownMinima[1].push(wanted[0][1]));
    firstPassAverages(minima);
}

// The window minima of every band (not yet limited to 0) into the ring of minima, and the running sums of
// their averages (`averageSums`).
__attribute__((always_inline)) inline void LoudStage::firstPassAverages(Double4 (&minima)[vectors]) noexcept
{
    for (auto& m : minima)
        minimum(m, Double4{});
    storeRow(minima, minimaRows.advance());

    // Each band's running sum drops the minimum that leaves its window of w samples.
    Double4 leaving[vectors];
    loadRow(minimaRows.delayed(commonWindow), leaving);
    setLowLanes(leaving[0], minimaRows.delayed(static_cast<std::size_t>(bandWindows[0]))[0],
                              minimaRows.delayed(static_cast<std::size_t>(bandWindows[1]))[1]);
    for (std::size_t i = 0; i < vectors; ++i)
        at(averageSums.data() + 4 * i) = load(averageSums.data() + 4 * i) - leaving[i] + minima[i];
}

// The residual pass on the headroom the first pass left, one pass per distinct window, and the output: the
// first pass's weighted group sums (`sums`, see `groupSums`) times the residual gains 10^(r / 20) of their
// groups, so that each band is weighted by 10^(T_k / 20) with T_k = c_k + r_k. Returns the deepest total cut
// (at most 0); `firstCuts` are the c_k.
__attribute__((always_inline)) inline double LoudStage::secondPass(double headroomDb, const Double4 (&firstCuts)[vectors],
                                                                   const double (&sums)[2][3], double& outL,
                                                                   double& outR) noexcept
{
    const double r0 = residualPasses[0].process(headroomDb, false);
    const double r1 = residualPasses[1].process(headroomDb, false);
    const double rc = residualPasses[2].process(headroomDb, false);
    Double4 residuals[1] = {Double4{} + rc};
    setLowLanes(residuals[0], r0, r1);
    Double4 residualGains[1];
    powersOfTen(residuals, residualGains);
    const Double4& g = residualGains[0];
    outL = g[0] * sums[0][0] + g[1] * sums[0][1] + g[2] * sums[0][2];
    outR = g[0] * sums[1][0] + g[1] * sums[1][1] + g[2] * sums[1][2];

    Double4 deepest = firstCuts[0] + residuals[0];
    minimum(deepest, Double4{});
    Double4 common = firstCuts[1];
    minimum(common, firstCuts[2]);
    minimum(deepest, common + rc);
    return smallestOf(deepest);
}

__attribute__((always_inline)) inline double LoudStage::cutNormal(const BandPlanes& bands, double sumL,
                                                                  double sumR, double& outL, double& outR) noexcept
{
    // Every pass looks W - 1 samples ahead; the bands are taken from the history with matching delays, so
    // that each cut is centred on the peak that causes it.
    const auto longest = static_cast<std::size_t>(window);
    const auto lookahead = longest - 1;
    const auto w0 = static_cast<std::size_t>(bandWindows[0]);
    const auto w1 = static_cast<std::size_t>(bandWindows[1]);

    {
        Double4 peaks[vectors];
        headroomHistory.push(headroom(std::max(std::abs(sumL), std::abs(sumR))));
        bandPeaks(bands, peaks);
        storeRow(peaks, levelRows.advance());
    }
    const double h = headroomHistory.delayed(lookahead);

    // The largest band peaks within w - 1 samples either side of the sample W - 1 behind the newest.
    Double4 maxima[vectors];
    {
        Double4 aligned[vectors];
        loadRow(levelRows.delayed(longest - commonWindow), aligned);
        commonMaxima.push(aligned, maxima);
    }
    setLowLanes(maxima[0], ownMaxima[0].push(levelRows.delayed(longest - w0)[0]),
                             ownMaxima[1].push(levelRows.delayed(longest - w1)[1]));
    for (auto& m : maxima)
        maximum(m, Double4{});

    // First pass: window minima and their moving averages, each band's average delayed by W - w.
    Double4 wanted[vectors], minima[vectors], cuts[vectors], gains[vectors] = {};
    spread(maxima, openness, h, wanted);
    firstPassMinima(wanted, minima);
    {
        Row& averages = averageRows.advance();
        for (std::size_t i = 0; i < vectors; ++i)
            at(averages.data() + 4 * i) = load(averageSums.data() + 4 * i) * load(inverseWindows.data() + 4 * i);
    }
    loadRow(averageRows.delayed(longest - commonWindow), cuts);
    setLowLanes(cuts[0], averageRows.delayed(longest - w0)[0], averageRows.delayed(longest - w1)[1]);
    powersOfTen(cuts, gains);
    storeRow(cuts, cutRows.advance());
    storeRow(gains, firstGainRows.advance());

    // The headroom the first pass leaves on the bands it was computed for.
    double firstL, firstR;
    {
        Double4 weights[vectors];
        for (std::size_t i = 0; i < vectors; ++i)
            weights[i] = gains[i] * load(bandTrims.data() + 4 * i);
        const BandPlanes& b2 = bandHistory.delayed(2 * lookahead);
        Double4 l = {}, r = {};
        for (std::size_t i = 0; i < vectors; ++i)
        {
            l += weights[i] * load(b2[0].data() + 4 * i);
            r += weights[i] * load(b2[1].data() + 4 * i);
        }
        firstL = simd::sum(l);
        firstR = simd::sum(r);
    }

    // Second pass, on the first pass's cuts of W - 1 samples ago and the bands they belong to.
    Double4 alignedCuts[vectors], weights[vectors];
    loadRow(cutRows.delayed(lookahead), alignedCuts);
    loadRow(firstGainRows.delayed(lookahead), weights);
    for (std::size_t i = 0; i < vectors; ++i)
        weights[i] *= load(bandTrims.data() + 4 * i);
    double sums[2][3];
    groupSums(weights, bandHistory.delayed(3 * lookahead), sums);
    return secondPass(headroom(std::max(std::abs(firstL), std::abs(firstR))), alignedCuts, sums, outL, outR);
}

// headroom() of `count` peaks, four at a time; the slots up to the next multiple of four are computed too.
__attribute__((always_inline)) inline void LoudStage::headrooms(const double* peaks, double* out,
                                                                std::size_t count) const noexcept
{
    const Double4 quiet = Double4{} + quietLevel, ceiling = Double4{} + ceilingDb;
    for (std::size_t i = 0; i < count; i += 4)
    {
        const Double4 level = load(peaks + i) + levelFloor;
        const Int4 loud = level >= quiet;
        if (!anyLane(loud))
        {
            at(out + i) = Double4{};
            continue;
        }
        // Quiet lanes are 0 without a logarithm; beyond the normal range (an infinite or NaN level) the
        // library's logarithm takes over.
        const Int4 normal = level <= 1.7976931348623157e308;
        if (!everyLane(normal))
        {
            for (std::size_t k = 0; k < 4; ++k)
                out[i + k] = headroom(peaks[i + k]);
            continue;
        }
        Double4 h;
        belowCeiling(ceiling, level, h);
        minimum(h, Double4{});
        at(out + i) = loud ? h : Double4{};
    }
}

// The low-latency chain over a run of at most `runLength` samples, one step at a time over the whole run:
// every step but the sliding windows, the running sums and the filters' recursions is independent from
// sample to sample, so the samples' work overlaps; the logarithms, the windows of bands 0 and 1, the
// residual passes and the second pass's powers of ten take four samples per vector. The operations on each
// sample are those of the one-sample `process`.
__attribute__((always_inline)) inline double LoudStage::processRunLowLatency(double* left, double* right,
                                                                             std::size_t count,
                                                                             double* deepestCuts) noexcept
{
    Run& r = run;
    const std::size_t padded = (count + 3) & ~std::size_t{3};
    // While the glide runs, every sample's openness and trims are kept; once settled they are constant.
    const bool gliding = !settled;

    // The bypass line. While the section is on only its last `latency` inputs matter.
    {
        const std::size_t length = bypassLeft.size();
        if (!enabled)
            for (std::size_t n = 0; n < count; ++n)
            {
                r.dryLeft[n] = bypassLeft[bypassIndex];
                r.dryRight[n] = bypassRight[bypassIndex];
                bypassLeft[bypassIndex] = left[n];
                bypassRight[bypassIndex] = right[n];
                if (++bypassIndex == length)
                    bypassIndex = 0;
            }
        else
        {
            const std::size_t first = count > length ? count - length : 0;
            std::size_t j = (bypassIndex + first) % length;
            for (std::size_t n = first; n < count; ++n)
            {
                bypassLeft[j] = left[n];
                bypassRight[j] = right[n];
                if (++j == length)
                    j = 0;
            }
            bypassIndex = j;
        }
    }

    // Glide and the scaled input with its peak.
    {
        std::size_t n = 0;
        if (!gliding)
        {
            const Double4 g = Double4{} + gain;
            for (; n + 4 <= count; n += 4)
            {
                const Double4 xL = load(left + n) * g, xR = load(right + n) * g;
                at(r.scaled[0] + n) = xL;
                at(r.scaled[1] + n) = xR;
                Double4 aL = xL, aR = xR;
                magnitude(aL);
                magnitude(aR);
                at(r.peak + n) = aL < aR ? aR : aL;
            }
        }
        for (; n < count; ++n)
        {
            if (gliding)
            {
                smooth();
                r.openness[n] = openness;
                r.trims[n] = bandTrims;
            }
            const double xL = left[n] * gain, xR = right[n] * gain;
            r.scaled[0][n] = xL;
            r.scaled[1][n] = xR;
            r.peak[n] = std::max(std::abs(xL), std::abs(xR));
        }
        for (; n < padded; ++n)
            r.peak[n] = 0.0;
    }

    // The IIR split, one channel at a time with its sections' states in registers.
    for (std::size_t c = 0; c < 2; ++c)
    {
        SectionBank& s = sectionBank;
        const std::size_t first = c * bandCount;
        Double4 z1[vectors], z2[vectors];
        for (std::size_t v = 0; v < vectors; ++v)
        {
            z1[v] = load(s.z1.data() + first + 4 * v);
            z2[v] = load(s.z2.data() + first + 4 * v);
        }
        auto splitSample = [&](std::size_t n) __attribute__((always_inline))
        {
            const double x = r.scaled[c][n];
            const Double4 everyLane = {x, x, x, x};
            Double4 lows[vectors];
            for (std::size_t v = 0; v < vectors; ++v)
                section(s, first + 4 * v, everyLane, z1[v], z2[v], lows[v]);
            channelDifferences(lows, r.bands[n][c]);
        };
        // Two samples per pass: the states then alternate between registers instead of being copied back.
        std::size_t n = 0;
        for (; n + 2 <= count; n += 2)
        {
            splitSample(n);
            splitSample(n + 1);
        }
        if (n < count)
            splitSample(n);
        for (std::size_t v = 0; v < vectors; ++v)
        {
            at(s.z1.data() + first + 4 * v) = z1[v];
            at(s.z2.data() + first + 4 * v) = z2[v];
        }
    }
    headrooms(r.peak, r.headroom, padded);

    // A first-pass cut is an average of window minima of shares of at most the whole headroom, so cuts
    // beyond the fast exponential's range need a headroom beyond it first; until then (in practice always)
    // the first pass's powers of ten skip the check of their arguments. Once such a headroom has occurred
    // (or a NaN), the check stays on until the stage is reset, as rounding in the running sums may keep a
    // trace of it.
    if (!deepSeen)
    {
        const Double4 limit = Double4{} + 0.8 * deepestFastCutDb;
        Int4 inRange = {-1, -1, -1, -1};
        for (std::size_t n = 0; n < padded; n += 4)
            inRange &= (Int4)(load(r.headroom + n) >= limit);
        deepSeen = !everyLane(inRange);
    }

    // The largest band peaks of each band's window: bands 2 .. 11 as lanes, bands 0 and 1 over the whole
    // run each, four samples per vector.
    {
        Double4 running[vectors];
        BandWindow<true>::Cursor cursor;
        commonMaxima.begin(running, cursor);
        for (std::size_t n = 0; n < count; ++n)
        {
            Double4 peaks[vectors], maxima[vectors];
            bandPeaks(r.bands[n], peaks);
            commonMaxima.step(peaks, maxima, running, cursor);
            storeRow(maxima, r.maxima[n]);
            r.own[0][n] = peaks[0][0];
            r.own[1][n] = peaks[0][1];
        }
        commonMaxima.end(running, cursor);
    }
    for (std::size_t k = 0; k < ownBands; ++k)
        ownMaxima[k].pushRun(r.own[k], r.own[k], count);

    // Zero kept out of the compiler's sight, so that the limits at 0 below are single minimum and maximum
    // instructions rather than a comparison and a mask (the same results).
    Double4 zero;
    {
        typedef double Double2 __attribute__((vector_size(16)));
        Double2 half = {};
        __asm__("" : "+x"(half));
        zero = __builtin_shufflevector(half, half, 0, 1, 0, 1);
    }

    // First pass: each band's share of the headroom and its window minimum (bands 0 and 1 again over the
    // run), stored over the band's maximum.
    {
        Double4 running[vectors];
        BandWindow<false>::Cursor cursor;
        commonMinima.begin(running, cursor);
        // The loop twice, for a gliding and for a settled openness (then 1 - openness is known for the run).
        auto firstPass = [&](auto glide) __attribute__((always_inline))
        {
            const double fixedOpenness = openness, fixedRest = 1.0 - openness;
            for (std::size_t n = 0; n < count; ++n)
            {
                Double4 maxima[vectors];
                loadRow(r.maxima[n], maxima);
                setLowLanes(maxima[0], r.own[0][n], r.own[1][n]);
                for (auto& m : maxima)
                    maximum(m, zero);
                // The loudest band: the three vectors, then their halves, then their lanes.
                Double4 loudest = maxima[0];
                maximum(loudest, maxima[1]);
                maximum(loudest, maxima[2]);
                maximum(loudest, __builtin_shufflevector(loudest, loudest, 2, 3, 0, 1));
                maximum(loudest, __builtin_shufflevector(loudest, loudest, 1, 0, 3, 2));
                const double open = glide ? r.openness[n] : fixedOpenness, h = r.headroom[n];
                const double share = (glide ? 1.0 - open : fixedRest) * h / std::max(levelFloor, loudest[0]);
                const double everyBand = open * h;
                Double4 wanted[vectors], minima[vectors];
                for (std::size_t i = 0; i < vectors; ++i)
                    wanted[i] = maxima[i] * share + everyBand;
                commonMinima.step(wanted, minima, running, cursor);
                storeRow(minima, r.maxima[n]);
                r.own[0][n] = wanted[0][0];
                r.own[1][n] = wanted[0][1];
            }
        };
        if (gliding)
            firstPass(std::true_type{});
        else
            firstPass(std::false_type{});
        commonMinima.end(running, cursor);
    }
    for (std::size_t k = 0; k < ownBands; ++k)
        ownMinima[k].pushRun(r.own[k], r.own[k], count);

    // ... the moving averages of the minima (the sums in registers) and the cuts, stored over the minima.
    // The rows of minima form a ring; the run is cut into stretches in which none of the four rows it
    // reads or writes wraps.
    {
        const std::size_t rows = minimaHistory.size() / rowSize;
        const std::size_t common = commonWindow, band0 = static_cast<std::size_t>(bandWindows[0]),
                          band1 = static_cast<std::size_t>(bandWindows[1]);
        auto back = [&](std::size_t d) { return minimaPosition >= d ? minimaPosition - d : minimaPosition + rows - d; };
        Double4 sums[vectors], inverse[vectors];
        loadRow(averageSums, sums);
        loadRow(inverseWindows, inverse);
        for (std::size_t n = 0; n < count;)
        {
            const std::size_t fromCommon = back(common), from0 = back(band0), from1 = back(band1);
            const std::size_t stretch = std::min({count - n, rows - minimaPosition, rows - fromCommon,
                                                  rows - from0, rows - from1});
            double* row = minimaHistory.data() + minimaPosition * rowSize;
            const double* leavingCommon = minimaHistory.data() + fromCommon * rowSize;
            const double* leaving0 = minimaHistory.data() + from0 * rowSize;
            const double* leaving1 = minimaHistory.data() + from1 * rowSize + 1;
            for (const std::size_t end = n + stretch; n < end; ++n)
            {
                Double4 minima[vectors], leaving[vectors], cuts[vectors];
                loadRow(r.maxima[n], minima);
                setLowLanes(minima[0], r.own[0][n], r.own[1][n]);
                for (std::size_t i = 0; i < vectors; ++i)
                {
                    minimum(minima[i], zero);
                    at(row + 4 * i) = minima[i];
                    leaving[i] = load(leavingCommon + 4 * i);
                }
                setLowLanes(leaving[0], *leaving0, *leaving1);
                for (std::size_t i = 0; i < vectors; ++i)
                {
                    sums[i] = sums[i] - leaving[i] + minima[i];
                    cuts[i] = sums[i] * inverse[i];
                    minimum(cuts[i], minima[i]);
                }
                storeRow(cuts, r.maxima[n]);
                row += rowSize;
                leavingCommon += rowSize;
                leaving0 += rowSize;
                leaving1 += rowSize;
            }
            minimaPosition += stretch;
            if (minimaPosition == rows)
                minimaPosition = 0;
        }
        storeRow(sums, averageSums);
    }

    // ... and, sample by sample independently, the gains and the weighted bands, summed as far as a sample's
    // vectors allow...
    {
        constexpr double dbToLog = 0.11512925464970229; // ln(10) / 20
        Double4 fixedTrims[vectors];
        loadRow(bandTrims, fixedTrims);
        const bool checked = deepSeen;
        for (std::size_t n = 0; n < count; ++n)
        {
            Double4 cuts[vectors], gains[vectors] = {};
            loadRow(r.maxima[n], cuts);
            if (checked)
                powersOfTen(cuts, gains);
            else
                for (std::size_t i = 0; i < vectors; ++i)
                    simd::exp(Double4(cuts[i] * dbToLog), gains[i]);

            Double4 weights[vectors];
            for (std::size_t i = 0; i < vectors; ++i)
                weights[i] = gains[i] * (gliding ? load(r.trims[n].data() + 4 * i) : fixedTrims[i]);
            for (std::size_t c = 0; c < 2; ++c)
            {
                const double* b = r.bands[n][c].data();
                at(r.low[c][n]) = weights[0] * load(b);
                at(r.high[c][n]) = weights[1] * load(b + 4) + weights[2] * load(b + 8);
            }

            // Bands 0 and 1 as they are, the others down to two partial minima.
            Double4 rest = cuts[1];
            minimum(rest, cuts[2]);
            minimum(rest, __builtin_shufflevector(rest, rest, 2, 3, 0, 1));
            minimum(rest, __builtin_shufflevector(cuts[0], cuts[0], 2, 3, 0, 1));
            at(r.cutTops[n]) = __builtin_shufflevector(cuts[0], rest, 0, 1, 4, 5);
        }
    }

    // ... and four samples per vector: the group sums of each channel, the peak the first pass leaves and the
    // first cuts of the three groups.
    for (std::size_t n = 0; n < padded; n += 4)
    {
        Double4 first[2];
        for (std::size_t c = 0; c < 2; ++c)
        {
            Double4 low[4], high[4];
            transpose(r.low[c] + n, low);
            transpose(r.high[c] + n, high);
            const Double4 rest = (low[2] + low[3]) + ((high[0] + high[2]) + (high[1] + high[3]));
            at(r.sums[c][0] + n) = low[0];
            at(r.sums[c][1] + n) = low[1];
            at(r.sums[c][2] + n) = rest;
            first[c] = (low[0] + low[1]) + rest;
            magnitude(first[c]);
        }
        at(r.peak + n) = first[0] < first[1] ? first[1] : first[0];
        Double4 tops[4];
        transpose(r.cutTops + n, tops);
        at(r.firstCut[0] + n) = tops[0];
        at(r.firstCut[1] + n) = tops[1];
        minimum(tops[2], tops[3]);
        at(r.firstCut[2] + n) = tops[2];
    }
    for (std::size_t n = count; n < padded; ++n)
        r.peak[n] = 0.0;
    headrooms(r.peak, r.headroom, padded);

    // Second pass: one residual pass per distinct window over the whole run, their running sums side by side.
    {
        double* minima[3];
        const double* leaving[3];
        double totals[3];
        for (std::size_t g = 0; g < 3; ++g)
        {
            minima[g] = residualRuns[g].minimaOf(r.headroom, count);
            leaving[g] = minima[g] - residualRuns[g].getWindow();
            totals[g] = residualRuns[g].getSum();
        }
        for (std::size_t k = 0; k < count; ++k)
            for (std::size_t g = 0; g < 3; ++g)
            {
                totals[g] = totals[g] - leaving[g][k] + minima[g][k];
                r.residual[g][k] = totals[g];
            }
        for (std::size_t g = 0; g < 3; ++g)
            residualRuns[g].finish(r.residual[g], count, totals[g]);
    }

    // The output, four samples per vector: the group sums times the residual gains; the deepest total cut.
    for (std::size_t n = 0; n < padded; n += 4)
    {
        Double4 residuals[3], gains[3] = {};
        for (std::size_t g = 0; g < 3; ++g)
            residuals[g] = load(r.residual[g] + n);
        powersOfTen(residuals, gains);
        for (std::size_t c = 0; c < 2; ++c)
            at(r.out[c] + n) = gains[0] * load(r.sums[c][0] + n) + gains[1] * load(r.sums[c][1] + n)
                               + gains[2] * load(r.sums[c][2] + n);
        Double4 deepest = Double4{};
        for (std::size_t g = 0; g < 3; ++g)
            minimum(deepest, Double4(load(r.firstCut[g] + n) + residuals[g]));
        // 0.0 - 0.0 keeps an uncut sample at +0.
        const Double4 cutDb = 0.0 - deepest;
        at(r.peak + n) = cutDb;
    }
    double deepestOfRun = 0.0;
    {
        std::size_t n = 0;
        Double4 deepest = {};
        for (; n + 4 <= count; n += 4)
            maximum(deepest, load(r.peak + n));
        deepestOfRun = largestOf(deepest);
        for (; n < count; ++n)
            deepestOfRun = std::max(deepestOfRun, r.peak[n]);
    }
    deepestCutDb = r.peak[count - 1];
    if (deepestCuts != nullptr)
        std::memcpy(deepestCuts, r.peak, count * sizeof(double));

    // The four-times clip at the ceiling, and the choice of output.
    const double g = ceilingGain;
    clip.process(r.out[0], r.out[1], r.out[0], r.out[1], count, g);
    if (enabled)
    {
        const Double4 upper = Double4{} + g, lower = -upper;
        std::size_t n = 0;
        for (; n + 4 <= count; n += 4)
            for (std::size_t c = 0; c < 2; ++c)
            {
                const Double4 y = load(r.out[c] + n);
                const Double4 below = y < upper ? y : upper;
                at((c == 0 ? left : right) + n) = y < lower ? lower : below;
            }
        for (; n < count; ++n)
        {
            const double yL = r.out[0][n], yR = r.out[1][n];
            left[n] = yL < -g ? -g : std::min(g, yL);
            right[n] = yR < -g ? -g : std::min(g, yR);
        }
    }
    else
    {
        std::memcpy(left, r.dryLeft, count * sizeof(double));
        std::memcpy(right, r.dryRight, count * sizeof(double));
    }
    return deepestOfRun;
}

// One sample of the chain in normal mode; inlined into both forms of `process`.
__attribute__((always_inline)) inline void LoudStage::processSample(double& left, double& right) noexcept
{
    const double dryLeft = bypassLeft[bypassIndex];
    const double dryRight = bypassRight[bypassIndex];
    bypassLeft[bypassIndex] = left;
    bypassRight[bypassIndex] = right;
    if (++bypassIndex == bypassLeft.size())
        bypassIndex = 0;

    if (!settled)
        smooth();

    // The bands go into their history: every pass takes them from there with its own delay.
    BandPlanes& bands = bandHistory.advance();
    double sumL, sumR;
    splitBands(left * gain, right * gain, bands, sumL, sumR);

    double outL = 0.0, outR = 0.0;
    const double deepestCut = cutNormal(bands, sumL, sumR, outL, outR);
    deepestCutDb = 0.0 - deepestCut; // 0.0 - 0.0 keeps an uncut sample at +0

    // The four-times clip at the ceiling, the kernel fixed at compile time; the new sample enters the
    // interpolator's sums last, which shortens the path from the band cuts to the clip.
    const double g = ceilingGain;
    double yL = outL, yR = outR;
    const Double4 upper = Double4{} + g, lower = -upper;
    Double4 upL, upR;
    oversamplers.upFor<Oversampler::normalTaps, true>(outL, outR, upL, upR);
    upL = upL < lower ? lower : (upL < upper ? upL : upper);
    upR = upR < lower ? lower : (upR < upper ? upR : upper);
    oversamplers.downFor<Oversampler::normalTaps>(upL, upR, yL, yR);

    if (enabled)
    {
        left = yL < -g ? -g : std::min(g, yL);
        right = yR < -g ? -g : std::min(g, yR);
    }
    else
    {
        left = dryLeft;
        right = dryRight;
    }
}

// Runs as one function (the helpers above are inlined into it), compiled a second time for AVX2 with FMA.
VIMBREL_AVX2_FMA_CLONES void LoudStage::process(double& left, double& right) noexcept
{
    if (lowLatency)
        processRunLowLatency(&left, &right, 1, nullptr);
    else
        processSample(left, right);
}

VIMBREL_AVX2_FMA_CLONES double LoudStage::process(double* left, double* right, std::size_t count,
                                                  double* deepestCuts) noexcept
{
    double deepest = 0.0;
    if (!lowLatency)
    {
        for (std::size_t n = 0; n < count; ++n)
        {
            processSample(left[n], right[n]);
            deepest = std::max(deepest, deepestCutDb);
            if (deepestCuts != nullptr)
                deepestCuts[n] = deepestCutDb;
        }
        return deepest;
    }
    for (std::size_t done = 0; done < count;)
    {
        const std::size_t length = std::min(runLength, count - done);
        deepest = std::max(deepest, processRunLowLatency(left + done, right + done, length,
                                                         deepestCuts != nullptr ? deepestCuts + done : nullptr));
        done += length;
    }
    return deepest;
}

} // namespace vimbrel::dsp
