// SPDX-License-Identifier: GPL-3.0-or-later
// The swept sine against FFTW as an independent transform.
#include "spectral/sweep.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace {

// Transforms the generated sweep, and its product with the inverse sweep, using FFTW and checks
// the results against closed-form values. This helper pads n samples with zeros up to the
// transform size and returns the size / 2 + 1 bins of a real signal, unscaled. One parameterised
// test looks at the sweep's magnitude and extent, the other at its convolution with the inverse. A
// last test fixes the extent at 48 kHz with literal sample numbers.
std::vector<std::complex<double>> spectrum(const double* x, int n, int size)
{
    std::vector<double> in(static_cast<std::size_t>(size), 0.0);
    std::copy(x, x + n, in.begin());
    std::vector<std::complex<double>> out(static_cast<std::size_t>(size / 2 + 1));
    // FFTW_ESTIMATE leaves the arrays untouched while planning, which matters because the input is
    // already filled.
    fftw_plan plan = fftw_plan_dft_r2c_1d(size, in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return out;
}

// The length n grows with the rate, so each case lasts the same time, about 0.68 s.
struct RateCase {
    int rate;
    int n;
};

class SweepByRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(SweepByRate, FlatMagnitudeAndQuietOutsideTheSweep)
{
    const auto [rate, n] = GetParam();
    SOUND* sweep = swept_sine(n, rate);
    ASSERT_EQ(sweep->nchannel, 1);
    ASSERT_EQ(sweep->nsample, n);
    EXPECT_EQ(sweep->samplerate, rate);
    const int m = n / 3;
    const auto bins = spectrum(sweep->buffs[0], n, n);
    // Every bin has magnitude sqrt(m), from zero frequency up to half the rate. For n = 32768, m
    // is 10922 and the magnitude about 104.5.
    for (std::size_t k = 0; k < bins.size(); ++k)
        ASSERT_NEAR(std::abs(bins[k]) / std::sqrt(static_cast<double>(m)), 1.0, 1e-7) << k;
    // The frequency rises from N/16 to N/16 + 2m; outside that the signal dies
    // away within a few hundred samples.
    const int start = n / 16 - n / 64;
    const int end = n / 16 + 2 * m + n / 64;
    double peak = 0.0;
    for (int t = 0; t < n; ++t) {
        if (t < start || t > end) {
            ASSERT_LT(std::abs(sweep->buffs[0][t]), 0.002) << t;
        }
        peak = std::max(peak, std::abs(sweep->buffs[0][t]));
    }
    EXPECT_GT(peak, 1.0);
    EXPECT_LT(peak, 1.03);
    sound_delete(sweep);
}

TEST_P(SweepByRate, ConvolutionWithTheInversePeaksAtLagSMinusOne)
{
    const auto [rate, n] = GetParam();
    SOUND* sweep = swept_sine(n, rate);
    SOUND* inverse = inverse_sweep(sweep);
    // Two signals of n samples convolve to 2n - 1 values, so a size of 2n keeps the end from
    // wrapping round onto the start.
    const int size = 2 * n;
    const auto a = spectrum(sweep->buffs[0], n, size);
    const auto b = spectrum(inverse->buffs[0], n, size);
    std::vector<std::complex<double>> product(a.size());
    // FFTW scales neither direction, so a round trip multiplies by the size; dividing here undoes
    // that.
    for (std::size_t k = 0; k < a.size(); ++k)
        product[k] = a[k] * b[k] / static_cast<double>(size);
    std::vector<double> conv(static_cast<std::size_t>(size));
    fftw_plan plan = fftw_plan_dft_c2r_1d(size, reinterpret_cast<fftw_complex*>(product.data()), conv.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    // For n = 32768 this is 26214 - 1 = 26213. The peak there has the height m = n / 3 in integer
    // division, and every other lag stays below 0.005.
    const int lag = 4 * n / 5 - 1;
    EXPECT_NEAR(conv[static_cast<std::size_t>(lag)], n / 3, 1e-6);
    for (int t = 0; t < size; ++t)
        if (t != lag) {
            ASSERT_LT(std::abs(conv[static_cast<std::size_t>(t)]), 0.005) << t;
        }
    sound_delete(inverse);
    sound_delete(sweep);
}

INSTANTIATE_TEST_SUITE_P(Rates, SweepByRate,
                         ::testing::Values(RateCase{48000, 32768}, RateCase{96000, 65536}, RateCase{192000, 131072}),
                         [](const auto& rate_case) { return std::to_string(rate_case.param.rate); });

TEST(Sweep, At48kHzTheSweepSpansTheDocumentedSamples)
{
    SOUND* sweep = swept_sine(32768, 48000);
    // Slightly wider than the 1536 and 24404 that the parameterised test computes for this length.
    for (int t = 0; t < 32768; ++t)
        if (t < 1500 || t > 24500) {
            ASSERT_LT(std::abs(sweep->buffs[0][t]), 0.002) << t;
        }
    sound_delete(sweep);
}

}  // namespace
