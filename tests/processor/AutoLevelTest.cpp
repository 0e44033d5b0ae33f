#include "ProcessorFixture.h"

#include <random>

using vimbrel::ProcessorProbe;

namespace
{
// Counts the gestures and records the values the host is told of.
struct HostView : juce::AudioProcessorParameter::Listener
{
    std::vector<float> values;
    int gestureStarts = 0, gestureEnds = 0;
    juce::RangedAudioParameter* parameter = nullptr;

    void parameterValueChanged(int, float normalised) override
    {
        values.push_back(parameter->convertFrom0to1(normalised));
    }
    void parameterGestureChanged(int, bool starting) override { (starting ? gestureStarts : gestureEnds) += 1; }
};
} // namespace

TEST_F(ProcessorTest, AutoLevelResetsTheInputThenOnlyLowersItUntilThePeaksSitAtTheTarget)
{
    set("auto_input", 0.0f);
    set("input", 10.0f);
    prepare(48000.0, 512);

    auto* input = processor.parameters.getParameter("input");
    HostView view;
    view.parameter = input;
    input->addListener(&view);

    // Loud material whose short peaks sit near +6 dBFS at unity gain.
    std::mt19937 rng(4);
    std::normal_distribution<float> gauss(0.0f, 0.6f);
    std::vector<float> quarter(12000);

    ProcessorProbe::tick(processor); // "Auto Level" off: nothing happens
    set("auto_input", 1.0f);
    for (int tick = 0; tick < 60; ++tick)
    {
        ProcessorProbe::tick(processor);
        for (auto& x : quarter)
            x = std::clamp(gauss(rng), -2.0f, 2.0f);
        run(quarter);
    }
    input->removeListener(&view);

    ASSERT_GE(view.values.size(), 2u);
    EXPECT_FLOAT_EQ(view.values.front(), -6.0f); // reset to the default when switched on
    for (size_t i = 1; i < view.values.size(); ++i)
    {
        EXPECT_LT(view.values[i], view.values[i - 1]) << i;
        EXPECT_GE(view.values[i - 1] - view.values[i], 0.05f - 1e-4f) << i;
    }
    EXPECT_EQ(view.gestureStarts, static_cast<int>(view.values.size()));
    EXPECT_EQ(view.gestureEnds, view.gestureStarts);

    // The loud passages' peaks now sit at -1 dB: the input gain is the target less their level at unity
    // gain, as the meter measures it.
    const float settled = processor.parameters.getRawParameterValue("input")->load();
    const auto analysis = ProcessorProbe::analyseInput(processor);
    ASSERT_TRUE(analysis.has_value());
    EXPECT_LT(settled, -6.0f);
    EXPECT_NEAR(settled, -1.0 - analysis->level, 0.1);

    // The trim follows within its range while Loud is on.
    const float trim = processor.parameters.getRawParameterValue("loud_density_trim")->load();
    EXPECT_GE(trim, -12.0f);
    EXPECT_LE(trim, 0.0f);
}

TEST_F(ProcessorTest, OnlySwitchingAutoLevelOnResetsTheInput)
{
    auto input = [this] { return processor.parameters.getRawParameterValue("input")->load(); };

    // On at start-up, as after a state load: the first tick takes it as it is.
    set("input", -2.0f);
    prepare();
    ProcessorProbe::tick(processor);
    EXPECT_FLOAT_EQ(input(), -2.0f);

    set("auto_input", 0.0f);
    ProcessorProbe::tick(processor);
    set("auto_input", 1.0f);
    ProcessorProbe::tick(processor);
    EXPECT_FLOAT_EQ(input(), -6.0f);

    set("input", -2.0f);
    juce::MemoryBlock saved;
    processor.getStateInformation(saved);
    processor.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    ProcessorProbe::tick(processor);
    EXPECT_FLOAT_EQ(input(), -2.0f);
}
