// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter on the interfaces people measure with, through the simulated card
// as "hw:0", the real binary as users run it: each sample format the card
// can offer, a capture of exactly one or four channels with the microphone on
// any input, up to eight loudspeakers in one run (--o) and what eqcalc,
// firrun, roomreport, roomsink and the roomfir plugin make of such a
// measurement; and every refusal of what the card lacks, before any sound.
// Checked against the room we simulated, by FFTW and GSL (the programs use
// FFTW in other ways and no GSL).
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pcm_card_testing.h"
#include "program_checks.h"
#include "process.h"
#include "real_time.h"
#include "response_checks.h"
#include "wave_files.h"

namespace {

constexpr int kRate = 48000;
constexpr int kPeriod = 32768;  // Interval 0 at 48000 Hz: the sweep alone
using Channel = std::vector<double>;

std::vector<std::complex<double>> periodic_spectrum(const Channel& x, int n)
{
    Channel in(static_cast<std::size_t>(n), 0.0);
    for (std::size_t i = 0; i < x.size(); ++i)
        in[i % in.size()] += x[i];
    std::vector<std::complex<double>> out(static_cast<std::size_t>(n / 2 + 1));
    fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return out;
}

// Where truth starts in one period of a periodic signal: the lag of the
// largest circular cross-correlation.
int periodic_lag(const Channel& period, const Channel& truth)
{
    const int n = static_cast<int>(period.size());
    std::vector<std::complex<double>> a = periodic_spectrum(period, n);
    const std::vector<std::complex<double>> b = periodic_spectrum(truth, n);
    for (std::size_t k = 0; k < a.size(); ++k)
        a[k] *= std::conj(b[k]);
    Channel xc(static_cast<std::size_t>(n));
    fftw_plan plan = fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(a.data()), xc.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return static_cast<int>(std::max_element(xc.begin(), xc.end(), [](double x, double y) { return std::fabs(x) < std::fabs(y); }) -
                            xc.begin());
}

struct Match {
    double correlation = 0;
    double floor_db = 0;  // RMS error after the best gain, re the measured peak
};

// The measured period, read from lag around the period, against the room
// (zero beyond its end): the floor is the noise and error of the whole
// period.
Match match_period(const Channel& measured, int lag, const Channel& truth)
{
    const std::size_t n = measured.size();
    double mt = 0, mm = 0, tt = 0, peak = 0;
    auto t_at = [&](std::size_t i) { return i < truth.size() ? truth[i] : 0.0; };
    auto m_at = [&](std::size_t i) { return measured[(static_cast<std::size_t>(lag) + i) % n]; };
    for (std::size_t i = 0; i < n; ++i) {
        mt += m_at(i) * t_at(i);
        mm += m_at(i) * m_at(i);
        tt += t_at(i) * t_at(i);
        peak = std::max(peak, std::fabs(m_at(i)));
    }
    const double gain = mt / tt;
    double err = 0;
    for (std::size_t i = 0; i < n; ++i)
        err += (m_at(i) - gain * t_at(i)) * (m_at(i) - gain * t_at(i));
    return {mt / std::sqrt(mm * tt), 20 * std::log10(std::sqrt(err / static_cast<double>(n)) / peak)};
}

// The median of the 1/3-octave levels from 200 Hz to 2 kHz, the band eqcalc
// --ca matches the loudspeakers in.
double reference_level_db(const Channel& x)
{
    std::vector<double> levels = third_octave_levels(x, kRate, -7, 3);
    std::nth_element(levels.begin(), levels.begin() + static_cast<long>(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

bool has_line(const std::string& text, const std::string& line)
{
    const std::vector<std::string> lines = split_lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class IrmeterCards : public ::testing::Test {
protected:
    std::string make_room(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {SIMCARD_ROOMGEN, dir.file("room.wav"), std::to_string(kRate)};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult made = run_program(argv);
        EXPECT_EQ(made.status, 0) << made.err;
        return dir.file("room.wav");
    }
    RunResult irmeter(const SimulatedCard& card, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {})
    {
        std::vector<std::string> argv = {program_path("irmeter")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> environment = {card.environment()};
        environment.insert(environment.end(), env.begin(), env.end());
        return run_program(argv, environment, 180.0, dir.path());
    }
    // One measurement, with --m, at Interval 0 and Repeat 2 unless told; a
    // run that met dropouts is retried as the machine's doing (real_time.h).
    // settings: the card's; definitions of other ALSA nodes go in after them.
    RunResult measure(const std::string& settings, const std::vector<std::string>& options,
                      const std::vector<std::string>& env = {}, const std::string& definitions = {},
                      const std::vector<std::string>& interval_repeat = {"0", "2"})
    {
        RunResult result;
        run_in_real_time([&](RealTimeAttempt& attempt) {
            // The card's file holds the node simcard { <settings> }.
            const std::string more = definitions.empty() ? "" : "\n}\n" + definitions + "\nsimcard {";
            SimulatedCard card(settings + "\nroom \"" + dir.file("room.wav") + "\"" + more);
            std::vector<std::string> args = options;
            args.emplace_back("--m");
            args.emplace_back("48000");
            args.insert(args.end(), interval_repeat.begin(), interval_repeat.end());
            for (const char* a : {"response.wav", "impulse.wav", "inverse.wav"})
                args.emplace_back(a);
            result = irmeter(card, args, env);
            if (result.err.find("dropouts during the measurement") != std::string::npos)
                attempt.disturbed_by("dropouts during the measurement");
        });
        return result;
    }
    // Each channel of the impulse file against its loudspeaker of the room;
    // all at one common lag, so that the delays between them are kept.
    std::vector<Match> against_room(const std::vector<int>& loudspeakers)
    {
        const Channels room = read_wave_channels(dir.file("room.wav"));
        const Channels impulse = read_wave_channels(dir.file("impulse.wav"));
        EXPECT_EQ(impulse.size(), loudspeakers.size());
        std::vector<Match> matches;
        if (impulse.size() != loudspeakers.size())
            return matches;
        const int lag = periodic_lag(impulse[0], room[static_cast<std::size_t>(loudspeakers[0])]);
        for (std::size_t c = 0; c < impulse.size(); ++c) {
            const Channel& truth = room[static_cast<std::size_t>(loudspeakers[c])];
            EXPECT_EQ(impulse[c].size(), static_cast<std::size_t>(kPeriod));
            EXPECT_EQ(periodic_lag(impulse[c], truth), lag) << "channel " << c;
            matches.push_back(match_period(impulse[c], lag, truth));
        }
        return matches;
    }
    TempDir dir;
};

// On each format: exact against the room, and, with a microphone whose
// sweep comes back at -40 dBFS over converter noise at -116 dBFS, what
// 16 bits cannot hold: the 24-bit cards hear the room at least 10 dB further
// down than the 16-bit one.
TEST_F(IrmeterCards, EveryFormatMeasuresExactlyAndTheWideOnesBelowSixteenBits)
{
    struct Level {
        const char* what;
        const char* loudspeakers;  // roomgen's Delay:Level of both
        const char* noise;
        double input_peak_db;      // of the response, within 1 dB
    };
    const Level exact{"exact", "150:0.1 530:-0.08", "0.000002", -8.0};
    const Level quiet{"-40 dBFS", "150:0.0024 530:-0.0019", "0.0000016", -40.0};
    const std::string name = program_path("irmeter");
    double quiet_floor_16 = 0;
    for (const char* format : {"S16_LE", "S32_LE", "S24_3LE"}) {
        for (const Level& level : {exact, quiet}) {
            SCOPED_TRACE(std::string(format) + ", " + level.what);
            const std::string d(level.loudspeakers);
            make_room({"12000", "0.2", "5", d.substr(0, d.find(' ')), d.substr(d.find(' ') + 1)});
            const RunResult r = measure(std::string("format ") + format + "\nplayback_channels 2\ncapture_channels 2\n" +
                                            "latency 200\nnoise " + level.noise,
                                        {});
            if (IsSkipped())
                return;
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(has_line(r.err, name + ": playback hw:0: " + format + ", 2 of 2 channels, 48000 Hz")) << r.err;
            EXPECT_TRUE(has_line(r.err, name + ": capture hw:0: " + format + ", input 1 of 2")) << r.err;
            const Channels response = read_wave_channels(dir.file("response.wav"));
            double peak = 0;
            for (const Channel& ch : response)
                for (const double v : ch)
                    peak = std::max(peak, std::fabs(v));
            EXPECT_NEAR(20 * std::log10(peak), level.input_peak_db, 1.5);
            const std::vector<Match> m = against_room({0, 1});
            ASSERT_EQ(m.size(), 2u);
            for (std::size_t c = 0; c < 2; ++c) {
                RecordProperty(std::string("floor_db_") + format + "_" + (level.what == exact.what ? "exact" : "quiet") +
                                   "_" + std::to_string(c),
                               std::to_string(m[c].floor_db));
                if (level.what == exact.what) {
                    EXPECT_GE(m[c].correlation, 0.9999) << "channel " << c;
                    EXPECT_LE(m[c].floor_db, -90.0) << "channel " << c;
                } else if (std::string(format) == "S16_LE") {
                    quiet_floor_16 = std::max(quiet_floor_16, m[c].floor_db);
                } else {
                    EXPECT_LE(m[c].floor_db, -92.0) << "channel " << c;
                    EXPECT_LE(m[c].floor_db, quiet_floor_16 - 10.0) << "channel " << c;
                }
            }
        }
    }
}

// A one-channel microphone, and a four-input interface with the microphone
// on input 2: the same measurement as on a stereo card. The other inputs
// hear only the card's noise, so taking input 1 of the four measures
// nothing of the room.
TEST_F(IrmeterCards, TheMicrophoneIsTakenFromItsOwnInput)
{
    struct Case {
        const char* what;
        const char* card;
        std::vector<std::string> options;
        const char* capture_line;  // after "<program>: capture hw:0: S24_3LE, "
        bool hears_the_room;
    };
    const Case cases[] = {
        {"a one-channel microphone", "capture_channels 1", {}, "input 1 of 1", true},
        {"input 2 of 4", "capture_channels 4\nmic_input 2", {"--i", "2"}, "input 2 of 4", true},
        {"input 1 of 4, the microphone on 2", "capture_channels 4\nmic_input 2", {"--i", "1"}, "input 1 of 4", false},
    };
    make_room({"12000", "0.2", "7", "150:0.1", "530:-0.08"});
    const std::string name = program_path("irmeter");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r =
            measure(std::string("format S24_3LE\nplayback_channels 2\nlatency 200\nnoise 0.000002\n") + c.card, c.options);
        if (IsSkipped())
            return;
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has_line(r.err, name + ": capture hw:0: S24_3LE, " + c.capture_line)) << r.err;
        if (c.hears_the_room) {
            const std::vector<Match> m = against_room({0, 1});
            ASSERT_EQ(m.size(), 2u);
            for (std::size_t ch = 0; ch < 2; ++ch) {
                EXPECT_GE(m[ch].correlation, 0.9999) << "channel " << ch;
                EXPECT_LE(m[ch].floor_db, -90.0) << "channel " << ch;
            }
            continue;
        }
        // Noise alone: no lag makes it look like the room.
        const Channels room = read_wave_channels(dir.file("room.wav"));
        const Channels impulse = read_wave_channels(dir.file("impulse.wav"));
        ASSERT_EQ(impulse.size(), 2u);
        for (std::size_t ch = 0; ch < 2; ++ch)
            EXPECT_LT(std::fabs(match_period(impulse[ch], periodic_lag(impulse[ch], room[ch]), room[ch]).correlation), 0.1)
                << "channel " << ch;
    }
}

// Outputs measured in the order given, wherever they are: channel j of
// every file is the j-th output of --o, with the swept sine and with the
// exponential sweep of --e, whose distortion table has a channel per output.
TEST_F(IrmeterCards, OutputsAreMeasuredInTheOrderGiven)
{
    struct Case {
        std::vector<std::string> options;
        std::vector<int> loudspeakers;  // 0-based, channel by channel
        const char* playback_line;      // after "<program>: playback hw:0: S32_LE, "
        double floor_db;                // at most, for every channel
    };
    const Case cases[] = {
        {{"--o", "4,2"}, {3, 1}, "4 of 4 channels, 48000 Hz", -90.0},
        {{"--o", "3"}, {2}, "3 of 4 channels, 48000 Hz", -90.0},
        // The exponential sweep's linear response, the stretch of its
        // harmonics before the direct sound cleared.
        {{"--e", "--o", "3,1,4"}, {2, 0, 3}, "4 of 4 channels, 48000 Hz", -80.0},
    };
    make_room({"12000", "0.2", "9", "100:0.1", "300:-0.08", "500:0.09", "700:-0.07"});
    const std::string name = program_path("irmeter");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.back());
        const RunResult r =
            measure("format S32_LE\nplayback_channels 4\ncapture_channels 2\nlatency 200\nnoise 0.000002", c.options);
        if (IsSkipped())
            return;
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has_line(r.err, name + ": playback hw:0: S32_LE, " + c.playback_line)) << r.err;
        for (const char* file : {"response.wav", "impulse.wav", "inverse.wav"})
            EXPECT_EQ(read_wave_channels(dir.file(file)).size(), c.loudspeakers.size()) << file;
        const std::vector<Match> m = against_room(c.loudspeakers);
        for (std::size_t ch = 0; ch < m.size(); ++ch) {
            EXPECT_GE(m[ch].correlation, 0.9999) << "channel " << ch;
            EXPECT_LE(m[ch].floor_db, c.floor_db) << "channel " << ch;
        }
        if (c.options.front() == "--e") {
            for (std::size_t ch = 0; ch <= c.loudspeakers.size(); ++ch)
                EXPECT_EQ(has_line(r.out, "# channel " + std::to_string(ch)), ch < c.loudspeakers.size()) << r.out;
        }
    }
}

// A 5.1 system in one run: six loudspeakers at different distances and
// levels. Each channel is its own loudspeaker, at delays comparable across
// channels, so that eqcalc --ca brings all six together within a sample and
// 0.5 dB; the six-channel files go on through roomreport, roomsink and the
// roomfir plugin, which plays the six corrected loudspeakers.
TEST_F(IrmeterCards, SixLoudspeakersInOneRunAreAlignedByEqcalc)
{
    const std::vector<int> arrival = {150, 420, 300, 900, 700, 560};
    const std::vector<double> level = {0.12, -0.09, 0.1, 0.05, -0.07, 0.04};
    std::vector<std::string> room = {"12000", "0.2", "11"};
    for (std::size_t c = 0; c < arrival.size(); ++c)
        room.push_back(std::to_string(arrival[c]) + ":" + std::to_string(level[c]));
    make_room(room);
    const std::string card = "playback_channels 8\ncapture_channels 2\nlatency 200\nnoise 0.00001";
    const RunResult r = measure(card, {"--o", "1,2,3,4,5,6"});
    if (IsSkipped())
        return;
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string name = program_path("irmeter");
    EXPECT_TRUE(has_line(r.err, name + ": playback hw:0: S16_LE, 6 of 8 channels, 48000 Hz")) << r.err;
    int report_lines = 0;
    for (int c = 0; c < 6; ++c)
        for (const std::string& line : split_lines(r.err))
            report_lines += line.rfind(name + ": channel " + std::to_string(c) + ": delay ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(report_lines, 6) << r.err;
    const std::vector<Match> m = against_room({0, 1, 2, 3, 4, 5});
    ASSERT_EQ(m.size(), 6u);
    for (std::size_t c = 0; c < 6; ++c) {
        RecordProperty("floor_db_" + std::to_string(c), std::to_string(m[c].floor_db));
        EXPECT_GE(m[c].correlation, 0.9999) << "channel " << c;
        EXPECT_LE(m[c].floor_db, -85.0) << "channel " << c;
    }

    // The delays between the loudspeakers are those of the room.
    const Channels impulse = read_wave_channels(dir.file("impulse.wav"));
    for (std::size_t c = 1; c < 6; ++c)
        EXPECT_EQ(direct_sound(impulse[c]) - direct_sound(impulse[0]), arrival[c] - arrival[0]) << "channel " << c;

    const RunResult eq = run_built("eqcalc", {"--ca", "impulse.wav", "filter.wav"}, dir.path());
    ASSERT_EQ(eq.status, 0) << eq.err;
    const RunResult applied = run_built("firrun", {"--c", "filter.wav", "impulse.wav", "aligned.wav"}, dir.path());
    ASSERT_EQ(applied.status, 0) << applied.err;
    const Channels aligned = read_wave_channels(dir.file("aligned.wav"));
    ASSERT_EQ(aligned.size(), 6u);
    for (std::size_t c = 1; c < 6; ++c) {
        EXPECT_LE(std::abs(direct_sound(aligned[c]) - direct_sound(aligned[0])), 1) << "channel " << c;
        EXPECT_NEAR(reference_level_db(aligned[c]), reference_level_db(aligned[0]), 0.5) << "channel " << c;
    }

    const RunResult report = run_built("roomreport", {"impulse.wav", "report.html", "filter.wav"}, dir.path());
    ASSERT_EQ(report.status, 0) << report.err;
    std::ifstream page(dir.file("report.html"));
    const std::string html((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    for (int c = 0; c < 6; ++c)
        EXPECT_NE(html.find("id=\"channel-" + std::to_string(c) + "\""), std::string::npos) << "channel " << c;
    EXPECT_EQ(html.find("id=\"channel-6\""), std::string::npos);

    const RunResult sink = run_built("roomsink", {"filter.wav", "sink.conf"}, dir.path());
    ASSERT_EQ(sink.status, 0) << sink.err;
    std::ifstream conf(dir.file("sink.conf"));
    const std::string dropin((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
    EXPECT_NE(dropin.find("audio.channels = 6\n"), std::string::npos) << dropin;
    EXPECT_NE(dropin.find("audio.position = [ FL FR RL RR FC LFE ]\n"), std::string::npos) << dropin;

    // Measured once more through the plugin playing the aligned filter (on
    // a card of six outputs: the plugin hands its slave the filter's channel
    // count): it takes the six channels and each output reaches the
    // microphone through its own correction. (Whether they arrive together
    // through the plugin depends on the machine keeping up with six filters
    // of 65536 taps in real time; firrun showed it above.)
    const std::string plugin = std::string("pcm_type.roomfir {\n lib \"") + ROOMFIR_PLUGIN + "\"\n}\n" +
                               "pcm.room_corrected {\n type roomfir\n slave.pcm \"hw:0\"\n filter \"" +
                               dir.file("filter.wav") + "\"\n}\n";
    const RunResult live = measure("playback_channels 6\ncapture_channels 2\nlatency 200\nnoise 0.00001",
                                   {"--o", "1,2,3,4,5,6"}, {"AUDIO_PLAYBACK_DEVICE=room_corrected"}, plugin, {"0", "1"});
    if (IsSkipped())
        return;
    ASSERT_EQ(live.status, 0) << live.err;
    EXPECT_TRUE(has_line(live.err, name + ": playback room_corrected: S32_LE, 6 of 6 channels, 48000 Hz")) << live.err;
    EXPECT_EQ(live.err.find(": silent"), std::string::npos) << live.err;
    EXPECT_EQ(read_wave_channels(dir.file("impulse.wav")).size(), 6u);
}

// What the card lacks is refused before any sound (the tap, which starts
// with the playback stream, never appears) and nothing is written; so is a
// list of outputs that cannot be measured, with the card there.
TEST_F(IrmeterCards, RefusalsComeBeforeAnySoundAndWriteNothing)
{
    struct Case {
        const char* what;
        const char* card;
        std::vector<std::string> options;
        int status;
        std::string said;  // the last line of standard error; "%s" is the program
    };
    const Case cases[] = {
        {"output 3 of a stereo card", "playback_channels 2", {"--o", "3"}, 1,
         "PCM SOUND LIB: cannot set channel count: hw:0 offers S16_LE with 2 channels, 3 needed"},
        {"six outputs of a stereo card", "format S32_LE\nplayback_channels 2", {"--o", "1,2,3,4,5,6"}, 1,
         "PCM SOUND LIB: cannot set channel count: hw:0 offers S32_LE with 2 channels, 6 needed"},
        {"input 2 of a one-channel microphone", "format S24_3LE\ncapture_channels 1", {"--i", "2"}, 1,
         "PCM SOUND LIB: cannot set channel count: hw:0 offers S24_3LE with 1 channel, 2 needed"},
        {"input 5 of a four-input card", "capture_channels 4", {"--i", "5", "--o", "2"}, 1,
         "PCM SOUND LIB: cannot set channel count: hw:0 offers S16_LE with 4 channels, 5 needed"},
        {"a repeated output", "", {"--o", "1,2,2"}, 2, "%s: output 2 is given twice in Outputs; each is measured once."},
        {"nine outputs", "", {"--o", "1,2,3,4,5,6,7,8,1"}, 2, "%s: at most 8 outputs are measured in one run, not 9."},
        {"a range", "", {"--o", "1-6"}, 2,
         "%s: Outputs must be output numbers from 1 to 8 separated by commas, such as 1,2,3, not \"1-6\"."},
    };
    make_room({"4800", "0.05", "3", "150:0.12", "530:-0.09"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedCard card(std::string(c.card) + "\nroom \"" + dir.file("room.wav") + "\"\ntap \"" + dir.file("tap.wav") +
                           "\"");
        std::vector<std::string> args = c.options;
        for (const char* a : {"--m", "48000", "1", "2", "r.wav", "i.wav", "v.wav", "4096", "s.wav", "t.wav"})
            args.emplace_back(a);
        std::filesystem::remove(dir.file("tap.wav"));
        const RunResult r = irmeter(card, args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::vector<std::string> lines = split_lines(r.err);
        ASSERT_FALSE(lines.empty());
        std::string said = c.said;
        if (const auto at = said.find("%s"); at != std::string::npos)
            said.replace(at, 2, program_path("irmeter"));
        EXPECT_EQ(lines.back(), said);
        EXPECT_EQ(r.err.find("start measuring"), std::string::npos) << r.err;
        // The playback device may have been opened to learn what it offers,
        // and nothing played: the card's tap, if it was begun, is empty or
        // holds no frame.
        if (file_exists(dir.file("tap.wav")) && std::filesystem::file_size(dir.file("tap.wav")) > 0) {
            const Channels tap = read_wave_channels(dir.file("tap.wav"));
            EXPECT_TRUE(tap.empty() || tap[0].empty()) << tap[0].size() << " frames played";
        }
        EXPECT_EQ(other_files(dir.path(), {dir.file("room.wav"), dir.file("tap.wav")}), std::vector<std::string>{});
    }
}

}  // namespace
