// SPDX-License-Identifier: GPL-3.0-or-later
// The direct sound, one rule for the suite: the first sample within 20 dB of
// the loudest. A direct sound 12 to 20 dB under a reflection that follows it
// is found by the rule itself, by the decay analysis (decaycurve --r,
// roomreport, eqcalc --ca's arrivals) and by the harmonic analysis (irmeter
// --e) alike; irmeter's report reads it through the same call
// (irmeter_parts_test).
#include "acoustics/direct_sound.h"

#include "acoustics/decay_analysis.h"
#include "acoustics/harmonic_distortion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

struct Case {
    double below_db;  // the direct sound's level under the reflection's
    bool found;       // whether it counts as the direct sound
};
const Case kCases[] = {{3.0, true}, {12.5, true}, {15.0, true}, {19.5, true}, {20.5, false}, {25.0, false}};

constexpr int kDirect = 1000;
constexpr int kReflection = 60;  // samples after the direct sound

// Noise, a direct sound and a louder reflection, a decaying tail.
std::vector<double> response(int n, double below_db)
{
    std::mt19937 rng(3);
    std::normal_distribution<double> g;
    std::vector<double> x(static_cast<std::size_t>(n));
    for (double& v : x)
        v = 1e-5 * g(rng);
    x[kDirect] += std::pow(10.0, -below_db / 20.0);
    x[kDirect + kReflection] += 1.0;
    for (int i = kDirect + kReflection + 1; i < n; ++i)
        x[static_cast<std::size_t>(i)] += 0.05 * g(rng) * std::exp(-6.9 * (i - kDirect) / 4800.0);
    return x;
}

int expected(const Case& c) { return c.found ? kDirect : kDirect + kReflection; }

TEST(DirectSound, IsTheFirstSampleWithin20dBOfTheLoudest)
{
    for (const Case& c : kCases) {
        const std::vector<double> x = response(9600, c.below_db);
        const direct_sound d = direct_sound_of(x.data(), 9600, 9600, false);
        EXPECT_EQ(d.onset, expected(c)) << c.below_db << " dB";
        EXPECT_EQ(d.peak, kDirect + kReflection);
        // Periodic, within 10 ms of the peak: the same.
        EXPECT_EQ(direct_sound_of(x.data(), 9600, 480, true).onset, expected(c)) << c.below_db << " dB";
    }
    // Read around the period: a direct sound at the period's end, the
    // reflection wrapped to its start.
    std::vector<double> x(4800, 0.0);
    x[4790] = 0.2;
    x[50] = 1.0;
    EXPECT_EQ(direct_sound_of(x.data(), 4800, 480, true).onset, 4790);
    EXPECT_EQ(direct_sound_of(x.data(), 4800, 480, false).onset, 50);
    // A clipped top: the first of the equal loudest samples is the peak, and
    // the sound begins there even when the search reaches no further back.
    std::vector<double> clipped(200, 0.0);
    clipped[100] = clipped[101] = clipped[102] = -1.0;
    EXPECT_EQ(direct_sound_of(clipped.data(), 200, 200, false).peak, 100);
    EXPECT_EQ(direct_sound_of(clipped.data(), 200, 1, false).onset, 100);
    EXPECT_EQ(direct_sound_of(clipped.data(), 200, 1, true).onset, 100);
    // Silence has none.
    const std::vector<double> silence(100, 0.0);
    EXPECT_EQ(direct_sound_of(silence.data(), 100, 100, false).onset, -1);
}

TEST(DirectSound, TheDecayAnalysisFindsTheSame)
{
    for (const Case& c : kCases) {
        const std::vector<double> x = response(9600, c.below_db);
        std::vector<double> tail(x.size() + 1, 0.0);
        for (std::size_t i = x.size(); i-- > 0;)
            tail[i] = tail[i + 1] + x[i] * x[i];
        EXPECT_EQ(decay_onset(tail.data(), 9600).onset, expected(c)) << c.below_db << " dB";
    }
}

TEST(DirectSound, TheHarmonicAnalysisFindsTheSame)
{
    const exponential_sweep e = exponential_sweep_fit(48000, 32768);
    SOUND* sweep = exponential_sweep_signal(e);
    SOUND* inverse = exponential_sweep_inverse(e, sweep);
    // The deconvolved response is band-limited: a reflection's first
    // neighbours lie some 20 dB under it, so only direct sounds that count
    // are compared here.
    for (const Case& c : kCases) {
        if (!c.found)
            continue;
        // The loop: the sweep through the direct sound and the reflection,
        // one period in the steady state.
        const double direct = std::pow(10.0, -c.below_db / 20.0);
        std::vector<double> y(static_cast<std::size_t>(e.period), 0.0);
        for (int i = 0; i < sweep->nsample; ++i) {
            y[static_cast<std::size_t>((i + kDirect) % e.period)] += direct * sweep->buffs[0][i];
            y[static_cast<std::size_t>((i + kDirect + kReflection) % e.period)] += sweep->buffs[0][i];
        }
        const harmonic_analysis a = harmonic_analyse(e, inverse->buffs[0], y.data());
        EXPECT_EQ(a.onset, expected(c)) << c.below_db << " dB";
    }
    sound_delete(inverse);
    sound_delete(sweep);
}

}  // namespace
