#pragma once

#include "ToneStage.h"
#include "TripleBuffer.h"

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace vimbrel::dsp
{

/** Designs the Tone stage's normal-mode kernels on a thread of its own, so that turning a Tone, Enhance or
    Stereo Image knob does not cost the audio thread a design (milliseconds at high sample rates, many times
    a device block's share).

    `update`, called on the audio thread at the start of every block, posts the stage's settings when they
    changed and gives the stage the newest kernels that have been finished, as pending: the convolvers fade
    to them over their next block of 256 samples and keep the kernels they have until then. Neither step
    locks, waits or allocates: requests and results pass through triple buffers of storage sized by
    `prepare`, and a result is handed over by exchanging storage.

    The worker sleeps on a POSIX semaphore until a request comes: posting one ends with `sem_post`, which
    on Linux is an atomic increment plus, only while the worker waits, a futex wake; it never blocks. An
    idle worker, and one whose knobs stand still while audio runs, does not wake at all. Posts that arrive
    while it designs are drained before it takes the newest request, so a turning knob costs one wake per
    design, not one per block. `stop` (also `releaseResources`) ends the thread; `prepare` starts it again.

    A request replaces one the worker has not started yet, and a result replaces one the stage has not
    taken yet. A design in progress is finished and handed over even when newer settings have arrived:
    while a knob keeps turning, requests come faster than designs, and abandoning them would leave the old
    kernels in place until the knob stops. The worker always designs the last request it finds, so the
    stage ends on the last settings. Each request carries a number, and a result older than the kernels
    the stage already has (a design made in place meanwhile) is dropped.

    Designs made in place, on the calling thread and in the block that brought the change: in low-latency
    mode (a few biquad designs), in the first block after `prepare` (the processor prepares the stage for
    the settings in force, so this block designs only when a setting changed between the preparation and
    the first block), while the worker is stopped, and when the caller asks for it (offline rendering and
    the low-latency switch's replay, whose output must not depend on thread timing). A design in place
    also covers a request still with the worker, so the output follows the settings in force from the
    first block that asks for it.
*/
class ToneDesignWorker
{
public:
    ToneDesignWorker();
    ToneDesignWorker(const ToneDesignWorker&) = delete;
    ToneDesignWorker& operator=(const ToneDesignWorker&) = delete;
    ~ToneDesignWorker();

    /** Stops the worker (after a design in progress), forgets every request and result, and for normal mode
        sizes the design for the rate and starts the worker again. Allocates; never at the same time as
        `update`. */
    void prepare(double sampleRate, bool lowLatency);

    /** Stops the worker and waits for it (after a design in progress); until the next `prepare`, `update`
        designs in place. Never at the same time as `update`. */
    void stop();

    /** Audio thread, at the start of every block, after the stage's `setSettings`. `inPlace`: design on
        this thread now, as `ToneStage::design` does. */
    void update(ToneStage& stage, bool inPlace) noexcept;

    /** Audio thread: every request posted has been designed, and the next `update` hands the newest result
        over. */
    bool caughtUp() const noexcept { return finished.load(std::memory_order_acquire) >= lastRequest; }

    /** Audio thread: the designs made in place or posted since `prepare`. */
    std::uint64_t designs() const noexcept { return numbered; }

    /** The name the worker's thread carries, as system tools show it. */
    static constexpr const char* threadName = "Vimbrel tone";

private:
    struct Request
    {
        ToneStage::Settings settings;
        std::uint64_t number = 0;
    };

    struct Result
    {
        ToneStage::Spectra spectra;
        std::uint64_t number = 0;
    };

    void run();
    void waitForRequest() noexcept;
    static void flushDenormals() noexcept;

    TripleBuffer<Request> requests; // audio thread to worker
    TripleBuffer<Result> results;   // worker to audio thread
    ToneStage::FirDesign design;    // the worker's own work tables and kernels

    // Audio thread only (and `prepare`).
    bool started = false;
    bool firstBlock = true;
    std::uint64_t numbered = 0;    // the last number given to a design, posted or made in place
    std::uint64_t lastRequest = 0; // the number of the last request posted
    std::uint64_t applied = 0;     // the number of the kernels the stage has

    std::atomic<std::uint64_t> finished{0}; // the number of the last result published
    std::atomic<bool> running{false};
    sem_t wake; // posted with every request and by `stop`
    std::thread thread;
};

} // namespace vimbrel::dsp
