#pragma once

#include "dsp/Biquad.h"
#include "dsp/StereoConvolver.h"
#include "dsp/VectorMath.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vimbrel::dsp
{

// Kick-drum onsets raise the low band (below 140 Hz) for about a quarter of a second.
//
// An onset is a simultaneous jump of the level in a low detector band (30 .. 140 Hz, +6 dB within
// 50 ms) and in a click band (2 .. 8 kHz, +3 dB). Each onset schedules an envelope (5 ms rise,
// 200 ms hold, 50 ms fall) that starts 10 ms before the detected jump in the delayed output; in
// low-latency mode, where the output is not delayed, it starts at the detection with its full rise. Under
// the envelope the low band gets a gain in dB (never below 0) from the difference between its fast
// and slow level: "Thump" while the fast level is above, "Tail" while it is below. The low band is
// split off with a linear-phase FIR normally and a biquad low-pass in low-latency mode; the rest of
// the signal passes untouched.
//
// The processor writes `enabled`, `thumpAmount`, `thumpDepth`, `tailAmount` and `tailDepth` once
// per block. `prepare` allocates; `process` allocates nothing. While
// not enabled the stage outputs its input delayed by `latency()`.
struct KickStage
{
    double sampleRate = 48000.0;
    int firDelay = 0;      // half length of the band FIR in samples
    int historyLength = 1; // rise window and warm-up, 50 ms
    int minInterval = 1;   // least samples between onsets, 120 ms
    int preRoll = 1;       // the envelope's lead on the detection in normal mode, 10 ms
    int attackLength = 1;
    int holdLength = 1;
    int decayLength = 1;
    StereoConvolver bandFilters; // left and right
    Biquad bandLowPass[2]; // designs; the states run in `bandState`
    bool lowLatency = false;
    std::vector<double> dryDelay; // the input delayed by the FIR path's latency, left and right interleaved
    std::size_t dryLength = 1;    // samples in `dryDelay`
    std::size_t dryPosition = 0;
    Biquad lowDetector[4];   // designs; the states run in `detectorState`
    Biquad clickDetector[4]; // designs; the states run in `detectorState`
    double fastAttack = 0.0;
    double fastRelease = 0.0;
    double clickAttack = 0.0;
    double clickRelease = 0.0;
    double slowAttack = 0.0;
    double slowRelease = 0.0;
    double gainSmoothing = 0.0;
    // Envelopes of the low (lane 0) and click (lane 1) detector bands.
    simd::Double2 detectorEnvelopes{};
    // Both detector envelopes + 1e-9 (linear) over the last 50 ms, low and click interleaved.
    std::vector<double> history;
    std::size_t historyPosition = 0;
    std::int64_t clock = 0; // samples since preparation
    std::int64_t lastOnset = 0;
    std::int64_t lastAge = 0; // envelopeLength() - 1: an onset's age at its envelope's last sample, 0
    // Start times of the pending envelopes in `clock` units, oldest first. Reserved at preparation
    // for more entries than can ever be pending, so appending on the audio thread never allocates.
    std::vector<long long> onsets;
    // Fast (lane 0) and slow (lane 1) level of the low band; in normal mode already followed to the end of the
    // current output block of `bandFilters` (see `beginBlock`).
    simd::Double2 levels{};
    double gainDb = 0.0; // smoothed band gain in dB at full envelope
    double thumpAmount = 0.4;
    double thumpDepth = 2.5;
    double tailAmount = 0.6;
    double tailDepth = 4.0;
    bool enabled = true;

    void prepare(double newSampleRate, bool lowLatencyMode);

    void process(double& left, double& right) noexcept;

    int latency() const noexcept { return lowLatency ? 0 : firDelay + static_cast<int>(StereoConvolver::latency); }
    // Samples from an onset's start to the end of its envelope.
    std::int64_t envelopeLength() const noexcept { return attackLength + holdLength + decayLength; }

    // The envelope of one onset `age` samples after its start time: 0 before the start and after
    // the end, a linear rise, a hold at 1 and a linear fall.
    double envelopeAt(std::int64_t age) const noexcept
    {
        if (age < 0 || age >= envelopeLength())
            return 0.0;
        if (age < attackLength)
            return static_cast<double>(age + 1) / attackLength;
        if (age < attackLength + holdLength)
            return 1.0;
        return 1.0 - static_cast<double>(age - attackLength - holdLength + 1) / decayLength;
    }

    // The two detector bands run side by side in the lanes of a vector (low band in lane 0, click band in
    // lane 1), section by section; the two band low-passes of low-latency mode likewise (left, right).
    struct LaneSections
    {
        simd::Double2 b0[4], b1[4], b2[4], a1[4], a2[4];
        simd::Double2 z1[4], z2[4];
    };
    LaneSections detectorState{};
    LaneSections bandState{}; // only section 0 is used
    simd::Double2 levelAttack{}, levelRelease{};         // fastAttack, slowAttack / fastRelease, slowRelease
    simd::Double2 detectorAttack{}, detectorRelease{};   // fastAttack, clickAttack / fastRelease, clickRelease

    // Normal mode. The FIR's output is known a block ahead, and every onset that can open an envelope
    // within a block has been detected before the block starts (an envelope starts at least `firDelay` +
    // 256 - `preRoll` >= 256 samples after its detection), so the levels, the smoothed gain and the boost
    // factor 10^(e gainDb / 20) - 1 of every sample of the block are computed when it starts, with the
    // amounts of that moment. Should the amounts change within the block, the gains and boosts are
    // computed again from that sample on; the boosts only while the section is on.
    void beginBlock() noexcept;
    void gainsFrom(std::size_t first) noexcept;
    void boostsFrom(std::size_t first) noexcept;

    std::int64_t blockStart = 0; // `clock` at the first sample of the current block
    bool boostsReady = false;    // `boosts` hold the boosts of the current gains
    double blockAmounts[4] = {}; // thumpAmount, thumpDepth, tailAmount, tailDepth the gains were made with
    std::array<double, StereoConvolver::blockSize> levelDifferences{}; // dB, fast over slow level
    std::array<double, StereoConvolver::blockSize> gains{};            // `gainDb` after each sample
    std::array<double, StereoConvolver::blockSize> boosts{};           // 10^(e gainDb / 20) - 1
    std::array<double, 2 * StereoConvolver::blockSize> levelWork{};   // both levels of each sample
};

} // namespace vimbrel::dsp
