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
    ASSERT_EQ(impulse->nsample, period + kTaps);
    for (int c = 0; c < 2; ++c) {
        const Signal want = circular_convolution(response[static_cast<std::size_t>(c)], channel(kernel.get(), 0), period);
        double peak = 0, worst = 0;
        for (int n = 0; n < period + kTaps; ++n) {
            peak = std::max(peak, std::fabs(want[static_cast<std::size_t>(n % period)]));
            worst = std::max(worst, std::fabs(impulse->buffs[c][n] - want[static_cast<std::size_t>(n % period)]));
        }
        EXPECT_LE(worst, 1e-9 * peak) << "channel " << c << ", period " << period;
    }
    // The response is only read.
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(channel(in.get(), c), response[static_cast<std::size_t>(c)]);
}

INSTANTIATE_TEST_SUITE_P(Periods, Deconvolution, ::testing::Values(kTaps, kRate));

// A channel's direct sound is its first arrival, also when a louder
// reflection follows it closely or the period wraps it.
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
    };
    for (const Case& c : cases) {
        Signal x = random_signal(static_cast<std::size_t>(period), 9, 1e-4);
        x[static_cast<std::size_t>(c.direct)] += c.level;
        x[static_cast<std::size_t>((c.direct + c.reflection) % period)] += c.level < 1.0 ? 1.0 : -0.6;
        const ChannelOnset o = onset_of_channel(x.data(), period, window);
        EXPECT_EQ(o.onset, c.direct) << c.what;

        // Both channels: the earlier direct sound wins, in either channel.
        Signal late(static_cast<std::size_t>(period), 0.0);
        late[static_cast<std::size_t>((c.direct + 700) % period)] = 1.0;
        sound_ptr pair(record_of({late, x}));
        const int earlier = c.direct + 700 < period ? c.direct : (c.direct + 700) % period;
        EXPECT_EQ(onset_of(pair.get(), period, window), earlier) << c.what;
    }
}

}  // namespace
