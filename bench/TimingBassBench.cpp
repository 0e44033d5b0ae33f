#include "dsp/LowStage.h"
#include "dsp/TimingStage.h"

#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

// One iteration is 0.1 s of 48 kHz stereo. The counter "per_sample" is the time per stereo sample
// frame (both channels), printed in seconds with an SI prefix (n = nanoseconds).

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int frames = 4800;

std::vector<double> programme(unsigned seed)
{
    // Noise with a level swing every 2400 samples, so that the bass detector keeps moving.
    std::mt19937 generator(seed);
    std::normal_distribution<double> gauss(0.0, 0.3);
    std::vector<double> x(frames);
    for (int n = 0; n < frames; ++n)
        x[static_cast<size_t>(n)] = gauss(generator) * (n % 4800 < 2400 ? 1.0 : 0.05);
    return x;
}

void setPerSampleCounter(benchmark::State& state)
{
    state.counters["per_sample"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate |
                                                                  benchmark::Counter::kInvert);
}

template <size_t numStages> void runTiming(benchmark::State& state)
{
    // Wet pair only (2) or wet and dry pairs (4), as the timing section runs them per stereo sample.
    std::array<vimbrel::dsp::TimingStage, numStages> stages;
    for (auto& stage : stages)
    {
        stage.prepare(sampleRate, false);
        stage.set(1.2, 100.0, 55.0);
    }
    const auto left = programme(1);
    const auto right = programme(2);

    for (auto _ : state)
    {
        double sum = 0.0;
        for (size_t n = 0; n < left.size(); ++n)
            for (size_t pair = 0; pair < numStages; pair += 2)
                sum += stages[pair].process(left[n]) + stages[pair + 1].process(right[n]);
        benchmark::DoNotOptimize(sum);
    }
    setPerSampleCounter(state);
}

void BM_TimingStereoWet(benchmark::State& state)
{
    runTiming<2>(state);
}

void BM_TimingStereoWetAndDry(benchmark::State& state)
{
    runTiming<4>(state);
}

void BM_BassStereo(benchmark::State& state)
{
    vimbrel::dsp::LowStage stage;
    stage.prepare(sampleRate, false);
    stage.set(vimbrel::dsp::LowStage::settingsFromParameters(1.0f, 70.0f, 9.0f, 50.0f));
    stage.reset();
    const auto left = programme(3);
    const auto right = programme(4);

    for (auto _ : state)
    {
        double sum = 0.0;
        for (size_t n = 0; n < left.size(); ++n)
        {
            // The mid goes through the stage, the side passes, as in the processor's chain.
            double mid = (left[n] + right[n]) * 0.5;
            const double side = (left[n] - right[n]) * 0.5;
            mid = stage.process(mid);
            sum += (mid + side) + (mid - side);
        }
        benchmark::DoNotOptimize(sum);
    }
    setPerSampleCounter(state);
}

// Cost of one re-design on a parameter change (once per block at most).
void BM_TimingSet(benchmark::State& state)
{
    vimbrel::dsp::TimingStage stage;
    stage.prepare(sampleRate, false);
    double shift = 0.0;
    for (auto _ : state)
    {
        shift = shift < 1.5 ? shift + 0.01 : 0.0;
        stage.set(shift, 100.0, 55.0);
        benchmark::DoNotOptimize(stage.sections[5].a1);
    }
}

// The samples right after a change to the setting with the longest run-in ("Timing Shift" 150 %,
// "Timing Frequency" 40 Hz, C1), while both channels' new sections catch up over their history: the most
// a sample costs while a setting is taken up. Per stereo sample frame.
void BM_TimingStereoWetWhileRunningIn(benchmark::State& state)
{
    std::array<vimbrel::dsp::TimingStage, 2> stages;
    for (auto& stage : stages)
        stage.prepare(sampleRate, false);
    const auto left = programme(1);
    const auto right = programme(2);
    constexpr size_t block = 256; // within the 7 ms of that run-in at 48 kHz

    for (auto _ : state)
    {
        for (auto& stage : stages)
        {
            stage.set(1.0, 100.0, 55.0); // drops the run-in the previous iteration started
            stage.retune(1.5, 40.0, 32.703194);
        }
        double sum = 0.0;
        for (size_t n = 0; n < block; ++n)
            sum += stages[0].process(left[n]) + stages[1].process(right[n]);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["per_sample"] =
        benchmark::Counter(block, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// "Timing Shift" automated: both channels take up a new setting every block of 256 samples, the
// processor's calls (a retune at each block start, a change that arrives while a crossfade runs waits
// for its end). Per stereo sample frame, to set against BM_TimingStereoWet.
void BM_TimingStereoWetRetunedEveryBlock(benchmark::State& state)
{
    std::array<vimbrel::dsp::TimingStage, 2> stages;
    for (auto& stage : stages)
    {
        stage.prepare(sampleRate, false);
        stage.set(1.2, 100.0, 55.0);
    }
    const auto left = programme(1);
    const auto right = programme(2);
    double shift = 0.0;

    for (auto _ : state)
    {
        double sum = 0.0;
        for (size_t n = 0; n < left.size(); ++n)
        {
            if (n % 256 == 0)
            {
                shift = shift < 1.5 ? shift + 0.01 : 0.0;
                for (auto& stage : stages)
                    stage.retune(shift, 100.0, 55.0);
            }
            sum += stages[0].process(left[n]) + stages[1].process(right[n]);
        }
        benchmark::DoNotOptimize(sum);
    }
    setPerSampleCounter(state);
}

void BM_BassSet(benchmark::State& state)
{
    vimbrel::dsp::LowStage stage;
    stage.prepare(sampleRate, false);
    float bass = 0.0f;
    for (auto _ : state)
    {
        bass = bass < 100.0f ? bass + 1.0f : 0.0f;
        stage.set(vimbrel::dsp::LowStage::settingsFromParameters(1.0f, bass, 9.0f, 50.0f));
        benchmark::DoNotOptimize(stage.makeup);
    }
}

} // namespace

BENCHMARK(BM_TimingStereoWet);
BENCHMARK(BM_TimingStereoWetAndDry);
BENCHMARK(BM_BassStereo);
BENCHMARK(BM_TimingSet);
BENCHMARK(BM_TimingStereoWetWhileRunningIn);
BENCHMARK(BM_TimingStereoWetRetunedEveryBlock);
BENCHMARK(BM_BassSet);
