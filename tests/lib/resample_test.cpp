// SPDX-License-Identifier: GPL-3.0-or-later
// The resampler against closed forms: a band-limited signal resampled to any
// rate equals the same signal sampled there, in time and in level.
#include "spectral/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <vector>

namespace {

// A sum of sines well inside every passband, with a Hann fade so the
// signal's ends do not ring; evaluated at any time t in seconds.
struct test_tone {
    double length_s;
    double value(double t) const
    {
        if (t < 0.0 || t > length_s)
            return 0.0;
        const double fade = std::sin(std::numbers::pi * t / length_s);
        return fade * fade *
               (0.5 * std::sin(2 * std::numbers::pi * 997.0 * t) + 0.3 * std::sin(2 * std::numbers::pi * 6133.0 * t + 1) +
                0.2 * std::sin(2 * std::numbers::pi * 15011.0 * t + 2));
    }
    std::vector<double> sampled(double rate) const
    {
        std::vector<double> x(static_cast<std::size_t>(std::round(length_s * rate)));
        for (std::size_t k = 0; k < x.size(); ++k)
            x[k] = value(static_cast<double>(k) / rate);
        return x;
    }
};

// Error of `got` against the tone sampled at `rate`, in dB of the tone's
// power, over the middle of the signal.
double error_db(const std::vector<double>& got, const test_tone& tone, double rate)
{
    double error = 0.0, power = 0.0;
    const std::size_t from = got.size() / 10, to = got.size() - got.size() / 10;
    for (std::size_t k = from; k < to; ++k) {
        const double want = tone.value(static_cast<double>(k) / rate);
        error += (got[k] - want) * (got[k] - want);
        power += want * want;
    }
    return 10 * std::log10(error / power);
}

struct rate_case {
    double in_rate, out_rate, floor_db;
};

TEST(Resample, ABandLimitedSignalLandsOnTheNewRatesSamplesInTime)
{
    // Ratios of music (44.1 <-> 48 kHz), of a filter taken to 96 kHz, and of
    // capture clocks 20 and 300 ppm off.
    const rate_case cases[] = {
        {48000.0, 44100.0, -120.0},           {44100.0, 48000.0, -120.0},
        {48000.0, 96000.0, -120.0},           {48000.0 * (1 + 20e-6), 48000.0, -120.0},
        {48000.0 * (1 - 300e-6), 48000.0, -120.0},
    };
    const test_tone tone{0.5};
    for (const rate_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate);
        const std::vector<double> in = tone.sampled(c.in_rate);
        std::vector<double> out;
        std::string reason;
        ASSERT_TRUE(resample_signal(in.data(), in.size(), c.in_rate, c.out_rate, out, reason)) << reason;
        EXPECT_EQ(out.size(), static_cast<std::size_t>(std::round(in.size() * c.out_rate / c.in_rate)));
        EXPECT_LT(error_db(out, tone, c.out_rate), c.floor_db);
    }
}

TEST(Resample, AClockDriftOfAFewPpmMovesTheEndByThatManySamples)
{
    // One second of capture at a clock 50 ppm fast holds 2.4 samples more
    // than the playback clock's second: after resampling, an impulse-like
    // event at its end sits where the playback clock put it.
    const double rate = 48000.0, drift = 50e-6;
    const int n = 48000;
    std::vector<double> in(static_cast<std::size_t>(n));
    const double at_s = 0.9;  // a windowed sinc centred 0.9 s after the start
    for (int k = 0; k < n; ++k) {
        const double t = k / (rate * (1 + drift)) - at_s;
        const double x = 2 * std::numbers::pi * 8000.0 * t;
        const double window = std::fabs(t) < 0.004 ? 0.5 + 0.5 * std::cos(std::numbers::pi * t / 0.004) : 0.0;
        in[static_cast<std::size_t>(k)] = window * (x == 0.0 ? 1.0 : std::sin(x) / x);
    }
    std::vector<double> out;
    std::string reason;
    ASSERT_TRUE(resample_signal(in.data(), in.size(), rate * (1 + drift), rate, out, reason)) << reason;
    std::size_t peak = 0;
    for (std::size_t k = 0; k < out.size(); ++k)
        if (std::fabs(out[k]) > std::fabs(out[peak]))
            peak = k;
    EXPECT_EQ(peak, static_cast<std::size_t>(at_s * rate));
    EXPECT_NEAR(out[peak], 1.0, 1e-3);
}

TEST(Resample, SinglePrecisionInputAndTheWidestPassbandKeepTheTreble)
{
    // A capture kept in floats, 300 ppm fast, resampled with the widest
    // passband: a tone at 23 kHz, 96 % of the Nyquist frequency, keeps its
    // level and lands on the playback clock's samples.
    const double rate = 48000.0, drift = 300e-6, f = 23000.0;
    const int n = 96000;
    std::vector<float> in(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k)
        in[static_cast<std::size_t>(k)] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f * k / (rate * (1 + drift))));
    std::vector<double> out;
    std::string reason;
    ASSERT_TRUE(resample_float_signal(in.data(), in.size(), rate * (1 + drift), rate, out, reason, kResampleWidestPassband))
        << reason;
    ASSERT_EQ(out.size(), static_cast<std::size_t>(std::round(n / (1 + drift))));
    double error = 0.0, power = 0.0;
    for (std::size_t k = out.size() / 4; k < 3 * out.size() / 4; ++k) {
        const double want = 0.5 * std::sin(2 * std::numbers::pi * f * static_cast<double>(k) / rate);
        error += (out[k] - want) * (out[k] - want);
        power += want * want;
    }
    EXPECT_LT(10 * std::log10(error / power), -60.0);
}

TEST(Resample, RefusesWhatItCannotDoWithAReason)
{
    const std::vector<double> x(100, 0.5);
    struct refusal {
        const double* in;
        std::size_t n;
        double in_rate, out_rate, passband;
    } const cases[] = {
        {nullptr, 10, 48000, 44100, kResamplePassband}, {x.data(), x.size(), 0, 44100, kResamplePassband},
        {x.data(), x.size(), 48000, -1, kResamplePassband}, {x.data(), x.size(), NAN, 44100, kResamplePassband},
        {x.data(), x.size(), 48000, INFINITY, kResamplePassband}, {x.data(), x.size(), 48000, 100, kResamplePassband},
        {x.data(), x.size(), 48000, 44100, 0.0},           {x.data(), x.size(), 48000, 44100, 1.0},
        // A length whose result no vector can hold (the samples are never read).
        {x.data(), std::numeric_limits<std::ptrdiff_t>::max() / 8, 48000, 96000, kResamplePassband},
        {x.data(), std::numeric_limits<std::size_t>::max() / 4, 48000, 48000 * 1.5, kResamplePassband},
    };
    for (const refusal& c : cases) {
        std::vector<double> out{1.0};
        std::string reason;
        EXPECT_FALSE(resample_signal(c.in, c.n, c.in_rate, c.out_rate, out, reason, c.passband));
        EXPECT_FALSE(reason.empty());
        EXPECT_TRUE(out.empty());
    }
    std::vector<double> out;
    std::string reason;
    EXPECT_TRUE(resample_signal(nullptr, 0, 48000, 44100, out, reason));
    EXPECT_TRUE(out.empty());
}

}  // namespace
