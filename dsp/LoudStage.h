#pragma once

#include "SlidingExtremum.h"

#include <algorithm>
#include <cstddef>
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
        void prepare(std::size_t window) { extremum.prepare(window); }
        void reset() noexcept { extremum.reset(); }
        double push(double value) noexcept { return std::max(extremum.push(value), 0.0); }
        std::size_t getWindow() const noexcept { return extremum.getWindow(); }
        std::size_t size() const noexcept { return extremum.size(); }

    private:
        SlidingMaximum extremum;
    };

    /** Smallest of the last `window` values, never above 0. */
    class SlidingMin
    {
    public:
        void prepare(std::size_t window) { extremum.prepare(window); }
        void reset() noexcept { extremum.reset(); }
        double push(double value) noexcept { return std::min(extremum.push(value), 0.0); }
        std::size_t getWindow() const noexcept { return extremum.getWindow(); }
        std::size_t size() const noexcept { return extremum.size(); }

    private:
        SlidingMinimum extremum;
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
            index = 0;
        }

        /** Zeroes the contents without reallocating. */
        void clear() noexcept
        {
            std::fill(data.begin(), data.end(), T());
            index = 0;
        }

        void push(const T& value) noexcept
        {
            if (++index == data.size())
                index = 0;
            data[index] = value;
        }

        /** The value pushed d pushes ago; d must be below the length, and 0 gives the newest value. */
        const T& delayed(std::size_t d) const noexcept
        {
            return data[index >= d ? index - d : index + data.size() - d];
        }

        std::size_t size() const noexcept { return data.size(); }

    private:
        std::vector<T> data = std::vector<T>(1);
        std::size_t index = 0; // position of the newest value
    };

    /** Turns a stream of wanted cuts (dB, zero or negative) into a smooth cut: the minimum over a window of
        N samples, averaged over the same N samples; in normal mode also delayed by the alignment A, so that a
        single cut yields a triangle of 2N - 1 samples whose tip comes N - 1 + A samples after it. */
    class Pass
    {
    public:
        void prepare(std::size_t window, std::size_t alignment)
        {
            minimum.prepare(window);
            average.assign(minimum.getWindow(), 0.0);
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

        double process(double cut, bool lowLatency) noexcept
        {
            const double v = minimum.push(cut);
            sum = sum - average[averageIndex] + v;
            average[averageIndex] = v;
            if (++averageIndex == average.size())
                averageIndex = 0;
            const double a = sum / static_cast<double>(average.size());

            // Low latency: the full minimum at once, released along the moving average.
            if (lowLatency)
                return std::min(a, v);
            if (delay.empty())
                return a;

            const double out = delay[delayIndex];
            delay[delayIndex] = a;
            if (++delayIndex == delay.size())
                delayIndex = 0;
            return out;
        }

    private:
        SlidingMin minimum;
        std::vector<double> average = std::vector<double>(1, 0.0); // ring of the last N window minima
        std::vector<double> delay;                                  // alignment ring of the averages
        std::size_t averageIndex = 0;                               // oldest value in `average`
        std::size_t delayIndex = 0;                                 // oldest value in `delay`
        double sum = 0.0;                                           // sum of `average`
    };
};

} // namespace vimbrel::dsp
