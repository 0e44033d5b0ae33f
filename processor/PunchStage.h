#pragma once

#include "dsp/Biquad.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace vimbrel::dsp
{

// Enhance's punch: watches the level of the mid in a band around 4 kHz and, at every sharp rise (an
// attack), opens a high shelf at 3537.11 Hz on both channels and a small broadband boost, which then
// die away (the shelf with a time constant of 1.80833 s, the boost with 0.40548 s). Their depths follow
// Enhance's "lift" and "punch". Detection and the shelf design run every 16th sample.
//
// The block runs only while `active` (amount above 0); otherwise the render routine skips it and its
// state rests, so it resumes from where it stopped. No latency.
// Real-time: `prepare` sizes `history`; `setSettings`, `reset` and `process` allocate nothing.
struct PunchStage
{
    static constexpr int updateInterval = 16; // samples between detections and shelf designs

    static constexpr double bandFrequency = 4000.0;     // Hz, detector band-pass (two in series)
    static constexpr double bandQ = 0.6666666666666666; // divisor 2Q = 4/3
    static constexpr double shelfFrequency = 3537.11;   // Hz
    static constexpr double shelfQ = 0.7071067811865476;
    static constexpr double shelfScale = 0.945743;      // share of shelfDb the designed shelf gets
    static constexpr double powerTime = 0.005;          // seconds, smoothing of the band power
    static constexpr double shelfTime = 1.80833;        // seconds, decay of the shelf envelope
    static constexpr double boostTime = 0.40548;        // seconds, decay of the boost envelope
    static constexpr double historyTime = 0.01;         // seconds: the rise is measured over this
    static constexpr double emptyLevelDb = -120.0;      // history entries before any signal
    static constexpr double triggerFloorDb = -55.0;     // band level a trigger needs to exceed
    static constexpr double triggerRiseDb = 6.65504;    // rise over the history span that triggers
    static constexpr double sineLevelOffsetDb = 3.0103; // mean square to peak of a sine, dB
    static constexpr double powerFloor = 1e-12;         // keeps the logarithm finite in silence

    double sampleRate = 48000.0;
    double lift = 0.0;    // "lift", 0 .. 100, whether Enhance is on or not
    double amount = 0.0;  // "punch" / 10 while Enhance is on, else 0 (0 .. 10)
    double shelfDb = 0.0; // shelf depth at full envelope, dB
    double boostDb = 0.0; // boost depth at full envelope, dB
    bool active = false;
    std::array<Biquad, 2> bandPass{};
    Biquad shelfLeft;
    Biquad shelfRight;
    double powerCoefficient = 0.0; // one-pole c, used as y = x + c (y - x)
    double shelfDecay = 0.0;       // per-sample factor of shelfEnvelope
    double boostDecay = 0.0;       // per-sample factor of boostEnvelope
    double power = 0.0;            // smoothed square of the detector band
    double shelfEnvelope = 0.0;    // 1 at a trigger, then decaying
    double boostEnvelope = 0.0;
    double boostGain = 1.0;       // linear, held between updates
    std::vector<double> history;  // detector levels in dB, one per update
    std::size_t historyIndex = 0; // the oldest entry: next to compare with and overwrite
    int countdown = 0;            // samples until the next update

    // Once per block: newLift = "lift"; newAmount = "punch" / 10 while "lift_on" is on, else 0.
    // New depths reach the shelf and the boost at the next update.
    void setSettings(double newLift, double newAmount) noexcept
    {
        if (newLift == lift && newAmount == amount)
            return;
        lift = newLift;
        amount = newAmount;
        updateDepths();
    }

    void prepare(double newSampleRate)
    {
        sampleRate = newSampleRate;
        bandPass[0].setBandPass(bandFrequency, bandQ, sampleRate);
        bandPass[1] = bandPass[0];

        powerCoefficient = std::exp(-1.0 / (powerTime * sampleRate));
        shelfDecay = std::exp(-1.0 / (shelfTime * sampleRate));
        boostDecay = std::exp(-1.0 / (boostTime * sampleRate));

        // H updates cover at least the history time: 31 entries at 48 kHz, 28 at 44.1 kHz.
        const auto historySamples = static_cast<std::size_t>(historyTime * sampleRate);
        history.assign(historySamples / updateInterval + 1, emptyLevelDb);

        updateDepths();
        reset();
    }

    // Back to the state `prepare` leaves: empty history, shelves pass-through, no envelope, unity boost.
    void reset() noexcept
    {
        std::fill(history.begin(), history.end(), emptyLevelDb);
        historyIndex = 0;
        countdown = 0;
        for (auto& section : bandPass)
            section.reset();
        shelfLeft = Biquad{};
        shelfRight = Biquad{};
        power = 0.0;
        shelfEnvelope = 0.0;
        boostEnvelope = 0.0;
        boostGain = 1.0;
    }

    // One sample of L and R, in place. Does nothing while not active, so calling it then is the same as
    // skipping it.
    void process(double& left, double& right) noexcept
    {
        if (!active)
            return;

        const double b = bandPass[1].process(bandPass[0].process((left + right) * 0.5));
        const double bb = b * b;
        power = bb + powerCoefficient * (power - bb);
        shelfEnvelope *= shelfDecay;
        boostEnvelope *= boostDecay;

        if (countdown > 0)
            --countdown;
        else
            update();

        left = shelfLeft.process(left) * boostGain;
        right = shelfRight.process(right) * boostGain;
    }

private:
    void updateDepths() noexcept
    {
        active = amount > 0.0;
        const double k = 1.0 - std::exp(amount / -2.53825);
        shelfDb = (1.0 + lift * 0.893326 / 100.0) * (0.0202249 * (21.7363 + lift) * k);
        boostDb = (21.7363 + lift) * 0.0057378 * k;
    }

    // Detection, then the shelf and boost for the current envelopes.
    void update() noexcept
    {
        const double level = 10.0 * std::log10(power + powerFloor) + sineLevelOffsetDb;
        if (!history.empty())
        {
            // The entry read here is the level of H updates ago.
            if (level > triggerFloorDb && level - history[historyIndex] > triggerRiseDb)
            {
                shelfEnvelope = 1.0;
                boostEnvelope = 1.0;
            }
            history[historyIndex] = level;
            historyIndex = (historyIndex + 1) % history.size();
        }

        shelfLeft.setHighShelf(shelfFrequency, shelfQ, shelfDb * shelfEnvelope * shelfScale, sampleRate);
        shelfRight.b0 = shelfLeft.b0;
        shelfRight.b1 = shelfLeft.b1;
        shelfRight.b2 = shelfLeft.b2;
        shelfRight.a1 = shelfLeft.a1;
        shelfRight.a2 = shelfLeft.a2;
        boostGain = std::pow(10.0, boostDb * boostEnvelope / 20.0);
        countdown = updateInterval - 1;
    }
};

} // namespace vimbrel::dsp
