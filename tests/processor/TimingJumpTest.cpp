#include "ProcessorFixture.h"

#include "dsp/BassNote.h"
#include "dsp/TimingStage.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 256;

// A jump every 60 blocks of 256 samples (0.32 s), as a double-click on a knob or an automation step.
constexpr int blocksPerHold = 60;
constexpr int holds = 10;
constexpr size_t holdLength = static_cast<size_t>(blocksPerHold * blockSize);

using Settings = std::vector<std::pair<const char*, float>>;

// A quiet band at 120 beats a minute, a two-second loop: a kick falling from 120 to 50 Hz, a bass line of
// four notes (five harmonics), a sustained chord in the middle and noise hats, the left and right sides
// slightly apart. Peaks near -10 dBFS.
const juce::AudioBuffer<float>& musicLikeMaterial()
{
    static const juce::AudioBuffer<float> material = [] {
        constexpr double pi = 3.141592653589793;
        constexpr size_t loop = 96000;
        std::vector<double> left(loop), right(loop);
        std::mt19937 rng(31);
        std::normal_distribution<double> gauss(0.0, 1.0);
        const double bassNotes[] = {55.0, 65.41, 41.2, 49.0};
        double previousNoise = 0.0, kickPhase = 0.0, bassPhase = 0.0;
        for (size_t n = 0; n < loop; ++n)
        {
            const double t = static_cast<double>(n) / rate;
            const double beat = std::fmod(t, 0.5);
            kickPhase += 2.0 * pi * (50.0 + 70.0 * std::exp(-beat * 30.0)) / rate;
            const double kick = 0.12 * std::exp(-beat * 7.0) * std::sin(kickPhase);

            const double step = std::fmod(t, 0.25);
            bassPhase += 2.0 * pi * bassNotes[(n / 12000) % 4] / rate;
            double bass = 0.0;
            for (int h = 1; h <= 5; ++h)
                bass += std::sin(h * bassPhase) / h;
            bass *= 0.04 * std::min(1.0, step * 200.0) * std::exp(-step * 3.0);

            const double chord = 0.015 * (std::sin(2.0 * pi * 220.0 * t) + std::sin(2.0 * pi * 277.18 * t) +
                                          std::sin(2.0 * pi * 329.63 * t));
            const double chordRight = 0.015 * (std::sin(2.0 * pi * 220.7 * t) +
                                               std::sin(2.0 * pi * 277.6 * t) + std::sin(2.0 * pi * 330.1 * t));

            const double noise = gauss(rng);
            const double hat = 0.03 * std::exp(-std::fmod(t, 0.125) * 60.0) * (noise - previousNoise);
            previousNoise = noise;

            left[n] = kick + bass + chord + hat;
            right[n] = kick + 0.9 * bass + chordRight - 0.5 * hat;
        }

        juce::AudioBuffer<float> buffer(2, static_cast<int>(holdLength * holds));
        for (int n = 0; n < buffer.getNumSamples(); ++n)
        {
            buffer.setSample(0, n, static_cast<float>(left[static_cast<size_t>(n) % loop]));
            buffer.setSample(1, n, static_cast<float>(right[static_cast<size_t>(n) % loop]));
        }
        return buffer;
    }();
    return material;
}

void applySettings(vimbrel::VimbrelProcessor& processor, const Settings& settings)
{
    for (const auto& [id, value] : settings)
    {
        auto* parameter = processor.parameters.getParameter(id);
        parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
    }
}

// The output's peak (both sides) over each hold of 60 blocks of a processor with every section on and
// "Auto Level" off, the ceiling at 0 dB so that it stays out of the way. `first` is set from the start;
// when `jump` is set, `second` takes over at the first jump and the two exchange at every jump after.
std::vector<double> holdPeaks(float mix, bool lowLatency, const Settings& first, const Settings& second,
                              bool jump)
{
    auto processor = std::make_unique<vimbrel::VimbrelProcessor>();
    Settings setUp;
    for (const char* id : {"timing_shift_on", "bass_on", "tone_on", "lift_on", "stereo_image_on", "grit_on",
                           "glue_on", "kick_on", "bloom_on", "loud_on", "push_on"})
        setUp.emplace_back(id, 1.0f);
    setUp.emplace_back("auto_input", 0.0f);
    setUp.emplace_back("mix", mix);
    setUp.emplace_back("low_latency", lowLatency ? 1.0f : 0.0f);
    applySettings(*processor, setUp);
    processor->parameters.getRawParameterValue("ceiling")->store(0.0f);
    applySettings(*processor, first);
    processor->setRateAndBufferSizeDetails(rate, blockSize);
    processor->prepareToPlay(rate, blockSize);

    const auto& material = musicLikeMaterial();
    juce::AudioBuffer<float> buffer(2, blockSize);
    juce::MidiBuffer midi;
    std::vector<double> peaks;
    for (int hold = 0; hold < holds; ++hold)
    {
        if (jump)
            applySettings(*processor, hold % 2 == 0 ? first : second);
        double peak = 0.0;
        for (int block = 0; block < blocksPerHold; ++block)
        {
            const int start = (hold * blocksPerHold + block) * blockSize;
            for (int channel = 0; channel < 2; ++channel)
                buffer.copyFrom(channel, 0, material, channel, start, blockSize);
            processor->processBlock(buffer, midi);
            for (int channel = 0; channel < 2; ++channel)
                peak = std::max(peak, static_cast<double>(buffer.getMagnitude(channel, 0, blockSize)));
        }
        peaks.push_back(peak);
    }
    return peaks;
}

double decibels(double gain)
{
    return 20.0 * std::log10(gain + 1e-30);
}

struct JumpCase
{
    const char* name;
    Settings first, second;
};

const JumpCase jumpCases[] = {
    {"timing_shift 0 % <-> 150 %", {{"timing_shift", 0.0f}}, {{"timing_shift", 150.0f}}},
    {"timing_frequency 40 <-> 400 Hz", {{"timing_frequency", 40.0f}}, {{"timing_frequency", 400.0f}}},
    {"all three timing settings, lowest <-> highest",
     {{"timing_shift", 0.0f}, {"timing_frequency", 40.0f}, {"bass_note", 0.0f}},
     {{"timing_shift", 150.0f}, {"timing_frequency", 400.0f}, {"bass_note", 23.0f}}},
    {"all three timing settings, crossed",
     {{"timing_shift", 150.0f}, {"timing_frequency", 40.0f}, {"bass_note", 0.0f}},
     {{"timing_shift", 0.0f}, {"timing_frequency", 400.0f}, {"bass_note", 23.0f}}},
};
} // namespace

TEST_F(ProcessorTest, TimingSettingsJumpingEndToEndRaiseNoPeakAboveEitherSettingsOwn)
{
    for (const auto& c : jumpCases)
        for (const float mix : {100.0f, 50.0f})
            for (const bool lowLatency : {false, true})
            {
                SCOPED_TRACE(std::string(c.name) + ", mix " + std::to_string(static_cast<int>(mix)) +
                             (lowLatency ? ", low latency" : ", full latency"));
                const auto first = holdPeaks(mix, lowLatency, c.first, c.second, false);
                const auto second = holdPeaks(mix, lowLatency, c.second, c.first, false);
                const auto jumping = holdPeaks(mix, lowLatency, c.first, c.second, true);

                // Each hold starts with a jump; the settings' own peaks are those of the same stretch of
                // music with each held throughout.
                for (size_t hold = 1; hold < jumping.size(); ++hold)
                    EXPECT_LE(decibels(jumping[hold]), decibels(std::max(first[hold], second[hold])) + 1.0)
                        << "hold " << hold;
            }
}

TEST_F(ProcessorTest, TimingSwitchedOffFreezesItsStagesAndANewBassNoteSettlesOnItsDesign)
{
    // Every other section off: the output is the timing stage's, delayed by the reported latency.
    switchEverythingOff();
    set("timing_shift_on", 1.0f);
    prepare(rate, blockSize);
    const auto latency = static_cast<size_t>(processor.getLatencySamples());

    const auto& material = musicLikeMaterial();
    const float* source = material.getReadPointer(0);
    const size_t on = 40 * blockSize, off = 20 * blockSize, onAgain = 40 * blockSize;
    const size_t total = on + off + onAgain + 300 * blockSize;
    const std::vector<float> input(source, source + total + latency);

    // 40 blocks on, 20 off, 40 on again, then the bass note moves from A1 to A2.
    std::vector<float> output;
    const auto play = [&](size_t from, size_t length) {
        const auto part = run(std::vector<float>(input.begin() + static_cast<long>(from),
                                                 input.begin() + static_cast<long>(from + length)),
                              blockSize);
        output.insert(output.end(), part.begin(), part.end());
    };
    play(0, on);
    set("timing_shift_on", 0.0f);
    play(on, off);
    set("timing_shift_on", 1.0f);
    play(on + off, onAgain);
    set("bass_note", 21.0f);
    play(on + off + onAgain, total + latency - (on + off + onAgain));

    // As the stage itself does it: frozen while off, going on from where it stopped, the new note taken
    // up while it plays.
    const double a2 = static_cast<double>(vimbrel::dsp::bassNoteFrequency(21.0f));
    vimbrel::dsp::TimingStage stage;
    stage.prepare(rate, false);
    stage.set(1.0, 100.0, 55.0);
    vimbrel::dsp::TimingStage designedForA2;
    designedForA2.prepare(rate, false);
    designedForA2.set(1.0, 100.0, a2);
    for (size_t n = 0; n < total; ++n)
    {
        const double x = input[n];
        if (n == on + off + onAgain)
            stage.retune(1.0, 100.0, a2);
        const bool timingOn = n < on || n >= on + off;
        const double expected = timingOn ? stage.process(x) : x;
        ASSERT_NEAR(output[n + latency], expected, 1e-6) << "sample " << n;

        // Once the new note has been taken up, what a stage designed for A2 from the start makes of it.
        const double designed = designedForA2.process(x);
        if (n >= on + off + onAgain + static_cast<size_t>(rate))
        {
            ASSERT_NEAR(output[n + latency], designed, 1e-6) << "sample " << n;
        }
    }
}
