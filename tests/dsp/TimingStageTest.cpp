#include "dsp/TimingStage.h"
#include "dsp/BassNote.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace
{

using vimbrel::dsp::Biquad;
using vimbrel::dsp::TimingStage;

constexpr double pi = 3.141592653589793;

std::complex<double> response(const Biquad& s, double f, double sampleRate)
{
    const std::complex<double> zInv = std::polar(1.0, -2.0 * pi * f / sampleRate);
    return (s.b0 + zInv * (s.b1 + zInv * s.b2)) / (1.0 + zInv * (s.a1 + zInv * s.a2));
}

std::complex<double> response(const TimingStage& stage, double f)
{
    std::complex<double> h = 1.0;
    for (const auto& section : stage.sections)
        h *= response(section, f, stage.sampleRate);
    return h;
}

// Bilinear transform of the analogue fifth-order Butterworth high-pass, pre-warped at the corner.
double butterworthHighPassMagnitude(double f, double sampleRate)
{
    const double ratio = std::tan(pi * 22.28 / sampleRate) / std::tan(pi * f / sampleRate);
    return 1.0 / std::sqrt(1.0 + std::pow(ratio, 10.0));
}

bool isStable(const Biquad& s)
{
    // Both poles of 1 + a1 z^-1 + a2 z^-2 strictly inside the unit circle (stability triangle).
    return std::abs(s.a2) < 1.0 && std::abs(s.a1) < 1.0 + s.a2;
}

// Whether the all-pass sections carry the same coefficients.
bool sameAllPasses(const TimingStage& a, const TimingStage& b)
{
    for (int k = TimingStage::firstAllPass; k < TimingStage::numSections; ++k)
    {
        const auto& s = a.sections[static_cast<size_t>(k)];
        const auto& t = b.sections[static_cast<size_t>(k)];
        if (s.b0 != t.b0 || s.b1 != t.b1 || s.b2 != t.b2 || s.a1 != t.a1 || s.a2 != t.a2)
            return false;
    }
    return true;
}

struct Setting
{
    double shift, frequency, noteFrequency;
};

const Setting representativeSettings[] = {
    {1.0, 100.0, 55.0},     {0.0, 100.0, 55.0},     {1.5, 100.0, 55.0},   {1.5, 40.0, 32.703194},
    {1.5, 400.0, 123.4708}, {0.37, 250.0, 73.4162}, {1.2, 40.0, 38.8909}, {0.75, 400.0, 32.703194},
};

TimingStage preparedStage(double sampleRate, const Setting& setting)
{
    TimingStage stage;
    stage.prepare(sampleRate, false);
    stage.set(setting.shift, setting.frequency, setting.noteFrequency);
    return stage;
}

} // namespace

TEST(TimingStage, MagnitudeIsTheFifthOrderButterworthHighPassWhateverTheSetting)
{
    const double frequencies[] = {2.0,   10.0,   22.28,  30.0,    55.0,   100.0,
                                  440.0, 1000.0, 5000.0, 15000.0, 20000.0};

    for (const double sampleRate : {44100.0, 48000.0, 96000.0, 192000.0})
        for (const auto& setting : representativeSettings)
        {
            const auto stage = preparedStage(sampleRate, setting);
            for (const double f : frequencies)
            {
                const double expected = butterworthHighPassMagnitude(f, sampleRate);
                // Relative to the value, with a floor for the deep stop band. The cosine of a corner far
                // below the rate rounds to within w0^2 of 1, so the designed poles (and this comparison)
                // lose precision with the square of the rate over 48 kHz.
                const double conditioning = std::max(1.0, std::pow(sampleRate / 48000.0, 2.0));
                EXPECT_NEAR(std::abs(response(stage, f)), expected, (1e-9 * expected + 1e-13) * conditioning)
                    << "f = " << f << " at " << sampleRate << " Hz, shift " << setting.shift;
            }
            EXPECT_NEAR(20.0 * std::log10(std::abs(response(stage, 22.28))), -3.0103, 1e-4);
        }
}

TEST(TimingStage, ImpulseResponseCarriesTheSameMagnitudeAsTheDesign)
{
    // The cascade as run by process, measured by a direct DFT of its impulse response (1.5 s is long
    // enough for the slowest pole, the all-pass near 28 Hz with Q 2, to decay below 1e-13).
    constexpr double sampleRate = 48000.0;
    auto stage = preparedStage(sampleRate, {1.5, 100.0, 55.0});

    std::vector<double> impulseResponse(72000);
    for (size_t n = 0; n < impulseResponse.size(); ++n)
        impulseResponse[n] = stage.process(n == 0 ? 1.0 : 0.0);

    for (const double f : {15.0, 22.28, 43.6, 61.5, 104.5, 1000.0, 12000.0})
    {
        std::complex<double> sum = 0.0;
        for (size_t n = 0; n < impulseResponse.size(); ++n)
            sum += impulseResponse[n] * std::polar(1.0, -2.0 * pi * f * static_cast<double>(n) / sampleRate);

        const auto designed = response(stage, f);
        EXPECT_NEAR(std::abs(sum), butterworthHighPassMagnitude(f, sampleRate), 1e-9) << "f = " << f;
        EXPECT_NEAR(std::abs(sum - designed), 0.0, 1e-9) << "f = " << f;
    }
}

TEST(TimingStage, AllPassSectionsHaveUnitMagnitudeAndShiftThePhase)
{
    for (const double sampleRate : {44100.0, 48000.0, 96000.0})
        for (const auto& setting : representativeSettings)
        {
            const auto stage = preparedStage(sampleRate, setting);
            for (int k = TimingStage::firstAllPass; k < TimingStage::numSections; ++k)
            {
                // Mirror-image numerator and denominator make |H| = 1 exactly; the evaluated magnitude
                // then only carries the rounding of evaluating near the poles.
                const auto& section = stage.sections[static_cast<size_t>(k)];
                EXPECT_EQ(section.b2, 1.0);
                EXPECT_EQ(section.b0, section.a2);
                EXPECT_EQ(section.b1, section.a1);
                for (double f = 1.0; f < 0.5 * sampleRate; f *= 1.37)
                    EXPECT_NEAR(std::abs(response(section, f, sampleRate)), 1.0, 1e-9);
            }
        }

    // Shift moves the low end's phase: at 60 Hz the full shift turns it well away from no shift.
    const auto neutral = preparedStage(48000.0, {0.0, 100.0, 55.0});
    const auto shifted = preparedStage(48000.0, {1.0, 100.0, 55.0});
    EXPECT_GT(std::abs(std::arg(response(shifted, 60.0) / response(neutral, 60.0))), 1.0);
}

namespace
{

struct PlacementCase
{
    Setting setting;
    double sampleRate;
    double frequencies[6];
    double qs[6];
};

// Reference placements, computed independently in double precision from the table and the placement
// formulas (geometric frequency interpolation, linear Q interpolation, scaling, 0.45 x rate limit).
const PlacementCase placementCases[] = {
    {{1.0, 100.0, 55.0},
     48000.0,
     {48.117320232574613, 59.061188395308974, 106.96845958890557, 524.29546764834038, 20100.062675696448,
      12192.783478334281},
     {0.83167887790000006, 1.2064789469999999, 0.78120464189999983, 0.79680441680000014, 0.44221501929999985,
      0.35448656070000006}},
    {{1.0, 100.0, 55.0},
     44100.0,
     {48.117320232574613, 59.061188395308974, 106.96845958890557, 524.29546764834038, 19845.0,
      12192.783478334281},
     {0.83167887790000006, 1.2064789469999999, 0.78120464189999983, 0.79680441680000014, 0.44221501929999985,
      0.35448656070000006}},
    {{0.0, 100.0, 55.0},
     48000.0,
     {20100.062675696448, 20100.062675696448, 20100.062675696448, 20100.062675696448, 20100.062675696448,
      20100.062675696448},
     {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}},
    {{1.5, 100.0, 55.0},
     48000.0,
     {43.594644071018941, 61.50111955756779, 104.49979761381788, 53.579706238254758, 214.95135873549162,
      524.81150524949476},
     {0.78914977505000006, 1.2741636079999998, 0.90937741674999995, 1.1148705299999999, 0.53005111839999974,
      1.1074797334999997}},
    {{1.0, 100.0, 32.70319366455078},
     48000.0,
     {46.157973444932828, 36.831438450320064, 111.20251131727697, 641.75762552131255, 13741.730305793511,
      13741.730305793511},
     {0.84573194521759998, 1.0506943118844509, 0.46350178246898521, 0.63427887806955063, 0.53620578842165711,
      0.53643853752187398}},
    {{1.0, 100.0, 123.4708251953125},
     48000.0,
     {66.198728867343107, 81.687809246097345, 146.22766214359402, 711.7733259282254, 21600.0,
      13775.391014962639},
     {0.83188539789151572, 1.2169294812440341, 0.79115128245984712, 0.77160388323502338, 0.47133565892594842,
      0.34780103024829834}},
    {{0.37, 250.0, 73.41619873046875},
     96000.0,
     {4255.0197666016438, 176.19503037500178, 43200.0, 43200.0, 43200.0, 43200.0},
     {0.30636291484810929, 0.87919471237786462, 0.42609502246103792, 0.42637850125080123, 0.42634988914507826,
      0.4263740801952498}},
    {{1.2, 40.0, 38.890872955322266},
     44100.0,
     {14.502330665648158, 18.558679674020389, 31.154341692890856, 102.49559233164136, 6332.828454158057,
      405.29548292653379},
     {0.87784514191348895, 1.2973933199888306, 0.85259982401880463, 0.46960760423690528, 0.67230289601408644,
      0.51203927758762491}},
};

void expectSameCoefficients(const Biquad& actual, const Biquad& expected)
{
    const auto near = [](double a, double b) { EXPECT_NEAR(a, b, 1e-12 * std::max(1.0, std::abs(b))); };
    near(actual.b0, expected.b0);
    near(actual.b1, expected.b1);
    near(actual.b2, expected.b2);
    near(actual.a1, expected.a1);
    near(actual.a2, expected.a2);
}

// Centre frequency and Q recovered from an all-pass section's coefficients.
std::pair<double, double> allPassPlacement(const Biquad& s, double sampleRate)
{
    const double alpha = (1.0 - s.a2) / (1.0 + s.a2);
    const double w0 = std::acos(-0.5 * s.a1 * (1.0 + alpha));
    return {w0 * sampleRate / (2.0 * pi), std::sin(w0) / (2.0 * alpha)};
}

} // namespace

TEST(TimingStage, PlacesTheAllPassSectionsFromTheTable)
{
    for (const auto& c : placementCases)
    {
        SCOPED_TRACE("shift " + std::to_string(c.setting.shift) + ", note " +
                     std::to_string(c.setting.noteFrequency) + " Hz, rate " + std::to_string(c.sampleRate));
        const auto stage = preparedStage(c.sampleRate, c.setting);
        for (int k = 0; k < TimingStage::numAllPasses; ++k)
        {
            Biquad expected;
            expected.setAllPass(c.frequencies[k], c.qs[k], c.sampleRate);
            expectSameCoefficients(stage.sections[static_cast<size_t>(TimingStage::firstAllPass + k)],
                                   expected);
        }
    }
}

TEST(TimingStage, PlacesTheSectionsAtFullShiftOnA1AsTheRoundedFiguresSay)
{
    // Figures rounded to the digits shown for "Timing Shift" 100 %, "Timing Frequency" 100 Hz, A1 at 48 kHz.
    const double frequencies[] = {48.117, 59.061, 106.969, 524.296, 20100.063, 12192.784};
    const double qs[] = {0.831679, 1.206479, 0.781205, 0.796804, 0.442215, 0.354487};

    const auto stage = preparedStage(48000.0, {1.0, 100.0, 55.0});
    for (int k = 0; k < TimingStage::numAllPasses; ++k)
    {
        const auto [f, q] =
            allPassPlacement(stage.sections[static_cast<size_t>(TimingStage::firstAllPass + k)], 48000.0);
        EXPECT_NEAR(f, frequencies[k], 2e-5 * frequencies[k]) << "section " << k;
        EXPECT_NEAR(q, qs[k], 1e-6) << "section " << k;
    }

    // The parked fifth section is held to 0.45 x the rate at 44.1 kHz and on B2 at 48 kHz.
    EXPECT_NEAR(allPassPlacement(preparedStage(44100.0, {1.0, 100.0, 55.0}).sections[7], 44100.0).first,
                19845.0, 1e-6);
    EXPECT_NEAR(
        allPassPlacement(preparedStage(48000.0, {1.0, 100.0, 123.4708251953125}).sections[7], 48000.0).first,
        21600.0, 1e-6);
}

TEST(TimingStage, PrepareDesignsTheHighPassAndTheNeutralSettingAndClearsTheState)
{
    TimingStage stage;
    stage.prepare(48000.0, false);
    stage.set(1.5, 40.0, 123.47);
    for (int n = 0; n < 100; ++n)
        stage.process(std::sin(0.01 * n));

    stage.prepare(96000.0, true);
    EXPECT_EQ(stage.sampleRate, 96000.0);

    Biquad firstOrder, pair1, pair2;
    firstOrder.setFirstOrderHighPass(22.28, 96000.0);
    pair1.setHighPass(22.28, (std::sqrt(5.0) - 1.0) / 2.0, 96000.0);
    pair2.setHighPass(22.28, (std::sqrt(5.0) + 1.0) / 2.0, 96000.0);
    expectSameCoefficients(stage.sections[0], firstOrder);
    EXPECT_EQ(stage.sections[0].b2, 0.0);
    EXPECT_EQ(stage.sections[0].a2, 0.0);
    expectSameCoefficients(stage.sections[1], pair1);
    expectSameCoefficients(stage.sections[2], pair2);

    const auto neutral = preparedStage(96000.0, {1.0, 100.0, 55.0});
    for (size_t i = 0; i < stage.sections.size(); ++i)
    {
        expectSameCoefficients(stage.sections[i], neutral.sections[i]);
        EXPECT_EQ(stage.sections[i].z1, 0.0);
        EXPECT_EQ(stage.sections[i].z2, 0.0);
    }
}

TEST(TimingStage, ASettingChangeKeepsEveryStateAndTheHighPass)
{
    auto stage = preparedStage(48000.0, {1.0, 100.0, 55.0});
    for (int n = 0; n < 500; ++n)
        stage.process(std::sin(2.0 * pi * 50.0 * n / 48000.0));

    const auto before = stage.sections;
    stage.set(0.3, 400.0, 98.0);

    for (size_t i = 0; i < before.size(); ++i)
    {
        EXPECT_EQ(stage.sections[i].z1, before[i].z1);
        EXPECT_EQ(stage.sections[i].z2, before[i].z2);
    }
    for (size_t i = 0; i < TimingStage::firstAllPass; ++i)
        expectSameCoefficients(stage.sections[i], before[i]);
    EXPECT_NE(stage.sections[3].a1, before[3].a1);
}

TEST(TimingStage, HasNoLatencyInEitherMode)
{
    for (const double sampleRate : {44100.0, 48000.0, 96000.0})
        for (const bool lowLatency : {false, true})
        {
            TimingStage stage;
            stage.prepare(sampleRate, lowLatency);
            EXPECT_EQ(stage.latency(), 0);
        }
}

TEST(TimingStage, StaysStableAndFiniteFrom8kHzTo384kHz)
{
    const Setting extremes[] = {{0.0, 40.0, 32.703194}, {1.5, 400.0, 123.4708}, {1.5, 40.0, 32.703194},
                                {0.0, 400.0, 123.4708}, {1.0, 100.0, 55.0},     {0.4, 400.0, 123.4708}};
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);

    for (const double sampleRate : {8000.0, 11025.0, 16000.0, 22050.0, 32000.0, 44100.0, 48000.0, 88200.0,
                                    96000.0, 176400.0, 192000.0, 384000.0})
        for (const auto& setting : extremes)
        {
            auto stage = preparedStage(sampleRate, setting);
            for (const auto& section : stage.sections)
                EXPECT_TRUE(isStable(section)) << sampleRate << " Hz";

            double peak = 0.0;
            for (int n = 0; n < 20000; ++n)
            {
                const double y = stage.process(noise(random));
                ASSERT_TRUE(std::isfinite(y));
                peak = std::max(peak, std::abs(y));
            }
            EXPECT_LT(peak, 8.0) << sampleRate << " Hz";
        }
}

TEST(TimingStage, OutOfRangeSettingsLeaveEverySectionStable)
{
    auto stage = preparedStage(48000.0, {1.0, 100.0, 55.0});
    const Setting odd[] = {{std::nan(""), 100.0, 55.0}, {1.0, std::nan(""), 55.0},
                           {1.0, 100.0, std::nan("")},  {1.0, 0.0, 55.0},
                           {1.0, -100.0, 55.0},         {1.0, 100.0, 0.0},
                           {-3.0, 100.0, 55.0},         {50.0, 1e9, 55.0}};
    for (const auto& setting : odd)
    {
        stage.set(setting.shift, setting.frequency, setting.noteFrequency);
        for (const auto& section : stage.sections)
        {
            EXPECT_TRUE(isStable(section));
            EXPECT_TRUE(std::isfinite(section.b0) && std::isfinite(section.b1) && std::isfinite(section.a1));
        }
        EXPECT_TRUE(std::isfinite(stage.process(0.5)));
    }

    // Taken up while playing, each lands on the same design, finite all the way.
    auto playing = preparedStage(48000.0, {1.0, 100.0, 55.0});
    for (const auto& setting : odd)
    {
        playing.retune(setting.shift, setting.frequency, setting.noteFrequency);
        for (int n = 0; n < 30000; ++n)
            ASSERT_TRUE(std::isfinite(playing.process(std::sin(0.01 * n))));
        stage.set(setting.shift, setting.frequency, setting.noteFrequency);
        EXPECT_TRUE(sameAllPasses(playing, stage));
    }
}

TEST(BassNoteFrequency, GivesTheEqualTemperedNoteInSinglePrecision)
{
    EXPECT_EQ(vimbrel::dsp::bassNoteFrequency(9.0f), 55.0f);
    EXPECT_EQ(vimbrel::dsp::bassNoteFrequency(9.7f), 55.0f); // the raw value is truncated to its index

    for (int index = 0; index < 24; ++index)
    {
        const double expected = 440.0 * std::pow(2.0, (index - 45) / 12.0);
        EXPECT_NEAR(vimbrel::dsp::bassNoteFrequency(static_cast<float>(index)), expected, 2e-7 * expected);
    }
    EXPECT_NEAR(vimbrel::dsp::bassNoteFrequency(0.0f), 32.7032, 1e-4);
    EXPECT_NEAR(vimbrel::dsp::bassNoteFrequency(23.0f), 123.4708, 1e-4);

    // Outside the choice's range the nearest note is held.
    EXPECT_EQ(vimbrel::dsp::bassNoteFrequency(-4.0f), vimbrel::dsp::bassNoteFrequency(0.0f));
    EXPECT_EQ(vimbrel::dsp::bassNoteFrequency(99.0f), vimbrel::dsp::bassNoteFrequency(23.0f));
    EXPECT_EQ(vimbrel::dsp::bassNoteFrequency(std::nanf("")), vimbrel::dsp::bassNoteFrequency(0.0f));
}

namespace
{

// A kick every 250 ms falling from 110 to 50 Hz, a bass note and noise: material whose low end the
// all-pass sections turn, with the kick's fall keeping every low section busy.
std::vector<double> bandMaterial(size_t length, double sampleRate)
{
    std::mt19937 random(23);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::vector<double> x(length);
    double kickPhase = 0.0;
    for (size_t n = 0; n < length; ++n)
    {
        const double t = static_cast<double>(n) / sampleRate;
        const double beat = std::fmod(t, 0.25);
        kickPhase += 2.0 * pi * (50.0 + 60.0 * std::exp(-beat * 30.0)) / sampleRate;
        x[n] = 0.6 * std::exp(-beat * 10.0) * std::sin(kickPhase) + 0.2 * std::sin(2.0 * pi * 41.2 * t) +
               noise(random);
    }
    return x;
}

std::vector<double> heldOutput(double sampleRate, const Setting& setting, const std::vector<double>& x)
{
    auto stage = preparedStage(sampleRate, setting);
    std::vector<double> y(x.size());
    for (size_t n = 0; n < x.size(); ++n)
        y[n] = stage.process(x[n]);
    return y;
}

double peakOf(const std::vector<double>& x)
{
    double peak = 0.0;
    for (const double v : x)
        peak = std::max(peak, std::abs(v));
    return peak;
}

struct RetuneCase
{
    Setting from, to;
    double sampleRate;
};

// End to end on each timing setting, both ways, at three rates; then onto the slowest single pole any
// setting places (123 %, 40 Hz, C1) and onto and off the setting with the longest run-in (150 %, 40 Hz,
// C1), from and to the fastest.
const RetuneCase retuneCases[] = {
    {{0.0, 100.0, 55.0}, {1.5, 100.0, 55.0}, 48000.0},
    {{1.5, 100.0, 55.0}, {0.0, 100.0, 55.0}, 48000.0},
    {{1.0, 40.0, 55.0}, {1.0, 400.0, 55.0}, 44100.0},
    {{1.0, 400.0, 55.0}, {1.0, 40.0, 55.0}, 96000.0},
    {{1.0, 100.0, 32.703194}, {1.0, 100.0, 123.4708}, 48000.0},
    {{1.0, 100.0, 123.4708}, {1.0, 100.0, 32.703194}, 44100.0},
    {{0.0, 400.0, 123.4708}, {1.23, 40.0, 32.703194}, 48000.0},
    {{0.0, 400.0, 123.4708}, {1.5, 40.0, 32.703194}, 48000.0},
    {{1.5, 40.0, 32.703194}, {0.0, 400.0, 123.4708}, 96000.0},
};

} // namespace

TEST(TimingStage, ARetunePlaysTheOldSettingOnThenCrossfadesToWhatTheNewOneMakesOfTheSameInput)
{
    for (const auto& c : retuneCases)
    {
        SCOPED_TRACE("shift " + std::to_string(c.from.shift) + " -> " + std::to_string(c.to.shift) +
                     ", frequency " + std::to_string(c.from.frequency) + " -> " + std::to_string(c.to.frequency) +
                     ", note " + std::to_string(c.from.noteFrequency) + " -> " +
                     std::to_string(c.to.noteFrequency) + " Hz at " + std::to_string(c.sampleRate));
        const auto x = bandMaterial(static_cast<size_t>(2.5 * c.sampleRate), c.sampleRate);
        const auto before = heldOutput(c.sampleRate, c.from, x);
        const auto after = heldOutput(c.sampleRate, c.to, x);
        const double peak = std::max(peakOf(before), peakOf(after));

        // The change comes mid-kick, with the low sections at their fullest.
        const size_t change = static_cast<size_t>(1.03 * c.sampleRate);
        auto stage = preparedStage(c.sampleRate, c.from);
        std::vector<double> y(x.size());
        for (size_t n = 0; n < x.size(); ++n)
        {
            if (n == change)
                stage.retune(c.to.shift, c.to.frequency, c.to.noteFrequency);
            y[n] = stage.process(x[n]);
        }

        // Until the new sections come in, the old ones play on untouched; they come in within 7 ms.
        size_t start = 0;
        while (start < x.size() && y[start] == before[start])
            ++start;
        ASSERT_GE(start, change);
        EXPECT_LE(static_cast<double>(start - change), 0.007 * c.sampleRate);

        // Then 10 ms of crossfade, by equal steps, from what the old setting makes of the input to what the
        // new setting makes of it (each heard as if it had always been set).
        const auto fade = static_cast<size_t>(std::lround(0.01 * c.sampleRate));
        double worst = 0.0;
        for (size_t j = 0; j < fade; ++j)
        {
            const size_t n = start + j;
            const double weight = static_cast<double>(j + 1) / static_cast<double>(fade);
            worst = std::max(worst, std::abs(y[n] - (before[n] + weight * (after[n] - before[n]))));
        }
        EXPECT_LE(worst, 1e-4 * peak);

        // From then on the sections are the new design's, and once what the run-in left out has died
        // away (1 s), the output is a freshly designed stage's.
        EXPECT_TRUE(sameAllPasses(stage, preparedStage(c.sampleRate, c.to)));
        for (size_t n = change + static_cast<size_t>(c.sampleRate); n < x.size(); ++n)
            ASSERT_NEAR(y[n], after[n], 1e-9 * peak) << "sample " << n;
    }
}

TEST(TimingStage, ASettingAskedForWhileOneIsTakenUpWaitsForItAndTheLatestWins)
{
    constexpr double sampleRate = 48000.0;
    const Setting a{0.0, 100.0, 55.0}, b{1.5, 40.0, 32.703194}, c{0.7, 250.0, 55.0}, d{1.2, 400.0, 123.4708};
    const auto x = bandMaterial(96000, sampleRate);
    const double peak = std::max({peakOf(heldOutput(sampleRate, a, x)), peakOf(heldOutput(sampleRate, b, x)),
                                  peakOf(heldOutput(sampleRate, d, x))});
    const auto heldD = heldOutput(sampleRate, d, x);

    // b comes first; c and d are asked for while it is still being run in and crossfaded.
    auto stage = preparedStage(sampleRate, a);
    std::vector<TimingStage> designsHeard{preparedStage(sampleRate, a)};
    double outputPeak = 0.0;
    for (size_t n = 0; n < x.size(); ++n)
    {
        if (n == 20000)
            stage.retune(b.shift, b.frequency, b.noteFrequency);
        if (n == 20100)
            stage.retune(c.shift, c.frequency, c.noteFrequency);
        if (n == 20500)
            stage.retune(d.shift, d.frequency, d.noteFrequency);
        const double y = stage.process(x[n]);
        outputPeak = std::max(outputPeak, std::abs(y));
        if (!sameAllPasses(stage, designsHeard.back()))
            designsHeard.push_back(stage);
        if (n >= 20000 + static_cast<size_t>(sampleRate))
        {
            ASSERT_NEAR(y, heldD[n], 1e-9 * peak) << "sample " << n;
        }
    }

    ASSERT_EQ(designsHeard.size(), 3u);
    EXPECT_TRUE(sameAllPasses(designsHeard[1], preparedStage(sampleRate, b)));
    EXPECT_TRUE(sameAllPasses(designsHeard[2], preparedStage(sampleRate, d)));
    EXPECT_LE(outputPeak, peak * (1.0 + 1e-3));
}

TEST(TimingStage, SetDesignsAtOnceAndDropsTheSettingsBeingTakenUp)
{
    constexpr double sampleRate = 48000.0;
    auto stage = preparedStage(sampleRate, {0.0, 100.0, 55.0});
    const auto designed = preparedStage(sampleRate, {1.0, 40.0, 98.0});
    const auto later = preparedStage(sampleRate, {0.3, 200.0, 55.0});
    const auto x = bandMaterial(48000, sampleRate);
    for (size_t n = 0; n < x.size(); ++n)
    {
        // One setting being run in and one waiting for it when `set` comes; a later retune then leads to
        // its own setting and to nothing else.
        if (n == 1000)
            stage.retune(1.5, 100.0, 55.0);
        if (n == 1100)
            stage.retune(0.5, 300.0, 55.0);
        if (n == 1200)
            stage.set(1.0, 40.0, 98.0);
        if (n == 24000)
            stage.retune(0.3, 200.0, 55.0);
        stage.process(x[n]);
        if (n >= 1200)
        {
            ASSERT_TRUE(sameAllPasses(stage, designed) || (n > 24000 && sameAllPasses(stage, later)))
                << "sample " << n;
        }
    }
    EXPECT_TRUE(sameAllPasses(stage, later));
}
