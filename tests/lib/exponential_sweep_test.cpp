// SPDX-License-Identifier: GPL-3.0-or-later
// The synchronized exponential sweep: its shape for every measurement the
// program makes, the synchronisation of its harmonics, and its periodic
// inverse against FFTW as an independent transform.
#include "spectral/exponential_sweep.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace {

struct Shape {
    int rate;
    int period;
};

// The periods irmeter uses: the swept sine's length (Interval 0), one and
// two seconds.
const Shape kShapes[] = {{48000, 32768}, {48000, 48000}, {48000, 96000}, {96000, 65536},
                         {96000, 96000}, {192000, 131072}, {192000, 192000}};

TEST(ExponentialSweep, FitsThreeQuartersOfThePeriodFromBelow20HzToHalfTheRate)
{
    for (const Shape& s : kShapes) {
        const exponential_sweep e = exponential_sweep_fit(s.rate, s.period);
        SCOPED_TRACE(testing::Message() << s.rate << " Hz, period " << s.period);
        EXPECT_EQ(e.samplerate, s.rate);
        EXPECT_EQ(e.period, s.period);
        EXPECT_DOUBLE_EQ(e.end_hz, s.rate / 2.0);
        EXPECT_LE(e.start_hz, 20.0 * std::pow(10.0, -0.05));
        EXPECT_GE(e.start_hz, 20.0 * std::pow(10.0, -0.05) / 2);
        // Synchronised: a whole number of cycles f1 L.
        const double cycles = e.start_hz * e.rate_s;
        EXPECT_NEAR(cycles, std::round(cycles), 1e-9);
        EXPECT_GE(std::round(cycles), 1.0);
        // The longest that fits: the frequency reaches half the rate within
        // the last sample of three quarters of the period.
        EXPECT_LE(e.nsample, 3 * s.period / 4);
        EXPECT_GE(e.nsample, 3 * s.period / 4 - 1);
        EXPECT_NEAR(e.rate_s * std::log(e.end_hz / e.start_hz) * s.rate, e.nsample, 1.0);
        EXPECT_DOUBLE_EQ(exponential_sweep_lead(e, 1), 0.0);
        EXPECT_NEAR(exponential_sweep_lead(e, 2), e.rate_s * std::log(2.0) * s.rate, 1e-9);
    }
}

// Constant amplitude, and the k-th harmonic of the sweep is the sweep
// itself L ln k later: sin(k phase(t)) = sin(phase(t + L ln k)).
TEST(ExponentialSweep, HarmonicsAreTheSweepShiftedByLlnK)
{
    for (const Shape& s : {kShapes[0], kShapes[3]}) {
        const exponential_sweep e = exponential_sweep_fit(s.rate, s.period);
        SOUND* x = exponential_sweep_signal(e);
        ASSERT_EQ(x->nchannel, 1);
        ASSERT_EQ(x->nsample, e.nsample);
        ASSERT_EQ(x->samplerate, s.rate);
        double peak = 0;
        for (int i = 0; i < x->nsample; ++i)
            peak = std::max(peak, std::fabs(x->buffs[0][i]));
        EXPECT_LE(peak, kExponentialSweepAmplitude);
        EXPECT_GE(peak, 0.999 * kExponentialSweepAmplitude);
        // The phase, recovered from the first samples, as an angle: the
        // sweep starts at 0 rising with f1.
        EXPECT_EQ(x->buffs[0][0], 0.0);
        const double slope = (x->buffs[0][1] - x->buffs[0][0]) * s.rate / (2 * std::numbers::pi * e.amplitude);
        EXPECT_NEAR(slope, e.start_hz, 0.01 * e.start_hz);
        for (int k = 2; k <= 5; ++k) {
            const double shift_s = e.rate_s * std::log(static_cast<double>(k));
            double worst = 0;
            for (int i = 0; i < x->nsample; i += 7) {
                const double t = static_cast<double>(i) / s.rate;
                const long double phase = 2.0L * std::numbers::pi_v<long double> * e.start_hz * e.rate_s * std::expm1(static_cast<long double>(t) / e.rate_s);
                const long double later = 2.0L * std::numbers::pi_v<long double> * e.start_hz * e.rate_s * std::expm1(static_cast<long double>(t + shift_s) / e.rate_s);
                worst = std::max(worst, static_cast<double>(std::fabs(std::sin(k * phase) - std::sin(later))));
            }
            EXPECT_LT(worst, 1e-6) << "harmonic " << k;
        }
        sound_delete(x);
    }
}

// The inverse compresses one period of the excitation into a unit impulse
// at lag 0, exactly where the excitation has energy, i.e. everywhere.
TEST(ExponentialSweep, InverseTurnsThePeriodIntoAUnitImpulse)
{
    for (const Shape& s : {kShapes[0], kShapes[1], kShapes[3], kShapes[5]}) {
        const exponential_sweep e = exponential_sweep_fit(s.rate, s.period);
        SOUND* x = exponential_sweep_signal(e);
        SOUND* v = exponential_sweep_inverse(e, x);
        ASSERT_EQ(v->nchannel, 1);
        ASSERT_EQ(v->nsample, s.period);
        const int n = s.period;
        std::vector<double> a(static_cast<std::size_t>(n), 0.0), b(static_cast<std::size_t>(n)), c(static_cast<std::size_t>(n));
        std::copy_n(x->buffs[0], x->nsample, a.begin());
        std::copy_n(v->buffs[0], n, b.begin());
        std::vector<std::complex<double>> fa(static_cast<std::size_t>(n / 2 + 1)), fb(fa.size());
        fftw_plan pa = fftw_plan_dft_r2c_1d(n, a.data(), reinterpret_cast<fftw_complex*>(fa.data()), FFTW_ESTIMATE);
        fftw_plan pb = fftw_plan_dft_r2c_1d(n, b.data(), reinterpret_cast<fftw_complex*>(fb.data()), FFTW_ESTIMATE);
        fftw_execute(pa);
        fftw_execute(pb);
        double smallest = 1e300, largest = 0;
        for (std::size_t k = 0; k < fa.size(); ++k) {
            smallest = std::min(smallest, std::abs(fa[k]));
            largest = std::max(largest, std::abs(fa[k]));
            fa[k] *= fb[k] / static_cast<double>(n);
        }
        // Energy from 0 Hz to half the rate: within 40 dB of the most.
        EXPECT_GT(smallest, 0.01 * largest) << s.rate << " " << n;
        fftw_plan back = fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(fa.data()), c.data(), FFTW_ESTIMATE);
        fftw_execute(back);
        EXPECT_NEAR(c[0], 1.0, 1e-6);
        double rest = 0;
        for (int i = 1; i < n; ++i)
            rest = std::max(rest, std::fabs(c[static_cast<std::size_t>(i)]));
        EXPECT_LT(rest, 1e-6) << s.rate << " " << n;
        fftw_destroy_plan(pa);
        fftw_destroy_plan(pb);
        fftw_destroy_plan(back);
        sound_delete(v);
        sound_delete(x);
    }
}

}  // namespace
