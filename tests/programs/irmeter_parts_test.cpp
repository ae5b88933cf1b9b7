// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter's processing without a sound card: the deconvolution against an
// independent circular convolution by FFTW, and the search for the direct
// sound that the report and the short files rely on.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "audio/sound.h"
#include "deconvolution.h"
#include "reference_signals.h"
#include "report.h"
#include "spectral/sweep.h"

namespace {

constexpr int kRate = 48000;
constexpr int kTaps = 32768;  // the sweep at 48000 Hz

// The circular convolution over period samples of x and h (each zero-padded
// or cut to the period).
Signal circular_convolution(const Signal& x, const Signal& h, int period)
{
    const auto n = static_cast<std::size_t>(period);
    Signal a(n, 0.0), b(n, 0.0), out(n);
    std::copy_n(x.begin(), std::min(x.size(), n), a.begin());
    std::copy_n(h.begin(), std::min(h.size(), n), b.begin());
    std::vector<std::complex<double>> fa(n / 2 + 1), fb(n / 2 + 1);
    fftw_plan pa = fftw_plan_dft_r2c_1d(period, a.data(), reinterpret_cast<fftw_complex*>(fa.data()), FFTW_ESTIMATE);
    fftw_plan pb = fftw_plan_dft_r2c_1d(period, b.data(), reinterpret_cast<fftw_complex*>(fb.data()), FFTW_ESTIMATE);
    fftw_execute(pa);
    fftw_execute(pb);
    for (std::size_t k = 0; k < fa.size(); ++k)
        fa[k] *= fb[k] / static_cast<double>(period);
    fftw_plan back = fftw_plan_dft_c2r_1d(period, reinterpret_cast<fftw_complex*>(fa.data()), out.data(), FFTW_ESTIMATE);
    fftw_execute(back);
    fftw_destroy_plan(pa);
    fftw_destroy_plan(pb);
    fftw_destroy_plan(back);
    return out;
}

Signal channel(const SOUND* s, int c) { return Signal(s->buffs[c], s->buffs[c] + s->nsample); }

SOUND* record_of(const std::vector<Signal>& channels)
{
    SOUND* s = sound_create(static_cast<int>(channels.size()), static_cast<int>(channels[0].size()), kRate);
    for (std::size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), s->buffs[c]);
    return s;
}

class Deconvolution : public ::testing::TestWithParam<int> {
protected:
    sound_ptr sweep{swept_sine(kTaps, kRate)};
    sound_ptr kernel{inverse_sweep(sweep.get())};
};

// Interval 0 (the period is the sweep) and Interval 1; noise stands for any
// response, so that no sample of the result is special.
TEST_P(Deconvolution, IsTheCircularConvolutionWithTheInverseSweep)
{
    const int period = GetParam();
    const std::vector<Signal> response = {random_signal(static_cast<std::size_t>(period), 3, 0.5),
                                          random_signal(static_cast<std::size_t>(period), 4, 0.5)};
    sound_ptr in(record_of(response));
    sound_ptr impulse(deconvolve(kernel.get(), in.get()));
    ASSERT_EQ(impulse->nchannel, 2);
    ASSERT_EQ(impulse->samplerate, kRate);
    // One period: the impulse is periodic, so that is all of it.
    ASSERT_EQ(impulse->nsample, period);
    std::vector<Signal> want;
    for (int c = 0; c < 2; ++c)
        want.push_back(circular_convolution(response[static_cast<std::size_t>(c)], channel(kernel.get(), 0), period));
    // Turned to start anywhere in the period, both channels alike.
    for (const int first : {0, period - 1000}) {
        if (first != 0)
            rotate_period(impulse.get(), first);
        for (int c = 0; c < 2; ++c) {
            double peak = 0, worst = 0;
            for (int n = 0; n < period; ++n) {
                const double w = want[static_cast<std::size_t>(c)][static_cast<std::size_t>((n + first) % period)];
                peak = std::max(peak, std::fabs(w));
                worst = std::max(worst, std::fabs(impulse->buffs[c][n] - w));
            }
            EXPECT_LE(worst, 1e-9 * peak) << "channel " << c << ", period " << period << ", from " << first;
        }
    }
    // The response is only read.
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(channel(in.get(), c), response[static_cast<std::size_t>(c)]);
}

INSTANTIATE_TEST_SUITE_P(Periods, Deconvolution, ::testing::Values(kTaps, kRate));

// A channel's direct sound is its first arrival within 20 dB of the peak,
// also when a louder reflection follows it closely or the period wraps it.
TEST(DirectSound, IsTheFirstArrivalWithinTenMillisecondsOfThePeak)
{
    struct Case {
        const char* what;
        int direct;      // where the direct sound lies
        double level;    // of the direct sound; the reflection has 1.0
        int reflection;  // samples after the direct sound
    };
    const int period = kRate;
    const int window = kRate / 100;
    const Case cases[] = {
        {"a reflection 5 ms later, twice as loud", 3000, 0.5, 240},
        {"a reflection 9.9 ms later, three times as loud", 3000, 0.34, 475},
        {"the reflection wrapped to the start of the period", period - 100, 0.5, 240},
        {"the direct sound the loudest", 3000, 1.0, 240},
        // Within 20 dB of the reflection the direct sound counts; beyond,
        // it is taken for noise before the reflection.
        {"a reflection 12.5 dB louder", 3000, std::pow(10.0, -12.5 / 20), 60},
        {"a reflection 19.5 dB louder", 3000, std::pow(10.0, -19.5 / 20), 60},
        {"a reflection 21 dB louder", 3000, std::pow(10.0, -21.0 / 20), 60},
    };
    for (const Case& c : cases) {
        Signal x = random_signal(static_cast<std::size_t>(period), 9, 1e-4);
        x[static_cast<std::size_t>(c.direct)] += c.level;
        x[static_cast<std::size_t>((c.direct + c.reflection) % period)] += c.level < 1.0 ? 1.0 : -0.6;
        const ChannelOnset o = onset_of_channel(x.data(), period, window);
        const int first = c.level >= 0.1 ? c.direct : c.direct + c.reflection;
        EXPECT_EQ(o.onset, first) << c.what;

        // Both channels: the earlier direct sound wins, in either channel.
        Signal late(static_cast<std::size_t>(period), 0.0);
        late[static_cast<std::size_t>((c.direct + 700) % period)] = 1.0;
        sound_ptr pair(record_of({late, x}));
        const int earlier = c.direct + 700 < period ? first : (c.direct + 700) % period;
        EXPECT_EQ(onset_of(pair.get(), period, window), earlier) << c.what;
    }
}

}  // namespace

// The report against rooms whose delay we know: the response is the period
// (the sweep, then silence) played through the room, circularly, as the
// averaged periods are; the delay reported is where the room's direct sound
// lies, whatever the deconvolution adds, and a louder reflection 5 ms after
// the direct sound does not move it.
TEST(Report, DelayIsWhereTheRoomsDirectSoundLies)
{
    struct Case {
        const char* what;
        int period;
        int direct;
        double direct_level;
        int reflection_after;  // samples; 0: none
        double reflection_level;
    };
    const Case cases[] = {
        {"no delay at all, Interval 0", kTaps, 0, 1.0, 0, 0.0},
        {"a loop of 5000 samples, Interval 1", kRate, 5000, 0.8, 0, 0.0},
        {"a reflection 5 ms after the direct sound, twice as loud", kRate, 3000, 0.5, 240, 1.0},
        {"a loop delay that wraps, Interval 0", kTaps, kTaps - 200, 0.5, 240, -1.0},
        // The deconvolution puts loudspeaker 0 50 samples before the
        // period's end and loudspeaker 1 50 samples after it.
        {"the loudspeakers on either side of the period's end", kTaps, kTaps - 50 - (4 * kTaps / 5 - 1), 0.5, 0, 0.0},
    };
    sound_ptr sweep(swept_sine(kTaps, kRate));
    sound_ptr kernel(inverse_sweep(sweep.get()));
    for (const Case& c : cases) {
        Signal room(static_cast<std::size_t>(c.period), 0.0);
        room[static_cast<std::size_t>(c.direct)] = c.direct_level;
        if (c.reflection_after > 0)
            room[static_cast<std::size_t>((c.direct + c.reflection_after) % c.period)] = c.reflection_level;
        const Signal heard = circular_convolution(channel(sweep.get(), 0), room, c.period);
        // Output channel 1 is heard 100 samples later.
        Signal later(static_cast<std::size_t>(c.period));
        for (int i = 0; i < c.period; ++i)
            later[static_cast<std::size_t>((i + 100) % c.period)] = heard[static_cast<std::size_t>(i)];
        sound_ptr response(record_of({heard, later}));
        sound_ptr impulse(deconvolve(kernel.get(), response.get()));
        const int lag = deconvolution_lag(kTaps);
        for (int ch = 0; ch < 2; ++ch) {
            const ChannelReport r = report_channel(response.get(), impulse.get(), ch, c.period - lag, kRate);
            EXPECT_EQ(r.delay, (c.direct + 100 * ch) % c.period) << c.what << ", channel " << ch;
        }

        // The file starts 10 ms before the earlier direct sound, and tells
        // the same delays.
        const int first = period_start(impulse.get(), c.period, kRate / 100);
        rotate_period(impulse.get(), first);
        EXPECT_EQ(onset_of(impulse.get(), c.period, kRate / 100), kRate / 100) << c.what;
        EXPECT_EQ(onset_of_channel(impulse->buffs[0], c.period, kRate / 100).onset, kRate / 100) << c.what;
        EXPECT_EQ(onset_of_channel(impulse->buffs[1], c.period, kRate / 100).onset, kRate / 100 + 100) << c.what;
        for (int ch = 0; ch < 2; ++ch) {
            const ChannelReport r =
                report_channel(response.get(), impulse.get(), ch, (first - lag + c.period) % c.period, kRate);
            EXPECT_EQ(r.delay, (c.direct + 100 * ch) % c.period) << c.what << ", channel " << ch << ", turned";
            // Nothing but the room: what is left is the sweep's own residue,
            // more than 120 dB down, and the ratio stays within its bound.
            EXPECT_GT(r.impulse_to_noise_db, 120.0) << c.what;
            EXPECT_LE(r.impulse_to_noise_db, kLargestImpulseToNoiseDb) << c.what;
            EXPECT_EQ(r.beyond_largest, r.impulse_to_noise_db == kLargestImpulseToNoiseDb) << c.what;
        }
    }
}

// Noise in the response gives a finite ratio: the peak of the impulse over
// the RMS of the deconvolved noise, which by Parseval is the RMS of the
// response's noise times the kernel's flat gain sqrt(N / 3) (its spectrum
// has that magnitude in every bin).
TEST(Report, ImpulseToNoiseRatioOfANoisyResponse)
{
    sound_ptr sweep(swept_sine(kTaps, kRate));
    sound_ptr kernel(inverse_sweep(sweep.get()));
    Signal room(kRate, 0.0);
    room[2000] = 0.5;
    const Signal heard = circular_convolution(channel(sweep.get(), 0), room, kRate);
    for (const double noise : {1e-3, 1e-4}) {
        Signal noisy = heard;
        const Signal n = random_signal(noisy.size(), 17, noise * std::sqrt(3.0));  // RMS noise
        for (std::size_t i = 0; i < noisy.size(); ++i)
            noisy[i] += n[i];
        sound_ptr response(record_of({noisy, noisy}));
        sound_ptr impulse(deconvolve(kernel.get(), response.get()));
        const ChannelReport r = report_channel(response.get(), impulse.get(), 0, 0, kRate);
        const double peak = 0.5 * (kTaps / 3);  // the sweep's energy m, times the room's level
        const double want = 20 * std::log10(peak / (noise * std::sqrt(static_cast<double>(kTaps / 3))));
        EXPECT_FALSE(r.beyond_largest) << noise;
        EXPECT_NEAR(r.impulse_to_noise_db, want, 0.5) << noise;
    }
}

// An impulse with nothing at all around its direct sound has no noise to
// measure: the ratio is the bound, never infinite.
TEST(Report, ImpulseToNoiseRatioWithoutNoiseIsABound)
{
    Signal pulse(kRate, 0.0);
    pulse[700] = 1.0;
    pulse[900] = -0.3;
    sound_ptr impulse(record_of({pulse, pulse}));
    const ChannelReport r = report_channel(impulse.get(), impulse.get(), 1, 0, kRate);
    EXPECT_TRUE(r.beyond_largest);
    EXPECT_EQ(r.impulse_to_noise_db, kLargestImpulseToNoiseDb);
    EXPECT_EQ(r.delay, 700);
}

// Six loudspeakers in one run: each channel is deconvolved on its own, and
// the file starts before the earliest direct sound read around the period,
// whichever channel has it and wherever the period's end falls among them.
TEST(Report, SixChannelsStartBeforeTheEarliestDirectSoundAroundThePeriod)
{
    const int period = kTaps;
    const int lag = deconvolution_lag(kTaps);
    const int lead = kRate / 100;
    // Where each direct sound lies in the impulse: the earliest is channel
    // 3's, 300 samples before the period's end, with two others after the
    // end and the rest spread over the next 2000 samples.
    const std::vector<int> at = {400, period - 100, 2000, period - 300, 50, 900};
    const std::vector<double> level = {0.9, 0.5, 0.3, 0.7, 0.2, 0.6};
    sound_ptr sweep(swept_sine(kTaps, kRate));
    sound_ptr kernel(inverse_sweep(sweep.get()));
    std::vector<Signal> heard;
    std::vector<int> direct;
    for (std::size_t c = 0; c < at.size(); ++c) {
        Signal room(static_cast<std::size_t>(period), 0.0);
        direct.push_back(((at[c] - lag) % period + period) % period);
        room[static_cast<std::size_t>(direct.back())] = level[c];
        room[static_cast<std::size_t>((direct.back() + 500) % period)] = -0.3 * level[c];
        heard.push_back(circular_convolution(channel(sweep.get(), 0), room, period));
    }
    sound_ptr response(record_of(heard));
    sound_ptr impulse(deconvolve(kernel.get(), response.get()));
    ASSERT_EQ(impulse->nchannel, 6);
    for (int c = 0; c < 6; ++c) {
        const Signal want = circular_convolution(heard[static_cast<std::size_t>(c)], channel(kernel.get(), 0), period);
        double peak = 0, worst = 0;
        for (int n = 0; n < period; ++n) {
            peak = std::max(peak, std::fabs(want[static_cast<std::size_t>(n)]));
            worst = std::max(worst, std::fabs(impulse->buffs[c][n] - want[static_cast<std::size_t>(n)]));
        }
        EXPECT_LE(worst, 1e-9 * peak) << "channel " << c;
    }

    const int first = period_start(impulse.get(), period, lead);
    EXPECT_EQ(first, period - 300 - lead);
    rotate_period(impulse.get(), first);
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(onset_of_channel(impulse->buffs[c], period, lead).onset,
                  ((at[static_cast<std::size_t>(c)] - first) % period + period) % period)
            << "channel " << c;
        const ChannelReport r = report_channel(response.get(), impulse.get(), c, (first - lag + period) % period, kRate);
        EXPECT_EQ(r.delay, direct[static_cast<std::size_t>(c)]) << "channel " << c;
        double input_peak = 0;
        for (const double v : heard[static_cast<std::size_t>(c)])
            input_peak = std::max(input_peak, std::fabs(v));
        EXPECT_NEAR(r.input_peak_db, 20 * std::log10(input_peak), 1e-9) << "channel " << c;
    }
    EXPECT_EQ(onset_of(impulse.get(), period, lead), lead);
}
