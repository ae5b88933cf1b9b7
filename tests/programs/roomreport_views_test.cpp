// SPDX-License-Identifier: GPL-3.0-or-later
// roomreport's views against responses whose answers are known: the group
// delay of a pure delay and of an all-pass, the step response of a one-pole
// low-pass, the spectral decay of a single room mode; and the distortion
// table as irmeter --e prints it, with the tables it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include "channel_names.h"
#include "distortion_view.h"
#include "response_views.h"
#include "spectral_decay.h"

char* Procname = const_cast<char*>("roomreport_views_test");

namespace {

constexpr int kRate = 48000;

// The group delay of a biquad all-pass (b = a reversed) at frequency f, in
// samples: minus the derivative of its phase, taken numerically from its
// transfer function.
double allpass_delay(double a1, double a2, double f)
{
    auto phase = [&](double w) {
        const std::complex<double> z = std::polar(1.0, -w);
        const std::complex<double> h = (a2 + a1 * z + z * z) / (1.0 + a1 * z + a2 * z * z);
        return std::arg(h);
    };
    const double w = 2.0 * std::numbers::pi * f / kRate, dw = 1e-6;
    double d = phase(w + dw) - phase(w - dw);
    if (d > std::numbers::pi)
        d -= 2.0 * std::numbers::pi;
    if (d < -std::numbers::pi)
        d += 2.0 * std::numbers::pi;
    return -d / (2.0 * dw);
}

TEST(RoomReportViews, GroupDelayOfAPureDelayAndOfAnAllPass)
{
    const int n = kRate / 2;
    complex_transform transform(gated_transform_size(kRate));

    // A pure delay of 480 samples: 10 ms at every frequency, phase 0 once
    // the onset's delay is taken out.
    std::vector<double> delay(static_cast<std::size_t>(n), 0.0);
    delay[480] = 0.7;
    const phase_delay d = gated_phase_delay(delay.data(), n, kRate, 480, &transform);
    ASSERT_GT(d.f.size(), 400u);
    EXPECT_NEAR(d.f.front(), 20.0, 1e-9);
    EXPECT_NEAR(d.f.back(), 20000.0, 1e-6);
    for (std::size_t i = 0; i < d.f.size(); ++i) {
        EXPECT_NEAR(d.delay_ms[i], 10.0, 1e-6) << d.f[i] << " Hz";
        EXPECT_NEAR(d.phase_deg[i], 0.0, 1e-6) << d.f[i] << " Hz";
    }

    // A second-order all-pass at 1 kHz (poles at radius 0.97) after 240
    // samples: its group delay peaks near 1 kHz at about 64 samples.
    const double r = 0.97, theta = 2.0 * std::numbers::pi * 1000.0 / kRate;
    const double a1 = -2.0 * r * std::cos(theta), a2 = r * r;
    std::vector<double> allpass(static_cast<std::size_t>(n), 0.0);
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int i = 240; i < n; ++i) {
        const double x = i == 240 ? 1.0 : 0.0;
        const double y = a2 * x + a1 * x1 + x2 - a1 * y1 - a2 * y2;
        allpass[static_cast<std::size_t>(i)] = y;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
    }
    // Its onset by the report's rule would be the first large sample; the
    // gate starts a millisecond before it either way.
    const phase_delay a = gated_phase_delay(allpass.data(), n, kRate, 240, &transform);
    double largest = 0.0;
    for (std::size_t i = 0; i < a.f.size(); ++i) {
        // Averaged over 1/24 octave: within a hundredth of a ms, more where
        // the delay changes fast within the band.
        const double expected = (240.0 + allpass_delay(a1, a2, a.f[i])) * 1000.0 / kRate;
        const double slope = std::fabs(allpass_delay(a1, a2, a.f[i] * 1.015) - allpass_delay(a1, a2, a.f[i] / 1.015));
        EXPECT_NEAR(a.delay_ms[i], expected, 0.01 + 0.5 * slope * 1000.0 / kRate) << a.f[i] << " Hz";
        largest = std::max(largest, a.delay_ms[i]);
    }
    EXPECT_NEAR(largest, (240.0 + allpass_delay(a1, a2, 1000.0)) * 1000.0 / kRate, 0.1);
    EXPECT_GT(largest - 5.0, 1.0);  // the all-pass's own delay shows

    // The plot's range holds the curve.
    const plot p = group_delay_plot(a, nullptr, kRate, "c0");
    EXPECT_LE(p.y.low, 5.0);
    EXPECT_GE(p.y.high, largest);
}

TEST(RoomReportViews, StepResponseOfAOnePoleLowPass)
{
    // y[n] = a y[n-1] + (1 - a) x[n] from sample 1000: its step response
    // is 1 - a^(k+1) k samples after the onset.
    const double a = 0.995;
    const int n = kRate / 2, onset = 1000;
    std::vector<double> h(static_cast<std::size_t>(n), 0.0);
    for (int k = 0; onset + k < n; ++k)
        h[static_cast<std::size_t>(onset + k)] = (1.0 - a) * std::pow(a, k);
    const plot p = step_plot(h.data(), n, kRate, onset, "c0");
    ASSERT_EQ(p.curves.size(), 1u);
    const plot_curve& c = p.curves[0];
    ASSERT_GT(c.x.size(), 500u);
    EXPECT_NEAR(c.x.front(), -1.0, 0.03);
    EXPECT_NEAR(c.x.back(), 50.0, 0.05);
    for (std::size_t i = 0; i < c.x.size(); ++i) {
        const double k = std::round(c.x[i] * kRate / 1000.0);
        const double expected = k < 0 ? 0.0 : 1.0 - std::pow(a, k + 1);
        EXPECT_NEAR(c.y[i], expected, 1e-9) << c.x[i] << " ms";
    }
    EXPECT_GT(p.y.high, 1.0);
}

TEST(RoomReportViews, SpectralDecayOfASingleModeShowsItsFrequencyAndDecayRate)
{
    // One mode at 63 Hz decaying with a time constant of 0.1 s (T60 0.69 s)
    // from sample 2000 on.
    const double f0 = 63.0, tau = 0.1;
    const int n = kRate, onset = 2000;
    std::vector<double> x(static_cast<std::size_t>(n), 0.0);
    for (int i = onset; i < n; ++i) {
        const double t = static_cast<double>(i - onset) / kRate;
        x[static_cast<std::size_t>(i)] = std::exp(-t / tau) * std::sin(2.0 * std::numbers::pi * f0 * t);
    }
    complex_transform transform(spectral_decay_size(kRate));
    const spectral_decay d = spectral_decay_of(x.data(), n, kRate, onset, &transform);
    ASSERT_EQ(d.level.size(), static_cast<std::size_t>(kDecaySlices));
    EXPECT_NEAR(d.time_ms.back(), 300.0, 1e-9);
    EXPECT_NEAR(d.f.front(), 20.0, 1e-9);
    EXPECT_NEAR(d.f.back(), 1000.0, 1e-6);
    const double per_slice_db = 20.0 * std::log10(std::exp(1.0)) * kDecaySliceStep_s / tau;
    double first_peak = 0.0;
    std::vector<double> ridge;
    for (std::size_t k = 0; k < d.level.size(); ++k) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < d.f.size(); ++i)
            if (d.level[k][i] > d.level[k][at])
                at = i;
        // The ridge stays at the mode: within half a grid step (1/24 octave).
        EXPECT_NEAR(std::log2(d.f[at] / f0), 0.0, 0.5 / 24.0) << "slice " << k;
        if (k == 0) {
            first_peak = d.level[k][at];
            EXPECT_NEAR(first_peak, 0.0, 1e-9);
        } else {
            // Where the slice starts in the mode's cycle moves its level by
            // a few tenths of a dB.
            EXPECT_NEAR(d.level[k][at] - first_peak, -per_slice_db * static_cast<double>(k), 0.3) << "slice " << k;
        }
        ridge.push_back(d.level[k][at]);
        // Away from the mode the spectrum lies well below the ridge.
        for (std::size_t i = 0; i < d.f.size(); ++i) {
            if (d.f[i] > 4.0 * f0) {
                EXPECT_LT(d.level[k][i], d.level[k][at] - 30.0) << d.f[i] << " Hz, slice " << k;
            }
        }
    }
    // The ridge's slope over the 300 ms, fitted: the mode's decay rate.
    double sk = 0, sl = 0, skk = 0, skl = 0;
    for (std::size_t k = 0; k < ridge.size(); ++k) {
        sk += static_cast<double>(k);
        sl += ridge[k];
        skk += static_cast<double>(k * k);
        skl += static_cast<double>(k) * ridge[k];
    }
    const double m = static_cast<double>(ridge.size());
    const double slope = (m * skl - sk * sl) / (m * skk - sk * sk);
    EXPECT_NEAR(-slope, per_slice_db, 0.02 * per_slice_db);
    const plot p = spectral_decay_plot(d, "c0");
    EXPECT_EQ(p.curves.size(), static_cast<std::size_t>(kDecaySlices));
    EXPECT_EQ(p.curves.front().name, "0 ms");
    EXPECT_EQ(p.curves.back().name, "300 ms");
    EXPECT_TRUE(spectral_decay_of(x.data(), n, kRate, -1, &transform).level.empty());
}

TEST(RoomReportViews, ReadsIrmetersDistortionTableAndRefusesOthers)
{
    const std::string table = "# channel 0\n# freq_Hz H2_dB H3_dB H4_dB H5_dB THD_pct\n100 -40.2 -50.0 - - 1.05\n"
                              "1000 -45.5 - - - 0.53\n\n# channel 1\n# freq_Hz H2_dB H3_dB H4_dB H5_dB THD_pct\n"
                              "31.5 - - - - -\n";
    std::vector<distortion_channel> channels;
    std::string reason;
    ASSERT_TRUE(distortion_parse(table, &channels, &reason)) << reason;
    ASSERT_EQ(channels.size(), 2u);
    ASSERT_EQ(channels[0].rows.size(), 2u);
    EXPECT_DOUBLE_EQ(channels[0].rows[0].h2_db, -40.2);
    EXPECT_DOUBLE_EQ(channels[0].rows[0].h3_db, -50.0);
    EXPECT_TRUE(std::isnan(channels[0].rows[1].h3_db));
    EXPECT_DOUBLE_EQ(channels[1].rows[0].hz, 31.5);
    const plot p = distortion_plot(channels, {"L", "R"});
    ASSERT_EQ(p.curves.size(), 4u);
    EXPECT_EQ(p.curves[0].name, "L H2");
    EXPECT_EQ(p.curves[3].name, "R H3");

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"100 -40 -50 - - 1\n", "line 1: a row comes before any \"# channel\" line"},
        {"# channel 9\n", "line 1: the channel must be a number from 0 to 7"},
        {"# channel 0\n100 -40 -50 - -\n", "line 2: a row is a band frequency and five values (H2 H3 H4 H5 THD)"},
        {"# channel 0\n100 -40 x - - 1\n", "line 2: \"x\" is neither a number nor -"},
        {"# channel 0\n100 -40 nan - - 1\n", "line 2: \"nan\" is neither a number nor -"},
        {"# channel 0\n# channel 0\n", "line 2: channel 0 is given twice"},
        {"# channel 0\n", "the table holds no rows"},
        {"", "the table holds no rows"},
    };
    for (const auto& [text, why] : refused) {
        EXPECT_FALSE(distortion_parse(text, &channels, &reason)) << text;
        EXPECT_EQ(reason, why) << text;
    }
}

TEST(RoomReportViews, NamesChannelsAfterTheirLoudspeakers)
{
    EXPECT_EQ(channel_name(0, 1), "mono");
    EXPECT_EQ(channel_name(0, 2), "L");
    EXPECT_EQ(channel_name(1, 2), "R");
    const char* alsa[] = {"FL", "FR", "RL", "RR", "FC", "LFE", "SL", "SR"};
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(channel_name(c, 8), alsa[c]);
    EXPECT_EQ(channel_name(2, 3), "RL");
}

}  // namespace
