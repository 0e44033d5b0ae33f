/*
 * Tests the stereo effect processor through a fixture that owns `processor` and supplies helpers
 * to set parameters, prepare it at a rate and block size, and render mono or stereo input;
 * ProcessorProbe reads internal state such as the input history, stage latencies and smoothers.
 * Most tests set parameters first, then prepare, then render. That order matters because
 * preparation picks up settings such as low latency and the non-realtime flag. The checks cover
 * reported properties and layouts, latency, the input history, block-size and channel handling,
 * guarding against bad input, display values, and state after release or a section switch.
 */
#include "ProcessorFixture.h"

#include <random>
#include <thread>

using vimbrel::ProcessorProbe;
using vimbrel::VimbrelProcessor;

TEST_F(ProcessorTest, DescribesItselfAsTheOneStereoEffect)
{
    EXPECT_EQ(processor.getName(), "Vimbrel");
    // No tail and one unnamed program: the host sees a plain effect with no presets.
    EXPECT_EQ(processor.getTailLengthSeconds(), 0.0);
    EXPECT_EQ(processor.getNumPrograms(), 1);
    EXPECT_EQ(processor.getCurrentProgram(), 0);
    EXPECT_TRUE(processor.getProgramName(0).isEmpty());
    EXPECT_FALSE(processor.acceptsMidi());
    EXPECT_FALSE(processor.producesMidi());
    EXPECT_TRUE(processor.hasEditor());
    EXPECT_FALSE(processor.supportsDoublePrecisionProcessing());
    EXPECT_EQ(processor.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(processor.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(processor.getTotalNumInputChannels(), 2);
    EXPECT_EQ(processor.getTotalNumOutputChannels(), 2);
}

TEST_F(ProcessorTest, StartsWithResetDisplayValuesAndEveryRawValueAtItsDefault)
{
    EXPECT_EQ(processor.gritEnvelope.load(), 0.0f);
    EXPECT_EQ(processor.bloomGainDb.load(), -100.0f);
    EXPECT_EQ(processor.loudReductionDb.load(), 0.0f);
    EXPECT_EQ(processor.limitDriveDb.load(), 0.0f);
    EXPECT_EQ(processor.glueReductionDb.load(), -100.0f);
    EXPECT_EQ(processor.outputPeak.load(), 0.0f);

    // The probe's raw pointer list must hold exactly 51 entries, none null.
    const auto pointers = ProcessorProbe::rawPointers(processor);
    EXPECT_EQ(pointers.size(), 51u);
    for (auto* pointer : pointers)
        EXPECT_NE(pointer, nullptr);
    for (auto* parameter : processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter);
        const auto id = ranged->getParameterID();
        // getDefaultValue is normalised to 0..1, so convertFrom0to1 turns it into the plain value
        // that getRawParameterValue holds after construction.
        const float expected = ranged->convertFrom0to1(ranged->getDefaultValue());
        // push_clipping is left out of the pointer-list check, but its raw value is still compared
        // with its default below.
        if (id != "push_clipping")
        {
            EXPECT_NE(std::find(pointers.begin(), pointers.end(), processor.parameters.getRawParameterValue(id)),
                      pointers.end())
                << id;
        }
        EXPECT_FLOAT_EQ(processor.parameters.getRawParameterValue(id)->load(), expected) << id;
    }
}

TEST_F(ProcessorTest, AcceptsMonoOrStereoWithTheSameLayoutOnBothSides)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set input, output;
        bool accepted;
    };
    // Only matching mono or matching stereo is accepted; mismatched, disabled and multichannel
    // layouts are rejected.
    const Case cases[] = {
        {Set::mono(), Set::mono(), true},           {Set::stereo(), Set::stereo(), true},
        {Set::mono(), Set::stereo(), false},        {Set::stereo(), Set::mono(), false},
        {Set::disabled(), Set::stereo(), false},    {Set::create5point1(), Set::create5point1(), false},
        {Set::quadraphonic(), Set::quadraphonic(), false},
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.input);
        layout.outputBuses.add(c.output);
        EXPECT_EQ(processor.checkBusesLayoutSupported(layout), c.accepted)
            << c.input.getDescription() << " -> " << c.output.getDescription();
    }
    // A layout with no input bus at all is rejected too.
    juce::AudioProcessor::BusesLayout noInput;
    noInput.outputBuses.add(Set::stereo());
    EXPECT_FALSE(processor.checkBusesLayoutSupported(noInput));
}

TEST_F(ProcessorTest, ReportsTheSumOfTheStageLatencies)
{
    struct Case
    {
        double rate;
        bool lowLatency;
        int expected;
    };
    // Tone, kick, bloom, grit, loud, limit, glue and true peak:
    // 44100 Hz: 2304 + 1270 + 221 + 441 + 2666 + 1727 + 64 + 98; low latency 22 + 16 + 70 + 22 + 30.
    // 48000 Hz: 2304 + 1360 + 240 + 480 + 2876 + 1840 + 70 + 104; low latency 24 + 16 + 72 + 24 + 32.
    // 96000 Hz: 4352 + 2464 + 480 + 960 + 5435 + 3232 + 139 + 176; low latency 48 + 16 + 96 + 48 + 56.
    const Case cases[] = {{44100.0, false, 8791}, {44100.0, true, 160},  {48000.0, false, 9274},
                          {48000.0, true, 168},   {96000.0, false, 17238}, {96000.0, true, 264}};
    // low_latency is set before prepare because preparation chooses the mode; the probe confirms
    // the chosen mode. The reported latency must equal both the hand-added sum above and the
    // probe's own sum of the stage latencies.
    for (const auto& c : cases)
    {
        set("low_latency", c.lowLatency ? 1.0f : 0.0f);
        prepare(c.rate);
        EXPECT_EQ(ProcessorProbe::lowLatencyActive(processor), c.lowLatency);
        EXPECT_EQ(processor.getLatencySamples(), c.expected) << c.rate << (c.lowLatency ? " Hz, low latency" : " Hz");
        EXPECT_EQ(processor.getLatencySamples(), ProcessorProbe::stageLatencySum(processor)) << c.rate;
    }
}

TEST_F(ProcessorTest, KeepsTheInputHistoryAcrossAPreparationAtTheSameRate)
{
    prepare(48000.0);
    // 12000 samples at 48000 Hz is a quarter second of history.
    EXPECT_EQ(ProcessorProbe::history(processor).getNumSamples(), 12000);
    run(std::vector<float>(1000, 0.25f));
    // The write position advances by exactly the number of samples rendered.
    EXPECT_EQ(ProcessorProbe::historyPosition(processor), 1000);

    // Counts only host notifications that flag a latency change.
    struct Listener : juce::AudioProcessorListener
    {
        int latencyChanges = 0;
        void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override
        {
            latencyChanges += details.latencyChanged ? 1 : 0;
        }
    } listener;
    processor.addListener(&listener);
    // Preparing again at the same rate with another block size must neither announce a latency
    // change nor clear the history.
    prepare(48000.0, 64);
    processor.removeListener(&listener);

    EXPECT_EQ(listener.latencyChanges, 0);
    EXPECT_EQ(ProcessorProbe::historyPosition(processor), 1000);
    // Sample 999 is the last of the 1000 samples of 0.25 written before, still there after the
    // second preparation.
    EXPECT_EQ(ProcessorProbe::history(processor).getSample(1, 999), 0.25f);

    // A new rate resizes the history to a quarter second (11025 at 44100 Hz), restarts the
    // position at 0 and clears the old content.
    prepare(44100.0);
    EXPECT_EQ(ProcessorProbe::history(processor).getNumSamples(), 11025);
    EXPECT_EQ(ProcessorProbe::historyPosition(processor), 0);
    EXPECT_EQ(ProcessorProbe::history(processor).getSample(1, 999), 0.0f);
}

TEST_F(ProcessorTest, WithEverySectionOffAnImpulseLeavesAtTheReportedLatency)
{
    for (const bool lowLatency : {false, true})
    {
        // With every section off the chain acts as a pure delay: the impulse must come out
        // unchanged, exactly latency samples later, and everything else must stay within 1e-6 of
        // zero.
        switchEverythingOff();
        set("low_latency", lowLatency ? 1.0f : 0.0f);
        prepare(48000.0);
        const int latency = processor.getLatencySamples();

        // 4096 extra samples let the impulse at 100 clear the delay with room to spare.
        std::vector<float> input(static_cast<size_t>(latency + 4096), 0.0f);
        input[100] = 0.5f;
        const auto output = run(input);
        for (size_t i = 0; i < output.size(); ++i)
        {
            const float expected = i == static_cast<size_t>(latency) + 100 ? 0.5f : 0.0f;
            ASSERT_NEAR(output[i], expected, 1e-6f) << "sample " << i << (lowLatency ? ", low latency" : "");
        }
    }
}

TEST_F(ProcessorTest, TheBlockSizeDoesNotChangeTheResult)
{
    // A fixed seed makes the noise the same on every run.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> input(30000);
    for (auto& x : input)
        x = noise(rng);

    prepare(48000.0, 512);
    const auto inBigBlocks = run(input, 512);
    prepare(48000.0, 37);
    const auto inOddBlocks = run(input, 37);
    // Exact vector equality requires bit-identical output for 512-sample blocks and for 37-sample
    // blocks, which never line up with 512, so no state may depend on where blocks begin or end.
    EXPECT_EQ(inBigBlocks, inOddBlocks);
}

TEST_F(ProcessorTest, OneChannelFeedsBothSidesAndReceivesTheirAverage)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<float> input(20000);
    for (auto& x : input)
        x = noise(rng);

    // A one-channel buffer is the same signal on both channels, averaged on the way out.
    prepare();
    const auto stereo = runStereo(input, input);
    prepare();
    std::vector<float> mono(input.size());
    juce::AudioBuffer<float> buffer(1, 512);
    juce::MidiBuffer midi;
    // 20000 samples make 39 full 512-sample blocks and a last block of 32.
    for (size_t start = 0; start < input.size(); start += 512)
    {
        const int n = static_cast<int>(std::min<size_t>(512, input.size() - start));
        // Reshapes the one-channel buffer to this block's length without reallocating; its old
        // content is overwritten next anyway.
        buffer.setSize(1, n, false, false, true);
        for (int i = 0; i < n; ++i)
            buffer.setSample(0, i, input[start + static_cast<size_t>(i)]);
        processor.processBlock(buffer, midi);
        for (int i = 0; i < n; ++i)
            mono[start + static_cast<size_t>(i)] = buffer.getSample(0, i);
    }
    for (size_t i = 0; i < input.size(); ++i)
        ASSERT_NEAR(mono[i], (stereo.left[i] + stereo.right[i]) * 0.5f, 1e-6f) << "sample " << i;
    // The last history slot written holds the final input on both channels, so the single channel
    // was copied to both sides.
    const int last = ProcessorProbe::historyPosition(processor) - 1;
    EXPECT_EQ(ProcessorProbe::history(processor).getSample(0, last), input.back());
    EXPECT_EQ(ProcessorProbe::history(processor).getSample(1, last), input.back());
}

TEST_F(ProcessorTest, AnEmptyBlockTouchesNothingAndMoreThanTwoChannelsKeepTheRest)
{
    prepare();
    // A marker value shows whether the empty block touches the peak.
    processor.outputPeak = 0.25f;
    juce::AudioBuffer<float> empty(2, 0);
    juce::MidiBuffer midi;
    processor.processBlock(empty, midi);
    EXPECT_EQ(processor.outputPeak.load(), 0.25f);
    // Zero samples must not advance the history either.
    EXPECT_EQ(ProcessorProbe::historyPosition(processor), 0);

    // Channels 2 and 3 carry 0.3 and 0.4 and must come back untouched; only the first two are
    // processed.
    juce::AudioBuffer<float> wide(4, 256);
    for (int channel = 0; channel < 4; ++channel)
        for (int i = 0; i < 256; ++i)
            wide.setSample(channel, i, 0.1f * static_cast<float>(channel + 1));
    processor.processBlock(wide, midi);
    for (int i = 0; i < 256; ++i)
    {
        ASSERT_EQ(wide.getSample(2, i), 0.3f);
        ASSERT_EQ(wide.getSample(3, i), 0.4f);
    }
}

TEST_F(ProcessorTest, NonFiniteInputIsTakenAsSilence)
{
    std::vector<float> input(40000);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    prepare();
    const auto clean = run(input);

    auto poisoned = input;
    // One NaN and two infinities, 1000 samples apart, in a 0.3 sine.
    poisoned[1000] = std::numeric_limits<float>::quiet_NaN();
    poisoned[2000] = std::numeric_limits<float>::infinity();
    poisoned[3000] = -std::numeric_limits<float>::infinity();
    prepare();
    const auto output = run(poisoned);

    // No non-finite value may reach the output at any sample.
    for (float x : output)
        ASSERT_TRUE(std::isfinite(x));
    // Once the chain's memory of the three gaps has passed, the output is the clean output again.
    for (size_t i = output.size() - 2000; i < output.size(); ++i)
        ASSERT_NEAR(output[i], clean[i], 1e-4f) << i;
}

TEST_F(ProcessorTest, TheInputHistoryRecordsWhatTheChainTakes)
{
    // The history is replayed into the chain by the low-latency switch, so it takes the same silence for a
    // sample that is not finite or lies beyond +120 dBFS.
    const struct
    {
        float in, recorded;
    } cases[] = {{0.5f, 0.5f},
                 {-1e6f, -1e6f},
                 {1.0000001e6f, 0.0f},
                 {-1e30f, 0.0f},
                 {std::numeric_limits<float>::max(), 0.0f},
                 {std::numeric_limits<float>::infinity(), 0.0f},
                 {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
    prepare();
    std::vector<float> left, right;
    for (const auto& c : cases)
    {
        left.push_back(c.in);
        // The right side gets the negated input, so the same rule must hold for both signs.
        right.push_back(-c.in);
    }
    runStereo(left, right);
    const auto& history = ProcessorProbe::history(processor);
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        EXPECT_EQ(history.getSample(0, static_cast<int>(i)), cases[i].recorded) << cases[i].in;
        EXPECT_EQ(history.getSample(1, static_cast<int>(i)), -cases[i].recorded) << cases[i].in;
    }
}

TEST_F(ProcessorTest, NoInputSpikeHoweverLargeTakesTheOutputOverTheCeiling)
{
    // Single spikes, as a corrupted device buffer delivers them, from loud to the largest float, over a
    // quiet tone; each in either sign and on one channel or both, at the default and the largest input gain.
    const float spikes[] = {1e3f, 1e5f, 1e6f, 2e6f, 1e9f, 1e12f, 1e15f, 1e17f,
                            1e18f, 1e21f, 1e24f, 1e30f, 1e36f, std::numeric_limits<float>::max()};
    const float ceilingDb = -1.0f;
    // -1 dB gives a linear ceiling of about 0.891.
    const float ceiling = std::pow(10.0f, ceilingDb / 20.0f);
    set("ceiling", ceilingDb);
    set("mix", 100.0f);

    // Two modes times two input gains times 14 spikes make 56 renders, each from a fresh
    // preparation.
    for (const bool lowLatency : {false, true})
        for (const float inputDb : {-6.0f, 24.0f})
        {
            set("low_latency", lowLatency ? 1.0f : 0.0f);
            set("input", inputDb);
            for (size_t k = 0; k < std::size(spikes); ++k)
            {
                prepare();
                // Half a second after the spike leaves the chain: the dry road's timing all-passes ring on.
                const size_t length = static_cast<size_t>(processor.getLatencySamples()) + 2000 + 24000;
                std::vector<float> left(length), right(length);
                for (size_t i = 0; i < length; ++i)
                    left[i] = right[i] = 0.1f * std::sin(0.03f * static_cast<float>(i));
                // Even k gives a positive spike and odd k a negative one. Together with the k % 4
                // test, every four spikes cover both signs on both channels and on the left alone:
                // k = 0 and 1 hit both sides, k = 2 and 3 only the left.
                const float spike = k % 2 == 0 ? spikes[k] : -spikes[k];
                left[2000] = spike;
                if (k % 4 < 2)
                    right[2000] = spike;

                const auto output = runStereo(left, right);
                // Every sample of both channels, before, during and long after the spike, must
                // stay at or under the ceiling.
                for (size_t i = 0; i < length; ++i)
                    ASSERT_TRUE(std::abs(output.left[i]) <= ceiling && std::abs(output.right[i]) <= ceiling)
                        << "spike " << spike << (lowLatency ? ", low latency" : "") << ", input " << inputDb
                        << " dB, sample " << i << ": " << output.left[i] << ", " << output.right[i];
            }
        }
}

TEST_F(ProcessorTest, DisplayValuesRiseByAtomicMaximumAndAreTakenByExchange)
{
    std::atomic<float> value{-100.0f};
    // raise keeps the larger value: -20 replaces -100, then -30 leaves -20 in place.
    VimbrelProcessor::raise(value, -20.0f);
    VimbrelProcessor::raise(value, -30.0f);
    EXPECT_EQ(value.load(), -20.0f);
    // exchange reads the held maximum and resets it in one atomic step, so no raise between a read
    // and a reset can be lost.
    EXPECT_EQ(value.exchange(-100.0f), -20.0f);
    EXPECT_EQ(value.load(), -100.0f);

    // Raced from several threads, the largest candidate wins.
    std::atomic<float> raced{0.0f};
    std::vector<std::thread> threads;
    // Thread t offers t x 10000 up to t x 10000 + 9999; the overall largest is 3 x 10000 + 9999 =
    // 39999, which must survive every interleaving.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&raced, t] {
            for (int i = 0; i < 10000; ++i)
                VimbrelProcessor::raise(raced, static_cast<float>(t * 10000 + i));
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(raced.load(), 39999.0f);

    // Render raises the output peak and never lowers it.
    prepare();
    run(std::vector<float>(4096, 0.0f));
    const float afterSilence = processor.outputPeak.load();
    // A constant 0.5 must lift the peak above what silence left.
    run(std::vector<float>(20000, 0.5f));
    EXPECT_GT(processor.outputPeak.load(), afterSilence);
    const float peak = processor.outputPeak.load();
    // Silence afterwards must leave the peak exactly where it was.
    run(std::vector<float>(4096, 0.0f));
    EXPECT_EQ(processor.outputPeak.load(), peak);
}

TEST_F(ProcessorTest, ReleaseThenPrepareGivesWhatAFreshProcessorGives)
{
    // Every section on and driven hard, so that every stage holds state when the resources are released: a
    // processor prepared again must forget all of it and sound exactly like one that has never run.
    // Noise with a kick and its click every quarter second, the first within the kick detector's warm-up.
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> input(30000);
    for (size_t i = 0; i < input.size(); ++i)
    {
        // t repeats every 12000 samples, a quarter second at 48000 Hz. 377 rad/s is about a 60 Hz
        // kick decaying over 80 ms, and 25133 rad/s about a 4 kHz click decaying over 3 ms, on top
        // of quiet noise.
        const float t = static_cast<float>(i % 12000) / 48000.0f;
        input[i] = 0.1f * noise(rng) + 1.0f * std::sin(377.0f * t) * std::exp(-t / 0.08f)
                   + 1.0f * std::sin(25133.0f * t) * std::exp(-t / 0.003f);
    }

    // In low-latency mode the first kick reaches the kick stage within its warm-up.
    for (const bool lowLatency : {false, true})
    {
        vimbrel::VimbrelProcessor fresh;
        // Both processors get identical settings, so the only difference between them is the
        // earlier run and release.
        for (auto* p : {&processor, &fresh})
        {
            for (const char* id : {"grit_on", "glue_on", "timing_shift_on", "bass_on", "tone_on", "lift_on",
                                   "stereo_image_on", "kick_on", "bloom_on", "loud_on", "push_on"})
                set(*p, id, 1.0f);
            set(*p, "low_latency", lowLatency ? 1.0f : 0.0f);
            set(*p, "input", 12.0f);
            set(*p, "push_clip", 6.0f);
            set(*p, "push_smooth", 100.0f);
            set(*p, "glue_density", 80.0f);
        }
        prepare();
        run(input);
        // The run leaves state in every stage; release followed by prepare must erase all of it.
        processor.releaseResources();
        prepare();
        prepare(fresh);
        // Exact equality: any leftover state, even one sample of it, would change the output.
        EXPECT_EQ(run(input), run(fresh, input)) << (lowLatency ? "low latency" : "normal");
    }
}

TEST_F(ProcessorTest, PreparationStartsTheSmoothersAtTheirTargets)
{
    set("mix", 0.0f);
    set("listen", 1.0f);
    prepare();
    // With mix at 0 the dry blend is already 1 right after prepare, with no ramp from another
    // value.
    EXPECT_EQ(ProcessorProbe::dryBlend(processor), 1.0);
    EXPECT_EQ(ProcessorProbe::listen(processor, 0, 1), 0.5);

    // The non-realtime flag is set before prepare, so that preparation starts the listen smoothers
    // at other values, 0 and 1.
    processor.setNonRealtime(true);
    prepare();
    EXPECT_EQ(ProcessorProbe::listen(processor, 0, 1), 0.0);
    EXPECT_EQ(ProcessorProbe::listen(processor, 1, 1), 1.0);
}

TEST_F(ProcessorTest, TheLimitSectionSwitchedBackOnContinuesWithoutAGap)
{
    // Switched off for half a second and on again, the Limit section goes on from the present: no stretch
    // of near-silence while it would refill (the two sides are in quadrature, so their larger magnitude
    // never comes near 0), and the output is sample for sample that of a run in which it was never off
    // once the true-peak stage after it has let the switch pass. The Limit stage's own output is exact
    // from the first sample; the true-peak stage saw the dry road meanwhile and needs its delay and its
    // two windows (about 150 samples in normal mode, 55 in low latency) to forget it.
    constexpr int length = 4 * 48000, blockSize = 512, off = 100 * blockSize, on = off + 24000;
    std::vector<float> left(length), right(length);
    for (int i = 0; i < length; ++i)
    {
        // A 220 Hz tone with its third harmonic; the right side uses cosines of the same phase,
        // putting it in quadrature with the left.
        const double phase = 2.0 * 3.141592653589793 * 220.0 * i / 48000.0;
        left[static_cast<size_t>(i)] =
            static_cast<float>(0.8 * std::sin(phase) + 0.1 * std::sin(3.0 * phase));
        right[static_cast<size_t>(i)] =
            static_cast<float>(0.8 * std::cos(phase) + 0.1 * std::cos(3.0 * phase));
    }
    for (const bool lowLatency : {false, true})
    {
        switchEverythingOff();
        set("low_latency", lowLatency ? 1.0f : 0.0f);
        set("push_on", 1.0f);
        set("push", 6.0f);
        set("push_clip", 4.0f);
        prepare(48000.0, blockSize);
        // Reference run with the Limit section on throughout, from the same preparation.
        const Stereo always = runStereo(left, right);

        prepare(48000.0, blockSize);
        Stereo switched{{}, {}};
        // Three consecutive renders on one prepared processor: on up to off, off up to on, then on
        // again. State carries across them because nothing is prepared in between.
        for (const auto& [from, to, power] : {std::tuple{0, off, 1.0f}, {off, on, 0.0f}, {on, length, 1.0f}})
        {
            set("push_on", power);
            const std::vector<float> l(left.begin() + from, left.begin() + to),
                r(right.begin() + from, right.begin() + to);
            const Stereo part = runStereo(l, r);
            switched.left.insert(switched.left.end(), part.left.begin(), part.left.end());
            switched.right.insert(switched.right.end(), part.right.begin(), part.right.end());
        }

        const auto mode = lowLatency ? "low latency, sample " : "normal, sample ";
        // From the switch-on onward the larger side must stay above 0.3. From 1024 samples later,
        // which covers the roughly 150 or 55 samples the true-peak stage needs, it must match the
        // reference bit for bit.
        for (int i = on; i < length; ++i)
        {
            const auto k = static_cast<size_t>(i);
            ASSERT_GT(std::max(std::abs(switched.left[k]), std::abs(switched.right[k])), 0.3f) << mode << i;
            if (i >= on + 1024)
            {
                ASSERT_EQ(switched.left[k], always.left[k]) << mode << i;
                ASSERT_EQ(switched.right[k], always.right[k]) << mode << i;
            }
        }
    }
}
