#pragma once

#include <array>
#include <cstddef>

namespace vimbrel::dsp
{

/** Four-times linear-phase polyphase FIR interpolator (`up`) and decimator (`down`) for one channel.

    Both share one Kaiser-windowed sinc low-pass with its cut-off at the base-rate Nyquist frequency:
    257 taps (beta 10) normally, 65 taps (beta 8) in low-latency mode. The kernels are built once per
    process and shared read-only by every instance.

    Latency in base-rate samples: `up` 32 (8 in low-latency mode), `up` then `down` 64 (16).

    The histories are mirrored rings (every value stored twice) so that each output is one contiguous dot
    product. Nothing allocates.
*/
class Oversampler
{
public:
    static constexpr int normalTaps = 257;
    static constexpr int lowLatencyTaps = 65;

    /** Selects the kernel and returns both histories to silence (even when the mode does not change). */
    void setLowLatency(bool lowLatency) noexcept;

    /** One base-rate sample in, the four oversampled samples that belong to it out, in time order. */
    void up(double x, std::array<double, 4>& out) noexcept;

    /** Four oversampled samples in, in time order; returns the filtered value at the position of in[0]. */
    double down(const std::array<double, 4>& in) noexcept;

    int getTapCount() const noexcept { return tapCount; }

    /** Latency in base-rate samples of `up` alone, and of `up` followed by `down`. */
    int upLatency() const noexcept { return (tapCount - 1) / 8; }
    int roundTripLatency() const noexcept { return (tapCount - 1) / 4; }

    /** The normalised kernel (getTapCount(lowLatency) values, summing to 1). */
    static const double* coefficients(bool lowLatency) noexcept;
    static int getTapCount(bool lowLatency) noexcept { return lowLatency ? lowLatencyTaps : normalTaps; }

    /** Modified Bessel function of the first kind, order zero, by its power series (up to 199 terms). */
    static double besselI0(double y) noexcept;

    struct Kernel; // the padded tap tables of one mode

private:
    static constexpr int maxRows = (normalTaps + 3) / 4; // 65 groups of four oversampled samples

    void bindDefaultKernel() noexcept;

    // Base-rate history, newest first from upPosition, mirrored at + historyLength.
    alignas(32) double upRing[2 * maxRows] = {};
    // Oversampled history, newest first from downPosition, mirrored at + tapCount.
    alignas(32) double downRing[2 * normalTaps] = {};
    int upPosition = 0;
    int downPosition = 0;
    int tapCount = normalTaps;
    int historyLength = maxRows; // (tapCount + 3) / 4: base-rate samples the kernel spans
    const Kernel* kernel = nullptr;
};

} // namespace vimbrel::dsp
