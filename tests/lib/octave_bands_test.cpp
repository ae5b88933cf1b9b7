// SPDX-License-Identifier: GPL-3.0-or-later
// The octave-band filters as they run: their measured responses against the
// class 1 acceptance limits of IEC 61260-1, and the side-by-side bank
// against each band filtered on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "acoustics/octave_bands.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(OctaveBands, TableAndUsableBandsAtEachRate)
{
    const auto& t = octave_band_table();
    const char* names[] = {"63", "125", "250", "500", "1000", "2000", "4000", "8000"};
    for (int b = 0; b < OCTAVE_BANDS; ++b) {
        EXPECT_STREQ(t[b].name, names[b]);
        EXPECT_DOUBLE_EQ(t[b].centre_hz, 1000.0 * std::pow(2.0, b - 4));
        EXPECT_NEAR(t[b].upper_hz / t[b].lower_hz, 2.0, 1e-12);
        EXPECT_NEAR(t[b].upper_hz * t[b].lower_hz, t[b].centre_hz * t[b].centre_hz, 1e-6);
    }
    struct Case {
        int rate, usable;
    };
    // A band is left out when its upper edge lies above 0.45 times the rate.
    for (const Case c : {Case{0, 0}, Case{-48000, 0}, Case{100, 0}, Case{197, 1}, Case{8000, 6}, Case{16000, 7},
                         Case{22050, 7}, Case{25200, 8}, Case{44100, 8}, Case{48000, 8}, Case{192000, 8}})
        EXPECT_EQ(octave_bands_usable(c.rate), c.usable) << c.rate << " Hz";
}

// The band's impulse response from the bank, long enough to have died away.
std::vector<std::vector<double>> impulse_responses(int rate, int n)
{
    octave_bank bank;
    octave_bank_init(&bank, rate);
    std::vector<double> in(static_cast<std::size_t>(n), 0.0), out(static_cast<std::size_t>(n) * OCTAVE_BANDS);
    in[0] = 1.0;
    octave_bank_run(&bank, in.data(), n, out.data());
    std::vector<std::vector<double>> h(OCTAVE_BANDS, std::vector<double>(static_cast<std::size_t>(n)));
    for (int i = 0; i < n; ++i)
        for (int b = 0; b < OCTAVE_BANDS; ++b)
            h[b][static_cast<std::size_t>(i)] = out[static_cast<std::size_t>(i) * OCTAVE_BANDS + b];
    return h;
}

// Attenuation in dB at f Hz: the response's discrete-time Fourier transform.
double attenuation_db(const std::vector<double>& h, double f, int rate)
{
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < h.size(); ++i)
        sum += h[i] * std::polar(1.0, -2.0 * kPi * f * static_cast<double>(i) / rate);
    return -20.0 * std::log10(std::abs(sum));
}

TEST(OctaveBands, MeetTheClassOneLimits)
{
    struct Limit {
        double octaves;  // normalised frequency 2^octaves, either side of mid-band
        double least, most;
    };
    const std::vector<Limit> limits = {
        {0.0, -0.3, 0.3},       {0.125, -0.4, 0.4},   {0.25, -0.4, 0.4},   {0.375, -0.4, 0.8},
        {0.5, 2.5, 3.5},        {1.0, 17.5, 1e9},     {2.0, 42.5, 1e9},    {3.0, 61.0, 1e9},
        {4.0, 70.0, 1e9},
    };
    for (int rate : {44100, 48000, 96000}) {
        const auto h = impulse_responses(rate, rate);  // one second
        for (int b = 0; b < octave_bands_usable(rate); ++b) {
            const double centre = octave_band_table()[b].centre_hz;
            for (const auto& l : limits)
                for (double side : {-1.0, 1.0}) {
                    const double f = centre * std::pow(2.0, side * l.octaves);
                    if (f >= 0.5 * rate)
                        continue;
                    const double a = attenuation_db(h[b], f, rate);
                    EXPECT_GE(a, l.least) << rate << " Hz, band " << centre << ", at " << f << " Hz";
                    EXPECT_LE(a, l.most) << rate << " Hz, band " << centre << ", at " << f << " Hz";
                }
            // The band edges are the -3 dB points.
            EXPECT_NEAR(attenuation_db(h[b], octave_band_table()[b].lower_hz, rate), 3.0103, 0.01);
            EXPECT_NEAR(attenuation_db(h[b], octave_band_table()[b].upper_hz, rate), 3.0103, 0.01);
        }
        for (int b = octave_bands_usable(rate); b < OCTAVE_BANDS; ++b)
            for (double v : h[b])
                ASSERT_EQ(v, 0.0) << "unusable band " << b << " at " << rate << " Hz";
    }
}

// The bank, fed in uneven blocks, against every band's sections run one
// after another on the whole signal, as written here.
TEST(OctaveBands, BankFiltersEachBandAsItsSections)
{
    constexpr int rate = 48000, n = 20000;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    std::vector<double> x(n);
    for (auto& v : x)
        v = noise(rng);

    octave_bank bank;
    octave_bank_init(&bank, rate);
    std::vector<double> out(static_cast<std::size_t>(n) * OCTAVE_BANDS);
    int at = 0;
    for (int count : {1, 7, 1000, 4096, 3, 20000})
        if (at < n) {
            const int c = std::min(count, n - at);
            octave_bank_run(&bank, x.data() + at, c, out.data() + static_cast<std::size_t>(at) * OCTAVE_BANDS);
            at += c;
        }
    ASSERT_EQ(at, n);

    for (int b = 0; b < OCTAVE_BANDS; ++b) {
        std::vector<double> y = x;
        for (const biquad& s : octave_band_sections(b, rate)) {
            double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
            for (auto& v : y) {
                const double in = v + 1e-20;
                const double o = s.b0 * in + s.b1 * x1 + s.b2 * x2 - s.a1 * y1 - s.a2 * y2;
                x2 = x1;
                x1 = in;
                y2 = y1;
                y1 = o;
                v = o;
            }
        }
        double worst = 0, peak = 0;
        for (int i = 0; i < n; ++i) {
            worst = std::max(worst, std::fabs(out[static_cast<std::size_t>(i) * OCTAVE_BANDS + b] - y[static_cast<std::size_t>(i)]));
            peak = std::max(peak, std::fabs(y[static_cast<std::size_t>(i)]));
        }
        EXPECT_GT(peak, 0.01) << "band " << b;
        EXPECT_LT(worst, 1e-12 * peak) << "band " << b;
    }
}

}  // namespace
