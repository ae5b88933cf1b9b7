// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter with the capture on a clock of its own, as with a USB microphone:
// the simulated card's capture converter (or its second card, a microphone)
// runs some ppm off the playback clock. The real binary measures a simulated
// room through the real libasound; the impulse is checked against the room,
// the drift it reports against the card's setting, and the microphone's
// calibration against a microphone folded into the room.
#include <fftw3.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

#include "audio/sound.h"
#include "pcm_card_testing.h"
#include "process.h"
#include "response_checks.h"

namespace {

constexpr int kRate = 48000;
using Channel = std::vector<double>;
using Spectrum = std::vector<std::complex<double>>;

std::vector<Channel> load(const std::string& path)
{
    SOUND* s = wave_read(path.c_str());
    std::vector<Channel> channels;
    for (int c = 0; c < s->nchannel; ++c)
        channels.emplace_back(s->buffs[c], s->buffs[c] + s->nsample);
    sound_delete(s);
    return channels;
}

void save(const std::vector<Channel>& channels, const std::string& path)
{
    SOUND* s = sound_create(static_cast<int>(channels.size()), static_cast<int>(channels[0].size()), kRate);
    for (std::size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), s->buffs[c]);
    wave_write(s, path.c_str(), 3);
    sound_delete(s);
}

// The spectrum of x, cut or zero-padded to n samples.
Spectrum spectrum(const Channel& x, int n)
{
    Channel in(static_cast<std::size_t>(n), 0.0);
    std::copy_n(x.begin(), std::min(x.size(), in.size()), in.begin());
    Spectrum out(static_cast<std::size_t>(n / 2 + 1));
    fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return out;
}

Channel signal_of(Spectrum x, int n)
{
    Channel out(static_cast<std::size_t>(n));
    fftw_plan plan = fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(x.data()), out.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    for (double& v : out)
        v /= n;
    return out;
}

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

// 1/3-octave band levels (dB) from 31.5 Hz to 16 kHz of x over n samples.
std::vector<double> third_octaves(const Channel& x, int n)
{
    const Spectrum s = spectrum(x, n);
    std::vector<double> levels;
    for (int band = -15; band <= 12; ++band) {  // 31.5 Hz .. 16 kHz around 1 kHz
        const double centre = 1000.0 * std::pow(2.0, band / 3.0);
        double sum = 0.0;
        for (std::size_t k = 1; k < s.size(); ++k) {
            const double f = static_cast<double>(k) * kRate / n;
            if (f >= centre * std::pow(2.0, -1.0 / 6) && f < centre * std::pow(2.0, 1.0 / 6))
                sum += std::norm(s[k]);
        }
        levels.push_back(10 * std::log10(sum));
    }
    return levels;
}

// The largest difference of the measured bands from the room's, once the
// level of the whole (the impulse is scaled to peak 1) is set aside.
double worst_band_error_db(const Channel& measured, const Channel& room)
{
    const int n = static_cast<int>(measured.size());
    const std::vector<double> a = third_octaves(measured, n), b = third_octaves(room, n);
    std::vector<double> difference(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        difference[i] = a[i] - b[i];
    std::vector<double> sorted = difference;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double level = sorted[sorted.size() / 2];
    double worst = 0.0;
    for (double d : difference)
        worst = std::max(worst, std::fabs(d - level));
    return worst;
}

// The drift irmeter reported, and whether it did.
bool reported_drift(const std::string& err, const std::string& program, double& ppm)
{
    for (const std::string& line : split_lines(err)) {
        char sign = 0;
        double value = 0.0;
        char rest[64] = {};
        if (std::sscanf(line.c_str() + std::min(line.size(), program.size()), ": capture clock %c%lf ppm against %63s",
                        &sign, &value, rest) == 3 &&
            line.rfind(program, 0) == 0 && (sign == '+' || sign == '-') && std::string(rest) == "playback") {
            char text[128];
            std::snprintf(text, sizeof text, ": capture clock %c%.2f ppm against playback", sign, value);
            if (line == program + text) {
                ppm = sign == '-' ? -value : value;
                return true;
            }
        }
    }
    return false;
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

// The input peak of channel c in the report, in dBFS.
double reported_input_peak(const std::string& err, int c)
{
    const std::string key = "channel " + std::to_string(c) + ": delay ";
    for (const std::string& line : split_lines(err)) {
        const auto at = line.find(key);
        const auto peak = line.find("input peak ");
        if (at != std::string::npos && peak != std::string::npos)
            return std::stod(line.substr(peak + 11));
    }
    return NAN;
}

double peak_of(const Channel& x)
{
    double peak = 0.0;
    for (double v : x)
        peak = std::max(peak, std::fabs(v));
    return peak;
}

// The circular convolution of one period of x with h read periodically.
Channel periodic_convolution(const Channel& x, const Channel& h)
{
    const int n = static_cast<int>(x.size());
    Channel folded(x.size(), 0.0);
    for (std::size_t i = 0; i < h.size(); ++i)
        folded[i % x.size()] += h[i];
    const Spectrum a = spectrum(x, n), b = spectrum(folded, n);
    Spectrum product(a.size());
    for (std::size_t k = 0; k < a.size(); ++k)
        product[k] = a[k] * b[k];
    return signal_of(product, n);
}

// How alike two periodic signals are at the best of their rotations: 1 for
// one a rotated multiple of the other.
double periodic_likeness(const Channel& a, const Channel& b)
{
    const int n = static_cast<int>(a.size());
    const Spectrum fa = spectrum(a, n), fb = spectrum(b, n);
    Spectrum cross(fa.size());
    for (std::size_t k = 0; k < fa.size(); ++k)
        cross[k] = fa[k] * std::conj(fb[k]);
    double aa = 0.0, bb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    return peak_of(signal_of(cross, n)) / std::sqrt(aa * bb);
}

// The names of the files in folder, sorted.
std::vector<std::string> names_in(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class IrmeterDrift : public ::testing::Test {
protected:
    std::string make_room()
    {
        const std::string room = dir.file("room.wav");
        const RunResult made = run_program({SIMCARD_ROOMGEN, room, "48000", "24000", "0.3", "5", "150:0.12", "530:-0.09"});
        EXPECT_EQ(made.status, 0) << made.err;
        return room;
    }
    // A busy machine that drops samples makes irmeter warn; the measurement
    // is then taken again, up to three times.
    RunResult measure(const SimulatedCard& card, const std::vector<std::string>& args, bool two_cards)
    {
        std::vector<std::string> argv = {program_path("irmeter")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {card.environment()};
        if (two_cards) {
            env.emplace_back("AUDIO_PLAYBACK_DEVICE=hw:0");
            env.emplace_back("AUDIO_CAPTURE_DEVICE=hw:1");
        }
        RunResult r;
        for (int attempt = 0; attempt < 3; ++attempt) {
            r = run_program(argv, env, 120.0, dir.path());
            if (r.err.find("dropouts during the measurement") == std::string::npos)
                break;
            std::cerr << "dropouts, measuring again:\n" << r.err;
        }
        return r;
    }
    TempDir dir;
};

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

// A microphone whose deviation is known: two peaks and a dip, folded into
// the room as second-order sections (minimum phase, as a microphone is).
struct Peak {
    double hz, gain_db, q;
};
const Peak kMicrophone[] = {{60.0, -4.0, 0.7}, {6000.0, 6.0, 1.2}, {14000.0, 3.0, 2.0}};

double microphone_db(double hz)
{
    double db = 0.0;
    for (const Peak& p : kMicrophone)
        db += section_gain_db(peaking_section(p.hz, p.gain_db, p.q, kRate), hz, kRate);
    return db;
}

Channel through_microphone(Channel x)
{
    for (const Peak& p : kMicrophone)
        run_biquad(x, peaking_section(p.hz, p.gain_db, p.q, kRate));
    return x;
}

// The room heard through that microphone on a second card 50 ppm off, with
// the microphone's calibration file as makers ship it: the impulse is the
// room without the microphone.
TEST_F(IrmeterDrift, TheCalibrationTakesTheMicrophoneOut)
{
    const std::vector<Channel> room = load(make_room());
    std::vector<Channel> heard;
    for (const Channel& c : room) {
        Channel longer = c;
        longer.resize(c.size() + 4000, 0.0);
        heard.push_back(through_microphone(longer));
    }
    save(heard, dir.file("heard.wav"));
    {
        std::ofstream cal(dir.file("mic.txt"));
        cal << "\"Sens Factor =-.7dB, SERNO: 7023456\"\n*1000Hz -40.3\n# 90 degrees\n";
        int points = 0;
        for (double hz = 10.0; hz <= 23000.0; hz *= std::pow(2.0, 1.0 / 24), ++points)
            cal << hz << '\t' << microphone_db(hz) << "\t0.0\n";
        ASSERT_GT(points, 200);
    }
    SimulatedCard card("latency 517\nnoise 0.000122\nmic_ppm 50.0\nroom \"" + dir.file("heard.wav") + "\"");
    const RunResult r =
        measure(card, {"--mc", "mic.txt", "48000", "1", "2", "response.wav", "impulse.wav", "inverse.wav"}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string program = program_path("irmeter");
    EXPECT_EQ(split_lines(r.err).at(0), program + ": microphone calibration mic.txt: 269 points, 10.0 Hz to 22988.0 Hz");
    double ppm = NAN;
    ASSERT_TRUE(reported_drift(r.err, program, ppm)) << r.err;
    EXPECT_NEAR(ppm, 50.0, 0.5);
    const std::vector<Channel> impulse = load(dir.file("impulse.wav"));
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const double bands = worst_band_error_db(impulse[ch], room[ch]);
        const double without = worst_band_error_db(impulse[ch], heard[ch]);
        std::printf("calibrated, channel %zu: bands within %.3f dB of the room\n", ch, bands);
        EXPECT_LE(bands, 0.5) << "channel " << ch;
        EXPECT_GT(without, 3.0) << "channel " << ch;  // the microphone was there to take out
    }
}

// A microphone that hides where the room is loud: its deviation is a dip
// that the room's own rise of the same shape fills, so that the capture is
// well below full scale while the room, with the microphone taken out, rises
// above it. The calibration boosts the room back by boost_db there.
struct BoostCase {
    const char* name;
    double hz, boost_db, q;
};
void PrintTo(const BoostCase& c, std::ostream* os) { *os << c.name; }

class IrmeterCalibrationBoost : public IrmeterDrift, public ::testing::WithParamInterface<BoostCase> {};

// The boost is taken out in double precision, not in what was captured:
// nothing clips, response.wav and the report's input peak are the capture as
// the card delivered it (the tap's sweep through the room the card plays),
// and the impulse is the room without the microphone.
TEST_P(IrmeterCalibrationBoost, NothingClipsAndTheResponseIsTheCapture)
{
    const BoostCase& c = GetParam();
    // The capture peaks 1.5 to 4 dB below full scale.
    std::vector<Channel> heard = load(make_room());
    for (Channel& h : heard)
        for (double& v : h)
            v *= std::pow(10.0, 2.5 / 20);
    const std::string room_file = dir.file("heard.wav");
    save(heard, room_file);
    const Biquad rise = peaking_section(c.hz, c.boost_db, c.q, kRate);
    const Biquad dip = peaking_section(c.hz, -c.boost_db, c.q, kRate);
    std::vector<Channel> room;
    for (const Channel& h : heard) {
        Channel longer = h;
        longer.resize(h.size() + 8000, 0.0);
        run_biquad(longer, rise);
        room.push_back(longer);
    }
    {
        std::ofstream cal(dir.file("mic.txt"));
        cal << "\"Sens Factor =-.7dB, SERNO: 7023456\"\n*1000Hz -40.3\n";
        cal.precision(10);
        for (double hz = 2.0; hz <= 23000.0; hz *= std::pow(2.0, 1.0 / 48))
            cal << hz << ' ' << section_gain_db(dip, hz, kRate) << "\n";
    }
    SimulatedCard card("latency 517\nnoise 0.000122\nroom \"" + room_file + "\"\ntap \"" + dir.file("tap.wav") + "\"");
    const RunResult r =
        measure(card, {"--mc", "mic.txt", "48000", "1", "2", "response.wav", "impulse.wav", "inverse.wav"}, false);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;

    const int period = kRate;
    const std::vector<Channel> response = load(dir.file("response.wav"));
    const std::vector<Channel> impulse = load(dir.file("impulse.wav"));
    const std::vector<Channel> tap = load(dir.file("tap.wav"));
    ASSERT_EQ(response[0].size(), static_cast<std::size_t>(period));
    for (std::size_t ch = 0; ch < 2; ++ch) {
        // One period of what this loudspeaker played, from its first sound.
        const auto first = std::find_if(tap[ch].begin(), tap[ch].end(), [](double v) { return v != 0.0; });
        ASSERT_GE(tap[ch].end() - first, period) << "channel " << ch;
        const Channel played(first, first + period);
        const Channel captured = periodic_convolution(played, heard[ch]);
        const double captured_db = 20 * std::log10(peak_of(captured));
        const double file_db = 20 * std::log10(peak_of(response[ch]));
        const double reported_db = reported_input_peak(r.err, static_cast<int>(ch));
        const double bands = worst_band_error_db(impulse[ch], room[ch]);
        std::printf("%s, channel %zu: capture peaks at %.2f dBFS, response.wav %.2f, reported %.1f; bands within "
                    "%.3f dB of the room\n",
                    c.name, ch, captured_db, file_db, reported_db, bands);
        EXPECT_LT(file_db, -1.0) << "channel " << ch;
        EXPECT_NEAR(reported_db, file_db, 0.051) << "channel " << ch;
        EXPECT_NEAR(file_db, captured_db, 0.1) << "channel " << ch;
        EXPECT_GT(periodic_likeness(response[ch], captured), 0.9999) << "channel " << ch;
        // The room as it is, its rise included, within 0.1 dB per 1/3 octave.
        EXPECT_LE(bands, 0.1) << "channel " << ch;
        EXPECT_GT(worst_band_error_db(impulse[ch], heard[ch]), c.boost_db / 2) << "channel " << ch;
        // Without the microphone, the room rises above full scale where the
        // capture did not.
        EXPECT_GT(20 * std::log10(peak_of(periodic_convolution(played, room[ch]))), 1.0) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Boosts, IrmeterCalibrationBoost,
                         ::testing::Values(BoostCase{"SixDecibelsAt4kHz", 4000.0, 6.0, 0.3},
                                           BoostCase{"ThirtyDecibelsAt200Hz", 200.0, 30.0, 0.5}),
                         [](const ::testing::TestParamInfo<BoostCase>& p) { return std::string(p.param.name); });

// A calibration file that cannot be used is refused before the card is
// opened: the card's tap, which starts with the playback stream, never
// appears, and nothing is written.
TEST_F(IrmeterDrift, ABadCalibrationIsRefusedBeforeAnySound)
{
    enum class Kind { file, none, folder, fifo, other };
    struct Case {
        const char* what;
        Kind kind;
        std::string text;  // the file's bytes; Kind::other: the path given instead of cal.txt
        std::string err;   // after "<program>: "
    };
    const std::string kNotDecimal = "numbers must be written in decimal (digits, a point, an exponent)";
    // A regular file beyond the limit: a valid calibration after 16 MiB of
    // comments.
    const std::string kLarge = std::string(16 << 20, '#') + "\n20 0\n30 0\n";
    const std::vector<Case> cases = {
        {"a missing file", Kind::none, "", "cannot read the calibration file cal.txt"},
        {"a folder", Kind::folder, "", "cannot read the calibration file cal.txt"},
        {"a FIFO no one writes to", Kind::fifo, "", "cannot read the calibration file cal.txt"},
        {"a device without end", Kind::other, "/dev/zero", "cannot read the calibration file /dev/zero"},
        {"larger than 16 MiB", Kind::file, kLarge,
         "calibration file cal.txt: larger than 16 MiB; a calibration is a short text file"},
        {"a line of words", Kind::file, "Frequency Level\n20 1\n30 2\n",
         "calibration file cal.txt: line 1: neither \"frequency_Hz deviation_dB [phase_deg]\" nor a header line"},
        {"one point", Kind::file, "# one\n1000 0\n", "calibration file cal.txt: fewer than 2 points"},
        {"descending", Kind::file, "1000 0\n100 1\n", "calibration file cal.txt: line 2: the frequencies must ascend"},
        {"beyond 40 dB", Kind::file, "100 0\n1000 45\n", "calibration file cal.txt: line 2: a deviation beyond +-40 dB"},
        {"not finite", Kind::file, "100 nan\n1000 0\n", "calibration file cal.txt: line 1: a number that is not finite"},
        {"beyond a double", Kind::file, "100 0\n1e309 0\n",
         "calibration file cal.txt: line 2: a number beyond the range of a double"},
        {"hex", Kind::file, "100 0\n1000 0x10\n", "calibration file cal.txt: line 2: " + kNotDecimal},
        {"a decimal comma", Kind::file, "100 0\n1000 0,5\n",
         "calibration file cal.txt: line 2: neither \"frequency_Hz deviation_dB [phase_deg]\" nor a header line"},
        {"a NUL in a comment", Kind::file, std::string("# 90\0 degrees\n100 0\n1000 1\n", 27),
         "calibration file cal.txt: line 1: a NUL byte; a calibration is a text file"},
        {"subnormal frequencies", Kind::file, "1e-320 0\n1e-310 1\n1000 2\n",
         "calibration file cal.txt: line 1: a frequency too close to 0 Hz to compute with"},
        {"frequencies too far apart to interpolate", Kind::file, "1e-305 0\n1e5 1\n",
         "calibration file cal.txt: line 2: a frequency too far above the one before to interpolate between"},
    };
    const std::string room_file = make_room();
    SimulatedCard card("room \"" + room_file + "\"\ntap \"" + dir.file("tap.wav") + "\"");
    const std::string program = program_path("irmeter");
    const std::string cal = dir.file("cal.txt");
    for (const Case& c : cases) {
        std::filesystem::remove_all(cal);
        if (c.kind == Kind::file) {
            std::ofstream(cal, std::ios::binary).write(c.text.data(), static_cast<std::streamsize>(c.text.size()));
        } else if (c.kind == Kind::folder) {
            std::filesystem::create_directory(cal);
        } else if (c.kind == Kind::fifo) {
            ASSERT_EQ(mkfifo(cal.c_str(), 0600), 0) << std::strerror(errno);
        }
        const std::string given = c.kind == Kind::other ? c.text : "cal.txt";
        std::vector<std::string> argv = {program, "--m", "48000", "1", "2", "r.wav", "i.wav", "v.wav", "--c", given};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // Under a memory limit, whatever the file claims or holds: nothing
        // is allocated for it beyond the limit. (The sanitizers reserve more
        // address space than any limit leaves.)
        argv.insert(argv.begin(), {"/bin/bash", "-c", "ulimit -v 200000; exec \"$0\" \"$@\""});
#endif
        const RunResult r = run_program(argv, {card.environment()}, 30.0, dir.path());
        EXPECT_FALSE(r.timed_out) << c.what;
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.err, program + ": " + c.err + "\n") << c.what;
        std::vector<std::string> want = {"room.wav"};
        if (c.kind != Kind::none && c.kind != Kind::other)
            want.insert(want.begin(), "cal.txt");
        EXPECT_EQ(names_in(dir.path()), want) << c.what;
    }
}

}  // namespace
