#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

namespace vimbrel
{
// What the Bloom, Glue and Limit stages do to the sound, for their display values.
//
// Each stage's output is compared with its input as that input leaves the stage's delay, so that both
// sides hold the same stretch of sound: compared with the undelayed input, an onset after silence would
// read as hundreds of dB, the input already loud while the output is still the delayed silence. The
// comparison runs over consecutive windows of a fixed number of samples, counted from the preparation,
// so that the values do not depend on how the device cuts the stream into blocks. Bloom and Glue
// compare energies (the sum of L² + R²), Limit compares peaks (the largest of |L| and |R|).
//
// Real-time: `prepare` sets sizes only; nothing here allocates, locks or throws.
class StageLevels
{
public:
    enum Stage
    {
        bloom,
        glue,
        limit,
        stageCount
    };

    // The longest run `add` takes.
    static constexpr std::size_t maxRun = 64;

    void prepare(double sampleRate) noexcept
    {
        // 512 samples at 48 kHz (10.7 ms): the span these values were measured over with the common block
        // size, for which the editor's scales of them were set.
        const auto samples = std::lround(sampleRate * (512.0 / 48000.0));
        window = std::max(static_cast<std::size_t>(std::max(samples, 1L)), maxRun);
        filled = 0;
        for (auto& s : stages)
            s = Measure{};
    }

    // One run of one stage: its input as it leaves the stage's delay and its output, `count` samples of
    // each, count at most `maxRun`. Every stage adds the same run, then `advance` moves on past it.
    void add(Stage stage, const double* inLeft, const double* inRight, const double* outLeft,
             const double* outRight, std::size_t count) noexcept
    {
        Measure& m = stages[stage];
        const bool peaks = stage == limit;
        const std::size_t room = window - filled;
        const std::size_t first = std::min(count, room);
        accumulate(peaks, m, inLeft, inRight, outLeft, outRight, 0, first);
        if (first == room)
        {
            close(stage, m);
            accumulate(peaks, m, inLeft, inRight, outLeft, outRight, first, count);
        }
    }

    void advance(std::size_t count) noexcept
    {
        filled += count;
        if (filled >= window)
            filled -= window;
    }

    // The largest level of the stage over the windows completed since the last call, in dB, or nothing
    // when none was completed with an input above silence: for Bloom its output over its input (its gain),
    // for Glue and Limit its input over its output (its reduction).
    std::optional<double> take(Stage stage) noexcept
    {
        Measure& m = stages[stage];
        const std::optional<double> largest = m.completed ? std::optional<double>(m.largestDb) : std::nullopt;
        m.completed = false;
        return largest;
    }

private:
    struct Measure
    {
        double input = 0.0, output = 0.0; // of the window so far
        double largestDb = 0.0;
        bool completed = false;
    };

    static void accumulate(bool peaks, Measure& m, const double* inLeft, const double* inRight,
                           const double* outLeft, const double* outRight, std::size_t from,
                           std::size_t to) noexcept
    {
        double input = m.input, output = m.output;
        if (peaks)
        {
            for (std::size_t n = from; n < to; ++n)
            {
                input = std::max(input, std::max(std::abs(inLeft[n]), std::abs(inRight[n])));
                output = std::max(output, std::max(std::abs(outLeft[n]), std::abs(outRight[n])));
            }
        }
        else
        {
            for (std::size_t n = from; n < to; ++n)
            {
                input += inLeft[n] * inLeft[n] + inRight[n] * inRight[n];
                output += outLeft[n] * outLeft[n] + outRight[n] * outRight[n];
            }
        }
        m.input = input;
        m.output = output;
    }

    // A completed window: its level in dB (peaks in amplitude, energies in power), when its input is above
    // silence (a peak above 1e-6, an energy above 1e-12).
    static void close(Stage stage, Measure& m) noexcept
    {
        const bool peaks = stage == limit;
        if (m.input > (peaks ? 1e-6 : 1e-12))
        {
            const double scale = peaks ? 20.0 : 10.0;
            const double inputDb = scale * std::log10(m.input + 1e-20);
            const double outputDb = scale * std::log10(m.output + 1e-20);
            const double db = stage == bloom ? outputDb - inputDb : inputDb - outputDb;
            m.largestDb = m.completed ? std::max(m.largestDb, db) : db;
            m.completed = true;
        }
        m.input = m.output = 0.0;
    }

    std::size_t window = maxRun; // samples
    std::size_t filled = 0;      // samples of the current window so far
    std::array<Measure, stageCount> stages{};
};
} // namespace vimbrel
