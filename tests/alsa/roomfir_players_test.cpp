// SPDX-License-Identifier: GPL-3.0-or-later
// The players people use (aplay, mpv, ffplay through SDL, GStreamer's
// alsasink) play a file through the roomfir plugin onto the simulated card,
// in real time; the card's tap must hold the whole convolution, the music
// and the filter's tail, against an independent one in double precision.
// Each player ends its streams in its own way: aplay drains, mpv waits for
// the buffer to run dry, SDL closes after waiting as long as its buffer
// lasts, GStreamer pauses and stops when its clock says the last frame was
// heard. mpv also pauses for a second through its remote control.
#include <fftw3.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "process.h"
#include "real_time.h"
#include "wave_files.h"

namespace {

constexpr int kRate = 48000;
constexpr int kTaps = 8192;
constexpr int kPartition = 256;

// What a user would play: two channels of noise, loud enough to be heard
// above 16-bit rounding, never silent at its first frame.
Channels music(int frames)
{
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> value(-0.3, 0.3);
    Channels x(2, std::vector<double>(static_cast<std::size_t>(frames)));
    for (auto& channel : x)
        for (double& v : channel)
            v = std::round(value(gen) * 32767.0) / 32768.0;  // exactly what the 16-bit file holds
    x[0][0] = x[1][0] = 0.25;
    return x;
}

// A correction filter: a strong first tap and a decaying tail whose taps
// add up to less than 1, so that nothing clips.
Channels correction()
{
    std::mt19937 gen(12);
    std::normal_distribution<double> value(0.0, 1.0);
    Channels h(2, std::vector<double>(kTaps));
    for (auto& channel : h) {
        double sum = 0.0;
        for (int i = 0; i < kTaps; ++i) {
            channel[i] = value(gen) * std::exp(-4.0 * i / kTaps);
            sum += std::fabs(channel[i]);
        }
        for (double& v : channel)
            v = static_cast<double>(static_cast<float>(v * 0.3 / sum));  // as the float file holds it
        channel[0] += 0.5;
    }
    return h;
}

// The full linear convolution, one channel, by FFTW in double precision.
std::vector<double> convolve(const std::vector<double>& x, const std::vector<double>& h)
{
    const std::size_t n = x.size() + h.size() - 1;
    std::size_t size = 1;
    while (size < n)
        size *= 2;
    std::vector<double> a(size, 0.0), b(size, 0.0);
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(h.begin(), h.end(), b.begin());
    std::vector<fftw_complex> fa(size / 2 + 1), fb(size / 2 + 1);
    const int len = static_cast<int>(size);
    fftw_plan pa = fftw_plan_dft_r2c_1d(len, a.data(), fa.data(), FFTW_ESTIMATE);
    fftw_plan pb = fftw_plan_dft_r2c_1d(len, b.data(), fb.data(), FFTW_ESTIMATE);
    fftw_execute(pa);
    fftw_execute(pb);
    for (std::size_t k = 0; k < fa.size(); ++k) {
        const double re = fa[k][0] * fb[k][0] - fa[k][1] * fb[k][1];
        const double im = fa[k][0] * fb[k][1] + fa[k][1] * fb[k][0];
        fa[k][0] = re / static_cast<double>(size);
        fa[k][1] = im / static_cast<double>(size);
    }
    fftw_plan back = fftw_plan_dft_c2r_1d(len, fa.data(), a.data(), FFTW_ESTIMATE);
    fftw_execute(back);
    fftw_destroy_plan(pa);
    fftw_destroy_plan(pb);
    fftw_destroy_plan(back);
    a.resize(n);
    return a;
}

bool installed(const std::string& program) { return access(("/usr/bin/" + program).c_str(), X_OK) == 0; }

// The card, its tap and a roomfir PCM "room" in front of it.
class Rig {
public:
    Rig()
    {
        write_wave(dir_.file("filter.wav"), filter_, kRate, 3);
        std::ofstream(dir_.file("alsa.conf"))
            << "pcm_type.roomfir { lib \"" << ROOMFIR_PLUGIN << "\" }\n"
            << "simcard { tap \"" << tap() << "\" }\n"
            << "pcm.room {\n\ttype roomfir\n\tslave.pcm \"hw:0\"\n\tfilter \"" << dir_.file("filter.wav")
            << "\"\n\tpartition " << kPartition << "\n}\n";
    }
    std::string environment() const
    {
        return std::string("ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:") + SIMCARD_CONF + ":" + dir_.file("alsa.conf");
    }
    std::string tap() const { return dir_.file("tap.wav"); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    const Channels& filter() const { return filter_; }

private:
    TempDir dir_;
    Channels filter_ = correction();
};

// The tap holds, from where the sound begins, the convolution of x with the
// filter, then silence; err_db is the error's energy against the
// convolution's over all of it, frames missing at the end counting whole.
struct Heard {
    bool any = false;
    int start = 0;
    long missing = 0;
    double err_db = 0.0;
    bool silent_after = true;
};

Heard compare(const std::string& tap_path, const Channels& x, const Channels& h)
{
    Heard heard;
    const Channels tap = read_wave_channels(tap_path);
    if (tap.size() != 2 || tap[0].empty())
        return heard;
    const std::size_t frames = tap[0].size();
    std::size_t start = 0;
    while (start < frames && tap[0][start] == 0.0 && tap[1][start] == 0.0)
        ++start;
    if (start == frames)
        return heard;
    heard.any = true;
    heard.start = static_cast<int>(start);
    double err = 0.0, energy = 0.0;
    for (int c = 0; c < 2; ++c) {
        const std::vector<double> want = convolve(x[c], h[c]);
        for (std::size_t i = 0; i < want.size(); ++i) {
            const double got = start + i < frames ? tap[c][start + i] : 0.0;
            err += (got - want[i]) * (got - want[i]);
            energy += want[i] * want[i];
        }
        for (std::size_t i = start + want.size(); i < frames; ++i)
            heard.silent_after = heard.silent_after && tap[c][i] == 0.0;
        heard.missing = std::max<long>(heard.missing, static_cast<long>(start + want.size()) - static_cast<long>(frames));
    }
    heard.err_db = 10.0 * std::log10(std::max(err, 1e-30) / energy);
    return heard;
}

struct Player {
    const char* name;
    std::vector<std::string> tools;  // what must be installed
    std::vector<std::string> argv;   // "MUSIC" stands for the file, "DIR" for the scratch folder
    std::vector<std::string> env;
};

std::vector<std::string> expand(std::vector<std::string> argv, const Rig& rig, const std::string& wave)
{
    for (std::string& a : argv) {
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"MUSIC", wave}, {"DIR", rig.file("")}}) {
            const std::size_t at = a.find(from);
            if (at != std::string::npos)
                a.replace(at, from.size(), to);
        }
    }
    return argv;
}

void play_whole_convolution(const Player& player)
{
    for (const std::string& tool : player.tools)
        if (!installed(tool)) {
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
                FAIL() << tool << " is missing; scripts/setup.sh installs it";
            GTEST_SKIP() << tool << " is missing; scripts/setup.sh installs it";
        }
    const Channels x = music(2 * kRate);
    run_in_real_time([&](RealTimeAttempt& run) {
        Rig rig;
        const std::string wave = rig.file("music.wav");
        write_wave(wave, x, kRate, 1);
        std::vector<std::string> env = player.env;
        env.push_back(rig.environment());
        const RunResult r = run_program(expand(player.argv, rig, wave), env, 60);
        ASSERT_EQ(r.status, 0) << r.err;
        // A gap the plugin heard, or an underrun a player reports: on a busy
        // machine the player or the card may have missed its time.
        for (const char* sign : {"roomfir: the sound stopped", "underrun!!!"})
            if (r.err.find(sign) != std::string::npos)
                run.disturbed_by(r.err.substr(r.err.find(sign), r.err.find('\n', r.err.find(sign)) - r.err.find(sign)));
        if (run.disturbed())
            return;
        // Nothing clipped, no gap: the plugin has nothing to say.
        EXPECT_EQ(r.err.find("roomfir:"), std::string::npos) << r.err;
        const Heard heard = compare(rig.tap(), x, rig.filter());
        ASSERT_TRUE(heard.any) << "the card played nothing";
        EXPECT_GE(heard.start, kPartition) << "the plugin's delay is its partition";
        EXPECT_EQ(heard.missing, 0) << "frames of the convolution missing at the end";
        EXPECT_LE(heard.err_db, -50.0) << "against the convolution";
        EXPECT_TRUE(heard.silent_after) << "after the tail comes silence";
        std::printf("%s: sound from frame %d, %.1f dB from the convolution\n", player.name, heard.start, heard.err_db);
    });
}

// Test names say which player; gtest prints the parameter by it as well.
void PrintTo(const Player& player, std::ostream* os) { *os << player.name; }

class Players : public ::testing::TestWithParam<Player> {};

TEST_P(Players, TheCardPlaysTheWholeConvolution) { play_whole_convolution(GetParam()); }

const Player kPlayers[] = {
    {"aplay", {"aplay"}, {"/usr/bin/aplay", "-q", "-D", "room", "MUSIC"}, {}},
    {"mpv",
     {"mpv"},
     {"/usr/bin/mpv", "--no-config", "--really-quiet", "--ao=alsa", "--audio-device=alsa/room", "MUSIC"},
     {}},
    {"ffplay",
     {"ffplay"},
     {"/usr/bin/ffplay", "-nodisp", "-autoexit", "-loglevel", "error", "MUSIC"},
     {"SDL_AUDIODRIVER=alsa", "AUDIODEV=room"}},
    {"gstreamer",
     {"gst-launch-1.0"},
     {"/usr/bin/gst-launch-1.0", "-q", "filesrc", "location=MUSIC", "!", "wavparse", "!", "audioconvert", "!",
      "alsasink", "device=room"},
     {}},
    // Paused after 0.8 s for a second: nothing it had handed over is lost,
    // and the filter goes on from where it was.
    {"mpv_paused",
     {"mpv", "python3"},
     {"/usr/bin/python3", SUITE_SOURCE_DIR "/tests/alsa/mpv_pause.py", "DIRmpv.socket", "0.8", "1.0", "--no-config",
      "--really-quiet", "--ao=alsa", "--audio-device=alsa/room", "MUSIC"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(RoomfirPlayers, Players, ::testing::ValuesIn(kPlayers),
                         [](const ::testing::TestParamInfo<Player>& p) { return std::string(p.param.name); });

// A program held up in the middle of a stream (stopped by a signal, as a
// machine too busy would hold it): the slave runs dry with sound still to
// play, which is heard, and said once per gap.
TEST(RoomfirGaps, EveryGapHeardIsCountedOnce)
{
    const struct {
        int stops;
        const char* said;
    } cases[] = {{1, "roomfir: the sound stopped once: the slave PCM ran out of frames to play\n"},
                 {2, "roomfir: the sound stopped 2 times: the slave PCM ran out of frames to play\n"}};
    const Channels x = music(3 * kRate);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stops) + " stops");
        run_in_real_time([&](RealTimeAttempt& run) {
            Rig rig;
            std::vector<std::int16_t> raw;
            for (std::size_t i = 0; i < x[0].size(); ++i)
                for (int ch = 0; ch < 2; ++ch)
                    raw.push_back(static_cast<std::int16_t>(std::lround(x[ch][i] * 32768.0)));
            std::ofstream(rig.file("in.raw"), std::ios::binary)
                .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size() * 2));
            std::string script = "\"$0\" room 48000 2 S16_LE play \"$1\" & pid=$!; ";
            for (int k = 0; k < c.stops; ++k)
                script += "sleep 0.6; kill -STOP $pid; sleep 0.4; kill -CONT $pid; ";
            script += "wait $pid";
            const RunResult r = run_program({"/bin/sh", "-c", script, ROOMFIR_PROBE, rig.file("in.raw")},
                                            {rig.environment()}, 60);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::size_t at = r.err.find("roomfir: the sound stopped ");
            ASSERT_NE(at, std::string::npos) << "a gap of 0.4 s went unsaid: " << r.err;
            const std::string line = r.err.substr(at, r.err.find('\n', at) - at + 1);
            const std::string count = line.substr(std::string("roomfir: the sound stopped ").size());
            const int gaps = count.rfind("once", 0) == 0 ? 1 : std::atoi(count.c_str());
            // More gaps than stops: the machine held the card up as well.
            if (gaps > c.stops)
                run.disturbed_by(line.substr(0, line.size() - 1));
            if (run.disturbed())
                return;
            EXPECT_EQ(line, c.said);
            // The filter was never late: no line blames it.
            EXPECT_EQ(r.err.find("late"), std::string::npos) << r.err;
        });
    }
}

}  // namespace
