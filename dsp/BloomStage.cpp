#include "dsp/BloomStage.h"

#include "dsp/VectorMath.h"

#include <algorithm>
#include <cmath>

namespace vimbrel::dsp
{
namespace
{
constexpr double lowest = -std::numeric_limits<double>::infinity();
}

void BloomStage::prepare(double newSampleRate, bool lowLatency)
{
    sampleRate = newSampleRate;
    lookahead = static_cast<int>(std::lround((lowLatency ? 0.0005 : 0.005) * sampleRate));
    envelopeCoefficient = std::exp(-1.0 / (0.04 * sampleRate));
    releaseWeight = 1.0 - envelopeCoefficient;
    band.prepare(static_cast<std::size_t>(lookahead) + 1);
    delayedLeft = delayedRight = 0.0;
}

void BloomStage::Band::prepare(std::size_t length)
{
    window = std::max<std::size_t>(1, length);
    windowLength = static_cast<double>(window);
    inverseWindowLength = 1.0 / windowLength;
    // The delay line reads the slot one position ahead of the one it writes: N - 1 = `lookahead` samples
    // old. Below 1 kHz the low-latency lookahead rounds to 0 and the single slot, read before it is
    // overwritten, still delays by one sample.
    slots.assign(slotSize * window, 0.0);
    for (std::size_t j = 0; j < window; ++j)
    {
        slots[slotSize * j + peak] = lowest;
        slots[slotSize * j + nextTail] = lowest;
    }
    head = lowest;
    position = 0;
    sum = 0.0;
    envelope = 0.0;
}

void BloomStage::Band::closeBlock() noexcept
{
    // Slot j - 1 takes the maximum of the peaks from offset j to the end, j = 1 .. N - 1. The running maximum
    // is one chain of dependent operations; it runs as two (upper and lower half of the block) side by side,
    // and the lower half then takes the maximum of the upper one.
    double* const slot = slots.data();
    const auto peakAt = [slot](std::size_t j) { return slot[slotSize * j + peak]; };
    const auto tailBefore = [slot](std::size_t j) -> double& { return slot[slotSize * (j - 1) + nextTail]; };
    const std::size_t last = window - 1;
    const std::size_t lowerCount = last / 2;      // offsets 1 .. lowerCount
    const std::size_t upperStart = lowerCount + 1; // offsets upperStart .. last, at least as many
    double upper = lowest, lower = lowest;
    std::size_t j = last;
    for (std::size_t k = lowerCount; k > 0; --k, --j)
    {
        upper = std::max(upper, peakAt(j));
        tailBefore(j) = upper;
        lower = std::max(lower, peakAt(k));
        tailBefore(k) = lower;
    }
    for (; j >= upperStart && j > 0; --j)
    {
        upper = std::max(upper, peakAt(j));
        tailBefore(j) = upper;
    }
    for (std::size_t k = 1; k <= lowerCount; ++k)
        tailBefore(k) = std::max(tailBefore(k), upper);
    head = lowest;
}

namespace
{
// One step of the follower at `band.position`; advances the position and returns the gain. When the position
// wraps to 0, the caller closes the block before the next step (last, so that the common path saves no
// registers for the call).
inline __attribute__((always_inline)) double follow(BloomStage::Band& band, double left, double right,
                                                    const BloomStage& stage) noexcept
{
    const std::size_t at = band.position;
    const double previous = band.envelope;
    double* const slot = band.slots.data() + BloomStage::Band::slotSize * at;
    const double p = std::max(std::abs(left), std::abs(right));
    slot[BloomStage::Band::peak] = p;
    band.head = std::max(band.head, p);
    const double m = std::max(band.head, slot[BloomStage::Band::nextTail]);

    // Moving average of the window maxima over the same window.
    const double sum = band.sum - slot[BloomStage::Band::windowMaximum] + m;
    slot[BloomStage::Band::windowMaximum] = m;
    band.sum = sum;
    band.position = at + 1 == band.window ? 0 : at + 1; // the caller closes the block at 0
    // The average by a multiplication with 1 / N (a division would take three times as long on the way to the
    // output): within a unit in the last place of the quotient.
    const double a = sum * band.inverseWindowLength;

    // Instant rise, 40 ms release towards the average: c x envelope + (1 - c) x a, the same value as
    // (envelope - a) x c + a up to rounding, so that the follower's chain from one sample to the next is a
    // single multiply-add and a select; picked by a vector compare, since on noise a branch would mispredict
    // about every other sample. Both candidates are limited to full scale before the pick, which thus also
    // picks h.
    using simd::Double2;
    const Double2 candidates{a, stage.envelopeCoefficient * previous + stage.releaseWeight * a};
    const Double2 limited = candidates < 1.0 ? candidates : Double2{1.0, 1.0};
    const Double2 otherCandidates = __builtin_shufflevector(candidates, candidates, 1, 0);
    const Double2 otherLimited = __builtin_shufflevector(limited, limited, 1, 0);
    const auto rise = Double2{previous, previous} < Double2{a, a};
    const Double2 followed = rise ? candidates : otherCandidates;
    const Double2 h = rise ? limited : otherLimited;
    band.envelope = followed[0];

    // 1 + amount (1 - h)^2 (1 + curve h), as 1 + (amount + amount curve h) (1 - h) (1 - h).
    const double u = 1.0 - h[0];
    return 1.0 + (stage.amount + stage.amount * stage.curve * h[0]) * u * u;
}
} // namespace

VIMBREL_AVX2_FMA_CLONES double BloomStage::Band::gain(double left, double right, const BloomStage& stage) noexcept
{
    const double g = follow(*this, left, right, stage);
    if (position == 0)
        closeBlock();
    return g;
}

VIMBREL_AVX2_FMA_CLONES void BloomStage::process(double& left, double& right) noexcept
{
    // The ring holds N pairs; the pair one position ahead of the current one is `lookahead` samples old.
    const double inL = left;
    const double inR = right;
    const std::size_t at = band.position;
    const std::size_t oldest = at + 1 == band.window ? 0 : at + 1;
    double* const slots = band.slots.data();
    const double dL = slots[Band::slotSize * oldest + Band::delayLeft];
    const double dR = slots[Band::slotSize * oldest + Band::delayRight];
    slots[Band::slotSize * at + Band::delayLeft] = inL;
    slots[Band::slotSize * at + Band::delayRight] = inR;
    delayedLeft = dL;
    delayedRight = dR;

    // The follower sees the undelayed input.
    const double g = follow(band, inL, inR, *this);
    if (enabled)
    {
        left = g * dL;
        right = g * dR;
    }
    else
    {
        left = dL;
        right = dR;
    }
    if (band.position == 0)
        band.closeBlock();
}

} // namespace vimbrel::dsp
