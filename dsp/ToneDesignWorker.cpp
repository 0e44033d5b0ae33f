#include "ToneDesignWorker.h"

#include <pthread.h>

#if defined(__SSE2__)
#include <pmmintrin.h>
#endif

#include <cerrno>
#include <system_error>

namespace vimbrel::dsp
{

ToneDesignWorker::ToneDesignWorker()
{
    // Shared between the threads of this process only, starting empty.
    sem_init(&wake, 0, 0);
}

ToneDesignWorker::~ToneDesignWorker()
{
    stop();
    sem_destroy(&wake);
}

void ToneDesignWorker::prepare(double sampleRate, bool lowLatency)
{
    stop();
    while (sem_trywait(&wake) == 0)
    {
        // Posts left from before the stop belong to requests that are forgotten now.
    }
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
        // Named before `prepare` returns, so that system tools (and tests) find it as soon as it exists.
        pthread_setname_np(thread.native_handle(), threadName);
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
    if (thread.joinable())
    {
        running.store(false, std::memory_order_release);
        sem_post(&wake);
        thread.join();
    }
    started = false;
}

void ToneDesignWorker::update(ToneStage& stage, bool inPlace) noexcept
{
    const bool first = firstBlock;
    firstBlock = false;
    if (inPlace || first || !started)
    {
        // A request the stage has no result for yet is designed here too: the kernels follow the settings
        // in force from this block on, whatever the worker is doing, and its result, older than this
        // design, is dropped when it comes.
        if (stage.dirty || applied < lastRequest)
        {
            stage.dirty = true;
            applied = ++numbered;
        }
        stage.design();
        return;
    }

    // Results first: the worker, woken by the post below, may finish before this call returns (the
    // scheduler can run it at once on this core), and a design must reach the stage in a later block than
    // the one that asked for it whatever the timing.
    if (results.take() && results.front().number > applied)
    {
        applied = results.front().number;
        stage.takeSpectra(results.front().spectra);
    }
    if (stage.dirty)
    {
        stage.dirty = false;
        Request& request = requests.back();
        request.settings = stage.settings();
        request.number = lastRequest = ++numbered;
        requests.publish();
        sem_post(&wake);
    }
}

void ToneDesignWorker::waitForRequest() noexcept
{
    while (sem_wait(&wake) != 0 && errno == EINTR)
    {
        // A signal handler ran: wait on.
    }
    // Every post that came before this point is answered by the request taken next: a request published
    // later is followed by a post of its own.
    while (sem_trywait(&wake) == 0)
    {
    }
}

void ToneDesignWorker::flushDenormals() noexcept
{
    // As the audio thread does while it renders: a design made here then equals, bit for bit, one made
    // in place there (tiny kernel taps and spectrum values flushed the same way).
#if defined(__SSE2__)
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#elif defined(__aarch64__)
    std::uint64_t control = 0;
    asm volatile("mrs %0, fpcr" : "=r"(control));
    asm volatile("msr fpcr, %0" : : "r"(control | (std::uint64_t{1} << 24)));
#endif
}

void ToneDesignWorker::run()
{
    flushDenormals();
    for (;;)
    {
        waitForRequest();
        if (!running.load(std::memory_order_acquire))
            return;
        if (!requests.take())
            continue;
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
