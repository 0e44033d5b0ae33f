#pragma once

#include "Biquad.h"
#include "BlockExtremum.h"
#include "CeilingClip.h"
#include "MultiConvolver.h"
#include "Oversampler.h"
#include "Simd.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

namespace vimbrel::dsp
{

class LoudStage
{
public:
    /** Largest of the last `window` values, never below 0. */
    class SlidingMax
    {
    public:
        void prepare(std::size_t length) { extremum.prepare(length); }
        void reset() noexcept { extremum.reset(); }
        double push(double value) noexcept { return std::max(extremum.push(value), 0.0); }
        std::size_t getWindow() const noexcept { return extremum.getWindow(); }

    private:
        BlockMaximum extremum;
    };

    /** Smallest of the last `window` values, never above 0. */
    class SlidingMin
    {
    public:
        void prepare(std::size_t length) { extremum.prepare(length); }
        void reset() noexcept { extremum.reset(); }
        double push(double value) noexcept { return std::min(extremum.push(value), 0.0); }
        std::size_t getWindow() const noexcept { return extremum.getWindow(); }

        /** `count` pushes; out[k] receives the result of in[k] (not yet limited to 0). */
        [[gnu::always_inline]] void pushRunUnlimited(const double* in, double* out, std::size_t count) noexcept
        {
            extremum.pushRun(in, 1, out, 1, count);
        }

    private:
        BlockMinimum extremum;
    };

    /** Fixed-length history read at a chosen delay. */
    template <typename T>
    class Ring
    {
    public:
        /** `length` values of T(), all zero (at least one). */
        void assign(std::size_t length)
        {
            data.assign(std::max<std::size_t>(1, length), T());
            ringLength = data.size();
            index = 0;
        }

        /** Zeroes the contents without reallocating. */
        void clear() noexcept
        {
            std::fill(data.begin(), data.end(), T());
            index = 0;
        }

        void push(const T& value) noexcept { advance() = value; }

        /** Steps to the next position and returns it, to be filled in place: a push without the copy. */
        T& advance() noexcept
        {
            if (++index == ringLength)
                index = 0;
            return data[index];
        }

        /** The value pushed d pushes ago; d must be below the length, and 0 gives the newest value. */
        const T& delayed(std::size_t d) const noexcept
        {
            return data[index >= d ? index - d : index + ringLength - d];
        }

        std::size_t size() const noexcept { return ringLength; }

    private:
        std::vector<T> data = std::vector<T>(1);
        std::size_t ringLength = 1; // data.size(), kept at hand for the per-sample index arithmetic
        std::size_t index = 0; // position of the newest value
    };

    /** Turns a stream of wanted cuts (dB, zero or negative) into a smooth cut: the minimum over a window of
        N samples, averaged over the same N samples; in normal mode also delayed by the alignment A, so that a
        single cut yields a triangle of 2N - 1 samples whose tip comes N - 1 + A samples after it. */
    class Pass
    {
    public:
        void prepare(std::size_t length, std::size_t alignment)
        {
            minimum.prepare(length);
            average.assign(minimum.getWindow(), 0.0);
            inverseLength = 1.0 / static_cast<double>(average.size());
            delay.assign(alignment, 0.0);
            reset();
        }

        /** Clears all history without reallocating. */
        void reset() noexcept
        {
            minimum.reset();
            std::fill(average.begin(), average.end(), 0.0);
            std::fill(delay.begin(), delay.end(), 0.0);
            averageIndex = 0;
            delayIndex = 0;
            sum = 0.0;
        }

        double process(double cut, bool lowLatencyForm) noexcept
        {
            const double v = minimum.push(cut);
            sum = sum - average[averageIndex] + v;
            average[averageIndex] = v;
            if (++averageIndex == average.size())
                averageIndex = 0;
            const double a = sum * inverseLength;

            // Low latency: the full minimum at once, released along the moving average.
            if (lowLatencyForm)
                return std::min(a, v);
            if (delay.empty())
                return a;

            const double out = delay[delayIndex];
            delay[delayIndex] = a;
            if (++delayIndex == delay.size())
                delayIndex = 0;
            return out;
        }

        /** The low-latency form of `process` over `count` cuts, out[k] for cuts[k], with the pass's state
            held in registers through the run. */
        [[gnu::always_inline]] void processRun(const double* cuts, double* out, std::size_t count) noexcept
        {
            minimum.pushRunUnlimited(cuts, out, count);
            double* ring = average.data();
            const std::size_t length = average.size();
            std::size_t at = averageIndex;
            double total = sum;
            for (std::size_t k = 0; k < count; ++k)
            {
                const double v = std::min(out[k], 0.0);
                total = total - ring[at] + v;
                ring[at] = v;
                if (++at == length)
                    at = 0;
                out[k] = std::min(total * inverseLength, v);
            }
            averageIndex = at;
            sum = total;
        }

    private:
        SlidingMin minimum;
        std::vector<double> average = std::vector<double>(1, 0.0); // ring of the last N window minima
        std::vector<double> delay;                                  // alignment ring of the averages
        std::size_t averageIndex = 0;                               // oldest value in `average`
        std::size_t delayIndex = 0;                                 // oldest value in `delay`
        double sum = 0.0;                                           // sum of `average`
        double inverseLength = 1.0; // 1 / N: the average by a product, within rounding of the quotient
    };

    /** The low-latency form of `Pass` over runs of samples, with the same results: the window minima kept in
        time order in a linear history, so that the value that leaves the average lies at a fixed distance
        behind the one that enters it. */
    class RunPass
    {
    public:
        /** A window of `length` samples; runs of at most `longestRun` samples. */
        void prepare(std::size_t length, std::size_t longestRun)
        {
            minimum.prepare(length);
            window = minimum.getWindow();
            history.assign(window + std::max(window, 2 * longestRun) + 4, 0.0);
            inverseLength = 1.0 / static_cast<double>(window);
            reset();
        }

        void reset() noexcept
        {
            minimum.reset();
            std::fill(history.begin(), history.end(), 0.0);
            position = window;
            sum = 0.0;
        }

        /** The first step of a run: the window minima of `count` cuts, limited to 0, in the history; returns
            where they start (the `window` minima before them are the ones that leave the average). */
        [[gnu::always_inline]] double* minimaOf(const double* cuts, std::size_t count) noexcept
        {
            using namespace simd;
            if (position + count + 4 > history.size())
            {
                std::memmove(history.data(), history.data() + position - window, window * sizeof(double));
                position = window;
            }
            double* minima = history.data() + position;
            minimum.pushRun(cuts, minima, count);
            const std::size_t padded = (count + 3) & ~std::size_t{3};
            const Double4 zero = {};
            for (std::size_t i = 0; i < padded; i += 4)
            {
                const Double4 m = load(minima + i);
                at(minima + i) = zero < m ? zero : m;
            }
            return minima;
        }

        std::size_t getWindow() const noexcept { return window; }
        double getSum() const noexcept { return sum; }

        /** The last step: `out` holds the running sums of the run (k < count, each the sum before it less the
            minimum that leaves plus the one that enters, in that order), `total` the last of them; out[k]
            becomes the cut, the lesser of the average and the minimum. `out` has room for `count` rounded
            up to a multiple of four (the slots past `count` receive scratch values). */
        [[gnu::always_inline]] void finish(double* out, std::size_t count, double total) noexcept
        {
            using namespace simd;
            const double* minima = history.data() + position;
            const std::size_t padded = (count + 3) & ~std::size_t{3};
            const Double4 inverse = Double4{} + inverseLength;
            for (std::size_t i = 0; i < padded; i += 4)
            {
                const Double4 average = load(out + i) * inverse, m = load(minima + i);
                at(out + i) = m < average ? m : average;
            }
            sum = total;
            position += count;
        }

    private:
        BlockMinimum minimum;
        std::vector<double> history = std::vector<double>(8, 0.0); // window minima, limited to 0, oldest first
        std::size_t window = 1;
        std::size_t position = 1; // slot of the next minimum; the `window` slots before it are the last ones
        double sum = 0.0;         // sum of the last `window` minima
        double inverseLength = 1.0;
    };

    // ---- The stage ---------------------------------------------------------------------------------

    static constexpr int bandCount = 12;
    static constexpr int edgeCount = bandCount - 1;

    /** One stereo pair per band, left first. */
    using BandPairs = std::array<std::array<double, 2>, bandCount>;

    /** One value per band: three vectors of four (the stage computes all bands at once). */
    static constexpr std::size_t rowSize = bandCount;
    using Row = std::array<double, rowSize>;

    /** The twelve bands of one sample as a left row and a right row. */
    using BandPlanes = std::array<Row, 2>;

    /** Sets the mode, designs both band splits, sizes every window, ring and delay line, computes `latency`
        and clears all history. Allocates; never call it on the audio thread. */
    void prepare(double newSampleRate, bool newLowLatency);

    /** Clears all history without allocating: filters, delay lines, windows, passes and oversamplers. The
        targets, the smoothed values, the ceiling and the power switch stay as they are. */
    void reset() noexcept;

    /** The ceiling in dB ("ceiling", -3 .. -0.1), every block. */
    void setCeiling(double newCeilingDb) noexcept;

    /** The section's power switch, every block; the stage keeps running while it is off. */
    void setEnabled(bool on) noexcept { enabled = on; }

    /** Every block, from the raw parameter values: loud (0 .. 12 dB), densityTrim (-12 .. 0 dB),
        independence (0 .. 100 %) and bassShelf (0 .. 6 dB). The first call after `prepare` applies them at
        once; later calls glide towards them with a 20 ms time constant. */
    void setTargets(float loud, float densityTrim, float independence, float bassShelf) noexcept;

    /** One stereo sample in place; runs whether or not the section is enabled. In low-latency mode it is a
        run of one of the block form. */
    void process(double& left, double& right) noexcept;

    /** `count` stereo samples in place, the same as `count` calls of the one-sample `process`; in low-latency
        mode computed a stage of the chain at a time over short runs of samples, which lets the samples'
        work overlap. Returns the deepest cut of the block (the largest `deepestCutDb` of its samples, 0 for
        an empty block) and leaves `deepestCutDb` at its last sample's value; `deepestCuts`, when not null,
        receives every sample's `deepestCutDb`. */
    double process(double* left, double* right, std::size_t count, double* deepestCuts = nullptr) noexcept;

    double sampleRate = 48000.0;
    double ceilingDb = -0.1;
    double ceilingGain = 0.9885530946569389;
    int firDelay = 0;  // D, centre tap of the FIR band-edge kernels
    int window = 1;    // W, the longest band window
    int latency = 0;   // samples
    std::array<int, bandCount> bandWindows{};
    MultiConvolver bandFilters; // FIR low-pass at edge k for both channels (normal mode)
    Biquad edgeSections[edgeCount][2]; // the designs; the split runs on `sectionBank`, a copy by lanes
    bool lowLatency = false;
    std::vector<double> splitDelayLeft, splitDelayRight; // scaled input delayed by D + 256 (top band)
    std::size_t splitDelayIndex = 0;
    std::array<Pass, 3> residualPasses; // second passes for bands 0, 1 and 2 .. 11 (see `commonWindow`)
    Oversampler::Pair oversamplers; // the four-times clip of both channels (normal mode)
    std::vector<double> bypassLeft, bypassRight; // unscaled input delayed by `latency`
    std::size_t bypassIndex = 0;
    bool enabled = true;
    double gain = 1.0;
    double targetGain = 1.0;
    double openness = 1.0; // 1: every band takes the full cut; 0.2: a quiet band takes a fifth of it
    double targetOpenness = 1.0;
    double smoothing = 0.0;
    double deepestCutDb = 0.0; // deepest total band cut of the latest sample, dB, 0 or positive
    std::array<double, bandCount> bandTrims{};
    std::array<double, bandCount> targetBandTrims{};
    bool firstBlock = true;

private:
    /** The eleven IIR low-passes of both channels as lanes (channel c, edge k at c x 12 + k); lane 11 of
        each channel passes its input unchanged (b0 = 1, the rest 0), for the top band. */
    struct SectionBank
    {
        static constexpr std::size_t lanes = 2 * bandCount;
        alignas(32) std::array<double, lanes> b0{}, b1{}, b2{}, a1{}, a2{}, z1{}, z2{};
    };

    /** Four lanes of the bank from lane `first`, one step with input x and the states z1, z2 (transposed
        direct form II); y receives the output. */
    __attribute__((always_inline)) static void section(const SectionBank& s, std::size_t first, double x,
                                                       simd::Double4& z1, simd::Double4& z2, simd::Double4& y) noexcept
    {
        using simd::load;
        y = load(s.b0.data() + first) * x + z1;
        z1 = load(s.b1.data() + first) * x - load(s.a1.data() + first) * y + z2;
        z2 = load(s.b2.data() + first) * x - load(s.a2.data() + first) * y;
    }

    /** The same with the input already in every lane. */
    __attribute__((always_inline)) static void section(const SectionBank& s, std::size_t first, const simd::Double4& x,
                                                       simd::Double4& z1, simd::Double4& z2, simd::Double4& y) noexcept
    {
        using simd::load;
        y = load(s.b0.data() + first) * x + z1;
        z1 = load(s.b1.data() + first) * x - load(s.a1.data() + first) * y + z2;
        z2 = load(s.b2.data() + first) * x - load(s.a2.data() + first) * y;
    }

    void smooth() noexcept;
    void processSample(double& left, double& right) noexcept;
    double processRunLowLatency(double* left, double* right, std::size_t count, double* deepestCuts) noexcept;
    void headrooms(const double* peaks, double* out, std::size_t count) const noexcept;
    void splitBands(double xL, double xR, BandPlanes& bands, double& sumL, double& sumR) noexcept;
    double cutNormal(const BandPlanes& bands, double sumL, double sumR, double& outL, double& outR) noexcept;
    void firstPassMinima(const simd::Double4 (&wanted)[bandCount / 4], simd::Double4 (&minima)[bandCount / 4]) noexcept;
    void firstPassAverages(simd::Double4 (&minima)[bandCount / 4]) noexcept;
    double secondPass(double headroomDb, const simd::Double4 (&firstCuts)[bandCount / 4],
                      const double (&sums)[2][3], double& outL, double& outR) noexcept;

    // Bands 2 .. 11 always share one window (the 3 ms floor: half a period of their centres is shorter at
    // any rate), so their sliding windows run as the lanes of one vector window over all twelve bands;
    // bands 0 and 1 have longer windows of their own and run as scalars, their results replacing lanes 0
    // and 1. One residual pass serves each distinct window, since every residual pass takes the same input.
    /** Maximum (KeepMaximum true) or minimum of the last `window` values of all twelve bands at once: the
        block algorithm of `LaneExtremum` on three vectors, its values passed in and out in registers. */
    template <bool KeepMaximum>
    class BandWindow
    {
    public:
        using Vectors = simd::Double4[bandCount / 4];

        void prepare(std::size_t length)
        {
            window = std::max<std::size_t>(1, length);
            values.assign(window * bandCount, 0.0);
            tails.assign((window + 1) * bandCount, worst);
            reset();
        }

        void reset() noexcept
        {
            std::fill(tails.begin(), tails.end(), worst);
            heads.fill(worst);
            position = 0;
        }

        /** One value per band in, the extreme of each band's last `window` values out. */
        __attribute__((always_inline)) void push(const Vectors& in, Vectors& out) noexcept
        {
            using namespace simd;
            double* row = values.data() + position * bandCount;
            const double* tail = tails.data() + (position + 1) * bandCount;
            for (std::size_t v = 0; v < bandCount / 4; ++v)
            {
                at(row + 4 * v) = in[v];
                Double4 head = load(heads.data() + 4 * v);
                keepBetter(head, in[v]);
                at(heads.data() + 4 * v) = head;
                keepBetter(head, load(tail + 4 * v));
                out[v] = head;
            }
            if (++position == window)
                closeBlock();
        }

        /** Where a run of pushes stands: the block's storage and the offset of the next row, held in
            registers through the run. */
        struct Cursor
        {
            double* values;
            const double* tails;
            std::size_t offset, end;
        };

        /** The run form of `push`: `begin` takes the extremes of the current block into `running` (held in
            registers through the run), `step` pushes one value per band, `end` stores them back. */
        __attribute__((always_inline)) void begin(Vectors& running, Cursor& cursor) noexcept
        {
            for (std::size_t v = 0; v < bandCount / 4; ++v)
                running[v] = simd::load(heads.data() + 4 * v);
            cursor = {values.data(), tails.data(), position * bandCount, values.size()};
        }

        __attribute__((always_inline)) void step(const Vectors& in, Vectors& out, Vectors& running,
                                                 Cursor& cursor) noexcept
        {
            using namespace simd;
            double* row = cursor.values + cursor.offset;
            const double* tail = cursor.tails + cursor.offset + bandCount;
            for (std::size_t v = 0; v < bandCount / 4; ++v)
            {
                at(row + 4 * v) = in[v];
                keepBetter(running[v], in[v]);
                out[v] = running[v];
                keepBetter(out[v], load(tail + 4 * v));
            }
            cursor.offset += bandCount;
            if (cursor.offset == cursor.end)
            {
                closeBlock();
                cursor.offset = 0;
                for (auto& r : running)
                    r = Double4{} + worst;
            }
        }

        __attribute__((always_inline)) void end(const Vectors& running, const Cursor& cursor) noexcept
        {
            for (std::size_t v = 0; v < bandCount / 4; ++v)
                simd::at(heads.data() + 4 * v) = running[v];
            position = cursor.offset / bandCount;
        }

    private:
        static constexpr double worst =
            KeepMaximum ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();

        __attribute__((always_inline)) static void keepBetter(simd::Double4& a, const simd::Double4& b) noexcept
        {
            a = KeepMaximum ? (a > b ? a : b) : (a < b ? a : b);
        }

        // The completed block becomes the previous one: row j of `tails` holds each band's extreme of the
        // block's values j .. window - 1; row `window` stays the identity.
        void closeBlock() noexcept
        {
            using namespace simd;
            // The storage through local pointers: the vector stores may alias the vectors' own members.
            const double* block = values.data();
            double* suffix = tails.data();
            Double4 tail[bandCount / 4];
            for (std::size_t v = 0; v < bandCount / 4; ++v)
                tail[v] = load(suffix + window * bandCount + 4 * v);
            for (std::size_t j = window; j-- > 0;)
                for (std::size_t v = 0; v < bandCount / 4; ++v)
                {
                    keepBetter(tail[v], load(block + j * bandCount + 4 * v));
                    at(suffix + j * bandCount + 4 * v) = tail[v];
                }
            heads.fill(worst);
            position = 0;
        }

        std::size_t window = 1;
        std::size_t position = 0;                 // offset of the next push in the current block
        std::vector<double> values = std::vector<double>(bandCount, 0.0);    // the current block, row by row
        std::vector<double> tails = std::vector<double>(2 * bandCount, worst); // suffix extremes of the last
        alignas(32) std::array<double, bandCount> heads{};                      // extremes of this block so far
    };

    static constexpr std::size_t ownBands = 2;
    std::size_t commonWindow = 1;        // the window of bands 2 .. 11
    BandWindow<true> commonMaxima;       // band peaks: window w (low latency) or 2 w - 1 (normal)
    BandWindow<false> commonMinima;      // the first pass's wanted cuts: window w
    BlockMaximum ownMaxima[ownBands];   // the same for bands 0 and 1
    BlockMinimum ownMinima[ownBands];
    RunPass residualRuns[3];               // the residual passes in low-latency mode, a run at a time

    Ring<Row> levelRows;   // band peaks (normal mode), read W - w samples back
    Ring<Row> minimaRows;  // the first pass's window minima of the last W + 1 samples, for its averages
    // The same in low-latency mode as plain rows (W + 1 of them, a row per sample), read through pointers
    // that wrap only between stretches of samples.
    std::vector<double> minimaHistory;
    std::size_t minimaPosition = 0; // row of the next sample
    bool deepSeen = false; // a headroom beyond the fast exponential's range has occurred since the last reset
    Ring<Row> averageRows; // the first pass's averages, for its alignment (normal mode)
    Ring<double> headroomHistory; // broadband headroom of the last W samples (normal mode)
    Ring<BandPlanes> bandHistory; // the bands of the last 3 (W - 1) + 1 samples (normal mode)
    Ring<Row> cutRows;            // first-pass cuts, delayed by W - 1 (normal mode)
    Ring<Row> firstGainRows;      // their gains 10^(c / 20), delayed alike
    Row averageSums{};     // the running sums of the first pass's averages
    Row inverseWindows{};  // 1 / w_k: the averages by products, within rounding of the quotients
    SectionBank sectionBank;
    CeilingClip clip; // the four-times clip of both channels (low-latency mode)

    // Working rows of one run of the block `process`: every intermediate of the chain for up to `runLength`
    // samples, so that each step runs over the whole run before the next one starts.
    static constexpr std::size_t runLength = 32;
    struct Run
    {
        alignas(32) double dryLeft[runLength];
        alignas(32) double dryRight[runLength];
        alignas(32) double openness[runLength];
        alignas(32) double peak[runLength];     // broadband peak, then the peak left by the first pass
        alignas(32) double headroom[runLength]; // its headroom (dB, at most 0)
        alignas(32) double own[ownBands][runLength]; // band 0 and band 1: peaks, maxima, wanted cuts, minima
        alignas(32) double firstCut[3][runLength]; // first-pass cut of band 0, band 1, least of bands 2 .. 11
        alignas(32) double sums[2][3][runLength];  // per channel the weighted first-pass group sums
        alignas(32) double residual[3][runLength]; // second-pass cut of each group
        alignas(32) double out[2][runLength];
        // Per sample, per channel: the weighted bands 0 .. 3, and the weighted bands 4 .. 7 each plus its
        // band 8 .. 11; and the first cuts of bands 0 and 1 with two partial minima of bands 2 .. 11.
        alignas(32) double low[2][runLength][4];
        alignas(32) double high[2][runLength][4];
        alignas(32) double cutTops[runLength][4];
        alignas(32) double scaled[2][runLength]; // the input times the gain
        alignas(32) Row trims[runLength];
        alignas(32) Row maxima[runLength];
        alignas(32) BandPlanes bands[runLength];
    };
    Run run{};
    bool settled = false;  // the smoothed values have reached their targets exactly

    // Below this level (just under the ceiling) the headroom is exactly 0 and needs no logarithm.
    double quietLevel = 0.9885530946569389 * (1.0 - 1e-9);

    // The settings the targets were last computed from; NaN forces the first computation.
    float cachedGainDb = std::numeric_limits<float>::quiet_NaN();
    float cachedBassShelf = std::numeric_limits<float>::quiet_NaN();

    /** min(0, ceiling - level of a peak) in dB: how far the peak overshoots the ceiling. */
    double headroom(double peak) const noexcept;
};

} // namespace vimbrel::dsp
