#include "ToneStage.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace vimbrel::dsp
{

namespace
{
constexpr double pi = 3.141592653589793;

// An analogue filter shape of the tone curve. type: 0 bell, 1 low shelf, any other value high shelf.
struct Shape
{
    int type;
    double frequency; // Hz
    double gainDb;    // full gain: centre gain of a bell, shelf gain of a shelf
    double q;
};

// The fixed curve of Tone on (scale 1).
constexpr Shape presenceShapes[] = {{0, 4980.376, 1.0503, 1.3581}, {0, 1119.582, 0.1971, 0.4454}};
// "weight", scaled by weight / 20.
constexpr Shape bodyShapes[] = {
    {1, 53.6296, -1.9202, 0.9978}, {0, 292.1876, 1.8334, 0.2705}, {2, 1230.5889, -2.0084, 0.9331}};
// "presence", scaled by presence / 100.
constexpr Shape focusShapes[] = {{0, 3669.6687, 2.2673, 1.2583}, {0, 1882.6618, 3.3439, 0.9013}};
// "air", scaled by air / 10.
constexpr Shape highShapes[] = {{2, 7702.9068, 6.514, 0.5903}, {0, 6183.9444, 3.2898, 0.7391}};

// Sections in chain order: presence 0-1, body 2-4, focus 5-6, high 7-8, lift 9-10, width 11-12.
using SectionShapes = std::array<Shape, ToneStage::sideSections>;

// Magnitude in dB of the shape's analogue prototype (Audio EQ Cookbook) at f, its gain times scale.
double shapeDb(const Shape& shape, double scale, double frequency)
{
    const double a = std::pow(10.0, scale * shape.gainDb / 40.0);
    const std::complex<double> s(0.0, frequency / shape.frequency);
    const double q = shape.q;
    std::complex<double> h;
    if (shape.type == 0)
        h = (s * s + (a / q) * s + 1.0) / (s * s + s / (a * q) + 1.0);
    else if (shape.type == 1)
        h = a * (s * s + (std::sqrt(a) / q) * s + a) / (a * s * s + (std::sqrt(a) / q) * s + 1.0);
    else
        h = a * (a * s * s + (std::sqrt(a) / q) * s + 1.0) / (s * s + (std::sqrt(a) / q) * s + a);
    return 20.0 * std::log10(std::abs(h));
}

// Broadband lift in dB for L in 0 .. 100, piecewise linear; it falls between 50 and 75 on purpose.
double liftDb(double l)
{
    constexpr double points[][2] = {{0.0, 0.0},    {25.0, 0.216}, {40.6, 0.801},
                                    {50.0, 1.326}, {75.0, 0.858}, {100.0, 1.485}};
    for (int i = 1; i < 6; ++i)
        if (l <= points[i][0])
            return points[i - 1][1]
                   + (points[i][1] - points[i - 1][1]) * (l - points[i - 1][0]) / (points[i][0] - points[i - 1][0]);
    return points[5][1];
}

// The 13 shapes with their gains for the settings; a gain of 0 dB is an exact pass-through.
SectionShapes sectionShapes(bool enabled, double weight, double presence, double air, double lift, double width)
{
    const double e = enabled ? 1.0 : 0.0;
    const double l = std::clamp(lift, 0.0, 100.0);
    const double x = width > 0.0 ? 0.3899 * std::pow(width, 0.9949) : 0.0;

    SectionShapes shapes{};
    auto set = [&shapes](int index, const Shape& shape, double gainDb)
    { shapes[static_cast<std::size_t>(index)] = {shape.type, shape.frequency, gainDb, shape.q}; };

    set(0, presenceShapes[0], presenceShapes[0].gainDb * e);
    set(1, presenceShapes[1], presenceShapes[1].gainDb * e);
    for (int i = 0; i < 3; ++i)
        set(2 + i, bodyShapes[i], bodyShapes[i].gainDb * e * weight / 20.0);
    for (int i = 0; i < 2; ++i)
        set(5 + i, focusShapes[i], focusShapes[i].gainDb * e * presence / 100.0);
    for (int i = 0; i < 2; ++i)
        set(7 + i, highShapes[i], highShapes[i].gainDb * e * air / 10.0);
    set(9, {0, 1175.0, 0.0, 0.55}, 0.001314 * std::pow(l, 1.5));
    set(10, {0, 56.0, 0.0, 0.3}, -0.000691 * std::pow(l, 1.6));
    set(11, {0, 3908.977, 0.0, 0.1341}, x);
    set(12, {0, 15454.489, 0.0, 0.9464}, -0.7505 * x);
    return shapes;
}

// A shape's squared magnitude as polynomials in u = (f / f0)^2, so that the design evaluates it per bin
// without a logarithm, a power or a division (equal to 10^(shapeDb / 10)).
//   bell:       |s^2 + (A/Q) s + 1|^2 / |s^2 + s/(AQ) + 1|^2 = ((1 - u)^2 + A^2 u/Q^2) / ((1 - u)^2 + u/(A^2 Q^2))
//   low shelf:  A^2 ((A - u)^2 + A u/Q^2) / ((1 - A u)^2 + A u/Q^2)
//   high shelf: A^2 ((1 - A u)^2 + A u/Q^2) / ((A - u)^2 + A u/Q^2)
struct BellTerms
{
    double toU, up, down;
};

struct ShelfTerms
{
    double toU, a, aq;
};

BellTerms bellTerms(const Shape& shape)
{
    const double a2 = std::pow(10.0, shape.gainDb / 20.0);
    const double invQ2 = 1.0 / (shape.q * shape.q);
    return {1.0 / (shape.frequency * shape.frequency), a2 * invQ2, invQ2 / a2};
}

ShelfTerms shelfTerms(const Shape& shape)
{
    const double a = std::pow(10.0, shape.gainDb / 40.0);
    return {1.0 / (shape.frequency * shape.frequency), a, a / (shape.q * shape.q)};
}

inline void multiplyBell(const BellTerms& b, double f2, double& num, double& den) noexcept
{
    const double u = f2 * b.toU;
    const double p = (1.0 - u) * (1.0 - u);
    num *= p + b.up * u;
    den *= p + b.down * u;
}

// Multiplies |A - u|^2 + t into `low` and |1 - A u|^2 + t into `high`.
inline void multiplyShelf(const ShelfTerms& s, double f2, double& low, double& high) noexcept
{
    const double u = f2 * s.toU;
    const double t = s.aq * u;
    const double x = s.a - u, y = 1.0 - s.a * u;
    low *= x * x + t;
    high *= y * y + t;
}

// The frequency of design bin k of M bins, Hz; bin 0 stands at 0.001 Hz.
inline double binFrequency(std::size_t k, double sampleRate, std::size_t m) noexcept
{
    return std::max(0.001, static_cast<double>(k) * sampleRate / static_cast<double>(m));
}

// The shapes of a design as the per-bin evaluation uses them.
struct DesignTerms
{
    ShelfTerms lowShelf;
    ShelfTerms highShelves[2];
    BellTerms bells[6];
    BellTerms widthBells[2];
    double midGain; // broadband lift and the shelves' gain, linear
};

// The linear mid and side design magnitudes at f Hz: the summed shapes' squared magnitudes as products (the
// dB sums of the curve), a shape whose gain is 0 dB contributing the factor 1, times `presence`, the fixed
// curve's, while Tone is on.
template <bool ToneOn>
inline void evaluateBin(const DesignTerms& d, double f, double presence, double& mid, double& side) noexcept
{
    const double f2 = f * f;
    double num = 1.0, den = 1.0;
    multiplyShelf(d.lowShelf, f2, num, den);
    multiplyShelf(d.highShelves[0], f2, den, num);
    multiplyShelf(d.highShelves[1], f2, den, num);
    for (int i = 0; i < 6; ++i)
        multiplyBell(d.bells[i], f2, num, den);
    double midPower = num / den;
    double widthNum = 1.0, widthDen = 1.0;
    multiplyBell(d.widthBells[0], f2, widthNum, widthDen);
    multiplyBell(d.widthBells[1], f2, widthNum, widthDen);
    const double widthPower = widthNum / widthDen;
    if (ToneOn)
        midPower *= presence;
    mid = d.midGain * std::sqrt(midPower);
    side = mid * std::sqrt(widthPower);
}

// The design magnitudes of bins first .. first + count - 1 into mid and side, in one vectorised pass. Bins
// from 1 on lie above 0.7 Hz, so the loop needs no floor; bin 0 is done again with its floor.
template <bool ToneOn>
void evaluateBins(const DesignTerms d, const double* __restrict presencePower, double sampleRate, std::size_t m,
                  std::size_t first, std::size_t count, double* __restrict mid, double* __restrict side) noexcept
{
    // Bin indices as int (M/2 stays far below 2^31) and M as a double: the loop converts only from int to
    // double, which vector registers can, and vectorises.
    const int firstBin = static_cast<int>(first);
    const int end = static_cast<int>(first + count);
    const double bins = static_cast<double>(m);
    for (int k = firstBin; k < end; ++k)
    {
        const double f = static_cast<double>(k) * sampleRate / bins;
        evaluateBin<ToneOn>(d, f, presencePower[k], mid[k - firstBin], side[k - firstBin]);
    }
    if (first == 0 && count > 0)
        evaluateBin<ToneOn>(d, binFrequency(0, sampleRate, m), presencePower[0], mid[0], side[0]);
}
} // namespace

std::size_t ToneStage::firLengthFor(double sampleRate) noexcept
{
    std::size_t n = 1;
    while (0.0853 * sampleRate > static_cast<double>(n))
        n *= 2;
    return n;
}

void ToneStage::FirDesign::prepare(double newSampleRate)
{
    sampleRate = newSampleRate;
    firLength = firLengthFor(sampleRate);
    const std::size_t n = firLength;
    const std::size_t m = 8 * n;
    const std::size_t bins = m / 2 + 1;

    fft.prepare(n);
    spectrum.assign((transforms + 1) * n, 0.0);
    midChunk.assign(8 * chunkRows, 0.0);
    sideChunk.assign(8 * chunkRows, 0.0);
    sideKernel.assign(n, 0.0);
    midKernel.assign(n, 0.0);
    correctionKernel.assign(n, 0.0);

    window.resize(n);
    const double span = static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i)
    {
        const double x = static_cast<double>(i);
        window[i] = 0.42 - 0.5 * std::cos(2.0 * pi * x / span) + 0.08 * std::cos(4.0 * pi * x / span);
    }

    // The fixed curve per bin: it does not depend on the settings.
    presencePower.resize(bins);
    for (std::size_t k = 0; k < bins; ++k)
    {
        const double f = binFrequency(k, sampleRate, m);
        presencePower[k] =
            std::pow(10.0, (shapeDb(presenceShapes[0], 1.0, f) + shapeDb(presenceShapes[1], 1.0, f)) / 10.0);
    }

    // The bin t that position p of a real transform's spectrum holds (bin N/2 as position N/2), and per
    // position the combination factors cos and sin of 2 pi r t / M for r = 1 .. 3 (reduced modulo M for
    // accuracy) and tan(pi t / (2 N)).
    positionBin.resize(n / 2 + 1);
    combineFactors.resize(7 * (n / 2 + 1));
    for (std::size_t position = 0; position <= n / 2; ++position)
    {
        const std::size_t t = position == 0 ? 0 : position == n / 2 ? n / 2 : fft.realBinAt(position);
        positionBin[position] = t;
        for (std::size_t r = 1; r <= 3; ++r)
        {
            const double angle = 2.0 * pi * static_cast<double>((r * t) % m) / static_cast<double>(m);
            combineFactors[(2 * r - 2) * (n / 2 + 1) + position] = std::cos(angle);
            combineFactors[(2 * r - 1) * (n / 2 + 1) + position] = std::sin(angle);
        }
        combineFactors[6 * (n / 2 + 1) + position] =
            std::tan(pi * static_cast<double>(t) / (2.0 * static_cast<double>(n)));
    }

    partitionFft.prepare(partitioned::fftSize);
    timeBlock.assign(partitioned::fftSize, 0.0);
}

std::size_t ToneStage::FirDesign::spectrumLength() const noexcept
{
    return partitioned::partitionCountFor(firLength) * partitioned::spectrumSize;
}

void ToneStage::FirDesign::transform(Spectra& spectra) noexcept
{
    const std::size_t partitions = partitioned::partitionCountFor(firLength);
    partitioned::transformPartitions(partitionFft, midKernel, partitions, timeBlock, spectra.mid.data());
    partitioned::transformPartitions(partitionFft, sideKernel, partitions, timeBlock, spectra.side.data());
    partitioned::transformPartitions(partitionFft, correctionKernel, partitions, timeBlock,
                                     spectra.correction.data());
}

void ToneStage::prepare(double newSampleRate, bool newLowLatency)
{
    sampleRate = newSampleRate;
    lowLatency = newLowLatency;
    firLength = firLengthFor(sampleRate);

    fir.prepare(sampleRate);
    midFilter.prepare(firLength);
    sideFilter.prepare(firLength);
    correctionFilter.prepare(firLength);

    dirty = true;
    design();
    reset();
}

void ToneStage::reset() noexcept
{
    midFilter.clearHistory();
    sideFilter.clearHistory();
    correctionFilter.clearHistory();
    for (auto& section : midChain)
        section.reset();
    for (auto& section : predictionChain)
        section.reset();
    for (auto& section : sideChain)
        section.reset();
}

void ToneStage::setSettings(bool newEnabled, double newWeight, double newPresence, double newAir, double newLift,
                            double newWidth) noexcept
{
    // Exact comparison: any change, and any NaN, re-designs.
    if (newEnabled == enabled && newWeight == weight && newPresence == presence && newAir == air
        && newLift == lift && newWidth == width)
        return;
    enabled = newEnabled;
    weight = newWeight;
    presence = newPresence;
    air = newAir;
    lift = newLift;
    width = newWidth;
    dirty = true;
}

void ToneStage::design() noexcept
{
    if (!dirty)
        return;
    dirty = false;
    if (lowLatency)
    {
        designSections();
        return;
    }
    fir.design(settings());
    // All three are faded in over the convolvers' next block of 256 samples.
    midFilter.setFilter(fir.midKernel, true);
    sideFilter.setFilter(fir.sideKernel, true);
    correctionFilter.setFilter(fir.correctionKernel, true);
}

void ToneStage::takeSpectra(Spectra& spectra) noexcept
{
    midFilter.takePending(spectra.mid);
    sideFilter.takePending(spectra.side);
    correctionFilter.takePending(spectra.correction);
}

void ToneStage::designSections() noexcept
{
    const SectionShapes shapes = sectionShapes(enabled, weight, presence, air, lift, width);
    for (int i = 0; i < sideSections; ++i)
    {
        const Shape& shape = shapes[static_cast<std::size_t>(i)];
        Biquad design;
        if (shape.type == 0)
            design.setPeak(shape.frequency, shape.q, shape.gainDb, sampleRate);
        else if (shape.type == 1)
            design.setLowShelf(shape.frequency, shape.q, shape.gainDb, sampleRate);
        else
            design.setHighShelf(shape.frequency, shape.q, shape.gainDb, sampleRate);

        // Coefficients only: the running states stay, so the change does not restart the filters.
        auto give = [&design](Biquad& section)
        {
            section.b0 = design.b0;
            section.b1 = design.b1;
            section.b2 = design.b2;
            section.a1 = design.a1;
            section.a2 = design.a2;
        };
        if (i < midSections)
        {
            give(midChain[static_cast<std::size_t>(i)]);
            give(predictionChain[static_cast<std::size_t>(i)]);
        }
        give(sideChain[static_cast<std::size_t>(i)]);
    }
    liftGain = lift > 0.0 ? std::pow(10.0, liftDb(std::clamp(lift, 0.0, 100.0)) / 20.0) : 1.0;
}

void ToneStage::FirDesign::design(const Settings& s) noexcept
{
    const std::size_t n = firLength;
    const std::size_t half = n / 2;
    const std::size_t m = 8 * n;

    if (!s.enabled && s.lift <= 0.0 && s.width <= 0.0)
    {
        // Nothing to shape: both kernels are a pure delay of N/2 samples, the correction is zero.
        std::fill(midKernel.begin(), midKernel.end(), 0.0);
        std::fill(sideKernel.begin(), sideKernel.end(), 0.0);
        std::fill(correctionKernel.begin(), correctionKernel.end(), 0.0);
        midKernel[half] = 1.0;
        sideKernel[half] = 1.0;
        return;
    }

    const SectionShapes shapes = sectionShapes(s.enabled, s.weight, s.presence, s.air, s.lift, s.width);
    const ShelfTerms lowShelf = shelfTerms(shapes[2]);
    const ShelfTerms highShelves[2] = {shelfTerms(shapes[4]), shelfTerms(shapes[7])};
    const double shelfGain = lowShelf.a * highShelves[0].a * highShelves[1].a;
    const double liftGainDb = s.lift > 0.0 ? liftDb(std::clamp(s.lift, 0.0, 100.0)) : 0.0;
    const DesignTerms terms = {lowShelf,
                               {highShelves[0], highShelves[1]},
                               {bellTerms(shapes[3]), bellTerms(shapes[5]), bellTerms(shapes[6]), bellTerms(shapes[8]),
                                bellTerms(shapes[9]), bellTerms(shapes[10])},
                               {bellTerms(shapes[11]), bellTerms(shapes[12])},
                               std::pow(10.0, liftGainDb / 20.0) * shelfGain};
    auto evaluate = [&](std::size_t first, std::size_t count)
    {
        if (s.enabled)
            evaluateBins<true>(terms, presencePower.data(), sampleRate, m, first, count, midChunk.data(),
                               sideChunk.data());
        else
            evaluateBins<false>(terms, presencePower.data(), sampleRate, m, first, count, midChunk.data(),
                                sideChunk.data());
    };

    // The zero-phase responses h[t] = (1/M) sum over k of S[k] e^(2 pi i k t / M) are needed only for
    // |t| <= N/2. With k = 8 q + r, h[t] = (1/M) sum over r of e^(2 pi i r t / M) G_r[t mod N], where G_r
    // is the N-point inverse DFT of the bins 8 q + r, that is conj(X_r) for their forward transform X_r
    // (the bins are real). The spectrum is even (S[M - k] = S[k]), so G_(8 - r)[t] = e^(-2 pi i t / N)
    // G_r[-t]: the residues r and 8 - r together give 2 Re(e^(2 pi i r t / M) conj(X_r[t])), and residues
    // 0 and 4, transformed as one sum X, give Re X[t] + Im X[t] tan(pi t / (2 N)).
    //
    // The input of residue r (1 .. 3) holds bins 8 q + r at q < N/2 and, read from the mirror M - 8 q - r,
    // bins 8 (N - 1 - q) + 8 - r at q >= N/2; that of residues 0 and 4 holds bins 8 q and 8 q + 4 at q < N/2,
    // bins M/2 and M/2 - 4 at N/2, and bins 8 (N - q) and 8 (N - q) - 4 above. Row q of bins 8 q .. 8 q + 7
    // thus feeds every input once, residues 0 and 4 twice, so the bins are evaluated row by row.
    auto input = [&](std::size_t signal, std::size_t r)
    { return spectrum.data() + (signal * designParts + r + 1) * n; };
    double previousFour[2] = {0.0, 0.0}; // bin 8 q - 4 of the row before, mid and side
    for (std::size_t firstRow = 0; firstRow < half; firstRow += chunkRows)
    {
        const std::size_t rows = std::min(chunkRows, half - firstRow);
        evaluate(8 * firstRow, 8 * rows);
        for (std::size_t signal = 0; signal < 2; ++signal)
        {
            const double* magnitude = signal == 0 ? midChunk.data() : sideChunk.data();
            double* even = input(signal, 0);
            double* parts[designParts] = {even, input(signal, 1), input(signal, 2), input(signal, 3)};
            for (std::size_t row = 0; row < rows; ++row)
            {
                const std::size_t q = firstRow + row;
                const double* bin = magnitude + 8 * row;
                even[q] = bin[0] + bin[4];
                if (q > 0)
                    even[n - q] = bin[0] + previousFour[signal];
                previousFour[signal] = bin[4];
                for (std::size_t r = 1; r < designParts; ++r)
                {
                    parts[r][q] = bin[r];
                    parts[r][n - 1 - q] = bin[8 - r];
                }
            }
        }
    }
    evaluate(m / 2, 1);
    for (std::size_t signal = 0; signal < 2; ++signal)
        input(signal, 0)[half] = (signal == 0 ? midChunk[0] : sideChunk[0]) + previousFour[signal];

    // Each transform's spectrum goes to the slot below its input, which the transform before has read.
    for (std::size_t j = 0; j < transforms; ++j)
    {
        double* re = spectrum.data() + j * n;
        fft.forwardReal(re + n, re, re + half);
    }

    const double scale = 1.0 / static_cast<double>(m);
    const std::size_t stride = half + 1;
    auto place = [&](std::size_t t, double midValue, double sideValue)
    {
        // The response is even: tap N/2 + t and tap N/2 - t share the value.
        if (t < half)
        {
            midKernel[half + t] = midValue * scale * window[half + t];
            sideKernel[half + t] = sideValue * scale * window[half + t];
        }
        midKernel[half - t] = midValue * scale * window[half - t];
        sideKernel[half - t] = sideValue * scale * window[half - t];
    };

    // Position 0 holds the real bins 0 (in re) and N/2 (in im).
    for (std::size_t position : {std::size_t{0}, half})
    {
        double value[2];
        for (int signal = 0; signal < 2; ++signal)
        {
            const double* re = spectrum.data() + static_cast<std::size_t>(signal) * designParts * n;
            auto bin = [&](std::size_t r) { return position == 0 ? re[r * n] : re[r * n + half]; };
            value[signal] = bin(0);
            for (std::size_t r = 1; r <= 3; ++r)
                value[signal] += 2.0 * combineFactors[(2 * r - 2) * stride + position] * bin(r);
        }
        place(positionBin[position], value[0], value[1]);
    }

    const double* tanHalf = combineFactors.data() + 6 * stride;
    for (std::size_t position = 1; position < half; ++position)
    {
        double value[2];
        for (int signal = 0; signal < 2; ++signal)
        {
            const double* re = spectrum.data() + static_cast<std::size_t>(signal) * designParts * n;
            double sum = re[position] + re[half + position] * tanHalf[position];
            for (std::size_t r = 1; r <= 3; ++r)
                sum += 2.0 * (combineFactors[(2 * r - 2) * stride + position] * re[r * n + position]
                              + combineFactors[(2 * r - 1) * stride + position] * re[r * n + half + position]);
            value[signal] = sum;
        }
        place(positionBin[position], value[0], value[1]);
    }
    for (std::size_t i = 0; i < n; ++i)
        correctionKernel[i] = sideKernel[i] - midKernel[i];
}

} // namespace vimbrel::dsp
