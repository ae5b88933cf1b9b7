// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter's microphone calibration through the simulated card: the real
// binary measures a room heard through a microphone whose deviation the
// calibration file lists, and must give the room without the microphone,
// clip nothing, keep the response file the capture, and refuse a file it
// cannot use before any sound.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "irmeter_card_checks.h"
#include "response_checks.h"

namespace {

using namespace irmeter_card;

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

class IrmeterCalibration : public IrmeterCardTest {};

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
TEST_F(IrmeterCalibration, TheCalibrationTakesTheMicrophoneOut)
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

class IrmeterCalibrationBoost : public IrmeterCalibration, public ::testing::WithParamInterface<BoostCase> {};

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
TEST_F(IrmeterCalibration, ABadCalibrationIsRefusedBeforeAnySound)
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
