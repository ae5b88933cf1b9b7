// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter's capture clock and microphone calibration without a sound card:
// the drift found in synthetic captures whose clock runs off by a known
// fraction (made by resampling a measurement on the playback clock), the
// capture brought back to the playback clock, and the calibration file read,
// interpolated and taken out.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/sound.h"
#include "calibration.h"
#include "clock_drift.h"
#include "spectral/resample.h"
#include "spectral/sweep.h"

namespace {

constexpr int kRate = 48000;
constexpr int kTaps = 32768;  // the sweep at 48000 Hz

using Signal = std::vector<double>;

// A small room for each output channel: its direct sound and a few
// reflections (sample, level).
struct Tap {
    int at;
    double level;
};
const std::vector<Tap> kRooms[2] = {{{100, 0.5}, {260, 0.2}, {900, -0.12}, {2400, 0.05}},
                                    {{480, -0.4}, {700, 0.15}, {1300, 0.1}, {3100, -0.04}}};

// What the microphone hears on the playback clock: each output channel's
// passes periods of the sweep in turn, through its room, then silence to
// total samples.
Signal measurement_on_playback_clock(int period, int passes, std::size_t total)
{
    SOUND* sweep = swept_sine(kTaps, kRate);
    Signal heard(total, 0.0);
    for (int j = 0; j < 2; ++j)
        for (int r = 0; r < passes; ++r) {
            const std::size_t start = (static_cast<std::size_t>(j) * passes + r) * static_cast<std::size_t>(period);
            for (const Tap& t : kRooms[j])
                for (int i = 0; i < kTaps; ++i)
                    if (start + static_cast<std::size_t>(t.at + i) < total)
                        heard[start + static_cast<std::size_t>(t.at + i)] += 0.5 * t.level * sweep->buffs[0][i];
        }
    sound_delete(sweep);
    return heard;
}

// The same heard by a converter (1 + ppm / 1e6) times as fast: resampled,
// with noise and 16-bit rounding.
std::vector<float> captured(const Signal& heard, double ppm, double noise)
{
    Signal fast;
    std::string reason;
    EXPECT_TRUE(resample_signal(heard.data(), heard.size(), kRate, kRate * (1 + ppm * 1e-6), fast, reason)) << reason;
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0.0, noise);
    std::vector<float> out(fast.size());
    for (std::size_t i = 0; i < fast.size(); ++i)
        out[i] = static_cast<float>(std::round((fast[i] + gauss(random)) * 32768.0) / 32768.0);
    return out;
}

struct DriftCase {
    double ppm;
    int period;
    int passes;
};

TEST(ClockDrift, FoundInEveryPeriodToAFewHundredthsOfAPpm)
{
    // Interval 0 and 1 s, the first pass and a repeat count of 1 to 4, both
    // ways, up to the most that is corrected.
    const DriftCase cases[] = {{0.0, kTaps, 2},     {20.0, 48000, 3},    {-100.0, kTaps, 2}, {300.0, 48000, 5},
                               {-300.0, kTaps, 3}, {-1000.0, 48000, 2}, {2000.0, kTaps, 3}};
    for (const DriftCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ppm << " ppm, period " << c.period << ", " << c.passes << " passes");
        const std::size_t total = 2U * static_cast<std::size_t>(c.passes * c.period) + 10000U;
        const std::vector<float> capture = captured(measurement_on_playback_clock(c.period, c.passes, total), c.ppm, 1e-4);
        const clock_drift d = clock_drift_estimate(capture.data(), capture.size(), c.period, c.passes, 2);
        EXPECT_TRUE(d.measured);
        EXPECT_NEAR(d.ppm, c.ppm, 0.05);
    }
}

TEST(ClockDrift, SamplesLostInOnePeriodDoNotMoveTheDrift)
{
    // A card that dropped 37 samples in the fourth of five periods of output
    // channel 0: every later period lies 37 samples early.
    const int passes = 5;
    const std::size_t total = 2U * passes * kTaps + 10000U;
    std::vector<float> capture = captured(measurement_on_playback_clock(kTaps, passes, total), 100.0, 1e-4);
    capture.erase(capture.begin() + 3 * kTaps + 5000, capture.begin() + 3 * kTaps + 5037);
    const clock_drift d = clock_drift_estimate(capture.data(), capture.size(), kTaps, passes, 2);
    EXPECT_TRUE(d.measured);
    EXPECT_NEAR(d.ppm, 100.0, 0.05);
}

TEST(ClockDrift, FarBeyondTheMostItIsStillFoundToRefuseIt)
{
    const std::size_t total = 2U * 3U * kTaps + 10000U;
    const std::vector<float> capture = captured(measurement_on_playback_clock(kTaps, 3, total), -8000.0, 1e-4);
    const clock_drift d = clock_drift_estimate(capture.data(), capture.size(), kTaps, 3, 2);
    EXPECT_TRUE(d.measured);
    EXPECT_NEAR(d.ppm, -8000.0, 50.0);
}

TEST(ClockDrift, SilenceOrNoiseAloneIsNotMeasuredAndOneSilentLoudspeakerIsNoHarm)
{
    const std::size_t total = 2U * 3U * kTaps + 10000U;
    const std::vector<float> silence(total, 0.0F);
    EXPECT_FALSE(clock_drift_estimate(silence.data(), silence.size(), kTaps, 3, 2).measured);
    const std::vector<float> noise = captured(Signal(total, 0.0), 0.0, 0.01);
    const clock_drift from_noise = clock_drift_estimate(noise.data(), noise.size(), kTaps, 3, 2);
    EXPECT_FALSE(from_noise.measured);
    EXPECT_EQ(from_noise.ppm, 0.0);

    // Output channel 1 unheard: channel 0's periods alone give the drift.
    Signal heard = measurement_on_playback_clock(kTaps, 3, total);
    std::fill(heard.begin() + 3 * kTaps, heard.end(), 0.0);
    const std::vector<float> capture = captured(heard, 100.0, 1e-4);
    const clock_drift d = clock_drift_estimate(capture.data(), capture.size(), kTaps, 3, 2);
    EXPECT_TRUE(d.measured);
    EXPECT_NEAR(d.ppm, 100.0, 0.05);
}

// The level (dB) of x - y over y, in the bins up to 20 kHz of one period
// from start: the compensated capture against the measurement as the
// playback clock would have heard it, fractional alignment included.
double error_up_to_20k_db(const Signal& x, const Signal& y, std::size_t start, int period)
{
    const auto n = static_cast<std::size_t>(period);
    Signal a(x.begin() + static_cast<std::ptrdiff_t>(start), x.begin() + static_cast<std::ptrdiff_t>(start + n));
    Signal b(y.begin() + static_cast<std::ptrdiff_t>(start), y.begin() + static_cast<std::ptrdiff_t>(start + n));
    std::vector<std::complex<double>> fa(n / 2 + 1), fb(n / 2 + 1);
    fftw_plan pa = fftw_plan_dft_r2c_1d(period, a.data(), reinterpret_cast<fftw_complex*>(fa.data()), FFTW_ESTIMATE);
    fftw_plan pb = fftw_plan_dft_r2c_1d(period, b.data(), reinterpret_cast<fftw_complex*>(fb.data()), FFTW_ESTIMATE);
    fftw_execute(pa);
    fftw_execute(pb);
    fftw_destroy_plan(pa);
    fftw_destroy_plan(pb);
    double error = 0.0, power = 0.0;
    for (std::size_t k = 1; k < fa.size() && static_cast<double>(k) * kRate / period <= 20000.0; ++k) {
        error += std::norm(fa[k] - fb[k]);
        power += std::norm(fb[k]);
    }
    return 10 * std::log10(error / power);
}

TEST(ClockDrift, TheCompensatedCaptureLiesOnThePlaybackClock)
{
    for (const double ppm : {-300.0, 20.0, 1000.0}) {
        SCOPED_TRACE(testing::Message() << ppm << " ppm");
        const int passes = 3;
        const std::size_t total = 2U * passes * kTaps + 12000U;
        const Signal heard = measurement_on_playback_clock(kTaps, passes, total);
        const std::vector<float> capture = captured(heard, ppm, 0.0);
        Signal back;
        std::string reason;
        ASSERT_TRUE(clock_drift_compensate(capture.data(), capture.size(), ppm, kRate, back, reason)) << reason;
        ASSERT_GE(back.size(), 2U * passes * kTaps);
        // The last period of each output channel, where the slip is largest.
        for (const std::size_t period : {2U, 5U})
            EXPECT_LT(error_up_to_20k_db(back, heard, period * kTaps, kTaps), -80.0) << "period " << period;
    }
}

TEST(ClockDrift, OnOneClockTheCaptureIsKeptAsItIs)
{
    const std::size_t total = 2U * 2U * kTaps + 10000U;
    const std::vector<float> capture = captured(measurement_on_playback_clock(kTaps, 2, total), 0.0, 1e-4);
    const clock_drift d = clock_drift_estimate(capture.data(), capture.size(), kTaps, 2, 2);
    EXPECT_LT(std::fabs(d.ppm), 0.005);
    Signal kept;
    std::string reason;
    ASSERT_TRUE(clock_drift_compensate(capture.data(), capture.size(), d.ppm, kRate, kept, reason)) << reason;
    ASSERT_EQ(kept.size(), capture.size());
    for (std::size_t i = 0; i < kept.size(); ++i)
        ASSERT_EQ(kept[i], static_cast<double>(capture[i])) << i;
}

// A calibration file as microphones ship it.
const char* const kMicrophoneFile =
    "\xEF\xBB\xBF\"Sens Factor =-.7dB, SERNO: 7023456\"\r\n"
    "*1000Hz -40.3\r\n"
    "# 90 degrees\r\n"
    "\r\n"
    "20 -2.5 10\r\n"
    "200\t0.0\r\n"
    "  2000 0.5 -3.2\r\n"
    "20000 3.0\r\n";

TEST(Calibration, ReadsTheFilesMicrophonesShipWith)
{
    std::vector<calibration_point> points;
    std::string reason;
    ASSERT_TRUE(calibration_parse(kMicrophoneFile, points, reason)) << reason;
    ASSERT_EQ(points.size(), 4U);
    EXPECT_EQ(points[0].hz, 20.0);
    EXPECT_EQ(points[0].db, -2.5);
    EXPECT_EQ(points[1].hz, 200.0);
    EXPECT_EQ(points[3].db, 3.0);
}

// Header lines are known by their first character after any blanks, and
// numbers in every decimal form are read.
TEST(Calibration, ReadsIndentedHeadersAndEveryDecimalForm)
{
    struct Case {
        const char* text;
        std::vector<calibration_point> points;
    };
    const Case cases[] = {
        {"  # note\n\t*1000Hz -40\n \t\"Sens Factor =-.7dB\"\n20 1\n30 2\n", {{20.0, 1.0}, {30.0, 2.0}}},
        {".5e2 -1\n+100 -.5\n1E3 2.\n2e+3 +0\n", {{50.0, -1.0}, {100.0, -0.5}, {1000.0, 2.0}, {2000.0, 0.0}}},
        {"20 -0 -0\n00030 1e-300\n", {{20.0, 0.0}, {30.0, 1e-300}}},
    };
    for (const Case& c : cases) {
        std::vector<calibration_point> points;
        std::string reason;
        ASSERT_TRUE(calibration_parse(c.text, points, reason)) << c.text << ": " << reason;
        ASSERT_EQ(points.size(), c.points.size()) << c.text;
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_EQ(points[i].hz, c.points[i].hz) << c.text;
            EXPECT_EQ(points[i].db, c.points[i].db) << c.text;
        }
    }
}

TEST(Calibration, RefusesWhatIsNotACalibrationNamingTheLine)
{
    struct Case {
        std::string text;
        std::string reason;
    };
    const std::string kDecimal = "numbers must be written in decimal (digits, a point, an exponent)";
    const std::string kSmall = "a frequency too close to 0 Hz to compute with";
    const std::string kSpan = "a frequency too far above the one before to interpolate between";
    const Case cases[] = {
        {"20 1\nFrequency Level\n", "line 2: neither \"frequency_Hz deviation_dB [phase_deg]\" nor a header line"},
        {"20 1\n30\n", "line 2: neither \"frequency_Hz deviation_dB [phase_deg]\" nor a header line"},
        {"20 1 0 5\n30 1\n", "line 1: neither \"frequency_Hz deviation_dB [phase_deg]\" nor a header line"},
        {"20 1\n30 1dB\n", "line 2: neither \"frequency_Hz deviation_dB [phase_deg]\" nor a header line"},
        {"# only one\n20 1\n", "fewer than 2 points"},
        {"", "fewer than 2 points"},
        {"20 1\n20 2\n", "line 2: the frequencies must ascend"},
        {"200 1\n20 2\n", "line 2: the frequencies must ascend"},
        {"20 1\n30 40.5\n", "line 2: a deviation beyond +-40 dB"},
        {"20 -41\n30 1\n", "line 1: a deviation beyond +-40 dB"},
        {"20 nan\n30 1\n", "line 1: a number that is not finite"},
        {"20 1\ninf 1\n", "line 2: a number that is not finite"},
        {"20 1\n30 1 nan\n", "line 2: a number that is not finite"},
        {"0 1\n30 1\n", "line 1: the frequency must be above 0 Hz"},
        // One notation, as the room target's: decimal only.
        {"0x10 1\n30 1\n", "line 1: " + kDecimal},
        {"20 1\n30 0x1p3\n", "line 2: " + kDecimal},
        {"20 1\n30 1,5\n", "line 2: neither \"frequency_Hz deviation_dB [phase_deg]\" nor a header line"},
        {"20 1\n+-30 1\n", "line 2: neither \"frequency_Hz deviation_dB [phase_deg]\" nor a header line"},
        {"20 1\n30 1e\n", "line 2: neither \"frequency_Hz deviation_dB [phase_deg]\" nor a header line"},
        {"20 1\n1e400 1\n", "line 2: a number beyond the range of a double"},
        {"20 1\n30 1e-400\n", "line 2: a number beyond the range of a double"},
        // A NUL byte anywhere, in a comment too: not a text file.
        {std::string("# a\0b\n20 1\n30 1\n", 14), "line 1: a NUL byte; a calibration is a text file"},
        {std::string("20 1\n30 1\0\n", 11), "line 2: a NUL byte; a calibration is a text file"},
        // Frequencies whose interpolation would not be finite.
        {"1e-320 0\n1e-310 1\n1000 2\n", "line 1: " + kSmall},
        {"20 0\n2e-308 1\n", "line 2: " + kSmall},
        {"1e-305 0\n1e5 1\n", "line 2: " + kSpan},
        {"-20 1\n30 1\n", "line 1: the frequency must be above 0 Hz"},
    };
    for (const Case& c : cases) {
        std::vector<calibration_point> points;
        std::string reason;
        EXPECT_FALSE(calibration_parse(c.text, points, reason)) << c.text;
        EXPECT_EQ(reason, c.reason) << c.text;
    }
    // At the limit and with a phase column: accepted.
    std::vector<calibration_point> points;
    std::string reason;
    EXPECT_TRUE(calibration_parse("20 -40 0\n30 40 -90\n", points, reason)) << reason;
}

TEST(Calibration, LinearInDecibelsOverLogFrequencyEndsHeld)
{
    const std::vector<calibration_point> points = {{20.0, -2.0}, {200.0, 0.0}, {2000.0, 6.0}};
    struct Case {
        double hz, db;
    };
    const Case cases[] = {{0.0, -2.0},   {10.0, -2.0},   {20.0, -2.0},         {63.245553, -1.0},
                          {200.0, 0.0},  {632.45553, 3.0}, {2000.0, 6.0}, {24000.0, 6.0}};
    for (const Case& c : cases)
        EXPECT_NEAR(calibration_deviation_db(points, c.hz), c.db, 1e-6) << c.hz;
}

TEST(Calibration, TakesTheDeviationOutWithAMinimumPhaseFilter)
{
    // A deviation with a 9 dB rise in the treble, taken out of an impulse
    // in one period: the result's spectrum is the negated deviation; its
    // energy comes at once (minimum phase: nothing before the impulse, the
    // most energy in the first samples of any filter of that gain).
    const std::vector<calibration_point> points = {{20.0, -3.0}, {1000.0, 0.0}, {8000.0, 6.0}, {16000.0, 9.0}};
    const int n = kTaps;
    sound_ptr s(sound_create(2, n, kRate));
    s->buffs[0][0] = 1.0;
    s->buffs[1][100] = -0.5;
    calibration_apply(points, s.get());
    Signal x(s->buffs[0], s->buffs[0] + n);
    std::vector<std::complex<double>> fx(static_cast<std::size_t>(n / 2 + 1));
    fftw_plan p = fftw_plan_dft_r2c_1d(n, x.data(), reinterpret_cast<fftw_complex*>(fx.data()), FFTW_ESTIMATE);
    fftw_execute(p);
    fftw_destroy_plan(p);
    double worst = 0.0;
    for (std::size_t k = 1; k < fx.size(); ++k) {
        const double hz = static_cast<double>(k) * kRate / n;
        worst = std::max(worst, std::fabs(20 * std::log10(std::abs(fx[k])) + calibration_deviation_db(points, hz)));
    }
    EXPECT_LT(worst, 0.01);
    // Causal: what lies in the second half of the period (before the
    // impulse, read periodically) is far below the peak.
    double before = 0.0, peak = 0.0;
    for (int i = 0; i < n; ++i) {
        (i >= n / 2 ? before : peak) = std::max(i >= n / 2 ? before : peak, std::fabs(x[static_cast<std::size_t>(i)]));
    }
    EXPECT_LT(20 * std::log10(before / peak), -100.0);
    // Channel 1 is the same filter, 100 samples later and half as loud.
    for (int i = 0; i + 100 < n; ++i)
        ASSERT_NEAR(s->buffs[1][i + 100], -0.5 * x[static_cast<std::size_t>(i)], 1e-9) << i;
}

}  // namespace
