#include "dsp/BloomStage.h"

#include "dsp/VectorMath.h"

#include <algorithm>
#include <cmath>

namespace vimbrel::dsp
{

void BloomStage::prepare(double newSampleRate, bool lowLatency)
{
    sampleRate = newSampleRate;
    lookahead = static_cast<int>(std::lround((lowLatency ? 0.0005 : 0.005) * sampleRate));
    envelopeCoefficient = std::exp(-1.0 / (0.04 * sampleRate));

    const auto window = static_cast<std::size_t>(lookahead) + 1;
    band.peaks.prepare(window);
    band.average.assign(window, 0.0);
    // Below 1 kHz the low-latency lookahead rounds to 0; the lines still hold one value.
    const auto delayLength = static_cast<std::size_t>(std::max(1, lookahead));
    band.delayLeft.assign(delayLength, 0.0);
    band.delayRight.assign(delayLength, 0.0);
    band.averageIndex = 0;
    band.sum = 0.0;
    band.envelope = 0.0;
    delayIndex = 0;
}

double BloomStage::Band::gain(double left, double right, const BloomStage& stage) noexcept
{
    const double p = std::max(std::abs(left), std::abs(right));
    const double m = peaks.push(p);

    // Moving average of the window maxima over the same window.
    sum = sum - average[averageIndex] + m;
    average[averageIndex] = m;
    if (++averageIndex == average.size())
        averageIndex = 0;
    const double a = sum / static_cast<double>(average.size());

    // Instant rise, 40 ms release towards the average; picked by a vector compare, since on noise a
    // branch would mispredict about every other sample.
    using simd::Double2;
    const Double2 followed = Double2{envelope} < Double2{a} ? Double2{a}
                                                              : Double2{(envelope - a) * stage.envelopeCoefficient + a};
    envelope = followed[0];

    const double h = std::min(1.0, envelope);
    return 1.0 + stage.amount * (1.0 - h) * (1.0 - h) * (1.0 + stage.curve * h);
}

void BloomStage::process(double& left, double& right) noexcept
{
    const double g = band.gain(left, right, *this);

    const double dL = band.delayLeft[delayIndex];
    const double dR = band.delayRight[delayIndex];
    band.delayLeft[delayIndex] = left;
    band.delayRight[delayIndex] = right;
    if (++delayIndex == band.delayLeft.size())
        delayIndex = 0;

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
}

} // namespace vimbrel::dsp
