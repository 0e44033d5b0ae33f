#include "dsp/TruePeakStage.h"

#include "dsp/Oversampler.h"
#include "dsp/RunOversampler.h"
#include "dsp/ShortExpLog.h"
#include "dsp/Simd.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vimbrel::dsp
{

namespace
{
typedef std::int64_t Int4 __attribute__((vector_size(32)));

constexpr int normalSteps = (Oversampler::normalTaps - 1) / 4;
constexpr int lowLatencySteps = (Oversampler::lowLatencyTaps - 1) / 4;

} // namespace

namespace
{
// The logarithm and the power of ten of the gain computer take the series of `shortexplog` without their
// range checks, so that the per-sample code calls no function: with a call in it, the compiler would realign
// the stack for the vector registers on every sample.

// -20 log10(x) for x >= 1 - 1e-9 (a level at or just below the target), -infinity beyond the largest double.
[[gnu::always_inline]] inline double reductionOfLevel(double x) noexcept
{
    if (!(x <= 1.7976931348623157e308))
        return -HUGE_VAL;
    return -20.0 * shortexplog::log10OfNormal(x);
}

// 10^(db / 20) for db <= 0 (a NaN stays one).
[[gnu::always_inline]] inline double gainOfDb(double db) noexcept
{
    const double x = db * 0.11512925464970229; // ln 10 / 20
    if (x >= -700.0)
        return shortexplog::expInRange(x);
    if (x >= -1400.0)
    {
        const double root = shortexplog::expInRange(0.5 * x);
        return root * root;
    }
    return x == x ? 0.0 : x;
}

} // namespace

void TruePeakStage::prepare(double sampleRate, bool lowLatency)
{
    oversamplerLatency = lowLatency ? 8 : 32;
    lookahead = static_cast<int>(std::lround((lowLatency ? 0.0005 : 0.0015) * sampleRate));
    kernel = &Oversampler::kernelFor(lowLatency);

    delay = lookahead + oversamplerLatency;
    history = std::max<std::ptrdiff_t>(kernel->phaseTaps, delay);
    // The history, the span of runs, and room for the whole vectors read past a run's end.
    lineStride = history + span + 4;
    lines.assign(2 * static_cast<std::size_t>(lineStride), 0.0);
    fill = 0;

    window = lookahead + 1;
    slots.assign(3 * static_cast<std::size_t>(window), 0.0);
    for (std::size_t i = 1; i < slots.size(); i += 3)
        slots[i] = floorLevel;
    prefixMaximum = windowMaximum = floorLevel;
    minimum = 0.0;
    offset = 0;
    inverseWindow = 1.0 / static_cast<double>(window);
    averageSum = 0.0;
    gainDb = 0.0;
    gain = 1.0;
    setCeiling(ceilingDb);
}

void TruePeakStage::setCeiling(double db) noexcept
{
    ceilingDb = db;
    ceilingGain = std::pow(10.0, db / 20.0);
    inverseTarget = std::pow(10.0, -(db - marginDb) / 20.0);
}

VIMBREL_AVX2_FMA_CLONES void TruePeakStage::process(double* left, double* right, std::size_t count) noexcept
{
    // The mode is fixed by `prepare`; each gets its own copy of the run with its kernel known at compile time.
    while (count > 0)
    {
        const int length = static_cast<int>(std::min<std::size_t>(count, maxRun));
        if (fill + length > span)
            shiftLines();
        if (oversamplerLatency == 8)
            processRun<lowLatencySteps>(left, right, length);
        else
            processRun<normalSteps>(left, right, length);
        fill += length;
        left += length;
        right += length;
        count -= static_cast<std::size_t>(length);
    }
}

void TruePeakStage::shiftLines() noexcept
{
    for (double* row : {lines.data(), lines.data() + lineStride})
        std::copy_n(row + fill, history, row);
    fill = 0;
}

template <int M>
[[gnu::always_inline]] inline void TruePeakStage::processRun(double* left, double* right, int count) noexcept
{
    using simd::Double4;
    double* const rowLeft = lines.data() + fill + history;
    double* const rowRight = rowLeft + lineStride;
    std::copy_n(left, count, rowLeft);
    std::copy_n(right, count, rowRight);

    // The largest of 0 and the magnitudes of the eight oversampled values of each sample. A NaN never wins
    // a comparison, so it is passed over, as in a scalar running maximum.
    for (int i = 0; i < count; i += 4)
        simd::at(peaks + i) = Double4{};
    const double* const rows[2] = {rowLeft, rowRight};
    RunOversampler::up<M>(*kernel, rows, count, [this](int, int n, Double4& a, Double4& b) {
        const Double4 magnitudeA = (Double4)((Int4)a & INT64_MAX);
        const Double4 magnitudeB = (Double4)((Int4)b & INT64_MAX);
        Double4 largest = simd::load(peaks + n);
        largest = largest < magnitudeA ? magnitudeA : largest;
        largest = largest < magnitudeB ? magnitudeB : largest;
        simd::at(peaks + n) = largest;
    });

    // The gain computer, its state in locals for the run.
    const double target = inverseTarget; // levels relative to the target in force now
    const double inverseN = inverseWindow;
    const std::ptrdiff_t n = window;
    double* const first = slots.data();
    std::ptrdiff_t slot = offset;
    double prefixMax = prefixMaximum;
    double windowMax = windowMaximum;
    double m = minimum;
    double sum = averageSum;
    double db = gainDb;
    double g = gain;
    for (int i = 0; i < count; ++i)
    {
        const double level = (peaks[i] + 1e-12) * target;

        // Sliding maximum of the levels over the last N samples (and `floorLevel`): slot i of block b holds
        // (level, maximum of block b - 1 after slot i, reduction m for the average); the window of slot i is
        // the previous block after slot i and the current block up to slot i.
        double* const here = first + 3 * slot;
        here[0] = level;
        prefixMax = std::max(prefixMax, level);
        const double largest = std::max(here[1], prefixMax);

        // The reduction that brings the window's largest level to the target: min(0, -20 log10(level)).
        // Levels below the target need none; the maxima start from `floorLevel`, a hair below it, whose
        // logarithm gives no reduction whatever its rounding, so all such windows share one maximum, and the
        // logarithm is only taken (and the branch only changes direction) while the loudest level in the
        // window reaches the target.
        if (largest != windowMax)
        {
            windowMax = largest;
            m = std::min(0.0, reductionOfLevel(largest));
        }

        // Moving average of the minima: the reduction ramps in over the N samples before its peak and out
        // over the N after it. The sum, the average and the gain change only when the reduction entering
        // the ring differs from the one leaving it (adding a zero difference would change nothing but the
        // sign of a zero sum).
        const double leaving = here[2];
        if (m != leaving)
        {
            here[2] = m;
            sum += m - leaving;
            const double newDb = sum * inverseN;
            if (newDb != db)
            {
                db = newDb;
                g = newDb == 0.0 ? 1.0 : gainOfDb(newDb);
            }
        }
        gains[i] = g;

        if (++slot == n)
        {
            // The block is full: its suffix maxima serve the next block's windows.
            double run = floorLevel;
            for (std::ptrdiff_t j = n - 1; j > 0; --j)
            {
                first[3 * j + 1] = run;
                run = std::max(run, first[3 * j]);
            }
            first[1] = run;
            prefixMax = floorLevel;
            slot = 0;
        }
    }
    offset = slot;
    prefixMaximum = prefixMax;
    windowMaximum = windowMax;
    minimum = m;
    averageSum = sum;
    gainDb = db;
    gain = g;

    // The input of `delay` samples ago times the gain, clamped: min(c, max(-c, x g)).
    const double* const delayedLeft = rowLeft - delay;
    const double* const delayedRight = rowRight - delay;
    const double c = ceilingGain;
    for (int i = 0; i < count; ++i)
    {
        const double l = delayedLeft[i] * gains[i];
        const double r = delayedRight[i] * gains[i];
        const double raisedL = -c < l ? l : -c;
        const double raisedR = -c < r ? r : -c;
        left[i] = raisedL < c ? raisedL : c;
        right[i] = raisedR < c ? raisedR : c;
    }
}

} // namespace vimbrel::dsp
