#include "dsp/ToneDesignWorker.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

using vimbrel::dsp::ToneDesignWorker;
using vimbrel::dsp::ToneStage;

namespace
{
using Settings = ToneStage::Settings;

const Settings toneOnOnly{true, 0.0, 0.0, 0.0, 0.0, 0.0};
const Settings everything{true, 20.0, 70.0, 10.0, 60.0, 12.0};
const Settings liftAndWidthOnly{false, 0.0, 0.0, 0.0, 100.0, 20.0};
const Settings nothing{false, 0.0, 0.0, 0.0, 0.0, 0.0}; // the kernels are a pure delay

void give(ToneStage& stage, const Settings& s)
{
    stage.setSettings(s.enabled, s.weight, s.presence, s.air, s.lift, s.width);
}

// A stage prepared for the settings, as the processor prepares it: designed in place.
void prepareStage(ToneStage& stage, double sampleRate, const Settings& s)
{
    give(stage, s);
    stage.prepare(sampleRate, false);
}

// Feeds a stage with one fixed noise (mid, side and a prediction of 0.3 side), from sample `from` on, and
// returns its outputs, mid and side interleaved.
std::vector<double> feed(ToneStage& stage, std::size_t from, std::size_t count)
{
    static const auto mids = vimbrel::dsp::testing::randomVector(1 << 18, 41);
    static const auto sides = vimbrel::dsp::testing::randomVector(1 << 18, 42);
    std::vector<double> out;
    out.reserve(2 * count);
    for (std::size_t t = from; t < from + count; ++t)
    {
        double mid = mids[t % mids.size()], side = sides[t % sides.size()];
        stage.process(mid, side, 0.3 * side);
        out.push_back(mid);
        out.push_back(side);
    }
    return out;
}

double largestDifference(const std::vector<double>& a, const std::vector<double>& b)
{
    double largest = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

// `live` takes its kernels from the worker as the render routine does, one `update` per block.
class ToneDesignWorkerTest : public ::testing::Test
{
protected:
    ToneDesignWorker worker;
    ToneStage live;

    void prepare(double sampleRate, const Settings& s)
    {
        prepareStage(live, sampleRate, s);
        worker.prepare(sampleRate, false);
        worker.update(live, false); // the first block after preparation designs in place: nothing changed
    }

    // Waits until the worker has designed every request posted; fails the test after 20 s (a lost wake:
    // the worker sleeps with a request waiting).
    void waitForWorker()
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!worker.caughtUp())
        {
            if (std::chrono::steady_clock::now() > limit)
            {
                ADD_FAILURE() << "the worker did not design the last request";
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
};
} // namespace

TEST_F(ToneDesignWorkerTest, HandsOverTheKernelsThatTheStageDesignsInPlace)
{
    struct Case
    {
        const char* name;
        const Settings& before;
        const Settings& after;
    };
    const Case cases[] = {{"tone on to everything", toneOnOnly, everything},
                          {"everything to lift and width", everything, liftAndWidthOnly},
                          {"lift and width to nothing", liftAndWidthOnly, nothing}};
    for (double sampleRate : {44100.0, 96000.0, 192000.0})
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(sampleRate));
            prepare(sampleRate, c.before);
            ToneStage inPlace, kept;
            prepareStage(inPlace, sampleRate, c.before);
            prepareStage(kept, sampleRate, c.before);

            give(live, c.after);
            worker.update(live, false);
            give(inPlace, c.after);
            inPlace.design();
            waitForWorker();
            worker.update(live, false);

            const std::size_t length = live.firLength + 2048;
            const auto handedOver = feed(live, 0, length);
            const auto designedInPlace = feed(inPlace, 0, length);
            ASSERT_EQ(handedOver, designedInPlace);
            EXPECT_GT(largestDifference(handedOver, feed(kept, 0, length)), 1e-3);
        }
}

TEST_F(ToneDesignWorkerTest, KeepsTheOldKernelsUntilTheHandOverThenReachesTheNewWithinTwoConvolverBlocks)
{
    const double sampleRate = 48000.0;
    prepare(sampleRate, everything);
    ToneStage kept, fresh;
    prepareStage(kept, sampleRate, everything);
    prepareStage(fresh, sampleRate, toneOnOnly);

    // The design is finished but no block has taken it yet: the convolvers keep their kernels.
    give(live, toneOnOnly);
    worker.update(live, false);
    waitForWorker();
    const std::size_t handOver = 6000;
    ASSERT_EQ(feed(live, 0, handOver), feed(kept, 0, handOver));
    feed(fresh, 0, handOver);

    // Taken at a block start that is no convolver boundary: the fade runs over the convolver block that
    // starts at the next boundary, and from the one after it the output is the new kernels' alone.
    worker.update(live, false);
    const std::size_t boundary = (handOver / 256 + 1) * 256;
    const auto before = feed(live, handOver, boundary - handOver);
    EXPECT_EQ(before, feed(kept, handOver, boundary - handOver));
    feed(fresh, handOver, boundary - handOver);

    const auto fading = feed(live, boundary, 256);
    const auto oldOutput = feed(kept, boundary, 256);
    const auto newOutput = feed(fresh, boundary, 256);
    for (std::size_t i = 0; i < 256; ++i)
    {
        const double w = (static_cast<double>(i) + 0.5) / 256.0;
        for (std::size_t k = 2 * i; k < 2 * i + 2; ++k)
            ASSERT_NEAR(fading[k], (1.0 - w) * oldOutput[k] + w * newOutput[k], 1e-12) << "sample " << i;
    }
    EXPECT_GT(largestDifference(oldOutput, newOutput), 1e-3);
    EXPECT_EQ(feed(live, boundary + 256, 4096), feed(fresh, boundary + 256, 4096));
}

TEST_F(ToneDesignWorkerTest, TurningKnobsEndsOnTheLastSettingsAndIsRaceFree)
{
    // Settings change at every block of 64 samples, paced as a device's blocks come, faster than the worker
    // designs: requests replace each other and results are handed over while the knobs keep turning.
    const double sampleRate = 48000.0;
    prepare(sampleRate, toneOnOnly);
    Settings last = everything;
    std::size_t clock = 0;
    for (int block = 0; block < 300; ++block)
    {
        last.weight = 10.0 + 10.0 * std::sin(0.1 * block);
        last.width = 10.0 + 10.0 * std::cos(0.07 * block);
        give(live, last);
        worker.update(live, false);
        feed(live, clock, 64);
        clock += 64;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    waitForWorker();
    worker.update(live, false);
    feed(live, clock, 512); // the last fade
    clock += 512;

    // A stage that went to the last settings at once, fed the same signal: its convolvers hold the same
    // input history, so once both have faded completely their outputs are the same.
    ToneStage reference;
    prepareStage(reference, sampleRate, last);
    feed(reference, 0, clock);
    EXPECT_EQ(feed(live, clock, 4096), feed(reference, clock, 4096));
}

TEST_F(ToneDesignWorkerTest, PreparingAgainDropsADesignNotHandedOverAndDestroyingStopsTheWorker)
{
    const double sampleRate = 48000.0;
    prepare(sampleRate, toneOnOnly);
    give(live, everything);
    worker.update(live, false);
    waitForWorker();

    // Preparation at the same rate with other settings before a block took that design: it belongs to the
    // old preparation and must not reach the stage.
    prepare(sampleRate, liftAndWidthOnly);
    for (int block = 0; block < 8; ++block)
        worker.update(live, false);
    ToneStage reference;
    prepareStage(reference, sampleRate, liftAndWidthOnly);
    EXPECT_EQ(feed(live, 0, 8192), feed(reference, 0, 8192));

    // A design in progress at destruction: the worker finishes it and is joined.
    ToneDesignWorker other;
    ToneStage stage;
    prepareStage(stage, 192000.0, toneOnOnly);
    other.prepare(192000.0, false);
    other.update(stage, false);
    give(stage, everything);
    other.update(stage, false);
}

TEST_F(ToneDesignWorkerTest, EveryRequestWakesTheWorkerThroughStopsAndPreparationsAndIsRaceFree)
{
    // Requests one at a time, in bursts faster than designs, right after the worker went to sleep and
    // while it designs; stops and preparations (twice in a row) with a design in progress. No request may
    // be left asleep, and the stage ends on the last settings.
    const double sampleRate = 96000.0;
    prepare(sampleRate, toneOnOnly);
    Settings last = everything;
    for (int round = 0; round < 4; ++round)
    {
        for (int request = 0; request < 24; ++request)
        {
            const int burst = 1 + request % 3;
            for (int i = 0; i < burst; ++i)
            {
                last.weight = 0.5 * (24 * round + request) + i;
                give(live, last);
                worker.update(live, false);
            }
            waitForWorker();
            if (HasFailure())
                return;
            worker.update(live, false);
        }

        last.air = round;
        give(live, last);
        worker.update(live, false); // the worker starts on it
        if (round % 2 == 0)
        {
            worker.stop();
            last.presence = round;
            give(live, last);
            worker.update(live, false); // stopped: designed in place
        }
        for (int preparation = 0; preparation <= round % 2; ++preparation)
            prepare(sampleRate, last);
    }
    last.width = 3.0;
    give(live, last);
    worker.update(live, false);
    waitForWorker();
    worker.update(live, false);
    feed(live, 0, 512); // the last fade

    ToneStage reference;
    prepareStage(reference, sampleRate, last);
    feed(reference, 0, 512);
    EXPECT_EQ(feed(live, 512, 4096), feed(reference, 512, 4096));
}

TEST_F(ToneDesignWorkerTest, ADesignInPlaceMakesTheWorkersOlderDesignStale)
{
    // Offline rendering designs in place; a design the worker still finishes for earlier settings must not
    // replace it afterwards.
    const double sampleRate = 48000.0;
    prepare(sampleRate, toneOnOnly);
    give(live, everything);
    worker.update(live, false);
    give(live, liftAndWidthOnly);
    worker.update(live, true);
    waitForWorker();
    for (int block = 0; block < 4; ++block)
        worker.update(live, false);

    ToneStage reference;
    prepareStage(reference, sampleRate, toneOnOnly);
    give(reference, liftAndWidthOnly);
    reference.design();
    EXPECT_EQ(feed(live, 0, 8192), feed(reference, 0, 8192));
}

TEST_F(ToneDesignWorkerTest, LowLatencyModeDesignsItsSectionsInPlace)
{
    ToneStage inPlace;
    for (ToneStage* stage : {&live, &inPlace})
    {
        give(*stage, toneOnOnly);
        stage->prepare(48000.0, true);
    }
    worker.prepare(48000.0, true);
    worker.update(live, false);
    give(live, everything);
    worker.update(live, false);
    give(inPlace, everything);
    inPlace.design();
    EXPECT_EQ(feed(live, 0, 2048), feed(inPlace, 0, 2048));
}
