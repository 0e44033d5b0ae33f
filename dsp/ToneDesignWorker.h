#pragma once

#include "ToneStage.h"
#include "TripleBuffer.h"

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
    `prepare`, a result is handed over by exchanging storage, and the worker finds a request by polling an
    atomic index every millisecond, so the audio thread never has to wake it.

    A request replaces one the worker has not started yet, and a result replaces one the stage has not
    taken yet. A design in progress is finished and handed over even when newer settings have arrived:
    while a knob keeps turning, requests come faster than designs, and abandoning them would leave the old
    kernels in place until the knob stops. The worker always designs the last request it finds, so the
    stage ends on the last settings. Each request carries a number, and a result older than the kernels
    the stage already has (a design made in place meanwhile) is dropped.

    Designs made in place, on the calling thread and in the block that brought the change: in low-latency
    mode (a few biquad designs), in the first block after `prepare` (whose settings replace those the
    preparation designed for before the convolvers have faded anything in, so the stream starts on them),
    and when the caller asks for it (offline rendering and the low-latency switch's replay, whose output
    must not depend on thread timing).
*/
class ToneDesignWorker
{
public:
    ToneDesignWorker() = default;
    ToneDesignWorker(const ToneDesignWorker&) = delete;
    ToneDesignWorker& operator=(const ToneDesignWorker&) = delete;
    ~ToneDesignWorker() { stop(); }

    /** Stops the worker (after a design in progress), forgets every request and result, and for normal mode
        sizes the design for the rate and starts the worker again. Allocates; never at the same time as
        `update`. */
    void prepare(double sampleRate, bool lowLatency);

    /** Stops the worker and waits for it; until the next `prepare`, `update` designs in place. */
    void stop();

    /** Audio thread, at the start of every block, after the stage's `setSettings`. `inPlace`: design on
        this thread now, as `ToneStage::design` does. */
    void update(ToneStage& stage, bool inPlace) noexcept;

    /** Audio thread: every request posted has been designed, and the next `update` hands the newest result
        over. */
    bool caughtUp() const noexcept { return finished.load(std::memory_order_acquire) >= lastRequest; }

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
    std::thread thread;
};

} // namespace vimbrel::dsp
