#include "ProcessorFixture.h"

#include <ebur128.h>

#include <random>

using vimbrel::ProcessorProbe;

namespace
{
constexpr double rate = 48000.0;

std::vector<float> noise(size_t length, float amplitude, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> gauss(0.0f, amplitude);
    std::vector<float> x(length);
    for (auto& v : x)
        v = gauss(rng);
    return x;
}

// Integrated loudness of a stereo signal by an independent ITU-R BS.1770 meter, without gating effects
// on stationary material.
double loudness(const std::vector<float>& left, const std::vector<float>& right, size_t from)
{
    ebur128_state* state = ebur128_init(2, static_cast<unsigned long>(rate), EBUR128_MODE_I);
    std::vector<float> interleaved;
    for (size_t i = from; i < left.size(); ++i)
    {
        interleaved.push_back(left[i]);
        interleaved.push_back(right[i]);
    }
    ebur128_add_frames_float(state, interleaved.data(), interleaved.size() / 2);
    double lufs = 0.0;
    ebur128_loudness_global(state, &lufs);
    ebur128_destroy(&state);
    return lufs;
}

double rmsDb(const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return 10.0 * std::log10(sum / static_cast<double>(to - from) + 1e-30);
}
} // namespace

TEST_F(ProcessorTest, MixFiftyAndMixZeroLineUpWithTheWetSignal)
{
    for (const float mix : {100.0f, 50.0f, 0.0f})
    {
        switchEverythingOff();
        set("mix", mix);
        prepare(rate);
        const int latency = processor.getLatencySamples();
        std::vector<float> input(static_cast<size_t>(latency + 2048), 0.0f);
        input[300] = 0.5f;
        const auto output = run(input);
        for (size_t i = 0; i < output.size(); ++i)
            ASSERT_NEAR(output[i], i == static_cast<size_t>(latency) + 300 ? 0.5f : 0.0f, 1e-6f)
                << "mix " << mix << ", sample " << i;
    }
}

TEST_F(ProcessorTest, MixFiftyIsTheMeanOfTheDryAndWetSides)
{
    // With the chain at work the wet side differs from the dry one. The output at a mix m above 0 is
    // dry + (wet - dry) x m: the run at 100 % gives the wet side, the run at 1 % then the dry side, and the run
    // at 50 % must be their mean, sample for sample (to the rounding of the float outputs).
    auto input = noise(30000, 0.2f, 21);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] += i % 9600 < 1500 ? 0.7f * std::sin(0.01f * static_cast<float>(i)) : 0.0f;
    std::vector<float> outputs[3];
    const float mixes[3] = {100.0f, 1.0f, 50.0f};
    for (int k = 0; k < 3; ++k)
    {
        set("mix", mixes[k]);
        set("push_clip", 6.0f);
        prepare(rate);
        outputs[k] = run(input);
    }
    double largestDifference = 0.0;
    for (size_t i = 0; i < input.size(); ++i)
    {
        const double wet = outputs[0][i];
        const double dry = (outputs[1][i] - 0.01 * wet) / 0.99;
        largestDifference = std::max(largestDifference, std::abs(wet - dry));
        ASSERT_NEAR(outputs[2][i], 0.5 * (dry + wet), 1e-6) << "sample " << i;
    }
    EXPECT_GT(largestDifference, 0.1) << "the wet side must differ from the dry one";
}

TEST_F(ProcessorTest, MixZeroReturnsTheDelayedInputAtTheInputAndOutputGains)
{
    // The chain runs at its defaults; only the dry side is heard, and it is the raw input itself.
    set("mix", 0.0f);
    set("input", -6.0f);
    set("output", -3.0f);
    prepare(rate);
    const auto latency = static_cast<size_t>(processor.getLatencySamples());
    const auto input = noise(latency + 20000, 0.1f, 3);
    const auto output = run(input);
    const double gain = std::pow(10.0, -6.0 / 20.0) * std::pow(10.0, -3.0 / 20.0);
    for (size_t i = latency; i < output.size(); ++i)
        ASSERT_NEAR(output[i], input[i - latency] * gain, 1e-6) << i;
}

TEST_F(ProcessorTest, BypassCrossfadesWithEqualPowerToTheRawDelayedInput)
{
    switchEverythingOff();
    set("low_latency", 1.0f);
    set("input", -6.0f);
    prepare(rate);
    const auto latency = static_cast<size_t>(processor.getLatencySamples());

    // A constant input: the wet side is the raw input at the input gain, the bypass side the raw input.
    const std::vector<float> settle(latency + 4800, 0.25f);
    runStereo(settle, settle);
    const std::vector<float> input(2000, 0.25f);
    const auto output = runStereo(input, input, true);
    const double wet = 0.25 * std::pow(10.0, -6.0 / 20.0);
    for (size_t k = 0; k < 960; ++k)
    {
        const double ramp = static_cast<double>(k + 1) / 960.0;
        const double angle = std::min(ramp, 1.0) * juce::MathConstants<double>::halfPi;
        const double expected = wet * std::cos(angle) + 0.25 * std::sin(angle);
        ASSERT_NEAR(output.left[k], expected, 2e-6) << k;
    }
    EXPECT_NEAR(output.left[479], (wet + 0.25) * std::cos(juce::MathConstants<double>::pi / 4.0), 2e-6);
    EXPECT_NEAR(output.left[1500], 0.25, 1e-6);
}

TEST_F(ProcessorTest, ListenMonoAndSideCancelWhatTheyShould)
{
    switchEverythingOff();
    set("low_latency", 1.0f);
    const auto signal = noise(20000, 0.1f, 9);
    std::vector<float> inverted(signal.size());
    for (size_t i = 0; i < signal.size(); ++i)
        inverted[i] = -signal[i];

    set("listen", 2.0f);
    prepare(rate);
    auto side = runStereo(signal, signal);
    set("listen", 1.0f);
    prepare(rate);
    auto mono = runStereo(signal, inverted);
    for (size_t i = 0; i < signal.size(); ++i)
    {
        ASSERT_NEAR(side.left[i], 0.0f, 1e-6f) << i;
        ASSERT_NEAR(side.right[i], 0.0f, 1e-6f) << i;
        ASSERT_NEAR(mono.left[i], 0.0f, 1e-6f) << i;
        ASSERT_NEAR(mono.right[i], 0.0f, 1e-6f) << i;
    }

    // Offline rendering always listens in stereo and never level-matches.
    processor.setNonRealtime(true);
    set("auto_gain", 1.0f);
    prepare(rate);
    mono = runStereo(signal, inverted);
    const auto latency = static_cast<size_t>(processor.getLatencySamples());
    for (size_t i = latency; i < signal.size(); ++i)
        ASSERT_NEAR(mono.right[i], inverted[i - latency], 1e-5f) << i;
    EXPECT_EQ(ProcessorProbe::matchGain(processor), 1.0);
}

TEST_F(ProcessorTest, LevelMatchSettlesAtTheMeasuredLoudnessDifference)
{
    // Stationary noise pushed hard by the default chain with extra loudness: the processed signal is
    // louder than the input, and level match brings it back down by the difference.
    set("input", 0.0f);
    set("loud", 6.0f);
    const auto left = noise(static_cast<size_t>(rate * 14), 0.05f, 21);
    const auto right = noise(left.size(), 0.05f, 22);

    prepare(rate);
    const auto processed = runStereo(left, right);
    set("auto_gain", 1.0f);
    prepare(rate);
    const auto matched = runStereo(left, right);

    const auto latency = static_cast<size_t>(processor.getLatencySamples());
    const size_t from = static_cast<size_t>(rate * 9);
    const double difference = loudness(left, right, from - latency) - loudness(processed.left, processed.right, from);
    ASSERT_LT(difference, -1.0);
    const double applied = rmsDb(matched.left, from, matched.left.size()) - rmsDb(processed.left, from, processed.left.size());
    EXPECT_NEAR(applied, std::max(difference, -24.0), 0.2);
}

TEST_F(ProcessorTest, LevelMatchNeverRaisesNeverCutsMoreThan24DbAndHoldsInSilence)
{
    const auto left = noise(static_cast<size_t>(rate * 8), 0.05f, 31);
    const auto right = noise(left.size(), 0.05f, 32);
    set("auto_gain", 1.0f);

    // Quieter than the input: no boost.
    set("output", -12.0f);
    prepare(rate);
    runStereo(left, right);
    EXPECT_EQ(ProcessorProbe::matchDb(processor), 0.0);

    // Far louder than the input: at most 24 dB down.
    set("output", 0.0f);
    set("input", 24.0f);
    set("loud", 12.0f);
    std::vector<float> quietLeft(left.size()), quietRight(right.size());
    for (size_t i = 0; i < left.size(); ++i)
        quietLeft[i] = left[i] * 0.2f, quietRight[i] = right[i] * 0.2f;
    prepare(rate);
    runStereo(quietLeft, quietRight);
    EXPECT_EQ(ProcessorProbe::matchDb(processor), -24.0);

    // Near silence: once the reference has decayed below its threshold the correction holds its value
    // instead of sliding back to 0 dB.
    set("input", 12.0f);
    set("loud", 0.0f);
    for (size_t i = 0; i < left.size(); ++i)
        quietLeft[i] = left[i] * 0.05f, quietRight[i] = right[i] * 0.05f;
    prepare(rate);
    runStereo(quietLeft, quietRight);
    const double beforeSilence = ProcessorProbe::matchDb(processor);
    EXPECT_LT(beforeSilence, -6.0);
    const std::vector<float> silence(static_cast<size_t>(rate * 5), 0.0f);
    runStereo(silence, silence);
    const double held = ProcessorProbe::matchDb(processor);
    EXPECT_NEAR(held, beforeSilence, 0.5);
    runStereo(silence, silence);
    EXPECT_EQ(ProcessorProbe::matchDb(processor), held);
}
