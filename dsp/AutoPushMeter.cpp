#include "dsp/AutoPushMeter.h"

#include <algorithm>
#include <cmath>

namespace vimbrel::dsp
{

namespace
{
constexpr double floorDb = -60.0; // the lowest bin starts here; quieter peaks are not counted
constexpr double binDb = 0.1;
} // namespace

void AutoPushMeter::discardPartialBlock() noexcept
{
    blockSamples = 0;
    sampleIndex = 0;
    blockEnergy = 0.0;
    peakHead = 0;
    peakSize = 0;
    lastPeak = -1.0;
}

void AutoPushMeter::prepare(double newSampleRate)
{
    sampleRate = newSampleRate;
    peakWindow = std::max<std::size_t>(1, static_cast<std::size_t>(0.006 * sampleRate));
    peakValues.assign(peakWindow + 1, 0.0);
    peakIndices.assign(peakWindow + 1, 0);
    bins = 900;
    blockLength = static_cast<std::size_t>(std::lround(0.4 * sampleRate));

    // No analysis runs while the tables are replaced (the meter mutex), and no feeding either.
    histogram = std::vector<std::atomic<std::uint32_t>>(slots * bins);
    blockLevels = std::vector<std::atomic<double>>(slots);
    for (auto& count : histogram)
        count.store(0, std::memory_order_relaxed);
    for (auto& level : blockLevels)
        level.store(0.0, std::memory_order_relaxed);

    discardPartialBlock();
    currentSlot = 0;
    blocksCompleted.store(0, std::memory_order_relaxed);
    firstBlock.store(0, std::memory_order_relaxed);
}

void AutoPushMeter::reset() noexcept
{
    discardPartialBlock();

    // The block being filled is unpublished, so no valid analysis reads its slot: clearing it is safe.
    std::atomic<std::uint32_t>* row = histogram.data() + currentSlot * bins;
    for (std::size_t b = 0; b < bins; ++b)
        row[b].store(0, std::memory_order_release);

    // Published blocks are left alone; they simply fall before the first block that counts.
    firstBlock.store(blocksCompleted.load(std::memory_order_relaxed), std::memory_order_release);
}

void AutoPushMeter::process(double left, double right) noexcept
{
    const double v = std::max(std::abs(left), std::abs(right));

    // Sliding maximum of the last `peakWindow` values on a ring of `peakWindow` + 1 slots.
    const std::size_t capacity = peakWindow + 1;
    while (peakSize > 0)
    {
        std::size_t last = peakHead + peakSize - 1;
        if (last >= capacity)
            last -= capacity;
        if (!(v >= peakValues[last]))
            break;
        --peakSize;
    }
    std::size_t back = peakHead + peakSize;
    if (back >= capacity)
        back -= capacity;
    peakValues[back] = v;
    peakIndices[back] = sampleIndex;
    ++peakSize;
    while (peakIndices[peakHead] + peakWindow <= sampleIndex)
    {
        if (++peakHead == capacity)
            peakHead = 0;
        --peakSize;
    }
    ++sampleIndex;

    // Histogram of the windowed peak. The peak often stays the same for many samples (until it leaves
    // the window or is beaten), so its bin is kept and the logarithm runs only when it changes.
    const double peak = peakValues[peakHead];
    if (!(peak == lastPeak))
    {
        lastPeak = peak;
        const double p = 20.0 * std::log10(peak + 1e-300);
        lastBin = bins; // not counted
        if (p >= floorDb)
        {
            const double position = (p - floorDb) / binDb;
            const std::size_t top = bins - 1;
            lastBin = position < static_cast<double>(top) ? static_cast<std::size_t>(position) : top;
        }
    }
    if (lastBin < bins)
    {
        // Only this thread writes the counts, so a load and a store (no read-modify-write instruction)
        // are enough; the store is a release so that an analysis that sees it also sees the count of
        // completed blocks that was current when it was made.
        std::atomic<std::uint32_t>& count = histogram[currentSlot * bins + lastBin];
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    blockEnergy += left * left + right * right;
    if (++blockSamples < blockLength)
        return;

    // The block is complete: store its level, publish it, then move to the next slot.
    blockLevels[currentSlot].store(
        10.0 * std::log10(blockEnergy / static_cast<double>(blockSamples) * 0.5 + 1e-20),
        std::memory_order_release);
    blockEnergy = 0.0;
    blockSamples = 0;
    blocksCompleted.store(blocksCompleted.load(std::memory_order_relaxed) + 1, std::memory_order_release);

    if (++currentSlot == slots)
        currentSlot = 0;
    std::atomic<std::uint32_t>* row = histogram.data() + currentSlot * bins;
    for (std::size_t b = 0; b < bins; ++b)
        row[b].store(0, std::memory_order_release);
}

double AutoPushMeter::valueFor(double level, double meanLevel) const noexcept
{
    const auto round1 = [](double x) { return std::nearbyint(10.0 * x) / 10.0; };
    if (mode)
    {
        const double value = round1(std::min(0.0, level - meanLevel - target));
        return value < minValue ? minValue : std::min(0.0, value);
    }
    const double value = round1(target - level);
    return value < minValue ? minValue : std::min(maxValue, value);
}

std::optional<AutoPushMeter::Analysis> AutoPushMeter::analyse() const
{
    std::vector<double> levels;
    std::vector<std::uint64_t> sum;

    for (int attempt = 0; attempt < analysisAttempts; ++attempt)
    {
        // firstBlock is stored after the count it copies, so acquiring it first gives end >= first.
        const std::uint64_t first = firstBlock.load(std::memory_order_acquire);
        const std::uint64_t end = blocksCompleted.load(std::memory_order_acquire);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - first, analysedBlocks));
        if (n == 0)
            return std::nullopt;
        const std::uint64_t oldest = end - n;

        // 90th percentile of the block levels (NaN sorts lowest and never passes the gate).
        levels.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            levels[i] = blockLevels[(oldest + i) % slots].load(std::memory_order_acquire);
        std::vector<double> sorted(levels);
        std::sort(sorted.begin(), sorted.end(),
                  [](double a, double b) { return a < b || (std::isnan(a) && !std::isnan(b)); });
        const double pos = static_cast<double>(n - 1) * 0.9;
        const std::size_t i0 = static_cast<std::size_t>(pos);
        const std::size_t i1 = std::min(i0 + 1, n - 1);
        const double p90 = sorted[i0] + (pos - static_cast<double>(i0)) * (sorted[i1] - sorted[i0]);

        // Sum the histograms of the loud blocks.
        sum.assign(bins, 0);
        Analysis result;
        result.blocks = n;
        double levelSum = 0.0;
        for (std::size_t i = 0; i < n; ++i)
        {
            if (!(levels[i] >= p90 - 3.0))
                continue;
            const std::atomic<std::uint32_t>* row = histogram.data() + ((oldest + i) % slots) * bins;
            for (std::size_t b = 0; b < bins; ++b)
            {
                const std::uint32_t count = row[b].load(std::memory_order_acquire);
                sum[b] += count;
                result.samples += count;
            }
            levelSum += levels[i];
            ++result.loudBlocks;
        }

        // Valid only if no reset moved the first block and no slot of the window was reused.
        const std::uint64_t firstAfter = firstBlock.load(std::memory_order_relaxed);
        const std::uint64_t endAfter = blocksCompleted.load(std::memory_order_relaxed);
        if (firstAfter != first || endAfter - oldest >= slots)
            continue;

        if (static_cast<double>(result.samples) < 2.0 * sampleRate)
            return std::nullopt;

        // Walk down from the top bin until the top 1 - quantile of the samples are passed.
        const double threshold = (1.0 - quantile) * static_cast<double>(result.samples);
        std::size_t b = bins - 1;
        std::uint64_t running = 0;
        for (;; --b)
        {
            running += sum[b];
            if (static_cast<double>(running) >= threshold || b == 0)
                break;
        }
        result.level = static_cast<double>(b) * binDb + floorDb;
        result.meanLevel = levelSum / static_cast<double>(result.loudBlocks);
        result.value = valueFor(result.level, result.meanLevel);
        return result;
    }
    return std::nullopt;
}

} // namespace vimbrel::dsp
