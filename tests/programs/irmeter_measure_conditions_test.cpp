// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter measuring a simulated room through the simulated card under what
// real cards do to a measurement: the impulse against the room, the report
// against the truth, and the offline chain against an independent periodic
// deconvolution.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "irmeter_measure_checks.h"
#include "pcm_card_testing.h"
#include "process.h"

namespace {

using namespace irmeter_measure;

// Where truth starts inside one period of a periodic signal, wherever the
// period's start cuts it.
int periodic_lag_of(const Channel& period_of_signal, const Channel& truth)
{
    Channel longer = period_of_signal;
    for (std::size_t i = 0; i < truth.size(); ++i)
        longer.push_back(period_of_signal[i % period_of_signal.size()]);
    return wrap(lag_of(longer, truth), static_cast<int>(period_of_signal.size()));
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

}  // namespace
