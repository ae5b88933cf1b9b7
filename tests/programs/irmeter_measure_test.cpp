// irmeter measuring a simulated room through the simulated card as "hw:0",
// the real binary as users run it, checked against the room we simulated.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <iostream>
#include <string>
#include <vector>

#include "pcm_card_testing.h"
#include "process.h"
#include "sound.h"

namespace {

using Channel = std::vector<double>;

struct Wave {
    int nchannel = 0;
    int nsample = 0;
    int samplerate = 0;
    std::vector<Channel> channels;
};

Wave load(const std::string& path)
{
    SOUND* s = wave_read(path.c_str());
    Wave w{s->nchannel, s->nsample, s->samplerate, {}};
    for (int c = 0; c < s->nchannel; ++c)
        w.channels.emplace_back(s->buffs[c], s->buffs[c] + s->nsample);
    sound_delete(s);
    return w;
}

int fft_size(std::size_t length)
{
    int n = 1;
    while (static_cast<std::size_t>(n) < length)
        n *= 2;
    return n;
}

std::vector<std::complex<double>> spectrum(const Channel& x, int n)
{
    Channel in(static_cast<std::size_t>(n), 0.0);
    std::copy_n(x.begin(), std::min<std::size_t>(x.size(), in.size()), in.begin());
    std::vector<std::complex<double>> out(static_cast<std::size_t>(n / 2 + 1));
    fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return out;
}

// Where truth starts inside measured: the lag of the largest cross-correlation.
int lag_of(const Channel& measured, const Channel& truth)
{
    const int n = fft_size(measured.size() + truth.size());
    auto a = spectrum(measured, n);
    const auto b = spectrum(truth, n);
    for (std::size_t k = 0; k < a.size(); ++k)
        a[k] *= std::conj(b[k]);
    Channel xc(static_cast<std::size_t>(n));
    fftw_plan plan = fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(a.data()), xc.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    int best = 0;
    for (int t = 0; t < static_cast<int>(measured.size()); ++t)
        if (std::fabs(xc[static_cast<std::size_t>(t)]) > std::fabs(xc[static_cast<std::size_t>(best)]))
            best = t;
    return best;
}

struct Match {
    double correlation;
    double error_floor_db;  // RMS error after the best gain, re the peak
};

Match compare(const Channel& measured, int lag, const Channel& truth, int span)
{
    double mt = 0, mm = 0, tt = 0, peak = 0;
    for (int i = 0; i < span; ++i) {
        const double m = measured[static_cast<std::size_t>(lag + i)];
        const double t = i < static_cast<int>(truth.size()) ? truth[static_cast<std::size_t>(i)] : 0.0;
        mt += m * t;
        mm += m * m;
        tt += t * t;
        peak = std::max(peak, std::fabs(m));
    }
    const double gain = mt / tt;
    double err = 0;
    for (int i = 0; i < span; ++i) {
        const double t = i < static_cast<int>(truth.size()) ? truth[static_cast<std::size_t>(i)] : 0.0;
        const double e = measured[static_cast<std::size_t>(lag + i)] - gain * t;
        err += e * e;
    }
    return {mt / std::sqrt(mm * tt), 20 * std::log10(std::sqrt(err / span) / peak)};
}

// Spread (max - min, dB) of the 1/3-octave band levels from 100 Hz to 20 kHz
// of the magnitude response a(f) * b(f) (b empty: a alone).
double third_octave_spread(const Channel& a, const Channel& b, int rate)
{
    const int n = fft_size(2 * (a.size() + b.size()));
    const auto fa = spectrum(a, n);
    const auto fb = b.empty() ? fa : spectrum(b, n);
    double lowest = 1e300, highest = -1e300;
    for (double centre = 100.0; centre * std::pow(2.0, 1.0 / 6) <= 20000.0; centre *= std::pow(2.0, 1.0 / 3)) {
        double sum = 0;
        int count = 0;
        for (std::size_t k = 0; k < fa.size(); ++k) {
            const double f = static_cast<double>(k) * rate / n;
            if (f >= centre * std::pow(2.0, -1.0 / 6) && f < centre * std::pow(2.0, 1.0 / 6)) {
                sum += std::norm(b.empty() ? fa[k] : fa[k] * fb[k]);
                ++count;
            }
        }
        const double level = 10 * std::log10(sum / count);
        lowest = std::min(lowest, level);
        highest = std::max(highest, level);
    }
    return highest - lowest;
}

class IrmeterMeasurement : public ::testing::Test {
protected:
    std::string make_room(const std::vector<std::string>& args)
    {
        const std::string room = dir.file("room.wav");
        std::vector<std::string> argv = {SIMCARD_ROOMGEN, room};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult made = run_program(argv);
        EXPECT_EQ(made.status, 0) << made.err;
        return room;
    }
    RunResult irmeter(const SimulatedCard& card, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {})
    {
        std::vector<std::string> argv = {program_path("irmeter")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> environment = {card.environment()};
        environment.insert(environment.end(), env.begin(), env.end());
        return run_program(argv, environment, 120.0, dir.path());
    }
    TempDir dir;
};

TEST_F(IrmeterMeasurement, MeasuresTheSimulatedRoom)
{
    // Two loudspeakers 380 samples apart, RT60 0.3 s, noise 60 dB below full
    // scale. The room (seed 5) has no notch on the edge of what the inverse's
    // spike removal catches: in such rooms one 1/3-octave band of the
    // equalised response swings between 0.2 and 8 dB from run to run, as the
    // noise decides whether the notch is caught.
    const std::string room_file = make_room({"48000", "24000", "0.3", "5", "150:0.12", "530:-0.09"});
    SimulatedCard card("latency 200\nnoise 0.001\nroom \"" + room_file + "\"");
    // A machine too busy to keep the card fed gives dropouts: irmeter warns
    // and finishes, and the measurement is taken again, up to three times.
    RunResult r;
    for (int attempt = 0; attempt < 3; ++attempt) {
        r = irmeter(card, {"--ms", "48000", "1", "2", "response.wav", "impulse.wav", "inverse.wav", "4096",
                           "short_impulse.wav", "short_inverse.wav"});
        ASSERT_EQ(r.status, 0) << r.err;
        if (r.err.find("dropouts during the measurement; the result may be corrupted.\n") == std::string::npos)
            break;
        std::cerr << "dropouts, measuring again:\n" << r.err;
    }
    const std::string name = program_path("irmeter");
    EXPECT_EQ(r.err, name + ": start measuring Swept-Sine response.\n" + name +
                         ": writing captured Swept-Sine response signal .... response.wav\n" + name +
                         ": performing convolution to obtain Impulse response.\n" + name +
                         ": writing Impulse response signal .... impulse.wav\n" + name +
                         ": calculating Inversed-Impulse response.\n" + name +
                         ": writing Inversed-Impulse response signal .... inverse.wav\n" + name +
                         ": writing formated Impulse response signal .... short_impulse.wav\n" + name +
                         ": writing formated Inversed-Impulse response signal .... short_inverse.wav\n");

    struct Shape {
        const char* file;
        int nchannel, nsample;
    };
    for (const Shape s : {Shape{"Irmeter.wav", 1, 32768}, Shape{"IrmeterInverse.wav", 1, 32768},
                          Shape{"response.wav", 2, 48000}, Shape{"impulse.wav", 2, 80768},
                          Shape{"inverse.wav", 2, 80768}, Shape{"short_impulse.wav", 2, 4096},
                          Shape{"short_inverse.wav", 2, 4096}}) {
        const Wave w = load(dir.file(s.file));
        EXPECT_EQ(w.nchannel, s.nchannel) << s.file;
        EXPECT_EQ(w.nsample, s.nsample) << s.file;
        EXPECT_EQ(w.samplerate, 48000) << s.file;
    }

    // The inverse sweep is the exported sweep reversed and rotated by 4N/5.
    const Wave sweep = load(dir.file("Irmeter.wav"));
    const Wave inverse_sweep = load(dir.file("IrmeterInverse.wav"));
    for (int k = 0; k < 32768; ++k)
        ASSERT_EQ(inverse_sweep.channels[0][static_cast<std::size_t>(k)],
                  sweep.channels[0][static_cast<std::size_t>(((26214 - 1 - k) % 32768 + 32768) % 32768)]);

    // Each channel is the room's response of its loudspeaker, at one common
    // delay, so the 380 samples between the loudspeakers are kept exactly.
    const Wave room = load(room_file);
    const Wave impulse = load(dir.file("impulse.wav"));
    const int lag0 = lag_of(impulse.channels[0], room.channels[0]);
    const int lag1 = lag_of(impulse.channels[1], room.channels[1]);
    EXPECT_EQ(lag0, lag1);
    for (int c = 0; c < 2; ++c) {
        const Match m = compare(impulse.channels[static_cast<std::size_t>(c)], lag0, room.channels[static_cast<std::size_t>(c)], 8192);
        EXPECT_GE(m.correlation, 0.999) << "channel " << c;
        EXPECT_LE(m.error_floor_db, -50.0) << "channel " << c;
    }

    // Equalising: the impulse filtered with its inverse is flatter than the
    // impulse alone, channel by channel.
    const Wave inverse = load(dir.file("inverse.wav"));
    for (int c = 0; c < 2; ++c) {
        const double before = third_octave_spread(impulse.channels[static_cast<std::size_t>(c)], {}, 48000);
        const double after = third_octave_spread(impulse.channels[static_cast<std::size_t>(c)],
                                                 inverse.channels[static_cast<std::size_t>(c)], 48000);
        RecordProperty("spread_before_db_" + std::to_string(c), std::to_string(before));
        RecordProperty("spread_after_db_" + std::to_string(c), std::to_string(after));
        EXPECT_GT(before, 2.0) << "channel " << c;  // the room is far from flat
        EXPECT_LT(after, before / 2) << "channel " << c << ": " << before << " dB before, " << after << " dB after";
    }

    // The short impulse starts 128 samples (T/32) before the earliest onset
    // of either channel, so the earlier loudspeaker's direct sound is kept.
    int onset = -1;
    for (const auto& ch : impulse.channels)
        for (int k = 0; k < impulse.nsample; ++k)
            if (std::fabs(ch[static_cast<std::size_t>(k)]) > 0.25) {
                onset = onset < 0 ? k : std::min(onset, k);
                break;
            }
    ASSERT_GE(onset, 128);
    EXPECT_NEAR(onset, lag0 + 150, 2);  // loudspeaker 0's direct sound
    const Wave short_impulse = load(dir.file("short_impulse.wav"));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4096; ++i)
            ASSERT_EQ(short_impulse.channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)],
                      impulse.channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(onset - 128 + i)]);

    // The short inverse is the window of the inverse centred on its peak.
    int peak_at = 0;
    double peak = 0;
    for (const auto& ch : inverse.channels)
        for (int k = 0; k < inverse.nsample; ++k)
            if (std::fabs(ch[static_cast<std::size_t>(k)]) > peak) {
                peak = std::fabs(ch[static_cast<std::size_t>(k)]);
                peak_at = k;
            }
    EXPECT_EQ(peak, 1.0);
    const int start = std::max(0, peak_at - 2048);
    const Wave short_inverse = load(dir.file("short_inverse.wav"));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4096 && start + i < inverse.nsample; ++i)
            ASSERT_EQ(short_inverse.channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)],
                      inverse.channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(start + i)]);
}

TEST_F(IrmeterMeasurement, SilentCaptureIsAFailedMeasurement)
{
    const std::string room_file = make_room({"--e", "48000", "64", "0", "1", "10:0", "10:0"});
    SimulatedCard card("room \"" + room_file + "\"");
    const RunResult r = irmeter(card, {"48000", "0", "1", "response.wav", "impulse.wav", "inverse.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, program_path("irmeter") + ": no signal was captured; check the connections and levels.\n");
    ASSERT_TRUE(file_exists(dir.file("response.wav")));
    const Wave response = load(dir.file("response.wav"));
    EXPECT_EQ(response.nsample, 32768);  // Interval 0: one sweep per period
    EXPECT_FALSE(file_exists(dir.file("impulse.wav")));
    EXPECT_FALSE(file_exists(dir.file("inverse.wav")));
}

TEST_F(IrmeterMeasurement, UnknownDeviceFailsAfterTheSweepExport)
{
    SimulatedCard card;
    const RunResult r =
        irmeter(card, {"--s", "48000", "1", "1", "response.wav", "impulse.wav", "inverse.wav"}, {"AUDIO_DEVICE=nosuchcard"});
    EXPECT_EQ(r.status, 1);
    // libasound may say why first; our message is the last line.
    const auto lines = split_lines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("PCM SOUND LIB: cannot open audio device nosuchcard (", 0), 0u) << r.err;
    EXPECT_TRUE(file_exists(dir.file("Irmeter.wav")));  // written before any device is opened
    EXPECT_FALSE(file_exists(dir.file("response.wav")));
}

}  // namespace
