// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter measuring a simulated room through the simulated card as "hw:0",
// the real binary as users run it, checked against the room we simulated.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "pcm_card_testing.h"
#include "process.h"
#include "wave_files.h"
#include "audio/sound.h"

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

int wrap(long index, int period) { return static_cast<int>(((index % period) + period) % period); }

// Where truth starts inside one period of a periodic signal, wherever the
// period's start cuts it.
int periodic_lag_of(const Channel& period_of_signal, const Channel& truth)
{
    Channel longer = period_of_signal;
    for (std::size_t i = 0; i < truth.size(); ++i)
        longer.push_back(period_of_signal[i % period_of_signal.size()]);
    return wrap(lag_of(longer, truth), static_cast<int>(period_of_signal.size()));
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

// The measured impulse against the room over one whole period, the impulse
// read periodically from where the room starts in it: the error floor is
// then the noise of the whole period, the same noise that the program's
// impulse-to-noise ratio estimates from the stretch before the onset.
Match compare_period(const Channel& measured, int lag, const Channel& truth, int period)
{
    Channel unwrapped(static_cast<std::size_t>(period));
    for (int i = 0; i < period; ++i)
        unwrapped[static_cast<std::size_t>(i)] = measured[static_cast<std::size_t>(wrap(lag + i, period))];
    return compare(unwrapped, 0, truth, period);
}

// The direct sound in the true room: the first sample above a quarter of the
// channel's peak (the room starts at its own sample 0, so no wrapping).
int room_onset(const Channel& room)
{
    std::size_t peak_at = 0;
    for (std::size_t i = 0; i < room.size(); ++i)
        if (std::fabs(room[i]) > std::fabs(room[peak_at]))
            peak_at = i;
    for (std::size_t i = 0; i <= peak_at; ++i)
        if (std::fabs(room[i]) > 0.25 * std::fabs(room[peak_at]))
            return static_cast<int>(i);
    return static_cast<int>(peak_at);
}

// One line of the --m report.
struct ReportLine {
    int channel = -1;
    int delay = 0;
    double delay_ms = 0;
    double input_peak_db = 0;
    double impulse_to_noise_db = 0;
};

// printf into a string.
template <typename... Args>
std::string format(const char* pattern, Args... args)
{
    char text[512];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// The rest of line after "<program>: ", or nothing when it is not the
// program's line.
const char* after_name(const std::string& line, const std::string& program)
{
    return line.rfind(program + ": ", 0) == 0 ? line.c_str() + program.size() + 2 : nullptr;
}

// The report lines of a run's standard error: each read back and printed
// again in the program's format, so only lines of exactly that format count.
std::vector<ReportLine> report_lines(const std::string& err, const std::string& program)
{
    constexpr const char* kFormat =
        "channel %d: delay %d samples (%.2f ms), input peak %.1f dBFS, impulse-to-noise ratio %.1f dB";
    std::vector<ReportLine> lines;
    for (const std::string& text : split_lines(err)) {
        const char* rest = after_name(text, program);
        ReportLine l;
        if (rest != nullptr &&
            std::sscanf(rest, "channel %d: delay %d samples (%lf ms), input peak %lf dBFS, impulse-to-noise ratio %lf dB",
                        &l.channel, &l.delay, &l.delay_ms, &l.input_peak_db, &l.impulse_to_noise_db) == 5 &&
            format(kFormat, l.channel, l.delay, l.delay_ms, l.input_peak_db, l.impulse_to_noise_db) == rest)
            lines.push_back(l);
    }
    return lines;
}

// The periodic deconvolution computed independently: the circular
// convolution over one period of the averaged response with the kernel, by
// FFT, scaled to peak 1 over both channels.
std::vector<Channel> periodic_reference(const Wave& response, const Channel& kernel)
{
    const int period = response.nsample;
    std::vector<Channel> out;
    Channel padded(static_cast<std::size_t>(period), 0.0);
    std::copy(kernel.begin(), kernel.end(), padded.begin());
    std::vector<std::complex<double>> k_spec(static_cast<std::size_t>(period / 2 + 1));
    std::vector<std::complex<double>> r_spec(k_spec.size());
    Channel in(static_cast<std::size_t>(period)), conv(static_cast<std::size_t>(period));
    fftw_plan forward = fftw_plan_dft_r2c_1d(period, in.data(), reinterpret_cast<fftw_complex*>(r_spec.data()), FFTW_ESTIMATE);
    fftw_plan backward = fftw_plan_dft_c2r_1d(period, reinterpret_cast<fftw_complex*>(r_spec.data()), conv.data(), FFTW_ESTIMATE);
    in = padded;
    fftw_execute(forward);
    k_spec = r_spec;
    double peak = 0;
    for (const Channel& r : response.channels) {
        in = r;
        fftw_execute(forward);
        for (std::size_t k = 0; k < r_spec.size(); ++k)
            r_spec[k] *= k_spec[k] / static_cast<double>(period);
        fftw_execute(backward);
        for (double v : conv)
            peak = std::max(peak, std::fabs(v));
        out.push_back(conv);
    }
    fftw_destroy_plan(forward);
    fftw_destroy_plan(backward);
    for (Channel& c : out)
        for (double& v : c)
            v /= peak;
    return out;
}

// Where the sweep convolved with its inverse peaks: the lag by which the
// deconvolution places a sound that reached the microphone at once.
int deconvolution_lag(const Channel& sweep, const Channel& inverse)
{
    const int n = fft_size(sweep.size() + inverse.size());
    auto a = spectrum(sweep, n);
    const auto b = spectrum(inverse, n);
    for (std::size_t k = 0; k < a.size(); ++k)
        a[k] *= b[k];
    Channel conv(static_cast<std::size_t>(n));
    fftw_plan plan = fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(a.data()), conv.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return static_cast<int>(std::max_element(conv.begin(), conv.end(), [](double x, double y) { return std::fabs(x) < std::fabs(y); }) -
                            conv.begin());
}

double peak_of(const Channel& x)
{
    double peak = 0;
    for (double v : x)
        peak = std::max(peak, std::fabs(v));
    return peak;
}

// The 1/3-octave band levels (dB) from 100 Hz to 20 kHz of the magnitude
// response a(f) * b(f) (b empty: a alone).
std::vector<double> third_octave_levels(const Channel& a, const Channel& b, int rate)
{
    const int n = fft_size(2 * (a.size() + b.size()));
    const auto fa = spectrum(a, n);
    const auto fb = b.empty() ? fa : spectrum(b, n);
    std::vector<double> levels;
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
        levels.push_back(10 * std::log10(sum / count));
    }
    return levels;
}

// Spread (max - min, dB) of band levels, leaving out the `spared` bands that
// lie farthest from their median.
double spread_of(std::vector<double> levels, int spared)
{
    std::vector<double> sorted = levels;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (int k = 0; k < spared; ++k)
        levels.erase(std::max_element(levels.begin(), levels.end(), [&](double x, double y) {
            return std::fabs(x - median) < std::fabs(y - median);
        }));
    const auto [low, high] = std::minmax_element(levels.begin(), levels.end());
    return *high - *low;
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
    // A machine too busy to keep the card fed gives dropouts: irmeter warns
    // and goes on, and the measurement is taken again, up to three times.
    RunResult measure(const SimulatedCard& card, const std::vector<std::string>& args)
    {
        RunResult r;
        for (int attempt = 0; attempt < 3; ++attempt) {
            r = irmeter(card, args);
            if (r.err.find("dropouts during the measurement; the result may be corrupted.\n") == std::string::npos)
                break;
            std::cerr << "dropouts, measuring again:\n" << r.err;
        }
        return r;
    }
    TempDir dir;
};

TEST_F(IrmeterMeasurement, MeasuresTheSimulatedRoom)
{
    // Two loudspeakers 380 samples apart, RT60 0.3 s, noise 60 dB below full
    // scale.
    const std::string room_file = make_room({"48000", "24000", "0.3", "5", "150:0.12", "530:-0.09"});
    SimulatedCard card("latency 200\nnoise 0.001\nroom \"" + room_file + "\"");
    const RunResult r = measure(card, {"--ms", "48000", "1", "2", "response.wav", "impulse.wav", "inverse.wav", "4096",
                                       "short_impulse.wav", "short_inverse.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string name = program_path("irmeter");
    // The devices as opened first: the card takes any channel count, so the
    // capture is opened with the microphone's one. The report follows the
    // impulse file at once, one line per channel. One card, one clock: the
    // capture clock's line says so.
    std::vector<std::string> lines = split_lines(r.err);
    ASSERT_EQ(lines.size(), 13u) << r.err;
    EXPECT_EQ(lines[7].rfind(name + ": channel 0: delay ", 0), 0u) << lines[7];
    EXPECT_EQ(lines[8].rfind(name + ": channel 1: delay ", 0), 0u) << lines[8];
    EXPECT_EQ(report_lines(r.err, name).size(), 2u) << r.err;
    std::string rest;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (i != 7 && i != 8)
            rest += lines[i] + "\n";
    EXPECT_EQ(rest, name + ": playback hw:0: S16_LE, 2 of 2 channels, 48000 Hz\n" + name +
                         ": capture hw:0: S16_LE, input 1 of 1\n" + name + ": start measuring Swept-Sine response.\n" + name +
                         ": capture clock +0.00 ppm against playback\n" + name +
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
                          Shape{"response.wav", 2, 48000}, Shape{"impulse.wav", 2, 48000},
                          Shape{"inverse.wav", 2, 48000}, Shape{"short_impulse.wav", 2, 4096},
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
        EXPECT_GE(m.correlation, 0.9999) << "channel " << c;
        EXPECT_LE(m.error_floor_db, -80.0) << "channel " << c;
    }

    // Equalising: the impulse filtered with its inverse is flatter than the
    // impulse alone, channel by channel. A narrow notch of the room is
    // inverted unless the inverse's spike removal catches it, and the noise
    // decides whether it does: where it does not, the notch's band of the
    // equalised response stands up to 9 dB above the rest (1 run in 20 in
    // this room, in other rooms more often). That one band is spared.
    const Wave inverse = load(dir.file("inverse.wav"));
    for (int c = 0; c < 2; ++c) {
        const double before = spread_of(third_octave_levels(impulse.channels[static_cast<std::size_t>(c)], {}, 48000), 0);
        const double after = spread_of(third_octave_levels(impulse.channels[static_cast<std::size_t>(c)],
                                                           inverse.channels[static_cast<std::size_t>(c)], 48000),
                                       1);
        RecordProperty("spread_before_db_" + std::to_string(c), std::to_string(before));
        RecordProperty("spread_after_db_" + std::to_string(c), std::to_string(after));
        EXPECT_GT(before, 2.0) << "channel " << c;  // the room is far from flat
        EXPECT_LT(after, before / 2) << "channel " << c << ": " << before << " dB before, " << after << " dB after";
    }

    // The impulse file starts 10 ms before the earlier direct sound, and the
    // short impulse 128 samples (T/32) before it, so the earlier
    // loudspeaker's direct sound is kept.
    int onset = -1;
    for (const auto& ch : impulse.channels)
        for (int k = 0; k < impulse.nsample; ++k)
            if (std::fabs(ch[static_cast<std::size_t>(k)]) > 0.25) {
                onset = onset < 0 ? k : std::min(onset, k);
                break;
            }
    EXPECT_EQ(onset, 480);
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

// What real cards do to a measurement, each through the real binary and the
// card: a default buffer of seconds, Interval 0 (the period is the sweep
// alone), a loop delay far into the period, a room whose response spans most
// of the period, and the higher rates. Each is checked against the room we
// simulated, and the offline chain against an independent periodic
// deconvolution of the response it wrote.
// Room and delay fit one period together: the first, dropped period of each
// loudspeaker covers both, so what the other loudspeaker played never reaches
// into the averaged periods.
struct Condition {
    const char* name;  // of the test case
    const char* what;
    int rate;
    int interval;
    long latency;
    const char* card;  // further card settings; "" leaves the default buffer (2 s and more)
    std::vector<std::string> room;  // roomgen: length, RT60, seed, Delay:Level per loudspeaker
};

std::string condition_name(const ::testing::TestParamInfo<Condition>& p) { return p.param.name; }
void PrintTo(const Condition& c, std::ostream* os) { *os << c.what; }

class IrmeterConditions : public IrmeterMeasurement, public ::testing::WithParamInterface<Condition> {};

TEST_P(IrmeterConditions, ImpulseIsTheRoomAndTheReportTellsItsDelayAndNoise)
{
    const Condition& c = GetParam();
    std::vector<std::string> room_args = {std::to_string(c.rate)};
    room_args.insert(room_args.end(), c.room.begin(), c.room.end());
    const std::string room_file = make_room(room_args);
    // Noise of 4 LSB, as a good converter has.
    SimulatedCard card("latency " + std::to_string(c.latency) + "\nnoise 0.000122\nroom \"" + room_file + "\"\n" + c.card);
    const RunResult r =
        measure(card, {"--ms", std::to_string(c.rate), std::to_string(c.interval), "2", "response.wav", "impulse.wav", "inverse.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;

    const int taps = c.rate == 48000 ? 32768 : c.rate == 96000 ? 65536 : 131072;
    const int period = std::max(taps, c.rate * c.interval);
    const Wave room = load(room_file);
    const Wave response = load(dir.file("response.wav"));
    const Wave impulse = load(dir.file("impulse.wav"));
    ASSERT_EQ(response.nsample, period);
    // One period: the impulse is periodic, so that is all of it.
    ASSERT_EQ(impulse.nsample, period);

    // The whole period of each channel is the room's response, at one
    // common delay, far below the noise the card adds.
    const int lag = periodic_lag_of(impulse.channels[0], room.channels[0]);
    EXPECT_EQ(periodic_lag_of(impulse.channels[1], room.channels[1]), lag);
    const std::vector<ReportLine> report = report_lines(r.err, program_path("irmeter"));
    ASSERT_EQ(report.size(), 2u) << r.err;
    const Wave kernel = load(dir.file("IrmeterInverse.wav"));
    ASSERT_EQ(kernel.nsample, taps);
    const int own_lag = deconvolution_lag(load(dir.file("Irmeter.wav")).channels[0], kernel.channels[0]);
    // The periodic deconvolution of the response file, independently, as it
    // lies in the period before the program turns it.
    const std::vector<Channel> reference = periodic_reference(response, kernel.channels[0]);
    const int reference_lag = periodic_lag_of(reference[0], room.channels[0]);
    for (int ch = 0; ch < 2; ++ch) {
        const auto k = static_cast<std::size_t>(ch);
        const Match m = compare_period(impulse.channels[k], lag, room.channels[k], period);
        RecordProperty("error_floor_db_" + std::to_string(ch), std::to_string(m.error_floor_db));
        EXPECT_GE(m.correlation, 0.9999) << c.what << ", channel " << ch;
        EXPECT_LE(m.error_floor_db, -80.0) << c.what << ", channel " << ch;

        // The report against the truth: the delay of the direct sound (less
        // the lag the deconvolution itself adds), the input peak of the
        // response written, and the noise floor of the impulse.
        const ReportLine& line = report[k];
        EXPECT_EQ(line.channel, ch);
        const int true_delay = wrap(reference_lag + room_onset(room.channels[k]) - own_lag, period);
        const int off = wrap(line.delay - true_delay, period);
        EXPECT_TRUE(off <= 1 || off >= period - 1) << c.what << ", channel " << ch << ": delay " << line.delay
                                                  << ", true " << true_delay;
        EXPECT_NEAR(line.delay_ms, 1000.0 * line.delay / c.rate, 0.0051);
        EXPECT_NEAR(line.input_peak_db, 20 * std::log10(peak_of(response.channels[k])), 0.051);
        EXPECT_NEAR(line.impulse_to_noise_db, -m.error_floor_db, 5.0) << c.what << ", channel " << ch;
    }

    // The file starts 10 ms before the earlier direct sound of the two
    // loudspeakers.
    const int earliest = lag + std::min(room_onset(room.channels[0]), room_onset(room.channels[1]));
    EXPECT_NEAR(earliest, c.rate / 100, 1) << c.what;

    // The offline chain: the impulse is the periodic deconvolution of the
    // response file with the inverse sweep the program exported, both
    // channels turned alike to start there.
    const int first = wrap(reference_lag - lag, period);
    double worst = 0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < period; ++i)
            worst = std::max(worst, std::fabs(impulse.channels[static_cast<std::size_t>(ch)][static_cast<std::size_t>(i)] -
                                              reference[static_cast<std::size_t>(ch)][static_cast<std::size_t>((i + first) % period)]));
    EXPECT_LE(worst, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(
    RealCards, IrmeterConditions,
    ::testing::Values(
        Condition{"DefaultTwoSecondBuffer", "2 s buffer, Interval 1", 48000, 1, 517, "buffer_max 96000", {"24000", "0.3", "5", "150:0.12", "530:-0.09"}},
        Condition{"IntervalZeroLongLatency", "Interval 0, latency 12000", 48000, 0, 12000, "",
                  {"16000", "0.25", "7", "100:0.1", "420:-0.08"}},
        // The loop delay puts the direct sound near the end of the period, so
        // the response runs over it and comes back at the start of the file.
        // Delay and response together still fit the period: no loudspeaker's
        // sound reaches into the other's averaged periods.
        Condition{"ResponseOverMostOfThePeriodWrapped", "a response over most of the period, wrapped", 48000, 1, 12000,
                  "", {"30000", "0.6", "13", "100:0.1", "420:-0.08"}},
        Condition{"Rate96000", "96000 Hz, Interval 0", 96000, 0, 1034, "", {"48000", "0.3", "9", "300:0.12", "1060:0.09"}},
        Condition{"Rate192000", "192000 Hz, Interval 0", 192000, 0, 2068, "", {"48000", "0.15", "11", "600:0.05", "2120:-0.04"}}),
    condition_name);

// A room too loud for the input, and one too quiet: the files are written
// and the run succeeds, with a warning for each output channel concerned.
TEST_F(IrmeterMeasurement, LevelWarningsNameTheOutputChannel)
{
    struct Case {
        const char* what;
        std::vector<std::string> levels;
        bool clipped[2];
        bool quiet[2];
    };
    const Case cases[] = {
        {"loud loudspeaker 0", {"150:0.9", "530:0.05"}, {true, false}, {false, false}},
        {"quiet room", {"150:0.001", "530:-0.0008"}, {false, false}, {true, true}},
    };
    const std::string name = program_path("irmeter");
    for (const Case& c : cases) {
        std::vector<std::string> room_args = {"48000", "12000", "0.2", "3"};
        room_args.insert(room_args.end(), c.levels.begin(), c.levels.end());
        const std::string room_file = make_room(room_args);
        SimulatedCard card("latency 517\nnoise 0.000122\nroom \"" + room_file + "\"");
        const RunResult r = measure(card, {"48000", "0", "2", "response.wav", "impulse.wav", "inverse.wav"});
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
        ASSERT_TRUE(file_exists(dir.file("inverse.wav"))) << c.what;
        const Wave response = load(dir.file("response.wav"));
        constexpr const char* kClipped =
            "warning: the input clipped in %d samples while output channel %d played; lower the playback or input level";
        constexpr const char* kQuiet = "warning: the input peaks at %.1f dBFS while output channel %d played; raise the level";
        bool clipped[2] = {false, false};
        bool quiet[2] = {false, false};
        for (const std::string& line : split_lines(r.err)) {
            const char* rest = after_name(line, name);
            ASSERT_NE(rest, nullptr) << line;
            int count = 0, ch = -1;
            double level = 0;
            if (std::sscanf(rest, "warning: the input clipped in %d samples while output channel %d", &count, &ch) == 2 &&
                format(kClipped, count, ch) == rest) {
                ASSERT_TRUE(ch == 0 || ch == 1) << line;
                clipped[ch] = true;
                // Counted in the averaged passes of the 32768-sample period.
                EXPECT_GT(count, 0) << line;
                EXPECT_LE(count, 2 * 32768) << line;
            } else if (std::sscanf(rest, "warning: the input peaks at %lf dBFS while output channel %d", &level, &ch) == 2 &&
                       format(kQuiet, level, ch) == rest) {
                ASSERT_TRUE(ch == 0 || ch == 1) << line;
                quiet[ch] = true;
                EXPECT_NEAR(level, 20 * std::log10(peak_of(response.channels[static_cast<std::size_t>(ch)])), 0.051);
                EXPECT_LT(level, -40.0);
            } else {
                ADD_FAILURE() << c.what << ": unexpected line " << line;
            }
        }
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(clipped[ch], c.clipped[ch]) << c.what << ", output channel " << ch << "\n" << r.err;
            EXPECT_EQ(quiet[ch], c.quiet[ch]) << c.what << ", output channel " << ch << "\n" << r.err;
        }
    }
}

// A card that will not take a short buffer holds the signal for a second:
// longer than the period of the sweep alone. The run warns at its start.
TEST_F(IrmeterMeasurement, CardDelayOfAWholePeriodIsWarnedOf)
{
    const std::string room_file = make_room({"48000", "4800", "0.05", "3", "150:0.12", "530:-0.09"});
    SimulatedCard card("buffer_min 48000\nroom \"" + room_file + "\"");
    const RunResult r = irmeter(card, {"--m", "48000", "0", "1", "response.wav", "impulse.wav", "inverse.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = split_lines(r.err);
    ASSERT_GE(lines.size(), 4u) << r.err;
    const std::string name = program_path("irmeter");
    EXPECT_EQ(lines[2], name + ": start measuring Swept-Sine response.");
    const char* rest = after_name(lines[3], name);
    ASSERT_NE(rest, nullptr) << r.err;
    int delay = 0, period = 0;
    ASSERT_EQ(std::sscanf(rest, "warning: the sound card delays the signal by %d samples, not less than the period of %d",
                          &delay, &period), 2) << r.err;
    EXPECT_EQ(format("warning: the sound card delays the signal by %d samples, not less than the period of %d; measure "
                     "with a longer Interval", delay, period),
              rest);
    // The playback buffer of a second, full of silence, and what capture holds.
    EXPECT_GE(delay, 47000);
    EXPECT_LE(delay, 2 * 48000);
    EXPECT_EQ(period, 32768);
}

// With one averaged pass the response file holds the capture itself, so the
// warning's count is the number of its samples at either end of the 16-bit
// range.
TEST_F(IrmeterMeasurement, ClippingCountIsTheFullScaleSamplesOfBothSigns)
{
    const std::string room_file = make_room({"48000", "12000", "0.2", "3", "150:0.95", "530:-0.9"});
    SimulatedCard card("latency 517\nnoise 0.000122\nroom \"" + room_file + "\"");
    const RunResult r = measure(card, {"48000", "0", "1", "response.wav", "impulse.wav", "inverse.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Wave response = load(dir.file("response.wav"));
    const std::string name = program_path("irmeter");
    int warned[2] = {0, 0};
    for (const std::string& line : split_lines(r.err)) {
        const char* rest = after_name(line, name);
        int count = 0, ch = -1;
        if (rest != nullptr && std::sscanf(rest, "warning: the input clipped in %d samples while output channel %d", &count, &ch) == 2) {
            ASSERT_TRUE(ch == 0 || ch == 1) << line;
            warned[ch] = count;
        }
    }
    for (int ch = 0; ch < 2; ++ch) {
        int high = 0, low = 0;
        for (double v : response.channels[static_cast<std::size_t>(ch)]) {
            high += v >= 32767.0 / 32768.0 ? 1 : 0;
            low += v <= -1.0 ? 1 : 0;
        }
        // The room is loud enough to clip both ways, so both ends count.
        EXPECT_GT(high, 0) << "channel " << ch;
        EXPECT_GT(low, 0) << "channel " << ch;
        EXPECT_EQ(warned[ch], high + low) << "channel " << ch << "\n" << r.err;
    }
}

// The values of one row of decaycurve --r ("-" stays absent).
std::vector<std::optional<double>> row_values(const std::string& line)
{
    std::istringstream in(line);
    std::string word;
    in >> word;  // the band
    std::vector<std::optional<double>> v;
    while (in >> word)
        v.push_back(word == "-" ? std::nullopt : std::optional<double>(std::stod(word)));
    return v;
}

// A room that fits the sweep's period, measured with the period of the
// sweep alone and with a period of 1 s: both impulse files hold one period
// that starts just before the direct sound, and give the room's clarity.
TEST_F(IrmeterMeasurement, IntervalZeroAndOneGiveTheSameRoomParameters)
{
    const std::string room_file = make_room({"48000", "16000", "0.25", "21", "100:0.2", "400:-0.15"});
    SimulatedCard card("latency 300\nnoise 0.000122\nroom \"" + room_file + "\"");
    std::vector<std::vector<std::string>> reports;
    for (const int interval : {0, 1}) {
        const RunResult r = measure(card, {"48000", std::to_string(interval), "2", "response.wav", "impulse.wav", "inverse.wav"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(load(dir.file("impulse.wav")).nsample, interval == 0 ? 32768 : 48000);
        const RunResult parameters = run_program({program_path("decaycurve"), "--r", dir.file("impulse.wav")});
        ASSERT_EQ(parameters.status, 0) << parameters.err;
        reports.push_back(split_lines(parameters.out));
    }
    ASSERT_EQ(reports[0].size(), reports[1].size());
    // The room itself, analysed the same way: from 500 Hz up, where the
    // sweep's start and the band filters leave the early energy alone. The
    // impulse file starts Sampling/100 (480 samples) before the earliest
    // direct sound (the room's sample 100), so the room gets the same lead:
    // a band's backward filter puts part of the direct sound's energy there.
    Channels room = read_wave_channels(room_file);
    for (std::vector<double>& channel : room)
        channel.insert(channel.begin(), 380, 0.0);
    const std::string room_with_lead = dir.file("room_with_lead.wav");
    write_wave(room_with_lead, room);
    const RunResult truth = run_program({program_path("decaycurve"), "--r", room_with_lead});
    ASSERT_EQ(truth.status, 0) << truth.err;
    const std::vector<std::string> true_rows = split_lines(truth.out);
    ASSERT_EQ(reports[0].size(), true_rows.size());
    for (std::size_t row = 0; row < true_rows.size(); ++row) {
        if (true_rows[row].rfind('#', 0) == 0) {
            EXPECT_EQ(reports[0][row], true_rows[row]);
            EXPECT_EQ(reports[1][row], true_rows[row]);
            continue;
        }
        const auto at_zero = row_values(reports[0][row]);
        const auto at_one = row_values(reports[1][row]);
        ASSERT_EQ(at_zero.size(), 6u) << reports[0][row];
        ASSERT_EQ(at_one.size(), 6u) << reports[1][row];
        // C50 in every row; C80 (dB) and D50 (%) from 250 Hz up, where the
        // late energy of so short a room is more than a few cycles of noise.
        const std::string band = true_rows[row].substr(0, true_rows[row].find(' '));
        const bool steady = band == "all" || std::stoi(band) >= 250;
        for (std::size_t k = 3; k < (steady ? 6 : 4); ++k) {
            ASSERT_EQ(at_zero[k].has_value(), at_one[k].has_value()) << reports[0][row] << "\n" << reports[1][row];
            if (at_zero[k]) {
                EXPECT_NEAR(*at_zero[k], *at_one[k], k < 5 ? 1.0 : 2.5) << reports[0][row] << "\n" << reports[1][row];
            }
        }
        if (band == "all" || std::stoi(band) >= 500) {
            const auto want = row_values(true_rows[row]);
            ASSERT_TRUE(want[3] && at_zero[3] && at_one[3]) << true_rows[row];
            EXPECT_NEAR(*at_zero[3], *want[3], 1.0) << reports[0][row] << "\ntrue: " << true_rows[row];
            EXPECT_NEAR(*at_one[3], *want[3], 1.0) << reports[1][row] << "\ntrue: " << true_rows[row];
        }
    }
}

// Every output is created before the first sound: one that cannot be
// written fails at once, naming it, before the card is even opened (the
// card's tap, which starts with the playback stream, never appears), and
// leaves no file, no temporary one either.
TEST_F(IrmeterMeasurement, AnOutputThatCannotBeWrittenFailsBeforeAnySound)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after "48000 1 4"
        int status;
        std::string err;  // "%s" is the program's path
    };
    const std::string taps = "4096";
    const Case cases[] = {
        {"the response in a missing folder", {"missing/r.wav", "i.wav", "v.wav"}, 255,
         "SOUND LIB: Can not open file ... missing/r.wav\n"},
        {"the impulse in a missing folder", {"r.wav", "missing/i.wav", "v.wav"}, 255,
         "SOUND LIB: Can not open file ... missing/i.wav\n"},
        {"the last short file in a missing folder", {"r.wav", "i.wav", "v.wav", taps, "s.wav", "missing/t.wav"}, 255,
         "SOUND LIB: Can not open file ... missing/t.wav\n"},
        {"the inverse is a folder", {"r.wav", "i.wav", "folder"}, 2,
         "%s: folder is a folder; name a file to write the result to.\n"},
    };
    const std::string room_file = make_room({"48000", "4800", "0.05", "3", "150:0.12", "530:-0.09"});
    SimulatedCard card("room \"" + room_file + "\"\ntap \"" + dir.file("tap.wav") + "\"");
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--ms", "48000", "1", "4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = irmeter(card, args);
        std::string want = c.err;
        if (const auto at = want.find("%s"); at != std::string::npos)
            want.replace(at, 2, program_path("irmeter"));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, want) << c.what;
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"folder", "room.wav"})) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("folder"))) << c.what;
    }
}

TEST_F(IrmeterMeasurement, SilentCaptureIsAFailedMeasurement)
{
    const std::string room_file = make_room({"--e", "48000", "64", "0", "1", "10:0", "10:0"});
    SimulatedCard card("room \"" + room_file + "\"");
    const RunResult r = measure(card, {"48000", "0", "1", "response.wav", "impulse.wav", "inverse.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, program_path("irmeter") + ": no signal was captured; check the connections and levels.\n");
    // A failed run leaves no file, the silent response included.
    EXPECT_TRUE(other_files(dir.path(), {room_file}).empty());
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
