#pragma once

#include "dsp/Biquad.h"
#include "dsp/BlockExtremum.h"
#include "dsp/Convolver.h"
#include "dsp/Oversampler.h"
#include "dsp/RunOversampler.h"

#include <array>
#include <cstddef>
#include <vector>

namespace vimbrel::dsp
{

// The Limit section: a clipper at four times the sample rate followed by a lookahead limiter and a
// final clip, all at the ceiling.
//
// Each channel is split at 120 Hz into a low and a high band that sum back exactly to the delayed
// input. The high band may be softened above 4 kHz ahead of the clip ("Clipper Smooth"); the high
// band is driven by the clipper gain and the low band by half of it in dB; both are clipped, summed
// and clipped again, each at 4x. The limiter's gain reduction is the lower of a fast full-band
// envelope and a slow envelope above 120 Hz. A last 4x clip and a clamp keep every output sample at
// or below the ceiling.
//
// The stage always runs. While the section is off it outputs its input delayed by `latency()`, so
// switching it never shifts the signal in time, and the clipper and limiter keep running on the
// present input with their output unused: switched back on, the section continues exactly as if it
// had never been off, with neither a gap nor anything it held from before.
//
// Real-time: `prepare` allocates; the setters and `process` never allocate, lock or throw.
class PushStage
{
public:
    // Minimum of the last `window` pushed values on a monotonic queue held in a fixed ring: the
    // queue never holds more than `window` entries, so it needs no allocation after `prepare`.
    class SlidingMin
    {
    public:
        // Sets the window (at least 1) and sizes the ring; clears the queue.
        void prepare(std::size_t windowLength);
        void reset() noexcept;
        // Adds one value and returns the minimum of the last `window` values, this one included.
        [[gnu::always_inline]] double push(double value) noexcept
        {
            // Entries the new value beats or equals can never be the minimum again.
            while (size > 0 && values[(head + size - 1) & mask] >= value)
                --size;
            // Drop the entry that leaves the window with this push before appending, so the ring never
            // holds more than `window` entries.
            if (size > 0 && indices[head] + window <= counter)
            {
                head = (head + 1) & mask;
                --size;
            }
            const std::size_t slot = (head + size) & mask;
            indices[slot] = counter;
            values[slot] = value;
            ++size;
            ++counter;
            return values[head];
        }

        std::size_t window = 1;

    private:
        std::vector<std::size_t> indices;
        std::vector<double> values;
        std::size_t mask = 0;
        std::size_t head = 0; // slot of the oldest entry
        std::size_t size = 0;
        std::size_t counter = 0;
    };

    // The last values of a stream in a ring, written and read a run at a time.
    class History
    {
    public:
        // Room for values `longestDelay` back from every value of a run of up to `runLength`; all silent.
        void prepare(std::size_t longestDelay, std::size_t runLength);
        void clear() noexcept;
        // Appends in[0 .. count).
        void write(const double* in, std::size_t count) noexcept;
        // out[n] = the value written `distance` values before in[n] of the last `write` of `count` values.
        void read(std::size_t distance, double* out, std::size_t count) const noexcept;

    private:
        std::vector<double> values = std::vector<double>(1);
        std::size_t at = 0; // slot of the next write
    };

    PushStage();

    void prepare(double sampleRate, bool lowLatency);

    // Block settings, from the raw parameter values. Each may be called every block.
    void setEnabled(bool on) noexcept;                          // "push_on" > 0.5
    void setLimiterDb(double db) noexcept;                      // "push", dB
    void setSoftness(double percent) noexcept;                  // "push_softness", %
    void setSmooth(double percent) noexcept;                    // "push_smooth", %
    void setClipDb(double db) noexcept;                         // "push_clip", dB
    void setAttackRelease(double attackMs, double releaseMs) noexcept; // "push_attack", "push_release"
    void setCeiling(double db) noexcept;                        // "ceiling", dB true peak

    // `count` stereo samples in place (any count).
    void process(double* left, double* right, std::size_t count) noexcept;

    // One stereo sample in place: a run of one.
    void process(double& left, double& right) noexcept { process(&left, &right, 1); }

    // The input as it leaves the stage's delay (what the stage outputs while off) for the last `count`
    // samples of the last `process` call, count at most 64.
    void delayedInput(double* left, double* right, std::size_t count) const noexcept;

    // F + 448 + D + A samples (1840 at 48 kHz); 48 + A in low-latency mode (72 at 48 kHz).
    int latency() const noexcept;

    // Largest absolute sample entering (driven bands) and leaving (after the clips) the clip stages
    // while the section is on. The owner reads them and sets them back to 0 once per block.
    double inputPeak = 0.0;
    double outputPeak = 0.0;

    // Sizes set by `prepare`, in samples.
    int firDelay = 0;      // F: half the length of the split filter's kernel
    int delay = 0;         // D: lookahead of the smoothing; 0 in low-latency mode
    int lookahead = 0;     // A: lookahead of the limiter
    int averageLength = 1; // W: length of the limiter's moving averages

private:
    // The stage works through its input in runs of up to maxRun samples, one step at a time over each run.
    // The oversampling passes keep their histories in lines: each line holds the last M values of one
    // stream (M, the taps of each oversampling phase, is 16 or 64 by mode), then the values of the runs
    // since the lines were last shifted back, with room for `span` of them (and one vector past the end).
    static constexpr int maxRun = 64;
    static constexpr int span = 256;
    // The lines of one channel: the base-rate inputs of the four interpolators (driven high band, driven
    // low band, sum of the clipped bands, limited output), then the oversampled inputs of the three
    // decimators, four phases each (clipped bands summed, clipped sum, clamped output).
    enum Line : int
    {
        highIn,
        lowIn,
        bandsIn,
        finalIn,
        bandsDown,
        sumDown = bandsDown + 4,
        finalDown = sumDown + 4,
        lineCount = finalDown + 4
    };

    // One run in the mode whose phases have M taps.
    template <int M>
    [[gnu::always_inline]] void processRun(double* left, double* right, int count) noexcept;
    template <int M>
    [[gnu::always_inline]] void splitAndSmooth(const double* left, const double* right, int count) noexcept;
    // The clip stages and the limiter over the run, their result in the last pass's input.
    template <int M>
    [[gnu::always_inline]] void clipAndLimit(int count) noexcept;
    // The same while the section is off, which also leaves the clipping peaks as they were and reads the
    // dry road; out of line, so that the run with the section on compiles as it would without it.
    template <int M>
    [[gnu::noinline]] void clipAndLimitWhileOff(int count) noexcept;
    template <int M, bool Soft>
    [[gnu::always_inline]] void clipStages(int count) noexcept;
    // The run through one of the four interpolators, its outputs to `emit` (see RunOversampler::up), and
    // through one of the decimators.
    template <int M, typename Emit>
    [[gnu::always_inline]] void up(int input, Emit&& emit) noexcept;
    template <int M>
    [[gnu::always_inline]] void down(int input, double* left, double* right) noexcept;
    [[gnu::always_inline]] void limit(int count) noexcept;
    [[gnu::always_inline]] void limiterGains(int count) noexcept;
    // The clip curve on a vector of oversampled values of each channel; without softness, a clamp.
    template <bool Soft>
    [[gnu::always_inline]] void clip(simd::Double4& left, simd::Double4& right) const noexcept;
    [[gnu::always_inline]] void wanted(const double* left, const double* right, double* result, int count) const noexcept;
    // Position of a line's first value of the present run.
    double* line(int channel, int which) noexcept
    {
        return lines.data() + static_cast<std::size_t>(channel * lineCount + which) * lineStride
               + static_cast<std::size_t>(phaseTaps + fill);
    }
    // The four phases' lines of one channel of a decimator, at the present run.
    std::array<double*, 4> rows(int channel, int first) noexcept
    {
        return {line(channel, first), line(channel, first + 1), line(channel, first + 2), line(channel, first + 3)};
    }
    void shiftLines() noexcept;
    void updateKnee() noexcept;
    void designSplitKernel();
    void clearAll() noexcept;
    int oversamplingLatency() const noexcept { return lowLatency ? 16 : 64; }
    void delayedInput(int channel, double* out, int count) const noexcept;

    // Settings.
    bool enabled = false;
    double limiterDb = 0.0;
    double limiterGain = 1.0; // 10^(limiterDb / 20)
    double softness = 0.4;
    double smooth = 0.0;
    double clipDb = 0.0;
    double highDrive = 1.0; // 10^(clipDb / 20)
    double lowDrive = 1.0;  // 10^(clipDb / 40): half the drive in dB
    double attackMs = 93.0;
    double releaseMs = 230.0;
    double attackCoefficient = 0.0;
    double releaseCoefficient = 0.0;
    double ceilingDb = -0.1;
    double ceilingGain = 1.0;
    // The clip curve's knee, (1 - softness) x ceilingGain, and the range above it up to the ceiling.
    double clipKnee = 0.6;
    double clipRange = 0.4;
    double inverseClipRange = 2.5; // 1 / clipRange (infinite at softness 0, where the tanh is not used)
    // Linear levels safely below which a logarithm in dB cannot reach its threshold, so the result
    // is known without computing it.
    double limiterSkipLevel = 0.0;
    double smoothSkipLevel = 0.0;

    // Sizes and fixed coefficients.
    double sampleRate = 48000.0;
    bool lowLatency = false;
    double smoothRelease = 0.0;
    double fastRelease = 0.0;

    std::array<Convolver, 2> splitFilters;
    std::array<Biquad, 2> splitLowPass;
    std::array<Biquad, 2> smoothLowPass;
    std::array<Biquad, 2> detectorHighPass;
    // The oversampling passes: their kernels and the history lines of both channels.
    const Oversampler::Kernel* upKernel = nullptr;
    const RunOversampler::DownTaps* downTaps = nullptr;
    int phaseTaps = 16;
    std::vector<double> lines;
    std::size_t lineStride = 0;
    int fill = 0; // values of the runs in the lines since the last shift

    // The steps' values over the present run.
    struct Run
    {
        int length = 0;
        alignas(32) double dry[2][maxRun + 4]; // the dry road's output while the section is off
        alignas(32) double low[2][maxRun];   // low band
        alignas(32) double high[2][maxRun];  // high band, softened above 4 kHz
        alignas(32) double upper[2][maxRun]; // high band above 4 kHz
        alignas(32) double smoothing[maxRun + 4]; // softening detector, then its target in dB
        alignas(32) double clipped[2][maxRun + 4];
        alignas(32) double filtered[2][maxRun + 4];
        alignas(32) double fullWanted[maxRun + 4];
        alignas(32) double filteredWanted[maxRun + 4];
        alignas(32) double fullMinimum[maxRun];
        alignas(32) double filteredMinimum[maxRun];
        alignas(32) double fullAverage[maxRun];
        alignas(32) double slowTarget[maxRun];
        alignas(32) double gainDb[maxRun + 4];
        alignas(32) double out[2][maxRun + 4];
    };
    Run run{};

    // The input, for the dry road: the output while the section is off.
    std::array<History, 2> dry;
    int dryDelay = 0; // the dry road's delay: `latency()`
    std::vector<double> alignLeft, alignRight;
    std::size_t alignIndex = 0;
    std::array<std::vector<double>, 2> smoothLow, smoothHigh, smoothUpper;
    std::size_t smoothIndex = 0;
    std::vector<double> fullAverages, filteredAverages;
    double inverseAverageCount = 1.0; // 1 / (W + 1), W + 1 being the length of the average rings
    std::size_t averageIndex = 0;
    double fullSum = 0.0;
    double filteredSum = 0.0;
    std::array<History, 2> limiterDelay; // the clipped signal, delayed by the lookahead
    SlidingMin smoothingMinimum; // the softening detector's lookahead
    // The limiter detectors' lookahead minima (full band and filtered) and the slow hold of the filtered average.
    BlockMinimum fullMinimum, filteredMinimum, slowHold;

    double smoothReductionDb = 0.0;
    double fastEnvelopeDb = 0.0;
    double slowEnvelopeDb = 0.0;
    int warmup = 0;
};

} // namespace vimbrel::dsp
