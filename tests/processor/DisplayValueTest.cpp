#include "ProcessorFixture.h"

#include "dsp/Biquad.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr double twoPi = 6.283185307179586;

// A second of digital silence, then three of a steady groove: a kick with a falling pitch on every beat
// at 120 BPM, a bass note, a held chord spread across the sides and a noise hat on every eighth note.
struct Material
{
    static constexpr int silence = 48000;
    static constexpr int length = 4 * 48000;
    std::vector<float> left = std::vector<float>(length), right = std::vector<float>(length);

    Material()
    {
        std::mt19937 random(3);
        std::normal_distribution<double> gauss(0.0, 1.0);
        for (int i = silence; i < length; ++i)
        {
            const double t = (i - silence) / rate;
            const double beat = std::fmod(t, 0.5);
            const double eighth = std::fmod(t, 0.125);
            const double kick = 0.6 * std::exp(-beat * 12.0) *
                                std::sin(twoPi * (50.0 * beat + 4.0 * (1.0 - std::exp(-beat * 30.0))));
            const double bass = 0.15 * std::sin(twoPi * 55.0 * t);
            const double chordL = 0.05 * (std::sin(twoPi * 220.0 * t) + std::sin(twoPi * 277.18 * t));
            const double chordR = 0.05 * (std::sin(twoPi * 329.63 * t) + std::sin(twoPi * 440.0 * t));
            const double hat = 0.1 * std::exp(-eighth * 60.0);
            left[static_cast<size_t>(i)] = static_cast<float>(kick + bass + chordL + hat * gauss(random));
            right[static_cast<size_t>(i)] = static_cast<float>(kick + bass + chordR + hat * gauss(random));
        }
    }
};

// The six display values as the editor's 30 Hz animation takes them, each exchanged with its rest value;
// the two linear ones in dB so that all six compare alike.
constexpr int valueCount = 6;
const char* const valueNames[valueCount] = {"limitDriveDb",    "glueReductionDb", "bloomGainDb",
                                            "loudReductionDb", "gritEnvelope",    "outputPeak"};

struct Reading
{
    int sample; // samples rendered when the value was taken
    float values[valueCount];
    bool raised[valueCount];
};

double decibels(float linear)
{
    return 20.0 * std::log10(std::max(static_cast<double>(linear), 1e-10));
}

Reading take(vimbrel::VimbrelProcessor& processor, int sample)
{
    std::atomic<float>* const values[valueCount] = {&processor.limitDriveDb, &processor.glueReductionDb,
                                                    &processor.bloomGainDb,  &processor.loudReductionDb,
                                                    &processor.gritEnvelope, &processor.outputPeak};
    const float rest[valueCount] = {0.0f, -100.0f, -100.0f, 0.0f, 0.0f, 0.0f};
    Reading reading{sample, {}, {}};
    for (int k = 0; k < valueCount; ++k)
    {
        const float v = values[k]->exchange(rest[k]);
        reading.raised[k] = v != rest[k];
        reading.values[k] = k >= 4 ? static_cast<float>(decibels(v)) : v;
    }
    return reading;
}

struct Summary
{
    double settled[valueCount];      // median of the values taken over the last second
    double onsetLargest[valueCount]; // largest value taken after the onset
    double onsetSmallest[valueCount];
};

double median(std::vector<double> v)
{
    if (v.empty())
        return std::nan("");
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}
} // namespace

class DisplayValueTest : public ProcessorTest
{
protected:
    // Renders the two channels in blocks of `blockSize` and takes the display values whenever another
    // `interval` samples have been rendered, at the end of the block that reaches that time.
    std::vector<Reading> play(const std::vector<float>& left, const std::vector<float>& right, int blockSize,
                              int interval)
    {
        take(processor, 0);
        std::vector<Reading> readings;
        juce::AudioBuffer<float> buffer(2, blockSize);
        juce::MidiBuffer midi;
        const int length = static_cast<int>(left.size());
        int nextRead = interval;
        for (int start = 0; start < length; start += blockSize)
        {
            const int n = std::min(blockSize, length - start);
            buffer.setSize(2, n, false, false, true);
            buffer.copyFrom(0, 0, left.data() + start, n);
            buffer.copyFrom(1, 0, right.data() + start, n);
            processor.processBlock(buffer, midi);
            if (start + n >= nextRead)
            {
                readings.push_back(take(processor, start + n));
                nextRead += interval;
            }
        }
        return readings;
    }

    // Every section on, the material in blocks of `blockSize`, the values taken at the editor's 30 Hz.
    Summary render(const Material& material, bool lowLatency, int blockSize)
    {
        for (const char* id : {"timing_shift_on", "bass_on", "tone_on", "lift_on", "stereo_image_on",
                               "grit_on", "glue_on", "kick_on", "bloom_on", "loud_on", "push_on"})
            set(id, 1.0f);
        set("auto_input", 0.0f);
        set("loud", 6.0f);
        set("low_latency", lowLatency ? 1.0f : 0.0f);
        prepare(rate, blockSize);
        const auto readings = play(material.left, material.right, blockSize, 1600);

        Summary summary{};
        for (int k = 0; k < valueCount; ++k)
        {
            std::vector<double> last;
            double largest = -1000.0, smallest = 1000.0;
            for (const auto& r : readings)
            {
                if (!r.raised[k])
                    continue;
                if (r.sample > Material::silence)
                {
                    largest = std::max(largest, static_cast<double>(r.values[k]));
                    smallest = std::min(smallest, static_cast<double>(r.values[k]));
                }
                if (r.sample > Material::length - 48000)
                    last.push_back(r.values[k]);
            }
            summary.settled[k] = median(last);
            summary.onsetLargest[k] = largest;
            summary.onsetSmallest[k] = smallest;
        }
        return summary;
    }
};

TEST_F(DisplayValueTest, EachValueShowsWhatItsStageDoesWhateverTheBlockSizeAndAtAnOnsetAfterSilence)
{
    // A display value compares a stage's input with its output. Both must hold the same stretch of sound,
    // or an onset after silence reads as hundreds of dB (the input already loud, the output still the
    // delayed silence), and the values must not depend on how the device cuts the stream into blocks.
    // A stage may really work harder at an onset, but never by 20 dB more than it settles at.
    const Material material;
    for (const bool lowLatency : {false, true})
    {
        const Summary reference = render(material, lowLatency, 512);
        for (int k = 0; k < valueCount; ++k)
            ASSERT_FALSE(std::isnan(reference.settled[k])) << valueNames[k];
        for (const int blockSize : {1, 64, 512, 4096})
        {
            const Summary s = blockSize == 512 ? reference : render(material, lowLatency, blockSize);
            for (int k = 0; k < valueCount; ++k)
            {
                const std::string where = std::string(valueNames[k]) + ", blocks of " +
                                          std::to_string(blockSize) +
                                          (lowLatency ? ", low latency" : ", normal");
                EXPECT_NEAR(s.settled[k], reference.settled[k], 3.0) << where;
                EXPECT_LE(s.onsetLargest[k], reference.settled[k] + 20.0) << where;
                // Nor does a stage's comparison swing the other way.
                if (k < 3)
                {
                    EXPECT_GE(s.onsetSmallest[k], reference.settled[k] - 20.0) << where;
                }
            }
        }
    }
}

TEST_F(DisplayValueTest, AStageThatOnlyDelaysReadsTheSameInEveryWindowTheOnsetsIncluded)
{
    // Bloom at 0 % only delays; Glue on quiet sound holds every band at the same make-up gain, so it only
    // passes its all-passes, delays and scales; the Limit section without drive on sound far below the
    // ceiling only passes its oversampling filters. Measured like with like, each reads one steady value
    // from the first window of sound on, however abruptly the sound starts after silence; a value that
    // compared a stage's output with its undelayed input would swing at the onset.
    switchEverythingOff();
    set("bloom_on", 1.0f);
    set("bloom", 0.0f);
    set("glue_on", 1.0f);
    set("glue_low_hold", 50.0f);
    set("push_on", 1.0f);
    set("push", 0.0f);
    set("push_clip", 0.0f);
    for (const bool lowLatency : {false, true})
    {
        set("low_latency", lowLatency ? 1.0f : 0.0f);
        constexpr int blockSize = 100, length = 96000;
        prepare(rate, blockSize);
        std::mt19937 random(8);
        std::normal_distribution<float> gauss(0.0f, 0.01f);
        std::vector<float> left(length, 0.0f), right(length, 0.0f);
        vimbrel::dsp::Biquad lowPass[2][2];
        for (auto& channel : lowPass)
            for (auto& section : channel)
                section.setLowPass(6000.0, 0.7071, rate);
        for (int i = 30007; i < length; ++i)
        {
            const double l = gauss(random), r = gauss(random);
            left[static_cast<size_t>(i)] =
                static_cast<float>(lowPass[0][1].process(lowPass[0][0].process(l)));
            right[static_cast<size_t>(i)] =
                static_cast<float>(lowPass[1][1].process(lowPass[1][0].process(r)));
        }

        const auto readings = play(left, right, blockSize, blockSize);
        double smallest[3] = {1000.0, 1000.0, 1000.0}, largest[3] = {-1000.0, -1000.0, -1000.0};
        for (const auto& r : readings)
            for (int k = 0; k < 3; ++k)
                if (r.raised[k])
                {
                    smallest[k] = std::min(smallest[k], static_cast<double>(r.values[k]));
                    largest[k] = std::max(largest[k], static_cast<double>(r.values[k]));
                }
        const char* const mode = lowLatency ? "low latency" : "normal";
        // The Limit value is the reduction plus "push" (0 here), at least 0: it stays at its rest value 0
        // unless the output falls below the input somewhere.
        EXPECT_LE(largest[0], 0.5) << mode;
        EXPECT_NEAR(smallest[1], largest[1], 0.1) << mode;
        EXPECT_NEAR(smallest[2], 0.0, 1e-4) << mode;
        EXPECT_NEAR(largest[2], 0.0, 1e-4) << mode;
    }
}

TEST_F(DisplayValueTest, EachStageShowsWhatItDoesToASteadySignal)
{
    // One stage on at a time, a second of steady sound in blocks of 512, the values taken at 30 Hz; over
    // the last half second each reads its stage's effect in dB, with its sign. Bloom at 100 % lifts quiet
    // noise by a gain of nearly 2 (6.02 dB at silence). Glue at its default amount holds quiet noise, far
    // below its thresholds, at its make-up gain of 3.03 dB in every band: a reduction of -3.03 dB, give or
    // take the little its all-passes change a window's energy. The Limit section drives a 0.7 sine
    // (-3.1 dB) by "push" 6 dB into the -1 dB ceiling; its value, the drive less what the output rose by,
    // is 3.9 dB.
    struct Case
    {
        const char* name;
        const char* on;
        const char* amount;
        float amountValue;
        bool noise; // else a 0.7 sine at 1 kHz
        int value;  // index into valueNames
        double low, high;
    };
    const Case cases[] = {
        {"Bloom at 100 % on quiet noise", "bloom_on", "bloom", 100.0f, true, 2, 5.0, 6.03},
        {"Glue at 25 % on quiet noise", "glue_on", "glue_density", 25.0f, true, 1, -3.2, -2.85},
        {"Limit push 6 dB on a 0.7 sine", "push_on", "push", 6.0f, false, 0, 3.5, 4.5},
    };
    constexpr int length = 48000;
    std::mt19937 random(5);
    std::normal_distribution<float> gauss(0.0f, 0.003f);
    std::vector<float> noiseL(length), noiseR(length), sine(length);
    for (int i = 0; i < length; ++i)
    {
        noiseL[static_cast<size_t>(i)] = gauss(random);
        noiseR[static_cast<size_t>(i)] = gauss(random);
        sine[static_cast<size_t>(i)] = static_cast<float>(0.7 * std::sin(twoPi * 1000.0 * i / rate));
    }
    for (const auto& c : cases)
    {
        switchEverythingOff();
        set(c.on, 1.0f);
        set(c.amount, c.amountValue);
        prepare(rate, 512);
        const auto readings = c.noise ? play(noiseL, noiseR, 512, 1600) : play(sine, sine, 512, 1600);
        std::vector<double> last;
        for (const auto& r : readings)
            if (r.raised[c.value] && r.sample > length / 2)
                last.push_back(r.values[c.value]);
        ASSERT_FALSE(last.empty()) << c.name;
        const auto [smallest, largest] = std::minmax_element(last.begin(), last.end());
        EXPECT_GE(*smallest, c.low) << c.name;
        EXPECT_LE(*largest, c.high) << c.name;
    }
}
