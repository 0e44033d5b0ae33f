#include "TimingStage.h"

#include <algorithm>
#include <cmath>

namespace vimbrel::dsp
{

namespace
{

// Corner of the fifth-order Butterworth high-pass, Hz.
constexpr double highPassFrequency = 22.28;

// Q of the two pole pairs of a fifth-order Butterworth: 1 / (2 cos(pi/5)) and 1 / (2 cos(2 pi/5)),
// that is (sqrt(5) - 1) / 2 and (1 + sqrt(5)) / 2.
constexpr double highPassQ1 = 0.6180339887498949;
constexpr double highPassQ2 = 1.618033988749895;

// Highest all-pass centre frequency as a fraction of the sample rate.
constexpr double maxAllPassFraction = 0.45;

// Lowest all-pass centre frequency, Hz; far below anything the parameters can reach (about 7.8 Hz).
constexpr double minAllPassFrequency = 1.0;

constexpr int numRows = 21;

// One row per amount step of 0.1: the amount, then (centre frequency in Hz, Q) for each of the six
// all-pass sections. The frequencies are for a neutral setting (timing frequency 100 Hz, bass note
// A1); 20000 parks a section at the top of the band, where it turns nothing that matters.
constexpr double amountTable[numRows][13] = {
    {0.0, 20000.0, 0.5, 20000.0, 0.5, 20000.0, 0.5, 20000.0, 0.5, 20000.0, 0.5, 20000.0, 0.5},
    {0.1, 20000.0, 0.535687, 430.757, 0.3, 20000.0, 0.535715, 20000.0, 0.535687, 20000.0, 0.535684, 20000.0,
     0.53569},
    {0.2, 20000.0, 0.469662, 122.923, 0.479523, 20000.0, 0.469942, 20000.0, 0.469965, 20000.0, 0.469951,
     20000.0, 0.469948},
    {0.3, 20000.0, 0.358765, 68.3817, 0.758871, 20000.0, 0.363818, 20000.0, 0.363776, 20000.0, 0.36394,
     20000.0, 0.363974},
    {0.4, 1056.35, 0.3, 59.2141, 0.893805, 20000.0, 0.433657, 20000.0, 0.43398, 20000.0, 0.433928, 20000.0,
     0.433951},
    {0.5, 245.845, 0.388959, 57.6316, 0.975138, 20000.0, 0.339939, 20000.0, 0.347685, 20000.0, 0.347397,
     20000.0, 0.347412},
    {0.6, 113.224, 0.53336, 56.2119, 1.04165, 3830.1, 0.3, 20000.0, 0.448727, 20000.0, 0.449242, 20000.0,
     0.449385},
    {0.7, 79.0357, 0.681907, 54.8331, 1.03514, 637.971, 0.559847, 20000.0, 0.40251, 20000.0, 0.415793,
     20000.0, 0.41571},
    {0.8, 70.0381, 0.756993, 54.4182, 1.04254, 330.893, 0.416472, 4230.11, 0.3, 20000.0, 0.555668, 20000.0,
     0.555621},
    {0.9, 67.2862, 0.845804, 53.5797, 1.05005, 162.156, 0.46205, 936.492, 0.633169, 20000.0, 0.537024,
     20000.0, 0.537258},
    {1.0, 48.7167, 0.831173, 59.0239, 1.18088, 110.009, 0.75684, 548.425, 0.858534, 20000.0, 0.370883,
     20000.0, 0.370863},
    {1.1, 45.1892, 0.833362, 57.921, 1.29165, 95.3625, 0.862269, 441.755, 0.591422, 20000.0, 0.679546, 2299.5,
     0.3},
    {1.2, 46.6654, 0.939781, 59.5855, 1.30539, 102.766, 0.839137, 209.947, 0.3, 20000.0, 0.662218, 566.175,
     0.807271},
    {1.3, 46.5877, 0.891142, 58.4337, 1.28574, 119.053, 0.737146, 73.4057, 0.728351, 16016.3, 0.3, 507.585,
     1.04245},
    {1.4, 45.581, 0.78029, 61.0405, 1.15008, 113.551, 0.893459, 55.6046, 1.06766, 1218.11, 0.3, 518.469,
     0.948723},
    {1.5, 45.2991, 0.806102, 60.8413, 1.205, 109.212, 0.877834, 55.0307, 1.07043, 253.598, 0.422695, 541.236,
     1.03538},
    {1.6, 39.9749, 0.757199, 61.8671, 1.40452, 94.7896, 0.968829, 50.2199, 1.19863, 155.15, 0.732391, 488.12,
     1.24337},
    {1.7, 33.9765, 0.781432, 60.6663, 1.64718, 85.0262, 1.24349, 47.2133, 1.34857, 139.689, 1.05904, 400.975,
     1.19381},
    {1.8, 31.2862, 0.826062, 59.1349, 1.81433, 79.7807, 1.46997, 45.5189, 1.44628, 126.502, 1.27477, 305.42,
     1.06207},
    {1.9, 29.6908, 0.868598, 57.6532, 1.93717, 75.817, 1.66242, 44.2333, 1.51741, 115.599, 1.42294, 227.137,
     1.06599},
    {2.0, 28.3237, 0.923858, 56.1584, 2.07297, 72.6002, 1.88393, 42.9851, 1.60002, 106.296, 1.58625, 181.916,
     1.23731},
};

constexpr double maxAmount = 2.0;

// A run-in lasts this many time constants of each new all-pass section, end to end: what came before it
// reaches the cascade's output through the sections' responses one after another, so their lengths add.
// What it leaves out is then below -90 dB of the signal.
constexpr double runInTimeConstants = 6.0;

// Radius of the slower pole of 1 + a1 z^-1 + a2 z^-2 (both inside the unit circle for every design).
double slowerPoleRadius(const Biquad& section) noexcept
{
    const double discriminant = section.a1 * section.a1 - 4.0 * section.a2;
    if (discriminant < 0.0)
        return std::sqrt(section.a2);
    return 0.5 * (std::abs(section.a1) + std::sqrt(discriminant));
}

} // namespace

void TimingStage::prepare(double newSampleRate, bool /*lowLatency*/)
{
    sampleRate = newSampleRate;

    sections[0].setFirstOrderHighPass(highPassFrequency, sampleRate);
    sections[1].setHighPass(highPassFrequency, highPassQ1, sampleRate);
    sections[2].setHighPass(highPassFrequency, highPassQ2, sampleRate);

    set(1.0, 100.0, 55.0);

    for (auto& section : sections)
        section.reset();

    history.assign(static_cast<size_t>(std::max(1L, std::lround(runInSeconds * sampleRate))), 0.0);
    historyIndex = 0;
    fadeLength = static_cast<int>(std::max(1L, std::lround(crossfadeSeconds * sampleRate)));
    fadeStep = 1.0 / fadeLength;
}

void TimingStage::set(double shift, double frequency, double noteFrequency) noexcept
{
    design(shift, frequency, noteFrequency, sections.data() + firstAllPass);
    runInLeft = 0;
    fadeRemaining = 0;
    hasPending = false;
}

void TimingStage::retune(double shift, double frequency, double noteFrequency) noexcept
{
    if (runInLeft > 0 || fadeRemaining > 0)
    {
        design(shift, frequency, noteFrequency, pending.data());
        hasPending = true;
        return;
    }
    design(shift, frequency, noteFrequency, incoming.data());
    startRunIn();
}

void TimingStage::startRunIn() noexcept
{
    // In samples; the default setting needs a fifth of the history. A pole on or outside the unit circle
    // (no design places one) would ask for the whole history.
    double length = 1.0;
    for (auto& section : incoming)
    {
        section.reset();
        length -= runInTimeConstants / std::log(slowerPoleRadius(section));
    }
    const auto available = static_cast<double>(history.size());
    runInLeft = length >= 1.0 && length < available ? static_cast<size_t>(length) : history.size();
}

double TimingStage::runIncoming(double x) noexcept
{
    for (auto& section : incoming)
        x = section.process(x);
    return x;
}

double TimingStage::takeUp(double input, double current) noexcept
{
    if (runInLeft > 0)
    {
        // The history still to run through starts `runInLeft` samples behind the slot this sample is about
        // to take, which holds the oldest value; at least one is run through before that slot is written.
        // A local copy keeps the states in registers: the history could alias them.
        const size_t steps = std::min(runInLeft, static_cast<size_t>(runInRate));
        size_t index = (historyIndex + history.size() - runInLeft) % history.size();
        AllPasses running = incoming;
        for (size_t i = 0; i < steps; ++i)
        {
            double x = history[index];
            for (auto& section : running)
                x = section.process(x);
            if (++index == history.size())
                index = 0;
        }
        incoming = running;
        runInLeft -= steps;
        if (runInLeft > 0)
        {
            ++runInLeft; // this sample, once in the history
            return current;
        }
        fadeRemaining = fadeLength; // caught up: this sample is the crossfade's first
    }

    const double next = runIncoming(input);

    // The weight of the new sections rises by equal steps to exactly 1 on the last sample; from the next
    // sample on they are the stage's own.
    --fadeRemaining;
    const double weight = 1.0 - fadeRemaining * fadeStep;
    const double y = current + weight * (next - current);

    if (fadeRemaining == 0)
    {
        std::copy(incoming.begin(), incoming.end(), sections.begin() + firstAllPass);
        if (hasPending)
        {
            hasPending = false;
            incoming = pending;
            startRunIn();
        }
    }
    return y;
}

void TimingStage::design(double shift, double frequency, double noteFrequency, Biquad* allPasses) const noexcept
{
    // Octaves of the bass note above A1.
    const double d = std::log2(noteFrequency / 55.0);

    // Fitted amount: how far a given shift reaches depends on the note. NaN counts as no shift.
    double amount = shift * (1.02311 + 0.10268 * d - 0.08108 * d * d);
    if (!(amount > 0.0))
        amount = 0.0;
    else if (amount > maxAmount)
        amount = maxAmount;

    // The row below the amount; an amount exactly on a row's key still takes the row beneath it.
    int row = 0;
    while (row < numRows - 2 && amount > amountTable[row + 1][0])
        ++row;

    const double* lower = amountTable[row];
    const double* upper = amountTable[row + 1];
    const double t = std::clamp((amount - lower[0]) / (upper[0] - lower[0]), 0.0, 1.0);

    // Frequency scale: the table is for a timing frequency of 100 Hz and A1; higher notes move it up.
    const double g = std::exp2(0.60307 * d + 0.0072 - 0.17126 * d * d) * frequency;
    const double maxFrequency = maxAllPassFraction * sampleRate;

    for (int k = 0; k < numAllPasses; ++k)
    {
        const int column = 1 + 2 * k;

        // Geometric interpolation of the centre frequency, linear interpolation of Q.
        double f = std::exp((1.0 - t) * std::log(lower[column]) + t * std::log(upper[column])) * g / 100.0;

        // Held below Nyquist; the floor only catches a frequency or note of zero or less (or NaN, which
        // parks the section at the top), which would otherwise leave the section unstable.
        if (!(f < maxFrequency))
            f = maxFrequency;
        else if (f < minAllPassFrequency)
            f = minAllPassFrequency;

        const double q = (1.0 - t) * lower[column + 1] + t * upper[column + 1];

        allPasses[k].setAllPass(f, q, sampleRate);
    }
}

} // namespace vimbrel::dsp
