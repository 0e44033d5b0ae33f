#include "dsp/TruePeakStage.h"

#include "dsp/ExpLog.h"
#include "dsp/ShortExpLog.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vimbrel::dsp
{

void TruePeakStage::prepare(double sampleRate, bool lowLatency)
{
    oversamplers.setLowLatency(lowLatency);
    oversamplerLatency = lowLatency ? 8 : 32;
    lookahead = static_cast<int>(std::lround((lowLatency ? 0.0005 : 0.0015) * sampleRate));

    const auto window = static_cast<std::size_t>(lookahead) + 1;
    std::size_t capacity = 1;
    while (capacity < window)
        capacity *= 2;
    minimaIndices.assign(capacity, 0);
    minimaValues.assign(capacity, 0.0);
    minimaMask = capacity - 1;
    averages.assign(window, 0.0);
    inverseWindow = 1.0 / static_cast<double>(window);
    delayLeft.assign(static_cast<std::size_t>(lookahead + oversamplerLatency), 0.0);
    delayRight.assign(delayLeft.size(), 0.0);

    minimaHead = minimaSize = 0;
    counter = 0;
    delayIndex = 0;
    averageIndex = 0;
    averageSum = 0.0;
    gainDb = 0.0;
    setCeiling(ceilingDb);
}

void TruePeakStage::setCeiling(double db) noexcept
{
    ceilingDb = db;
    ceilingGain = std::pow(10.0, db / 20.0);
    targetDb = db - marginDb;
    // A level this far below the target gives a positive difference in dB, i.e. no reduction,
    // whatever the rounding of the logarithm.
    skipLevel = std::pow(10.0, targetDb / 20.0) * (1.0 - 1e-9);
}

VIMBREL_AVX2_FMA_CLONES void TruePeakStage::process(double& left, double& right) noexcept
{
    // The mode is fixed by `prepare`; each gets its own copy with its kernel length known at compile time.
    if (oversamplerLatency == 8)
        processFor<Oversampler::lowLatencyTaps>(left, right);
    else
        processFor<Oversampler::normalTaps>(left, right);
}

template <int Taps>
[[gnu::always_inline]] inline void TruePeakStage::processFor(double& left, double& right) noexcept
{
    using simd::Double4;
    typedef std::int64_t Int4 __attribute__((vector_size(32)));
    const double inL = left;
    const double inR = right;

    // The largest of 0 and the eight oversampled magnitudes (a NaN never wins a comparison, so it is
    // passed over, as in a scalar running maximum).
    Double4 a, b;
    oversamplers.upFor<Taps, true>(inL, inR, a, b);
    const Double4 magnitudeA = (Double4) ((Int4) a & INT64_MAX);
    const Double4 magnitudeB = (Double4) ((Int4) b & INT64_MAX);
    Double4 largest = Double4{} < magnitudeA ? magnitudeA : Double4{};
    largest = largest < magnitudeB ? magnitudeB : largest;
    // The largest lane by a tree of comparisons (no NaN is left, so the order does not matter).
    const Double4 swapped = __builtin_shufflevector(largest, largest, 2, 3, 0, 1);
    const Double4 halves = largest < swapped ? swapped : largest;
    const double peak = halves[0] < halves[1] ? halves[1] : halves[0];

    const double level = peak + 1e-12;
    const double reduction = level < skipLevel ? 0.0 : std::min(0.0, targetDb - 20.0 * shortexplog::log10(level));

    // Sliding minimum over the last N reductions. The entry that leaves the window with this push is
    // dropped before the new one is appended, so the ring never holds more than N entries.
    const std::size_t window = averages.size();
    while (minimaSize > 0 && minimaValues[(minimaHead + minimaSize - 1) & minimaMask] >= reduction)
        --minimaSize;
    if (minimaSize > 0 && minimaIndices[minimaHead] + window <= counter)
    {
        minimaHead = (minimaHead + 1) & minimaMask;
        --minimaSize;
    }
    const std::size_t slot = (minimaHead + minimaSize) & minimaMask;
    minimaIndices[slot] = counter;
    minimaValues[slot] = reduction;
    ++minimaSize;
    ++counter;
    const double minimum = std::min(0.0, minimaValues[minimaHead]);

    // Moving average of the minima: the reduction ramps in over the N samples before its peak and out
    // over the N after it.
    averageSum += minimum - averages[averageIndex];
    averages[averageIndex] = minimum;
    averageIndex = averageIndex + 1 == window ? 0 : averageIndex + 1;
    gainDb = averageSum * inverseWindow;
    const double gain = gainDb == 0.0 ? 1.0 : shortexplog::exp(gainDb * 0.11512925464970229); // 10^(gainDb / 20)

    const double delayedL = delayLeft[delayIndex];
    const double delayedR = delayRight[delayIndex];
    delayLeft[delayIndex] = inL;
    delayRight[delayIndex] = inR;
    delayIndex = delayIndex + 1 == delayLeft.size() ? 0 : delayIndex + 1;

    left = std::min(ceilingGain, std::max(-ceilingGain, delayedL * gain));
    right = std::min(ceilingGain, std::max(-ceilingGain, delayedR * gain));
}

} // namespace vimbrel::dsp
