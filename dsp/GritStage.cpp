#include "dsp/GritStage.h"

#include "dsp/VectorMath.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vimbrel::dsp
{
namespace
{
// 2Q for the Butterworth sections and for the focus band-passes (Q = 1/sqrt(2) and Q = sqrt(2)).
constexpr double butterworthDivisor = 1.4142135623730951;
constexpr double focusDivisor = 2.8284271247461903;

// 6 dB as a power ratio.
constexpr double riseRatio = 3.9810717055349722;

// +4 dB on the generated signal after its DC blocker.
constexpr double generatorBoost = 1.5848931924611136;

// The two focus bands lie a factor sqrt(5/3) below and above the focus frequency.
constexpr double focusSpread = 1.2909944487358056;

// Focus-band gains in dB against frequency in Hz.
constexpr double kHz[] = {40.0,    50.3662, 63.4189, 79.8542, 100.549, 126.607, 159.417,
                          200.731, 252.752, 318.253, 400.73,  504.582, 635.347, 800.0};
constexpr double kDb[] = {18.305,  13.1142, 8.85731, 6.29049, 5.78944, 5.23191, 3.54782,
                          3.55402, 6.27626, 10.4123, 14.961,  19.4403, 23.5408, 27.3593};

// Overall gain in dB of the generated signal against the focus frequency in Hz.
constexpr double nHz[] = {60.0,    75.5355, 95.0936, 119.716, 150.713, 189.737,
                          238.864, 300.712, 378.574, 476.597, 600.0};
constexpr double nDb[] = {-2.239,    -1.3485,  -2.04828, -2.47896, -1.47501, -0.632489,
                          -1.60154,  -3.12256, -3.95911, -4.45123, -4.55111};

// Linear interpolation in ln(f); held at the end values outside the table.
template <std::size_t n>
double interpolateLog(const double (&hz)[n], const double (&db)[n], double f) noexcept
{
    const double x = std::log(f);
    if (x <= std::log(hz[0]))
        return db[0];
    if (x > std::log(hz[n - 1]))
        return db[n - 1];
    std::size_t i = 1;
    while (std::log(hz[i]) < x)
        ++i;
    const double x0 = std::log(hz[i - 1]);
    return db[i - 1] + (x - x0) * (db[i] - db[i - 1]) / (std::log(hz[i]) - x0);
}

// Copies the five coefficients and keeps the state of the target section.
void copyDesign(const Biquad& from, Biquad& to) noexcept
{
    to.b0 = from.b0;
    to.b1 = from.b1;
    to.b2 = from.b2;
    to.a1 = from.a1;
    to.a2 = from.a2;
}

double onePoleCoefficient(double seconds, double sampleRate) noexcept
{
    return 1.0 - std::exp(-1.0 / (seconds * sampleRate));
}

// The two channels run in the two lanes of a vector (left in lane 0).
using simd::Double2;
using simd::Double4;

} // namespace

void GritStage::prepare(double newSampleRate, bool lowLatency)
{
    backlogCount = 0; // anything held belongs to the previous preparation
    shelfHeldFrom = 0;
    sampleRate = newSampleRate;
    lookahead = lowLatency ? 0 : static_cast<int>(std::lround(0.01 * sampleRate));

    const double q = butterworthDivisor / 2.0;
    for (auto& ch : channels)
    {
        for (auto& section : ch.lowBand)
            section.setLowPass(150.0, q, sampleRate);
        for (auto& section : ch.outputHighPass)
            section.setHighPass(120.0, q, sampleRate);
        ch.softSource.setLowPass(90.0, q, sampleRate);
        ch.softHighPass.setHighPass(90.0, q, sampleRate);
        ch.softLowPass.setLowPass(600.0, q, sampleRate);
        ch.shelf.setLowShelfWithSlope(90.0, 3.0, -1.6, sampleRate);
        ch.driveLowPass.setLowPass(40.0, sampleRate);
        ch.dcBlocker.setHighPass(10.0, sampleRate);
    }
    delay.assign(4 * (static_cast<std::size_t>(lookahead) + 1), 0.0);
    delayEnd = delay.size();

    // Both channels hold the same designs; the lanes take them from the left one.
    const auto& left = channels[0];
    const auto pair = [](const Biquad& b, double gain = 1.0) {
        PairSection section{};
        section.b0 = Double2{} + gain * b.b0;
        section.b1 = Double2{} + gain * b.b1;
        section.b2 = Double2{} + gain * b.b2;
        section.a1 = Double2{} + b.a1;
        section.a2 = Double2{} + b.a2;
        return section;
    };
    // The drive low-pass as a second-order section with b2 = a2 = 0 beside the soft source: its z2 stays 0,
    // so it computes what the first-order form does.
    const FirstOrder& driveSection = left.driveLowPass;
    const Biquad& source = left.softSource;
    lanes.source = QuadSection{};
    lanes.source.b0 = Double4{driveSection.b0, driveSection.b0, source.b0, source.b0};
    lanes.source.b1 = Double4{driveSection.b1, driveSection.b1, source.b1, source.b1};
    lanes.source.b2 = Double4{0.0, 0.0, source.b2, source.b2};
    lanes.source.a1 = Double4{driveSection.a1, driveSection.a1, source.a1, source.a1};
    lanes.source.a2 = Double4{0.0, 0.0, source.a2, source.a2};
    const auto pairFirstOrder = [](const FirstOrder& f) {
        PairFirstOrder section{};
        section.b0 = Double2{} + f.b0;
        section.b1 = Double2{} + f.b1;
        section.a1 = Double2{} + f.a1;
        return section;
    };
    lanes.lowBand[0] = pair(left.lowBand[0]);
    lanes.lowBand[1] = pair(left.lowBand[1]);
    // The generator's +4 dB ahead of the first output high-pass, carried by its numerator: the same as
    // feeding it the boosted signal, with the same states.
    lanes.outputHighPass[0] = pair(left.outputHighPass[0], generatorBoost);
    lanes.outputHighPass[1] = pair(left.outputHighPass[1]);
    lanes.softHighPass = pair(left.softHighPass);
    lanes.softLowPass = pair(left.softLowPass);
    lanes.shelf = pair(left.shelf);
    lanes.dcBlocker = pairFirstOrder(left.dcBlocker);

    slowAttack = onePoleCoefficient(1.0, sampleRate);
    slowRelease = onePoleCoefficient(4.0, sampleRate);
    fastCoefficient = onePoleCoefficient(0.005, sampleRate);
    envelopeSmoothing = onePoleCoefficient(0.005, sampleRate);
    balanceCoefficient = onePoleCoefficient(2.0, sampleRate);
    powerFloor = 1e-5;
    riseHistory.assign(static_cast<std::size_t>(std::max(1L, std::lround(0.02 * sampleRate))), 1e-30);
    riseLength = riseHistory.size();
    minInterval = static_cast<int>(std::lround(0.05 * sampleRate));
    releaseLength = std::max(1, static_cast<int>(std::lround(0.025 * sampleRate)));

    updateFocus();

    recovery = onePoleCoefficient(0.001 * recoveryMs, sampleRate);
    holdLength = std::max(0, static_cast<int>(std::lround(0.001 * (holdMs - 25.0) * sampleRate)));

    for (auto& ch : channels)
    {
        for (auto* section : {&ch.lowBand[0], &ch.lowBand[1], &ch.outputHighPass[0], &ch.outputHighPass[1],
                              &ch.softSource, &ch.softHighPass, &ch.softLowPass, &ch.shelf, &ch.lowFocus[0],
                              &ch.lowFocus[1], &ch.highFocus[0], &ch.highFocus[1]})
            section->reset();
        ch.driveLowPass.reset();
        ch.dcBlocker.reset();
    }
    for (auto* section : {&lanes.lowBand[0], &lanes.lowBand[1], &lanes.outputHighPass[0], &lanes.outputHighPass[1],
                          &lanes.softHighPass, &lanes.softLowPass, &lanes.shelf})
        section->z1 = section->z2 = Double2{};
    for (auto* section : {&lanes.source, &lanes.focus[0], &lanes.focus[1]})
        section->z1 = section->z2 = Double4{};
    lanes.dcBlocker.z1 = Double2{};
    backlogCount = 0;
    shelfHeldFrom = 0;
    std::fill(delay.begin(), delay.end(), 0.0);
    delayPosition = 0;
    std::fill(riseHistory.begin(), riseHistory.end(), 1e-30);
    risePosition = 0;
    slowPower = fastPower = triggerValue = smoothedEnvelope = lowPower = harmonicPower = 0.0;
    weight = 1.0;
    sinceTrigger = minInterval; // the first transient may fire at once
    holdCounter = 0;
    releasePosition = releaseLength; // the envelope starts closed
    envelope = 0.0;
}

void GritStage::updateFocus() noexcept
{
    // Samples held back were taken with the present design.
    if (backlogCount > 0)
        runBacklog();

    const double lower = focus / focusSpread;
    const double upper = focus * focusSpread;
    const double q = focusDivisor / 2.0;
    for (auto& ch : channels)
    {
        ch.lowFocus[0].setBandPass(lower, q, sampleRate);
        copyDesign(ch.lowFocus[0], ch.lowFocus[1]);
        ch.highFocus[0].setBandPass(upper, q, sampleRate);
        copyDesign(ch.highFocus[0], ch.highFocus[1]);
    }
    lowGain = std::pow(10.0, interpolateLog(kHz, kDb, lower) / 20.0);
    highGain = std::pow(10.0, interpolateLog(kHz, kDb, upper) / 20.0);
    focusGain = std::pow(10.0, interpolateLog(nHz, nDb, focus) / 20.0);
    for (int k = 0; k < 2; ++k)
    {
        const Biquad& low = channels[0].lowFocus[k];
        const Biquad& high = channels[0].highFocus[k];
        auto& focusLanes = lanes.focus[k];
        focusLanes.b0 = Double4{low.b0, low.b0, high.b0, high.b0};
        focusLanes.b1 = Double4{low.b1, low.b1, high.b1, high.b1};
        focusLanes.b2 = Double4{low.b2, low.b2, high.b2, high.b2};
        focusLanes.a1 = Double4{low.a1, low.a1, high.a1, high.a1};
        focusLanes.a2 = Double4{low.a2, low.a2, high.a2, high.a2};
    }
    lowFocusGain = focusGain * lowGain;
    highFocusGain = focusGain * highGain;
}

namespace
{
using PairSection = GritStage::PairSection;
using PairFirstOrder = GritStage::PairFirstOrder;
using QuadSection = GritStage::QuadSection;

// A product rounded on its own: the compiler cannot see through the empty statement, so it does not fuse the
// product into a following addition. The detector runs in a function compiled with fused multiply-add and
// keeps its arithmetic exactly that of the channels' sections (and of the trackers' formulas) this way, so
// that its levels and firings do not depend on the processor.
template <typename T>
inline __attribute__((always_inline)) T rounded(T x) noexcept
{
    asm("" : "+x"(x));
    return x;
}

// One section on both lanes, the arithmetic of `Biquad::process` lane by lane, each product rounded. The
// detector's low band runs this form.
inline __attribute__((always_inline)) Double2 runExact(PairSection& s, Double2 x) noexcept
{
    const Double2 y = rounded(s.b0 * x) + s.z1;
    s.z1 = rounded(s.b1 * x) - rounded(s.a1 * y) + s.z2;
    s.z2 = rounded(s.b2 * x) - rounded(s.a2 * y);
    return y;
}

// The same section with its terms summed in another order (equal up to rounding), for the generator and the
// shelf: the terms that do not need this sample's output (b1 x + z2, b2 x) are formed first and the products
// with y are fused into the last operation (where the processor has fused multiply-add), so that the
// recursions through z1 and z2 are two dependent operations per sample instead of four.
// Four-lane sections run in place (four-lane vectors do not cross a function boundary by value).
template <typename Section, typename V>
inline __attribute__((always_inline)) void runInPlace(Section& s, V& x) noexcept
{
    const V y = s.b0 * x + s.z1;
    const V early = s.b1 * x + s.z2;
    s.z1 = early - s.a1 * y;
    const V fed = s.a2 * y; // fused into the subtraction, b2 x formed first
    s.z2 = s.b2 * x - fed;
    x = y;
}

inline __attribute__((always_inline)) Double2 run(PairSection& s, Double2 x) noexcept
{
    runInPlace(s, x);
    return x;
}

// Likewise b1 x is formed first and a1 y fused into the subtraction (the product named first is the one
// the compiler fuses), so the recursion is two fused operations.
inline __attribute__((always_inline)) Double2 run(PairFirstOrder& s, Double2 x) noexcept
{
    const Double2 y = s.b0 * x + s.z1;
    const Double2 fed = s.a1 * y;
    s.z1 = s.b1 * x - fed;
    return y;
}

// Both channels' generators at once, lane by lane: the three waveshapers on the normalised low band, the +4 dB
// and the output high-passes, the two focus band-pairs and their gains. The steps are arranged so that the
// path from the normalised input to the result is short: constant gains ride on neighbouring coefficients
// or on terms that are ready early. The per-sample path (`generatePair`) and the batch of held samples
// (`GritStage::runBacklog`) share these steps and otherwise follow the same formulas.

// The drive low-pass and the soft source on the normalised input u: c in lanes 0 and 1, e in lanes 2 and 3.
inline __attribute__((always_inline)) void sources(QuadSection& source, Double2 u, Double4& ce) noexcept
{
    ce = __builtin_shufflevector(u, u, 0, 1, 0, 1);
    runInPlace(source, ce);
}

// The two soft terms share one four-lane tanh(d x) / d, d the drive of each term:
// tanh(a) = -t / (t + 2) with t = e^(-2a) - 1 for a = |d x| (at most 20), signed like x.
inline __attribute__((always_inline)) void shape(const Double4& inputs, Double2& t1, Double2& excess) noexcept
{
    using Bits4 = simd::Bits4;
    constexpr unsigned long long sign = 0x8000000000000000ULL;
    const Double4 twiceDrives = {2.0 * 3.19864984, 2.0 * 3.19864984, 2.0 * 2.02, 2.0 * 2.02};
    // -1 / d, times the factor 3 of the first term.
    const Double4 minusGains = {-3.0 / 3.19864984, -3.0 / 3.19864984, -1.0 / 2.02, -1.0 / 2.02};
    Double4 twiceA = twiceDrives * (Double4)((Bits4)inputs & ~sign); // 2 |d x|, exactly
    const Double4 limit = Double4{} + 40.0;
    twiceA = twiceA < limit ? twiceA : limit;
    Double4 t;
    simd::expm1(Double4(-twiceA), t);
    const Double4 magnitude = (minusGains * t) / (t + 2.0);
    const Double4 shaped = (Double4)((Bits4)magnitude | ((Bits4)inputs & sign));
    const Double4 terms = shaped - Double4{3.0, 3.0, 1.0, 1.0} * inputs; // 3 (tanh(d c) / d - c), tanh(d e) / d - e
    t1 = __builtin_shufflevector(terms, terms, 0, 1);
    excess = __builtin_shufflevector(terms, terms, 2, 3);
}

// Hard-clip excess beyond +-0.392837074775178.
inline __attribute__((always_inline)) Double2 clipExcess(Double2 u) noexcept
{
    const Double2 v = 2.54558458 * u;
    const Double2 one = Double2{} + 1.0;
    const Double2 clipped = v < -one ? -one : (v < one ? v : one);
    return clipped * (1.0 / 2.54558458) - u;
}

// 0.241310511 (t1 + t3): the terms of s that do not go through the soft band.
inline __attribute__((always_inline)) Double2 earlyTerms(Double2 t1, Double2 u) noexcept
{
    return 0.241310511 * (t1 + clipExcess(u));
}

// From the shaped excess of the soft source and the early terms to the output r of the output high-passes:
// s = 0.241310511 (5 band + t1 + t3), the band term last, as it is ready last. The +4 dB after the DC
// blocker rides on the numerator of the first output high-pass.
inline __attribute__((always_inline)) Double2 band(GritStage::Lanes& lanes, Double2 excess, Double2 early) noexcept
{
    const Double2 soft = run(lanes.softLowPass, run(lanes.softHighPass, excess));
    const Double2 s = (5.0 * 0.241310511) * soft + early;
    return run(lanes.outputHighPass[1], run(lanes.outputHighPass[0], run(lanes.dcBlocker, s)));
}

// The two focus pairs on the output r; returns the generated signal at the normaliser `scale`.
inline __attribute__((always_inline)) Double2 focusPair(GritStage& stage, Double2 r, double scale) noexcept
{
    Double4 bands = __builtin_shufflevector(r, r, 0, 1, 0, 1);
    runInPlace(stage.lanes.focus[0], bands);
    runInPlace(stage.lanes.focus[1], bands);
    const double low = scale * stage.lowFocusGain;
    const double high = scale * stage.highFocusGain;
    return low * __builtin_shufflevector(bands, bands, 0, 1) + high * __builtin_shufflevector(bands, bands, 2, 3);
}

// The focus states back into the channels' sections: each section's z1 and z2 lie side by side, so one
// two-lane store per section.
static_assert(offsetof(Biquad, z2) == offsetof(Biquad, z1) + sizeof(double), "z1 and z2 adjacent");

inline __attribute__((always_inline)) void storeStates(Biquad& section, Double2 states) noexcept
{
    __builtin_memcpy(reinterpret_cast<char*>(&section) + offsetof(Biquad, z1), &states, sizeof states);
}

inline __attribute__((always_inline)) void storeFocus(GritStage& stage) noexcept
{
    auto& chL = stage.channels[0];
    auto& chR = stage.channels[1];
    for (int k = 0; k < 2; ++k)
    {
        const Double4 z1 = stage.lanes.focus[k].z1;
        const Double4 z2 = stage.lanes.focus[k].z2;
        const Double4 left = __builtin_shufflevector(z1, z2, 0, 4, 2, 6);  // lower band, upper band
        const Double4 right = __builtin_shufflevector(z1, z2, 1, 5, 3, 7); // lower band, upper band
        storeStates(chL.lowFocus[k], __builtin_shufflevector(left, left, 0, 1));
        storeStates(chL.highFocus[k], __builtin_shufflevector(left, left, 2, 3));
        storeStates(chR.lowFocus[k], __builtin_shufflevector(right, right, 0, 1));
        storeStates(chR.highFocus[k], __builtin_shufflevector(right, right, 2, 3));
    }
}

inline __attribute__((always_inline)) Double2 generatePair(GritStage& stage, Double2 x, double scale) noexcept
{
    auto& lanes = stage.lanes;
    const Double2 u = x / scale;
    Double4 ce;
    sources(lanes.source, u, ce);
    Double2 t1, excess;
    shape(ce, t1, excess);
    const Double2 r = band(lanes, excess, earlyTerms(t1, u));
    const Double2 h = focusPair(stage, r, scale);
    storeFocus(stage);
    return h;
}

// The balance trackers for one sample of the delayed low band and of the generated signal.
inline __attribute__((always_inline)) void track(GritStage& stage, Double2 low, Double2 h) noexcept
{
    const double eL = low[0], eR = low[1], hL = h[0], hR = h[1];
    stage.lowPower += ((eL * eL + eR * eR) * 0.5 - stage.lowPower) * stage.balanceCoefficient;
    stage.harmonicPower += ((hL * hL + hR * hR) * 0.5 - stage.harmonicPower) * stage.balanceCoefficient;
}
} // namespace


// The generator and trackers of the samples held back (see `process`), pass by pass over the whole backlog rather
// than sample by sample, so that each pass has only a short chain of dependent operations per sample and the
// processor overlaps consecutive samples: the normalised input and the two sources (one recursion), the
// waveshapers (no recursion), the soft band and the output high-passes (and the shelf of the samples held
// while the section was off), then the focus bands with the trackers. Every sample gets the operations of
// `process`.
VIMBREL_AVX2_FMA_CLONES void GritStage::runBacklog() noexcept
{
    const std::size_t n = backlogCount;
    const std::size_t shelfFrom = shelfHeldFrom;
    backlogCount = 0;
    shelfHeldFrom = 0;
    Double4 ce[backlogLength];
    Double2 u[backlogLength], excess[backlogLength], early[backlogLength];

    {
        QuadSection source = lanes.source;
        for (std::size_t i = 0; i < n; ++i)
        {
            u[i] = backlog[i].low / backlog[i].scale;
            sources(source, u[i], ce[i]);
        }
        lanes.source = source;
    }
    for (std::size_t i = 0; i < n; ++i)
    {
        Double2 t1;
        shape(ce[i], t1, excess[i]);
        early[i] = earlyTerms(t1, u[i]);
    }
    {
        PairSection highPass = lanes.softHighPass;
        PairSection lowPass = lanes.softLowPass;
        PairFirstOrder dc = lanes.dcBlocker;
        PairSection first = lanes.outputHighPass[0];
        PairSection second = lanes.outputHighPass[1];
        const auto rest = [&](std::size_t i, Double2 high) __attribute__((always_inline)) {
            const Double2 s = (5.0 * 0.241310511) * run(lowPass, high) + early[i];
            u[i] = run(second, run(first, run(dc, s))); // u now holds r
        };
        std::size_t i = 0;
        for (; i < shelfFrom && i < n; ++i)
            rest(i, run(highPass, excess[i]));
        if (i < n)
        {
            // The shelf of the samples held while the section was off, beside the soft high-pass in one
            // four-lane section.
            QuadSection both;
            both.b0 = __builtin_shufflevector(highPass.b0, lanes.shelf.b0, 0, 1, 2, 3);
            both.b1 = __builtin_shufflevector(highPass.b1, lanes.shelf.b1, 0, 1, 2, 3);
            both.b2 = __builtin_shufflevector(highPass.b2, lanes.shelf.b2, 0, 1, 2, 3);
            both.a1 = __builtin_shufflevector(highPass.a1, lanes.shelf.a1, 0, 1, 2, 3);
            both.a2 = __builtin_shufflevector(highPass.a2, lanes.shelf.a2, 0, 1, 2, 3);
            both.z1 = __builtin_shufflevector(highPass.z1, lanes.shelf.z1, 0, 1, 2, 3);
            both.z2 = __builtin_shufflevector(highPass.z2, lanes.shelf.z2, 0, 1, 2, 3);
            for (; i < n; ++i)
            {
                Double4 x = __builtin_shufflevector(excess[i], backlog[i].dry, 0, 1, 2, 3);
                runInPlace(both, x);
                rest(i, __builtin_shufflevector(x, x, 0, 1));
            }
            highPass.z1 = __builtin_shufflevector(both.z1, both.z1, 0, 1);
            highPass.z2 = __builtin_shufflevector(both.z2, both.z2, 0, 1);
            lanes.shelf.z1 = __builtin_shufflevector(both.z1, both.z1, 2, 3);
            lanes.shelf.z2 = __builtin_shufflevector(both.z2, both.z2, 2, 3);
        }
        lanes.softHighPass = highPass;
        lanes.softLowPass = lowPass;
        lanes.dcBlocker = dc;
        lanes.outputHighPass[0] = first;
        lanes.outputHighPass[1] = second;
    }
    {
        QuadSection focus0 = lanes.focus[0];
        QuadSection focus1 = lanes.focus[1];
        double low = lowPower, harmonic = harmonicPower;
        const double k = balanceCoefficient;
        const double lowFocus = lowFocusGain, highFocus = highFocusGain;
        for (std::size_t i = 0; i < n; ++i)
        {
            Double4 bands = __builtin_shufflevector(u[i], u[i], 0, 1, 0, 1);
            runInPlace(focus0, bands);
            runInPlace(focus1, bands);
            const double scale = backlog[i].scale;
            const Double2 h = (scale * lowFocus) * __builtin_shufflevector(bands, bands, 0, 1)
                              + (scale * highFocus) * __builtin_shufflevector(bands, bands, 2, 3);
            const double eL = backlog[i].low[0], eR = backlog[i].low[1], hL = h[0], hR = h[1];
            low += ((eL * eL + eR * eR) * 0.5 - low) * k;
            harmonic += ((hL * hL + hR * hR) * 0.5 - harmonic) * k;
        }
        lanes.focus[0] = focus0;
        lanes.focus[1] = focus1;
        lowPower = low;
        harmonicPower = harmonic;
    }
    storeFocus(*this);
}

// The shelf and the output of a sample while the section is on: held (see `process`) when its output does not
// need the generated signal, else `mixGenerated`.
inline __attribute__((always_inline)) void GritStage::mixOn(double dL, double dR, double eL, double eR, double scale,
                                                            double& left, double& right) noexcept
{
    const Double2 dry = Double2{dL, dR};
    const Double2 shelved = run(lanes.shelf, dry);
    const double shelfAmount = smoothedEnvelope * drive;

    // Held samples keep the generator finite when its inputs are finite and far from overflow and its
    // trackers were finite after the last batch.
    constexpr double saneLevel = 1e100;
    if (envelope * drive == 0.0 && std::abs(eL) < saneLevel && std::abs(eR) < saneLevel && scale < saneLevel
        && std::abs(drive) < saneLevel && lowPower < saneLevel && harmonicPower < saneLevel)
    {
        const Double2 out = dry + shelfAmount * (shelved - dry) + Double2{};
        if (out[0] != 0.0 && out[1] != 0.0)
        {
            left = out[0];
            right = out[1];
            backlog[backlogCount] = {Double2{eL, eR}, dry, scale};
            shelfHeldFrom = ++backlogCount; // this sample's shelf has run
            if (backlogCount == backlogLength)
                runBacklog();
            return;
        }
    }
    mixGenerated(dL, dR, eL, eR, scale, shelved[0], shelved[1], left, right);
}


// One stereo sample: the detector, then the shelf, the generator, the balance trackers and the output mix.
// Compiled with fused multiply-add where the processor has it: the detector keeps every product rounded on
// its own (`rounded`), so its levels and firings are those of the formulas; only the generated signal and
// the mix round differently (in their last bits), and the output of a section that is off stays the
// delayed input.
//
// Whenever the output does not depend on this sample's generated signal, the generator and the trackers
// are held back (up to `backlogLength` samples) and run later as one batch: while the section is off (the
// shelf then too), and while it is on with the envelope closed or no drive. In the latter case the harmonic
// term of the mix is envelope x drive x g x h = 0 x h; it leaves the sum unchanged as long as the generated
// signal, the level ratio g and the sum itself are finite and the sum is not zero (a zero sum would take
// the sign of that zero term). Anything else, an open envelope above all, runs the batch first and this
// sample in full.
VIMBREL_AVX2_FMA_CLONES void GritStage::process(double& left, double& right) noexcept
{
    const double inL = left;
    const double inR = right;

    // Stereo-linked peak power of the fourth-order low band.
    const Double2 low = runExact(lanes.lowBand[1], runExact(lanes.lowBand[0], Double2{inL, inR}));
    const double lowL = low[0];
    const double lowR = low[1];
    const double peak = std::max(std::abs(lowL), std::abs(lowR));
    const double p = peak * peak;

    // Attack or release picked by a vector compare: on noise the branch would be a coin toss.
    const Double2 rising = Double2{p} > Double2{slowPower} ? Double2{slowAttack} : Double2{slowRelease};
    slowPower += rounded((p - slowPower) * rising[0]);
    fastPower += rounded((p - fastPower) * fastCoefficient);
    const double fast = fastPower + 1e-30; // the 1e-30 floor is -300 dB

    // Rise of the fast level over the last 20 ms. The levels are compared as power ratios (more than
    // 6 dB of rise, less than 20 dB below the slow level), which saves a logarithm per sample.
    const double previous = riseHistory[risePosition];
    riseHistory[risePosition] = fast;
    if (++risePosition == riseLength)
        risePosition = 0;

    weight += rounded((1.0 - weight) * recovery);
    // Counted only up to the minimum interval, past which its value no longer matters: counting every sample
    // of a long quiet stretch, an int would overflow after 2^31 samples (12 hours at 48 kHz).
    if (sinceTrigger < minInterval)
        ++sinceTrigger;

    if (fast > riseRatio * previous && fast > 0.01 * std::max(powerFloor, slowPower) && sinceTrigger >= minInterval)
    {
        triggerValue = weight;
        weight = (1.0 - fade) * weight;
        holdCounter = holdLength;
        releasePosition = 0;
        sinceTrigger = 0;
    }

    double target = 0.0;
    if (holdCounter > 0)
    {
        target = triggerValue;
        --holdCounter;
    }
    else if (releasePosition < releaseLength)
    {
        ++releasePosition;
        target = static_cast<double>(releaseLength - releasePosition) * triggerValue / releaseLength;
    }
    smoothedEnvelope += rounded((target - smoothedEnvelope) * envelopeSmoothing);
    envelope = target;

    const double scale = 7.19650213 * std::sqrt(std::max(powerFloor, slowPower));

    // Lookahead ring: with a length of lookahead + 1 samples the value read back is lookahead samples old.
    double* const ring = delay.data();
    const std::size_t position = delayPosition;
    std::size_t next = position + 4;
    if (next == delayEnd)
        next = 0;
    delayPosition = next;
    const Double4 written = {inL, inR, lowL, lowR};
    __builtin_memcpy(ring + position, &written, sizeof written);
    Double4 delayed;
    __builtin_memcpy(&delayed, ring + next, sizeof delayed);

    const double dL = delayed[0], dR = delayed[1], eL = delayed[2], eR = delayed[3];

    if (!enabled)
    {
        left = dL;
        right = dR;
        backlog[backlogCount] = {Double2{eL, eR}, Double2{dL, dR}, scale};
        if (++backlogCount == backlogLength)
            runBacklog();
        return;
    }
    if (shelfHeldFrom < backlogCount) // the first sample after the section was switched on
    {
        mixAfterHeldShelf(dL, dR, eL, eR, scale, left, right);
        return;
    }
    mixOn(dL, dR, eL, eR, scale, left, right);
}

// The samples held while the section was off, then `mixOn`; out of line, as it runs once per switch.
VIMBREL_AVX2_FMA_CLONES void GritStage::mixAfterHeldShelf(double dL, double dR, double eL, double eR, double scale,
                                                          double& left, double& right) noexcept
{
    runBacklog();
    mixOn(dL, dR, eL, eR, scale, left, right);
}

// The held samples, then `mixGenerated`; apart, so that `mixGenerated` itself calls nothing.
VIMBREL_AVX2_FMA_CLONES void GritStage::mixGeneratedAfterBacklog(double dL, double dR, double eL, double eR,
                                                                 double scale, double shelvedL, double shelvedR,
                                                                 double& left, double& right) noexcept
{
    runBacklog();
    mixGenerated(dL, dR, eL, eR, scale, shelvedL, shelvedR, left, right);
}

// The output of a sample that needs the generated signal, out of line: the detector and the held samples
// need no stack frame of their own.
VIMBREL_AVX2_FMA_CLONES void GritStage::mixGenerated(double dL, double dR, double eL, double eR, double scale,
                                                     double shelvedL, double shelvedR, double& left,
                                                     double& right) noexcept
{
    if (backlogCount > 0) // the first such sample after held ones
    {
        mixGeneratedAfterBacklog(dL, dR, eL, eR, scale, shelvedL, shelvedR, left, right);
        return;
    }
    const Double2 dry = Double2{dL, dR};
    const Double2 shelved = Double2{shelvedL, shelvedR};
    const double shelfAmount = smoothedEnvelope * drive;
    const Double2 h = generatePair(*this, Double2{eL, eR}, scale);
    track(*this, Double2{eL, eR}, h);

    // Harmonics 25.7 dB below the low band's level, limited to +-18 dB of correction; the clamp as a
    // maximum and a minimum (the values of std::clamp), without a branch.
    const double g = std::min(
        std::max(0.05188000389289612 * std::sqrt((lowPower + 1e-30) / (harmonicPower + 1e-30)), 0.1258925411794167),
        7.943282347242816);
    const Double2 opened = (envelope * drive) * h; // ready before g
    const Double2 out = dry + shelfAmount * (shelved - dry) + g * opened;
    left = out[0];
    right = out[1];
}

} // namespace vimbrel::dsp
