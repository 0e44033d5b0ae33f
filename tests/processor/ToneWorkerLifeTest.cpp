#include "ToneTestSupport.h"

#include "dsp/ToneDesignWorker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

using vimbrel::VimbrelProcessor;
using vimbrel::dsp::ToneDesignWorker;
using namespace vimbrel::tonetest;

namespace
{
std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string taskPath(int tid)
{
    return "/proc/self/task/" + std::to_string(tid);
}

// The threads of this process that carry the design worker's name.
std::set<int> workerThreads()
{
    std::set<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    {
        const int tid = std::stoi(entry.path().filename().string());
        if (readFile(taskPath(tid) + "/comm") == std::string(ToneDesignWorker::threadName) + "\n")
            found.insert(tid);
    }
    return found;
}

// The times the kernel has switched the thread out, for waiting or preempted: a thread asleep until it is
// woken adds none, whatever the machine's load; each wake adds at least one.
long switches(int tid)
{
    std::istringstream status(readFile(taskPath(tid) + "/status"));
    long total = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::stol(line.substr(line.find(':') + 1));
    return total;
}

// Waits (up to 10 s) until the thread is blocked, so that counting starts with it asleep.
bool waitUntilAsleep(int tid)
{
    for (int attempt = 0; attempt < 10000; ++attempt)
    {
        const std::string stat = readFile(taskPath(tid) + "/stat");
        const auto end = stat.rfind(')');
        if (end != std::string::npos && stat.compare(end + 2, 1, "S") == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Waits (up to 10 s) until no thread of the worker's name remains but those in `others`.
bool waitUntilGone(const std::set<int>& others)
{
    for (int attempt = 0; attempt < 10000; ++attempt)
    {
        const auto now = workerThreads();
        if (std::includes(others.begin(), others.end(), now.begin(), now.end()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The worker threads that are not in `others`.
std::vector<int> newWorkers(const std::set<int>& others)
{
    std::vector<int> found;
    for (int tid : workerThreads())
        if (others.count(tid) == 0)
            found.push_back(tid);
    return found;
}

class ToneWorkerLifeTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
};
} // namespace

TEST_F(ToneWorkerLifeTest, TheWorkerSleepsUntilAKnobMovesAndLivesFromPreparationToReleaseResources)
{
    const auto others = workerThreads();
    VimbrelProcessor processor;
    setUp(processor, 48000.0);
    const auto workers = newWorkers(others);
    ASSERT_EQ(workers.size(), 1u);
    const int worker = workers.front();
    ASSERT_TRUE(waitUntilAsleep(worker));

    // Prepared and not rendering: half a second may hold no more than 5 wakes (10 a second); a sleeping
    // worker has none.
    long before = switches(worker);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(switches(worker) - before, 5) << "prepared, not rendering";

    // Half a second of 256-sample blocks paced as a device plays them, every knob still: not one wake.
    before = switches(worker);
    for (int block = 0; block < 94; ++block)
    {
        renderBlock(processor, block);
        std::this_thread::sleep_for(std::chrono::microseconds(5333));
    }
    EXPECT_EQ(switches(worker) - before, 0) << "rendering, every knob still";

    // A knob moves: the block that brings it wakes the worker, which designs it.
    set(processor, "weight", 10.0f);
    renderBlock(processor, 0);
    ASSERT_TRUE(waitForToneDesigns(processor));
    EXPECT_GT(switches(worker) - before, 0);
    renderBlock(processor, 1);

    // The device stops: the worker's thread ends, and nothing of it is left to wake.
    processor.releaseResources();
    EXPECT_TRUE(waitUntilGone(others));

    // The device starts again: a worker designs the next change.
    processor.prepareToPlay(48000.0, blockSize);
    ASSERT_EQ(newWorkers(others).size(), 1u);
    set(processor, "weight", 30.0f);
    renderBlock(processor, 2);
    EXPECT_TRUE(waitForToneDesigns(processor));

    // Low-latency mode designs in place and needs no worker.
    set(processor, "low_latency", 1.0f);
    processor.prepareToPlay(48000.0, blockSize);
    EXPECT_TRUE(waitUntilGone(others));
}

TEST_F(ToneWorkerLifeTest, StoppingAndPreparingWithDesignsInProgressIsRaceFree)
{
    // The host turns knobs from its own thread while the audio thread renders 64-sample blocks at 192 kHz
    // (designs of several milliseconds), and between runs the device stops (`releaseResources`) and starts
    // (`prepareToPlay`, once or twice) with a design possibly in progress; at the end the processor is
    // destroyed with one in progress. Every request before a stop or preparation is designed or dropped,
    // every one after it reaches the new worker.
    VimbrelProcessor processor;
    setUp(processor, 192000.0, 64);
    static constexpr const char* knobs[] = {"weight", "presence", "air", "lift", "stereo_image"};
    int turn = 0;
    for (int run = 0; run < 6; ++run)
    {
        std::atomic<bool> running{true};
        std::thread audio([&] {
            int block = 0;
            while (running.load())
            {
                renderBlock(processor, block++ % 16, 64);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        for (int step = 0; step < 40; ++step, ++turn)
        {
            set(processor, knobs[turn % 5], static_cast<float>(50.0 + 45.0 * std::sin(0.3 * turn)));
            std::this_thread::sleep_for(std::chrono::microseconds(700));
        }
        running.store(false);
        audio.join();

        set(processor, "weight", static_cast<float>(run));
        renderBlock(processor, 0, 64); // posts a design that the stop or preparation meets in progress
        if (run % 2 == 0)
            processor.releaseResources();
        for (int preparation = 0; preparation <= run % 3; ++preparation)
            processor.prepareToPlay(192000.0, 64);

        set(processor, "air", static_cast<float>(10 * run));
        renderBlock(processor, 1, 64); // the first block: designed in place
        set(processor, "presence", static_cast<float>(10 * run));
        renderBlock(processor, 2, 64);
        ASSERT_TRUE(waitForToneDesigns(processor)) << "run " << run;
    }
    set(processor, "weight", 77.0f);
    renderBlock(processor, 3, 64);
}
