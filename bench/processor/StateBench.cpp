// Loading saved states: ms per load.

#include "processor/VimbrelProcessor.h"
#include "tests/processor/StateTexts.h"

#include <benchmark/benchmark.h>

namespace
{
// A state of 80,000 elements, half of which the loader drops.
void loadCrowdedState(benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    vimbrel::VimbrelProcessor processor;
    const auto saved = vimbrel::testing::wrap(vimbrel::testing::crowdedState({{"input", "-9"}, {"mix", "40"}}));
    for (auto _ : state)
        processor.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    state.SetLabel(std::to_string(saved.getSize()) + " bytes");
}
} // namespace

BENCHMARK(loadCrowdedState)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
