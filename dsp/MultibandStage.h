#pragma once

#include "dsp/Biquad.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vimbrel::dsp
{

// Glue: a stereo-linked four-band compressor with lookahead.
//
// Each channel is split into four bands by a phase-compensated crossover at 89.88 Hz, 519.39 Hz and
// 5199.58 Hz. Every band has one gain computer fed by the larger of the two channels' band samples;
// its gain is applied to the band delayed by `lookahead` samples, and the four bands are summed.
// The bands sum to the input through three all-passes, so an uncompressed stage is that all-pass
// chain plus the lookahead delay; `Phase` gives the dry path of the mix the same response.
//
// The processor writes `enabled` and `steadyMids` every block, and `density`, `speed` and
// `lowHold` (each a percentage / 100) followed by `applySettings` when one of them changed or
// `designed` is false. `prepare` allocates; `applySettings` allocates only on its first call after
// `prepare`, which the stage makes itself; `process` never allocates, locks or throws. While not
// enabled the stage outputs its input delayed by `lookahead`, and the crossover and the gain
// computers keep running so that switching on does not start from a cold state.
struct MultibandStage
{
    // The crossover of one channel. Every band branch carries the other crossovers' all-pass, so the
    // four bands add up to the input through the all-passes at 519.39, 5199.58 and 89.88 Hz.
    struct Split
    {
        Biquad middleLowPass[2];
        Biquad middleAllPass;
        Biquad lowCompensation;
        Biquad highCompensation;
        Biquad bassLowPass[2];
        Biquad bassAllPass;
        Biquad trebleLowPass[2];
        Biquad trebleAllPass;

        void design(double rate) noexcept;
        void reset() noexcept;

        // One sample into four band samples, lowest band first.
        void run(double x, std::array<double, 4>& out) noexcept;
    };

    // The gain computer of one band: a soft static curve against the band threshold, a sliding
    // minimum, a fast gain with programme-dependent release, a slow gain that follows it, a short
    // moving average of the deeper of the two, a depth floor, the optional Steady Mids lift (bands 1
    // and 2) and the make-up gain. Gains are linear factors; times are held as one-pole
    // coefficients k used as y += k (x - y). `process` runs one band on its own with the state held
    // here; the stage runs all four at once on the same design with its state in `GainLanes`.
    struct Band
    {
        double threshold = 0.0; // linear band level at which the static curve bends
        double knee = 0.0;
        double attackCoefficient = 0.0;
        double releaseCoefficient = 0.0;
        double gainDepthWeight = 0.0; // release slow-down by the depth of the fast gain
        double slowFall = 0.0;
        double slowRise = 0.0;
        double slowDepthWeight = 0.0; // release slow-down by the depth of the slow gain
        double floor = 0.0;           // lowest gain the moving average can return
        double makeup = 1.0;
        double gainCurve[6] = {};      // release-rate exponents read at min(gain, slowGain)
        double slowCurve[6] = {};      // release-rate exponents read at slowGain
        std::size_t minimumWindow = 1; // samples
        std::size_t averageWindow = 1; // samples
        // Sliding minimum of the static curve: a monotonic queue of (value, clock stamp) pairs kept
        // in fixed rings one slot longer than the window, oldest entry at `minimumHead`.
        std::vector<double> minimumValues;
        std::vector<std::size_t> minimumStamps;
        std::size_t minimumHead = 0;
        std::size_t minimumCount = 0;
        std::vector<double> averageRing;
        std::size_t averagePosition = 0;
        double averageSum = 0.0;
        double gain = 1.0;     // fast gain
        double slowGain = 1.0; // slow gain
        // Sliding maximum of the band gain in dB for Steady Mids, held like the minimum above.
        std::vector<double> maximumValues;
        std::vector<std::size_t> maximumStamps;
        std::size_t maximumHead = 0;
        std::size_t maximumCount = 0;
        double steadyLevelDb = 0.0; // smoothed recent maximum of the band gain, dB
        // Derived by each design to spare divisions and exponentials per sample.
        double inverseThreshold = 0.0;
        double averageScale = 0.0; // (1 - floor) / averageWindow
        bool curved = false;       // some release-rate exponent is not 0

        // The linked gain for the current band samples of both channels; `now` (the stage's clock)
        // stamps the sliding windows; `amount` is the Steady Mids setting 0 .. 1, `window` its
        // window in samples and `smoothing` its one-pole coefficient; `index` is the band number 0 .. 3.
        double process(double left, double right, std::size_t now, double amount, std::size_t window,
                       double smoothing, int index) noexcept;

        // The steps of `process`:
        // the static curve value c for the larger band magnitude,
        double staticCurve(double peak) const noexcept;
        // the sliding minimum m of c,
        double slidingMinimum(double c, std::size_t now) noexcept;
        // the release-rate factor of the curved band (1 for the others) at the current gains,
        double releaseShape() const noexcept;
        // the sliding minimum, fast and slow gains and moving average after c (the gain before the
        // Steady Mids lift and the make-up),
        double follow(double c, std::size_t now) noexcept;
        // and the Steady Mids lift in dB for that gain, given as e and as y = 20 log10(e).
        double steadyLift(double y, std::size_t now, double amount, std::size_t window,
                          double smoothing) noexcept;
    };

    // Four crossover sections side by side, lane by lane (coefficients and states), so that both
    // channels' crossovers run in vector lanes. `process` runs these; they carry the designs of
    // `splits`, which keep `Split::run` for one channel.
    struct Lanes
    {
        alignas(32) double b0[4] = {1.0, 1.0, 1.0, 1.0};
        alignas(32) double b1[4] = {};
        alignas(32) double b2[4] = {};
        alignas(32) double a1[4] = {};
        alignas(32) double a2[4] = {};
        alignas(32) double z1[4] = {};
        alignas(32) double z2[4] = {};

        void assign(int lane, const Biquad& design) noexcept;
        void reset() noexcept;
    };

    // The running state of the four gain computers as the stage runs them, lane i for band i: the
    // state of `Band` laid out for vector lanes. Each sliding window keeps its monotonic queue's
    // result with a branch-free block form instead: the window's stream is cut into blocks of the
    // window length, and the extreme of the window ending at offset j of the current block is the
    // better of the current block's running extreme and the previous block's extreme from j + 1 to
    // its end, tabulated once per block. Both forms select the same value, so the results are those
    // of the queues, without the mispredicted branch a queue pays on almost every noisy value.
    // Rings are indexed by offsets, never pointers, so a copied stage stays valid.
    struct GainLanes
    {
        alignas(32) double gain[4] = {1.0, 1.0, 1.0, 1.0};
        alignas(32) double slowGain[4] = {1.0, 1.0, 1.0, 1.0};
        alignas(32) double averageSum[4] = {};
        alignas(32) double minimumHead[4] = {}; // minimum of each lane's current block so far
        // Index into `history` of each lane's deeper gain that leaves its moving average next.
        alignas(32) std::uint64_t averageIndex[4] = {4, 5, 6, 7};
        std::size_t minimumWindow[4] = {1, 1, 1, 1};
        std::size_t minimumRemaining[4] = {1, 1, 1, 1}; // samples until each lane's block completes
        std::size_t blockSpan = 1;                      // the smallest of these, when last worked out
        std::size_t untilBlock = 1;                     // samples until the next block completes
        std::size_t averageWindow[4] = {1, 1, 1, 1};
        // Per sample, at `clock` mod the ring length (a power of two, longer than every window): the
        // static curve values of the four lanes, then their deeper gains, the inputs of the minima
        // and moving averages.
        std::vector<double> history = std::vector<double>(8, 1.0);
        std::size_t historyMask = 0;
        // Per sample, at the same ring position: each lane's minimum of its previous block from the
        // offset after the sample's own to the block end (+infinity at the last offset), written
        // ahead when that block completes, so that every sample reads all four lanes at once.
        std::vector<double> minimumTails = std::vector<double>(4, 0.0);

        // The Steady Mids maximum of bands 1 and 2, the two lanes side by side, of the gains' natural
        // logarithms (1 neper = 20 / ln 10 dB, so the dB limits scale by ln 10 / 20). It advances only on
        // samples that run Steady Mids; samples skipped while it is off enter as empty slots.
        alignas(16) double steadyHead[2] = {}; // maximum of the current block so far
        alignas(16) double steadyLevel[2] = {}; // smoothed recent maximum, nepers (ln of the gain)
        std::size_t steadyWindow = 1;
        std::size_t steadyPosition = 0;
        std::size_t steadyNext = 0; // the clock of the sample that follows the last one pushed
        std::vector<double> steadyValues = std::vector<double>(2, 0.0); // the current block
        std::vector<double> steadyTails = std::vector<double>(4, 0.0);  // its predecessor's suffix maxima

        // Sizes the rings; allocates.
        void prepare(const std::size_t (&minimumWindows)[4], const std::size_t (&averageWindows)[4],
                     std::size_t steadyLength);
        // No reduction, empty windows, averages full of 1.0.
        void reset() noexcept;
        // Tabulates the blocks that the sample at clock `now` completes and starts their successors.
        void closeMinimumBlocks(std::size_t now) noexcept;
        void closeSteadyBlock() noexcept;
        // Advances the Steady Mids window over `missing` samples that did not run it.
        void skipSteady(std::size_t missing) noexcept;
    };

    // The dry-path block of the mix: the crossover's all-pass chain (only while Glue is on) and the
    // lookahead delay (always), so the dry signal stays in phase with the Glue output. Owned by the
    // processor, not by the stage.
    struct Phase
    {
        Biquad leftAllPasses[3]; // the designs; the states run in `lanes`
        Biquad rightAllPasses[3];
        // The three sections with left and right side by side: b0, b1, b2, a1, a2, z1, z2, each two
        // lanes wide, per section.
        alignas(16) double lanes[3][14] = {};
        std::vector<double> delayLeft; // lookahead + 1 values
        std::vector<double> delayRight;
        std::size_t position = 0;

        void prepare(double rate, bool lowLatency);
        void process(double& left, double& right, bool glueOn) noexcept;
    };

    double sampleRate = 48000.0;
    double density = 0.5;         // "glue_density" / 100
    double speed = 0.5;           // "glue_speed" / 100
    double lowHold = 0.5;         // "glue_low_hold" / 100
    double steadyMids = 0.0;      // "glue_steady_mids" / 100, read by every call of `process`
    double steadySmoothing = 0.0; // one-pole coefficient of 20 ms
    std::size_t steadyWindow = 1; // 80 ms in samples
    bool enabled = false;
    bool designed = false; // applySettings has run since the last prepare
    int lookahead = 64;    // samples
    Split splits[2];
    Band bands[4]; // lowest band first
    // The band coefficients that `process` reads for all four bands at once, lane i for band i; set
    // by each design from the bands' own members.
    struct BandLanes
    {
        alignas(32) double inverseThreshold[4] = {};
        alignas(32) double knee[4] = {};
        alignas(32) double attackCoefficient[4] = {};
        alignas(32) double releaseCoefficient[4] = {};
        alignas(32) double gainDepthWeight[4] = {};
        alignas(32) double slowDepthWeight[4] = {};
        alignas(32) double slowRise[4] = {};
        alignas(32) double slowFall[4] = {};
        alignas(32) double floor[4] = {};
        alignas(32) double averageScale[4] = {};
        alignas(32) double makeup[4] = {};
        // The release-rate curves of the lowest band, the only one whose curves are not flat, gain
        // curve and slow curve side by side: the values below the first and above the last knot, and
        // the line between each pair of knots as intercept + value x slope.
        alignas(16) double curveEnds[2][2] = {};
        alignas(16) double curveIntercepts[5][2] = {};
        alignas(16) double curveSlopes[5][2] = {};
        // The constants of the Steady Mids lift, each twice for the two middle lanes. Read from here they
        // enter the arithmetic as memory operands instead of being broadcast one by one.
        alignas(16) double steadyConstants[13][2] = {};
    };
    BandLanes bandLanes;
    GainLanes gainLanes;
    // Both channels' crossovers, left in the even lanes and right in the odd ones: the middle low-pass
    // and all-pass on the input, the second middle low-pass, the two compensating all-passes, the first
    // and second bass and treble low-passes, and the bass and treble all-passes.
    Lanes crossover[6];
    // The longest run that the block `process` works through in one go; longer blocks are cut into runs.
    static constexpr std::size_t runLength = 64;
    std::size_t delayPosition = 0; // common write index of the stage's and the bands' lookahead rings
    std::size_t delayRead = 0;     // their common read index, `lookahead` slots behind
    std::size_t clock = 0;         // sample counter, the stamp of the bands' sliding windows
    std::vector<double> delayLeft; // lookahead + runLength input values
    std::vector<double> delayRight;
    // Lookahead ring of the band samples, lookahead + runLength slots of the four left then the four
    // right band samples.
    std::vector<double> bandDelay;

    // The lookahead in samples: 1.45 ms, or 0.5 ms in low-latency mode.
    static int lookaheadFor(double sampleRate, bool lowLatency) noexcept;

    void prepare(double newSampleRate, bool lowLatency);
    void applySettings();
    // One sample, in place: a run of one of the block form below.
    void process(double& left, double& right) noexcept;
    // `count` samples of each channel, in place (any count; worked through in runs of `runLength`, each one
    // step of the chain at a time over the run), with `enabled` and `steadyMids` as they are at the call;
    // how the samples are cut into calls does not change the results. Its working arrays (about 9 kB) are
    // on the stack.
    void process(double* left, double* right, std::size_t count) noexcept;
    // The input as it left the lookahead through the crossover, that is through its all-passes (what the
    // stage would output with every band gain at 1), over the last `count` samples processed, count at
    // most `runLength`.
    void delayedInput(double* left, double* right, std::size_t count) const noexcept;
    int latency() const noexcept { return lookahead; }
};

} // namespace vimbrel::dsp
