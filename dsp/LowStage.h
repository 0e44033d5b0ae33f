#pragma once

#include "Biquad.h"

#include <array>

namespace vimbrel::dsp
{

// The Bass section: a level-dependent low-end shaper for the mid signal, tuned to one bass note.
//
// Five peaking filters (two contour filters that follow the level at any amount, three bass filters
// whose depth follows the amount) take gains from fitted loudness curves of the detected level; a small
// generator adds second and third harmonics of the filtered bass; a fixed make-up gain follows the
// amount. The level-dependent coefficients are re-designed every 16 samples. No delay, no latency.
//
// Real-time: nothing is allocated anywhere; `set` runs only when the caller's cached settings changed,
// `process` costs nine sections, one table logarithm, one square root and one division per sample plus
// the 16-sample re-design (four-lane vector exponentials and logarithms). The per-sample steps are
// arranged for a short chain from the input sample to the output: the part of each peaking filter's
// output that its states already give is summed at the end of the previous sample (and after every
// re-design), and the detector runs after the filters except on re-design samples.
// Members are public so that the caller can read `active`; only the member functions write them (the
// cached sums of the filter states rely on that).
class LowStage
{
public:
    struct Settings
    {
        double frequency = 55.0; // tuning note, Hz (32.7 .. 123.5 from the parameter)
        double amount = 0.5;     // strength 0 .. 1; a negative value switches the stage off
        double roundness = 0.5;  // 0 .. 1; sets the attack of the level detector (300 ms .. 3 ms)

        // Exact comparison for change detection; a NaN field never compares equal, so it counts as a change.
        friend bool operator==(const Settings& x, const Settings& y) noexcept
        {
            return x.frequency == y.frequency && x.amount == y.amount && x.roundness == y.roundness;
        }

        friend bool operator!=(const Settings& x, const Settings& y) noexcept { return !(x == y); }
    };

    // Converts the raw parameter values ("bass_on", "bass" in %, "bass_note" index, "roundness" in %)
    // into settings. The amount inverts the gain curve of the first bass filter, so that its full gain
    // at A1 is 9.884 dB x "bass" / 100.
    static Settings settingsFromParameters(float bassOn, float bass, float bassNote,
                                           float roundness) noexcept;

    // Designs the fixed filters and coefficients for the rate, re-applies the stored settings and clears
    // the running state. `lowLatency` is not used: the stage has no latency in either mode.
    void prepare(double newSampleRate, bool lowLatency) noexcept;

    // Clears filter states, power trackers and the detected level; coefficients and settings stay.
    void reset() noexcept;

    // Block-rate setter. Leaves filter states and the detected level alone; the level-dependent
    // coefficients follow on the next sample.
    void set(const Settings& newSettings) noexcept;

    // One mid sample. The caller runs it only while `active`; an inactive stage passes the sample
    // through untouched and keeps its state frozen.
    double process(double mid) noexcept;

    int latency() const noexcept { return 0; }

    static constexpr int numBassFilters = 3;
    static constexpr int numContourFilters = 2;
    static constexpr int updateInterval = 16; // samples between level-dependent re-designs

    double sampleRate = 48000.0;
    Settings settings{};
    bool active = false;

    std::array<double, numBassFilters> bassFrequencies{};
    std::array<double, numBassFilters> bassGainsDb{}; // full gains, scaled by the level weights
    std::array<double, numBassFilters> bassQs{};
    std::array<Biquad, numBassFilters> bassFilters{};

    std::array<double, numContourFilters> contourFrequencies{};
    std::array<double, numContourFilters> contourGainsDb{};
    std::array<Biquad, numContourFilters> contourFilters{};

    Biquad detector;                         // low-pass in front of the level detector
    Biquad dcBlocker;                        // high-pass on the generated harmonics
    std::array<Biquad, 2> harmonicFilters{}; // sources of the second [0] and third [1] harmonic

    // One-pole coefficients c, used as y = x + c (y - x).
    double powerCoefficient = 0.0;    // detector power, 10 ms
    double attackCoefficient = 0.0;   // rising level, from roundness
    double releaseCoefficient = 0.0;  // falling level, 0.3 s
    double harmonicCoefficient = 0.0; // power trackers of the harmonic generator, 50 ms

    double detectorPower = 0.0;
    double levelDb = -120.0;
    double bandPower = 0.0;
    double thirdPower = 0.0;
    double secondGain = 0.0;
    double thirdGain = 0.0;
    double makeup = 1.0;
    double amountDb = 0.0;
    int updateCountdown = 0; // samples until the next re-design; 0 re-designs on the next sample

private:
    // Constants of the 16-sample re-design, laid out for four-lane vectors and fixed between two `set`
    // calls, so that a re-design only pays for the level-dependent part. Lanes of the five peaking filters:
    // contour 0, contour 1, bass 0, bass 1 | bass 2; lanes 5 and 6 of the amplitude stage carry the
    // exponents of the two harmonic gains.
    alignas(32) double peakAlpha[8]{};       // sin(w0) / (2 Q)
    alignas(32) double peakMinusTwoCos[8]{}; // -2 cos(w0)
    alignas(32) double amplitudeScale[8]{};  // ln(10) gainDb / 40: A = exp(weight x scale)
    double secondExponent = 0.0;             // ln(10) (1.336 amountDb - 3.709) / 20
    double thirdExponent = 0.0;              // ln(10) (1.164 amountDb - 6.336) / 20

    // Output-side products of the harmonic generator, refreshed with every re-design: the generated term
    // reaches the output as makeup x dcBlocker.b0 x e.
    double thirdOutputScale = 0.0;  // makeup x dcBlocker.b0 x thirdGain
    double secondOutputScale = 0.0; // -2 x makeup x dcBlocker.b0 x secondGain

    // Products of the b0 of the peaking filters 0 .. k in series, refreshed with every re-design.
    std::array<double, numContourFilters + numBassFilters> cascadeGains{};
    double twoPowerGain = 0.0; // 2 (1 - harmonicCoefficient) x cascadeGains[4]

    // Per-sample constants, fixed by `prepare` (the first four) or `set`.
    double powerGain = 0.0;               // 1 - powerCoefficient
    double twoBandPowerGain = 0.0;        // 2 (1 - harmonicCoefficient)
    double cubicSquareGain = 0.0;         // 6 harmonicCoefficient - 2
    double cubicPowerGain = 0.0;          // 6 harmonicCoefficient
    double inverseMakeup = 1.0;           // 1 / makeup
    std::array<double, 2> dcInputGains{}; // dcBlocker.b1 and b2 over makeup x dcBlocker.b0

    // Sums of the peaking filters' states in series, known before the next sample (see sumCascadeStates).
    std::array<double, numContourFilters + numBassFilters - 1> cascadeStates{};

    void sumCascadeStates() noexcept;
    void detect(double mid) noexcept;
    double shape(double mid) noexcept;

    void designForLevel(double x) noexcept;
};

} // namespace vimbrel::dsp
