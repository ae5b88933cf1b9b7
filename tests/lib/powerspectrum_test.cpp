// SPDX-License-Identifier: GPL-3.0-or-later
#include "spectral/powerspectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "reference_signals.h"

namespace {

using cplx = std::complex<double>;

// A plain O(N^2) DFT with the forward sign convention exp(-2 pi i jk / N).
std::vector<cplx> dft(const std::vector<double>& x) { return plain_dft(x, -1); }

// Reference weighting for flag 1, on a copy, so the caller's signal stays as it was. Dividing by n
// - 1 gives the first and last samples the same weight, 0.08 to rounding; a length of 1 would
// divide zero by zero. Keep the shortened 2 pi: more digits would shift weights by about 1e-9, far
// beyond the 1e-12 tolerance of the comparisons.
std::vector<double> windowed(std::vector<double> x)
{
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < n; ++i)
        x[i] *= 0.54 - 0.46 * std::cos(6.2831853 * static_cast<double>(i) / static_cast<double>(n - 1));
    return x;
}

// The folding, from per-bin values v[k] standing for |Z[k]|^2.
std::vector<double> folded(const std::vector<double>& v)
{
    // Expects all n bins, n even. For n = 4, {4, 1, 2, 1} folds to {4, 1 + 1, 2} and, over 16,
    // gives {0.25, 0.125, 0.125}.
    const std::size_t n = v.size();
    std::vector<double> p(n / 2 + 1);
    p[0] = v[0];
    for (std::size_t k = 1; k < n / 2; ++k)
        p[k] = v[k] + v[n - k];
    // Like bin 0, bin n/2 is its own mirror, so it is counted once.
    p[n / 2] = v[n / 2];
    for (double& x : p)
        x /= static_cast<double>(n) * static_cast<double>(n);
    return p;
}

// Repeatable noise in [-0.5, 0.5): the unsigned state wraps modulo 2^32, and its upper 24 bits are
// divided by 2^24. The same seed gives the same signal on every run.
std::vector<double> noise(int n, unsigned seed)
{
    std::vector<double> x(n);
    unsigned s = seed;
    for (double& v : x) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<double>(s >> 8) / 16777216.0 - 0.5;
    }
    return x;
}

std::vector<double> spectrum_of(const std::vector<double>& x, int window)
{
    std::vector<double> p(x.size() / 2 + 1);
    powerspectrum(x.data(), static_cast<int>(x.size()), p.data(), window);
    return p;
}

// The tolerance is relative to the largest expected bin, not to each bin, so rounding in nearly
// empty bins does not fail the test. If every expected value is zero, the match must be exact.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol, const char* what)
{
    // A mismatch returns from this helper only, before the loop can read past the shorter vector;
    // the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    double scale = 0.0;
    for (double w : want)
        scale = std::max(scale, std::fabs(w));
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tol * scale) << what << " bin " << i;
}

}  // namespace

TEST(PowerSpectrum, ImpulseAndConstantAtEverySize)
{
    // 65536 and above: N * N no longer fits an int.
    for (int n : {128, 1024, 65536, 262144}) {
        std::vector<double> impulse(n, 0.0);
        impulse[0] = 1.0;
        const std::vector<double> p = spectrum_of(impulse, 0);
        // The cast comes first, so the product is formed in double. An impulse has magnitude 1 in
        // every bin: the end bins hold 1 / N^2 and the folded ones twice that.
        const double unit = 1.0 / (static_cast<double>(n) * n);
        EXPECT_DOUBLE_EQ(p[0], unit);
        EXPECT_DOUBLE_EQ(p[n / 2], unit);
        for (int k = 1; k < n / 2; k += 97)
            EXPECT_DOUBLE_EQ(p[k], 2.0 * unit) << "n " << n << " bin " << k;

        // N ones sum to N, so bin 0 holds N^2 / N^2 = 1 and the other bins only rounding.
        const std::vector<double> flat = spectrum_of(std::vector<double>(n, 1.0), 0);
        EXPECT_NEAR(flat[0], 1.0, 1e-12);
        for (int k = 1; k <= n / 2; k += 89)
            EXPECT_NEAR(flat[k], 0.0, 1e-24);
    }
}

TEST(PowerSpectrum, MatchesAPlainDftWithAndWithoutWindow)
{
    const std::vector<double> x = noise(256, 7);
    struct Case {
        int flag;
        bool windowed;
    };
    // Only flag 1 selects the window; 2 and -1 must act like 0.
    for (const Case c : {Case{0, false}, Case{1, true}, Case{2, false}, Case{-1, false}}) {
        const std::vector<cplx> z = dft(c.windowed ? windowed(x) : x);
        std::vector<double> mag2(z.size());
        for (std::size_t k = 0; k < z.size(); ++k)
            mag2[k] = std::norm(z[k]);
        expect_close(spectrum_of(x, c.flag), folded(mag2), 1e-12, c.windowed ? "windowed" : "plain");
    }
}

TEST(PowerSpectrum, TotalPowerIsTheMeanSquare)
{
    const std::vector<double> x = noise(4096, 3);
    double energy = 0.0;
    for (double v : x)
        energy += v * v;
    double total = 0.0;
    for (double p : spectrum_of(x, 0))
        total += p;
    // Parseval: the |Z[k]|^2 sum to N times the energy, so division by N^2 leaves energy / N.
    // Folding moves power between bins but keeps the total.
    EXPECT_NEAR(total, energy / 4096.0, 1e-12 * energy);
}

TEST(InversePowerSpectrum, ZeroPhaseResponseCentredAtHalf)
{
    const int n = 256;
    std::vector<double> out(n);
    const std::vector<double> ones(n / 2 + 1, 1.0);
    inverse_powerspectrum(n, ones.data(), out.data());
    for (int k = 0; k < n; ++k)
        EXPECT_NEAR(out[k], k == n / 2 ? 1.0 : 0.0, 1e-15) << k;

    std::vector<double> shaped(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k)
        shaped[k] = 1.0 / (1.0 + std::pow(k / 20.0, 4));
    inverse_powerspectrum(n, shaped.data(), out.data());
    // Stops short of n/2, where out[n / 2 + m] would be one past the end; out[0] has no partner.
    for (int m = 1; m < n / 2; ++m)
        EXPECT_NEAR(out[n / 2 + m], out[n / 2 - m], 1e-15) << m;
    // Its magnitude response is sqrt(power) (the n/2 delay only turns the
    // phase).
    const std::vector<cplx> z = dft(out);
    for (int k = 0; k <= n / 2; ++k)
        EXPECT_NEAR(std::abs(z[k]), std::sqrt(shaped[k]), 1e-12) << k;
}

TEST(CrossSpectrum, WithItselfIsThePowerSpectrum)
{
    const std::vector<double> x = noise(512, 11);
    for (int flag : {0, 1}) {
        std::vector<double> cross(257);
        powerspectrum_cross(x.data(), x.data(), 512, cross.data(), flag);
        expect_close(cross, spectrum_of(x, flag), 1e-12, "cross with itself");
    }
}

TEST(CrossSpectrum, GeometricMeansOfTheSpectra)
{
    const int n = 256;
    const std::vector<double> a = noise(n, 21);
    const std::vector<double> b = noise(n, 22);
    const std::vector<double> c = noise(n, 23);
    const std::vector<cplx> za = dft(a);
    const std::vector<cplx> zb = dft(b);
    const std::vector<cplx> zc = dft(c);
    std::vector<double> two(n);
    std::vector<double> three(n);
    for (int k = 0; k < n; ++k) {
        two[k] = std::abs(za[k]) * std::abs(zb[k]);
        // The nested roots below have squared magnitude sqrt(|a||b|) * sqrt(|a||c|), which is |a|
        // * sqrt(|b||c|).
        three[k] = std::abs(za[k]) * std::sqrt(std::abs(zb[k]) * std::abs(zc[k]));
    }
    std::vector<double> got(n / 2 + 1);
    powerspectrum_cross(a.data(), b.data(), n, got.data(), 0);
    std::vector<double> want = folded(two);
    // Bin 0 takes only the real part of the root, which is zero when the two
    // sums have opposite signs.
    const double dc = std::real(std::sqrt(za[0] * std::conj(zb[0])));
    want[0] = dc * dc / (n * static_cast<double>(n));
    expect_close(got, want, 1e-12, "cross");

    powerspectrum_cross2(a.data(), b.data(), c.data(), n, got.data(), 0);
    want = folded(three);
    const cplx b1 = std::sqrt(za[0] * std::conj(zb[0]));
    const cplx c1 = std::sqrt(za[0] * std::conj(zc[0]));
    // If just one of b and c sums to the opposite sign of a, the product is imaginary, its root
    // lies at 45 degrees, and half the power remains in bin 0.
    const double dc2 = std::real(std::sqrt(b1 * std::conj(c1)));
    want[0] = dc2 * dc2 / (n * static_cast<double>(n));
    expect_close(got, want, 1e-12, "cross2");
}

TEST(CrossSpectrum, OppositeSumsGiveZeroAtDc)
{
    std::vector<double> a(128, 0.0);
    std::vector<double> b(128, 0.0);
    a[3] = 1.0;
    b[5] = -2.0;
    std::vector<double> p(65);
    // The sums are 1 and -2, so the root at bin 0 is purely imaginary. Elsewhere the impulse
    // positions affect only phase: bin 10 holds 1 * 2, doubled by the folding.
    powerspectrum_cross(a.data(), b.data(), 128, p.data(), 0);
    EXPECT_EQ(p[0], 0.0);
    EXPECT_NEAR(p[10], 2.0 * 2.0 / (128.0 * 128.0), 1e-15);
}

TEST(PowerSpectrum, BuffersGrowAndShrinkingCallsStayCorrect)
{
    // Sizes up and down, through all four functions sharing the buffers: the
    // last, smaller size runs after 2048 has grown every buffer.
    for (int n : {512, 128, 2048, 256}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        const std::vector<double> x = noise(n, static_cast<unsigned>(n));
        // One windowed reference serves all three spectrum calls, since each passes flag 1.
        const std::vector<cplx> z = dft(windowed(x));
        std::vector<double> mag2(n);
        for (int k = 0; k < n; ++k)
            mag2[k] = std::norm(z[k]);
        std::vector<double> cross(n / 2 + 1);
        powerspectrum_cross(x.data(), x.data(), n, cross.data(), 1);
        expect_close(cross, folded(mag2), 1e-12, "cross");
        // With all three the same signal the geometric mean is its power.
        powerspectrum_cross2(x.data(), x.data(), x.data(), n, cross.data(), 1);
        expect_close(cross, folded(mag2), 1e-12, "cross2");
        expect_close(spectrum_of(x, 1), folded(mag2), 1e-12, "power");
        std::vector<double> response(n);
        // The temporary vector lives until the end of this statement, so its pointer is valid
        // throughout the call.
        inverse_powerspectrum(n, std::vector<double>(n / 2 + 1, 1.0).data(), response.data());
        for (int k = 0; k < n; ++k)
            EXPECT_NEAR(response[k], k == n / 2 ? 1.0 : 0.0, 1e-15) << k;
    }
}
