// Loading and saving the worst states within the loader's bounds: ms per load and per save (each should stay
// far under 100 ms).

#include "processor/VimbrelProcessor.h"
#include "tests/processor/StateTexts.h"

#include <benchmark/benchmark.h>

#include <functional>

namespace
{
using Make = std::function<juce::String()>;

// Every load meets names new to JUCE's string pool, as the first load of such a state does: the pool is
// emptied of unused names between loads, outside the timing.
void load(benchmark::State& state, const Make& make)
{
    juce::ScopedJuceInitialiser_GUI juce;
    vimbrel::VimbrelProcessor processor;
    const auto saved = vimbrel::testing::wrap(make());
    for (auto _ : state)
    {
        processor.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
        state.PauseTiming();
        juce::StringPool::getGlobalPool().garbageCollect();
        state.ResumeTiming();
    }
    state.SetLabel(std::to_string(saved.getSize()) + " bytes");
}

void save(benchmark::State& state, const Make& make)
{
    juce::ScopedJuceInitialiser_GUI juce;
    vimbrel::VimbrelProcessor processor;
    const auto loaded = vimbrel::testing::wrap(make());
    processor.setStateInformation(loaded.getData(), static_cast<int>(loaded.getSize()));
    juce::MemoryBlock saved;
    for (auto _ : state)
        processor.getStateInformation(saved);
    state.SetLabel(std::to_string(saved.getSize()) + " bytes");
}

const Make distinctNames = [] { return vimbrel::testing::stateOfDistinctNames(); };
const Make longValues = [] { return vimbrel::testing::stateOfLongValues(); };
const Make crowdedParams = [] { return vimbrel::testing::stateOfCrowdedParams(); };
const Make longestCarried = [] { return vimbrel::testing::stateOfLongestCarriedParams(); };
} // namespace

BENCHMARK_CAPTURE(load, distinctNames, distinctNames)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, longValues, longValues)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, crowdedParams, crowdedParams)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, longestCarriedParams, longestCarried)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(save, distinctNames, distinctNames)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(save, longValues, longValues)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(save, crowdedParams, crowdedParams)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(save, longestCarriedParams, longestCarried)->Unit(benchmark::kMillisecond);
