// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter with the capture on a clock of its own, as with a USB microphone:
// the simulated card's capture converter (or its second card, a microphone)
// runs some ppm off the playback clock. The real binary measures a simulated
// room through the real libasound; the impulse is checked against the room,
// and the drift it reports against the card's setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "irmeter_card_checks.h"

namespace {

using namespace irmeter_card;

// Up to here the card's converter and our resampler keep the band whole.
constexpr double kBandTop = 20000.0;

struct Match {
    double correlation;
    double error_floor_db;  // RMS of the error over the period, re the measured peak
};

// One period of a measured periodic impulse against the room, both up to
// kBandTop, the room moved by the delay (in samples, a fraction included)
// and scaled by the gain that fit best.
Match compare_aligned(const Channel& measured, const Channel& room)
{
    const int n = static_cast<int>(measured.size());
    const Spectrum m = spectrum(measured, n);
    const Spectrum r = spectrum(room, n);
    const auto top = static_cast<std::size_t>(kBandTop * n / kRate);
    // The whole delay first, by the cross-correlation's peak.
    Spectrum cross(m.size(), 0.0);
    for (std::size_t k = 0; k <= top; ++k)
        cross[k] = m[k] * std::conj(r[k]);
    const Channel xc = signal_of(cross, n);
    const int whole = static_cast<int>(std::max_element(xc.begin(), xc.end(), [](double a, double b) {
                                           return std::fabs(a) < std::fabs(b);
                                       }) - xc.begin());
    // Then the fraction, by the least error (golden section).
    auto fitted = [&](double delay, Spectrum* error) {
        std::complex<double> mr = 0.0;
        double rr = 0.0;
        for (std::size_t k = 0; k <= top; ++k) {
            const std::complex<double> moved = r[k] * std::polar(1.0, -2 * std::numbers::pi * k * delay / n);
            mr += m[k] * std::conj(moved);
            rr += std::norm(moved);
        }
        const double gain = mr.real() / rr;
        double e = 0.0;
        for (std::size_t k = 0; k <= top; ++k) {
            const std::complex<double> d = m[k] - gain * r[k] * std::polar(1.0, -2 * std::numbers::pi * k * delay / n);
            e += std::norm(d);
            if (error != nullptr)
                (*error)[k] = d;
        }
        return e;
    };
    double lo = whole - 1.0, hi = whole + 1.0;
    const double golden = (std::sqrt(5.0) - 1) / 2;
    for (int i = 0; i < 80; ++i) {
        const double a = hi - golden * (hi - lo), b = lo + golden * (hi - lo);
        (fitted(a, nullptr) < fitted(b, nullptr) ? hi : lo) = (fitted(a, nullptr) < fitted(b, nullptr) ? b : a);
    }
    Spectrum error(m.size(), 0.0), band(m.size(), 0.0);
    const double e = fitted(0.5 * (lo + hi), &error);
    double mm = 0.0;
    for (std::size_t k = 0; k <= top; ++k) {
        band[k] = m[k];
        mm += std::norm(m[k]);
    }
    const Channel error_signal = signal_of(error, n);
    const Channel measured_band = signal_of(band, n);
    double energy = 0.0, peak = 0.0;
    for (std::size_t i = 0; i < error_signal.size(); ++i) {
        energy += error_signal[i] * error_signal[i];
        peak = std::max(peak, std::fabs(measured_band[i]));
    }
    return {std::sqrt(1.0 - e / mm), 20 * std::log10(std::sqrt(energy / n) / peak)};
}

// The impulse-to-noise ratio of channel c in the report (150 for "> 150.0").
double reported_impulse_to_noise(const std::string& err, int c)
{
    const std::string key = "channel " + std::to_string(c) + ": delay ";
    for (const std::string& line : split_lines(err)) {
        const auto at = line.find(key);
        const auto ratio = line.find("impulse-to-noise ratio ");
        if (at == std::string::npos || ratio == std::string::npos)
            continue;
        std::string value = line.substr(ratio + 23);
        if (value.rfind("> ", 0) == 0)
            value = value.substr(2);
        return std::stod(value);
    }
    return NAN;
}

class IrmeterDrift : public IrmeterCardTest {};

struct DriftCase {
    const char* name;
    const char* card;  // the card's clock settings
    double ppm;        // the capture clock against playback
    bool two_cards;    // playback on card 0, capture on card 1
    int interval;
    int repeat;
    double floor_db;  // the error floor the impulse must reach
    bool exponential = false;  // --e
};

std::string case_name(const ::testing::TestParamInfo<DriftCase>& p) { return p.param.name; }
void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class IrmeterDriftCases : public IrmeterDrift, public ::testing::WithParamInterface<DriftCase> {};

TEST_P(IrmeterDriftCases, TheDriftIsReportedAndTakenOut)
{
    const DriftCase& c = GetParam();
    const std::string room_file = make_room();
    SimulatedCard card("latency 517\nnoise 0.000122\nroom \"" + room_file + "\"\n" + c.card);
    const RunResult r = measure(card, {c.exponential ? "--me" : "--m", "48000", std::to_string(c.interval), std::to_string(c.repeat), "response.wav",
                                       "impulse.wav", "inverse.wav"},
                                c.two_cards);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;

    double ppm = NAN;
    ASSERT_TRUE(reported_drift(r.err, program_path("irmeter"), ppm)) << r.err;
    EXPECT_NEAR(ppm, c.ppm, 0.5) << r.err;
    RecordProperty("reported_ppm", std::to_string(ppm));

    const std::vector<Channel> room = load(room_file);
    const std::vector<Channel> impulse = load(dir.file("impulse.wav"));
    const int period = c.interval == 0 ? 32768 : kRate * c.interval;
    ASSERT_EQ(impulse[0].size(), static_cast<std::size_t>(period));
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const Match m = compare_aligned(impulse[ch], room[ch]);
        const double bands = worst_band_error_db(impulse[ch], room[ch]);
        std::printf("%s, channel %zu: reported %+.3f ppm, correlation %.6f, floor %.1f dB, bands within %.3f dB\n",
                    c.name, ch, ppm, m.correlation, m.error_floor_db, bands);
        EXPECT_GE(m.correlation, 0.9999) << "channel " << ch;
        EXPECT_LE(m.error_floor_db, c.floor_db) << "channel " << ch;
        EXPECT_LE(bands, 0.3) << "channel " << ch;
        // The report does not claim a cleaner impulse than it is.
        EXPECT_LE(reported_impulse_to_noise(r.err, static_cast<int>(ch)), -m.error_floor_db + 6.0) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    CaptureClocks, IrmeterDriftCases,
    ::testing::Values(DriftCase{"OneClock", "", 0.0, false, 1, 2, -90.0},
                      DriftCase{"Plus20Interval0", "capture_ppm 20.0", 20.0, false, 0, 2, -70.0},
                      DriftCase{"Minus100Interval1TwoCards", "mic_ppm -100.0", -100.0, true, 1, 2, -70.0},
                      DriftCase{"Plus300Interval1", "capture_ppm 300.0", 300.0, false, 1, 2, -70.0},
                      DriftCase{"Minus300Interval0", "capture_ppm -300.0", -300.0, false, 0, 3, -70.0},
                      DriftCase{"ExponentialMinus50Interval1", "capture_ppm -50.0", -50.0, false, 1, 2, -70.0, true}),
    case_name);

// Clocks further apart than irmeter corrects, either way: refused after
// the measurement, nothing written.
TEST_F(IrmeterDrift, ClocksTooFarApartAreRefusedAndNothingIsWritten)
{
    const std::string room_file = make_room();
    for (const char* setting : {"5000.0", "-5000.0"}) {
        SimulatedCard card("latency 517\nnoise 0.000122\ncapture_ppm " + std::string(setting) + "\nroom \"" +
                           room_file + "\"");
        const RunResult r = measure(card, {"48000", "0", "1", "response.wav", "impulse.wav", "inverse.wav"}, false);
        EXPECT_EQ(r.status, 1) << setting << ": " << r.err;
        const std::string program = program_path("irmeter");
        int ppm = 0;
        const std::vector<std::string> lines = split_lines(r.err);
        ASSERT_FALSE(lines.empty()) << setting;
        ASSERT_EQ(std::sscanf(lines.back().c_str() + std::min(lines.back().size(), program.size()),
                              ": the two devices' clocks differ by %d ppm", &ppm), 1) << setting << ": " << r.err;
        EXPECT_NEAR(ppm, 5000, 5) << setting;
        EXPECT_EQ(lines.back(), program + ": the two devices' clocks differ by " + std::to_string(ppm) +
                                    " ppm, more than the 2000 ppm irmeter corrects; nothing was written. Use one card "
                                    "for playback and capture, or devices whose clocks agree better.")
            << setting;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"room.wav"}) << setting;
    }
}

}  // namespace
