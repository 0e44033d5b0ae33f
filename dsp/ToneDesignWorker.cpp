#include "ToneDesignWorker.h"

#include <chrono>
#include <system_error>

namespace vimbrel::dsp
{

void ToneDesignWorker::prepare(double sampleRate, bool lowLatency)
{
    stop();
    requests.reset();
    results.reset();
    numbered = lastRequest = applied = 0;
    firstBlock = true;
    finished.store(0, std::memory_order_relaxed);
    if (lowLatency)
        return; // a few biquad designs: in place

    design.prepare(sampleRate);
    for (auto& result : results.allSlots())
        for (auto* spectrum : {&result.spectra.mid, &result.spectra.side, &result.spectra.correction})
            spectrum->assign(design.spectrumLength(), 0.0);

    running.store(true, std::memory_order_relaxed);
    try
    {
        thread = std::thread([this] { run(); });
        started = true;
    }
    catch (const std::system_error&)
    {
        // No thread to be had: the stage designs in place, as it does offline.
        running.store(false, std::memory_order_relaxed);
    }
}

void ToneDesignWorker::stop()
{
    running.store(false, std::memory_order_release);
    if (thread.joinable())
        thread.join();
    started = false;
}

void ToneDesignWorker::update(ToneStage& stage, bool inPlace) noexcept
{
    const bool first = firstBlock;
    firstBlock = false;
    if (inPlace || first || !started)
    {
        // Whatever the worker is designing now is older than this design.
        if (stage.dirty)
            applied = ++numbered;
        stage.design();
        return;
    }

    if (stage.dirty)
    {
        stage.dirty = false;
        Request& request = requests.back();
        request.settings = stage.settings();
        request.number = lastRequest = ++numbered;
        requests.publish();
    }
    if (results.take() && results.front().number > applied)
    {
        applied = results.front().number;
        stage.takeSpectra(results.front().spectra);
    }
}

void ToneDesignWorker::run()
{
    // Short enough to be lost in a design's own time; long enough that an idle worker costs nothing.
    constexpr auto pollInterval = std::chrono::milliseconds(1);
    while (running.load(std::memory_order_acquire))
    {
        if (!requests.take())
        {
            std::this_thread::sleep_for(pollInterval);
            continue;
        }
        const Request& request = requests.front();
        design.design(request.settings);
        Result& result = results.back();
        design.transform(result.spectra);
        result.number = request.number;
        results.publish();
        finished.store(request.number, std::memory_order_release);
    }
}

} // namespace vimbrel::dsp
