#pragma once

#include "Biquad.h"
#include "Convolver.h"
#include "Fft.h"

#include <array>
#include <cstddef>
#include <vector>

namespace vimbrel::dsp
{

// The Tone section on mid and side: a fixed curve (while Tone is on) plus the "weight", "presence" and
// "air" amounts, and the shapings that follow Enhance's lift (mid and side) and the Stereo Image width
// (side only). The part of the side that is correlated with the mid (the prediction) takes the mid curve.
//
// Normal mode: linear-phase FIR kernels of N taps, designed by frequency sampling of the summed shape
// magnitudes on M = 8 N bins and run in three partitioned convolvers; latency N/2 + 256 samples.
// Low-latency mode: the same shapes as cookbook biquad cascades, no latency.
//
// The stage is always in the signal path. With Tone off, no lift and no width it delays by the latency
// (normal mode) or passes the signal (low-latency mode).
//
// Real-time: `prepare` allocates; `setSettings`, `design`, `process`, `reset` and `takeSpectra` do not.
// `design` runs the re-design only when a setting changed (in normal mode the per-bin shape terms are
// evaluated as squared-magnitude polynomials without logarithms, and the kernels come from eight real
// N-point transforms of the decimated spectra instead of two M-point ones). The normal mode's design is a
// class of its own, `FirDesign`, so that it can also run off the audio thread and hand its kernels over
// through `takeSpectra`.
// Members are public so that the processor can read `width` and `firLength` and set `dirty`, and the
// design worker can clear `dirty` when it takes a design over; only the member functions write them
// otherwise.
class ToneStage
{
public:
    static constexpr int midSections = 11;
    static constexpr int sideSections = 13; // the mid sections, then the two width bells

    // The settings a design is made for (units: see `setSettings`).
    struct Settings
    {
        bool enabled = true;
        double weight = 0.0;
        double presence = 0.0;
        double air = 0.0;
        double lift = 0.0;
        double width = 0.0;
    };

    // The partition spectra of the three kernels, as the convolvers hold them (see `takeSpectra`).
    struct Spectra
    {
        std::vector<double> mid, side, correction;
    };

    // The normal mode's FIR design for one sample rate: from the settings to the mid, side and correction
    // kernels and their partition spectra. The stage holds one for the designs it makes itself; a design
    // off the audio thread uses another one, prepared for the same rate, and gets the same numbers.
    class FirDesign
    {
    public:
        // Sizes the work tables for the rate and fills those that do not depend on the settings.
        void prepare(double sampleRate);

        // The kernels for the settings, into `midKernel`, `sideKernel` and `correctionKernel`.
        void design(const Settings& settings) noexcept;

        // Values in each of the three spectra: the convolvers' partitions of a kernel, 512 values each.
        std::size_t spectrumLength() const noexcept;

        // The spectra of the three kernels designed last, computed as `Convolver::setFilter` computes them;
        // each vector of `spectra` must hold `spectrumLength()` values.
        void transform(Spectra& spectra) noexcept;

        std::vector<double> midKernel;        // N taps
        std::vector<double> sideKernel;       // N taps
        std::vector<double> correctionKernel; // N taps: side kernel - mid kernel, run on the prediction

    private:
        // Real transforms per signal and design: the residues 1, 2, 3 of the bin index modulo 8, and 0 and
        // 4 together.
        static constexpr std::size_t designParts = 4;
        static constexpr std::size_t transforms = 2 * designParts; // mid, then side
        // The design spectra are evaluated a chunk of 8 x chunkRows bins at a time and go straight to the
        // transforms' inputs: the design keeps no table of all M/2 + 1 bins but the fixed curve's, so that
        // it streams as little as it can through the caches it shares with the audio thread.
        static constexpr std::size_t chunkRows = 32;

        double sampleRate = 48000.0;
        std::size_t firLength = 0;    // N
        Fft fft;                      // N points: real transforms of the decimated design spectrum
        // (transforms + 1) x N: the packed real-transform spectra of N/2 bins, mid residues 0 .. 3, then side;
        // the input of the transform whose spectrum goes to slot j waits in slot j + 1 until it runs.
        std::vector<double> spectrum;
        std::vector<double> window;   // N-point symmetric Blackman window

        std::vector<double> presencePower;    // M/2 + 1 bins: squared magnitude of the fixed curve of Tone on
        std::vector<double> midChunk;         // 8 x chunkRows bins of the design spectra, linear
        std::vector<double> sideChunk;
        std::vector<std::size_t> positionBin; // N/2 + 1: the bin at each position of a real spectrum
        std::vector<double> combineFactors;   // 7 x (N/2 + 1), by position (see design)

        Fft partitionFft;                // the convolvers' 512 points
        std::vector<double> timeBlock;   // 512 work values of the partition transforms
    };

    // N for a rate: the smallest power of two not below 0.0853 x sampleRate.
    static std::size_t firLengthFor(double sampleRate) noexcept;

    void prepare(double newSampleRate, bool newLowLatency);

    // Clears the convolver histories and all section states; kernels, coefficients and settings stay.
    void reset() noexcept;

    // Once per block. weight = "weight" x 0.2, presence = "presence", air = "air" x 0.1 (each 0 .. 100
    // from the parameters, so 0 .. 20, 0 .. 100, 0 .. 10), lift = "lift" (0 .. 100) while Enhance's
    // lift is on else 0, width = "stereo_image" x 0.2 while Stereo Image is on else 0.
    void setSettings(bool newEnabled, double newWeight, double newPresence, double newAir, double newLift,
                     double newWidth) noexcept;

    Settings settings() const noexcept { return {enabled, weight, presence, air, lift, width}; }

    // Re-designs if `dirty` is set, else returns at once; called at the start of a block, so a change
    // takes effect from its first sample.
    void design() noexcept;

    // Normal mode: takes kernels designed elsewhere (by a `FirDesign` prepared for this stage's rate) as
    // pending, as `design` would give them, to be faded in over the convolvers' next block. Exchanges
    // storage with `spectra`, which receives spectra the stage no longer needs; vectors of another length
    // than the stage's are left alone. Does not allocate.
    void takeSpectra(Spectra& spectra) noexcept;

    // One sample of mid and side, in place; `prediction` is the mid-correlated part of the side.
    void process(double& mid, double& side, double prediction) noexcept
    {
        if (lowLatency)
        {
            const double uncorrelated = side - prediction;
            mid = runChain(midChain.data(), midSections, mid) * liftGain;
            side = (runChain(sideChain.data(), sideSections, uncorrelated)
                    + runChain(predictionChain.data(), midSections, prediction))
                   * liftGain;
            return;
        }
        const double m = midFilter.process(mid);
        const double s = sideFilter.process(side);
        const double c = correctionFilter.process(prediction);
        mid = m;
        side = s - c;
    }

    int latency() const noexcept
    {
        return lowLatency ? 0 : static_cast<int>(firLength / 2 + Convolver::latency);
    }

    double sampleRate = 48000.0;
    std::size_t firLength = 4096; // N, a power of two: the smallest not below 0.0853 x sampleRate
    bool lowLatency = false;

    std::array<Biquad, midSections> midChain{};
    std::array<Biquad, midSections> predictionChain{};
    std::array<Biquad, sideSections> sideChain{};
    double liftGain = 1.0; // low-latency broadband lift, linear

    // The settings of the last design (see `setSettings` for units).
    bool enabled = true;
    double weight = 0.0;
    double presence = 0.0;
    double air = 0.0;
    double lift = 0.0;
    double width = 0.0; // also read by the Stereo Image block
    bool dirty = true;

    FirDesign fir; // the kernels of the last design made by the stage itself
    Convolver midFilter;
    Convolver sideFilter;
    Convolver correctionFilter; // runs side kernel - mid kernel on the prediction

private:
    static double runChain(Biquad* chain, int count, double x) noexcept
    {
        for (int i = 0; i < count; ++i)
            x = chain[i].process(x);
        return x;
    }

    void designSections() noexcept;
};

} // namespace vimbrel::dsp
