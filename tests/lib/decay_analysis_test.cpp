// SPDX-License-Identifier: GPL-3.0-or-later
// The decay analysis on energies whose decay, noise and truncation point are
// known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "acoustics/decay_analysis.h"

namespace {

// The backward sums of energies e (n + 1 values).
std::vector<double> tail_of(const std::vector<double>& e)
{
    std::vector<double> tail(e.size() + 1, 0.0);
    for (std::size_t i = e.size(); i-- > 0;)
        tail[i] = tail[i + 1] + e[i];
    return tail;
}

// Energies of a decay of t60 seconds starting at `start` with power p (per
// sample), over a steady noise power, fluctuating as the square of Gaussian
// noise does when `random`.
std::vector<double> decay_energy(int rate, double seconds, int start, double t60, double p, double noise, bool random)
{
    std::mt19937 rng(2);
    std::chi_squared_distribution<double> chi(1.0);
    std::vector<double> e(static_cast<std::size_t>(seconds * rate), 0.0);
    for (std::size_t i = 0; i < e.size(); ++i) {
        const int k = static_cast<int>(i) - start;
        const double decay = k >= 0 ? p * std::pow(10.0, -6.0 * k / (t60 * rate)) : 0.0;
        e[i] = (decay + noise) * (random ? chi(rng) : 1.0);
    }
    return e;
}

struct NoiseCase {
    double t60, range_db;
    bool random;
};

TEST(DecayLundeby, CutsWhereTheDecayMeetsTheNoise)
{
    constexpr int rate = 8000;
    for (const NoiseCase c : {NoiseCase{0.5, 40, false}, NoiseCase{1.0, 50, false}, NoiseCase{2.0, 60, false},
                              NoiseCase{0.8, 45, true}, NoiseCase{1.5, 30, true}}) {
        SCOPED_TRACE("T60 " + std::to_string(c.t60) + " s, range " + std::to_string(c.range_db) + " dB");
        const double noise = 1e-3 * std::pow(10.0, -c.range_db / 10);
        const int start = 100;
        const auto e = decay_energy(rate, 3 * c.t60 * c.range_db / 60 + 0.5, start, c.t60, 1e-3, noise, c.random);
        const auto tail = tail_of(e);
        decay_work work;
        decay_work_reserve(&work, static_cast<int>(e.size()), rate);
        const decay_start s = decay_onset(tail.data(), static_cast<int>(e.size()));
        ASSERT_EQ(s.onset, c.random ? s.onset : start);
        const decay_truncation cut = decay_lundeby(tail.data(), s.onset, static_cast<int>(e.size()), rate, &work);

        // The decay meets the noise when it has fallen by the range.
        const double crossing = start + c.t60 * c.range_db / 60 * rate;
        EXPECT_NEAR(cut.end, crossing, 0.05 * (crossing - start));
        EXPECT_NEAR(cut.slope_db_s, -60 / c.t60, (c.random ? 0.06 : 0.02) * 60 / c.t60);
        EXPECT_NEAR(cut.noise_db, 10 * std::log10(noise), 1.0);
        EXPECT_NEAR(cut.range_db, c.range_db, 2.5);
        // The correction is the decay's own energy beyond the cut.
        const double beyond = 1e-3 * std::pow(10.0, -6.0 * (cut.end - start) / (c.t60 * rate)) /
                              (1 - std::pow(10.0, -6.0 / (c.t60 * rate)));
        EXPECT_NEAR(cut.tail_energy, beyond, (c.random ? 0.3 : 0.1) * beyond);
    }
}

TEST(DecayMeasure, ExponentialDecayGivesItsTimesAndClarity)
{
    for (const int rate : {8000, 44100}) {
        for (const double t60 : {0.3, 1.0, 2.5}) {
            const auto e = decay_energy(rate, 3 * t60, 50, t60, 1.0, 0.0, false);
            const auto tail = tail_of(e);
            decay_work work;
            const decay_parameters p = decay_analyse(tail.data(), static_cast<int>(e.size()), rate, &work);
            ASSERT_TRUE(p.edt_s && p.t20_s && p.t30_s && p.c50_db && p.c80_db && p.d50_pct);
            EXPECT_NEAR(*p.edt_s, t60, 0.005 * t60);
            EXPECT_NEAR(*p.t20_s, t60, 0.005 * t60);
            EXPECT_NEAR(*p.t30_s, t60, 0.005 * t60);
            // Early share of an exponential: 1 - q with q the energy left at the boundary.
            const double q50 = std::pow(10.0, -6.0 * std::lround(0.05 * rate) / (t60 * rate));
            const double q80 = std::pow(10.0, -6.0 * std::lround(0.08 * rate) / (t60 * rate));
            EXPECT_NEAR(*p.c50_db, 10 * std::log10((1 - q50) / q50), 0.02);
            EXPECT_NEAR(*p.c80_db, 10 * std::log10((1 - q80) / q80), 0.02);
            EXPECT_NEAR(*p.d50_pct, 100 * (1 - q50), 0.05);
        }
    }
}

TEST(DecayMeasure, TooLittleRangeOrNoSoundGivesNothing)
{
    constexpr int rate = 8000;
    decay_work work;
    // 30 dB above the noise: EDT only; 40 dB: EDT and T20.
    for (const auto& [range, t20, t30] : {std::tuple{30.0, false, false}, std::tuple{40.0, true, false},
                                          std::tuple{55.0, true, true}}) {
        const auto e = decay_energy(rate, 3.0, 10, 1.0, 1.0, std::pow(10.0, -range / 10), false);
        const auto tail = tail_of(e);
        const decay_parameters p = decay_analyse(tail.data(), static_cast<int>(e.size()), rate, &work);
        EXPECT_TRUE(p.edt_s.has_value()) << range;
        EXPECT_EQ(p.t20_s.has_value(), t20) << range;
        EXPECT_EQ(p.t30_s.has_value(), t30) << range;
    }
    // Silence, and a single sample of sound.
    for (const std::vector<double>& e : {std::vector<double>(800, 0.0), std::vector<double>{0, 0, 0.5, 0, 0, 0}}) {
        const auto tail = tail_of(e);
        const decay_parameters p = decay_analyse(tail.data(), static_cast<int>(e.size()), rate, &work);
        EXPECT_FALSE(p.edt_s || p.t20_s || p.t30_s || p.c50_db || p.c80_db || p.d50_pct);
    }
}

TEST(DecayOnset, KnownPeakGivesTheSameOnset)
{
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<double> e(3000);
        for (std::size_t i = 0; i < e.size(); ++i)
            e[i] = std::pow(u(rng), 8) * (i > 500 ? 1.0 : 1e-3);
        const auto tail = tail_of(e);
        double peak = 0;
        for (double v : e)
            peak = std::max(peak, v);
        const decay_start a = decay_onset(tail.data(), 3000);
        const decay_start b = decay_onset_of_peak(tail.data(), 3000, peak);
        std::size_t onset = 0;
        while (e[onset] < peak / 100)
            ++onset;
        EXPECT_EQ(a.onset, static_cast<int>(onset));
        EXPECT_EQ(b.onset, a.onset);
        EXPECT_EQ(b.peak, a.peak);
        EXPECT_EQ(e[static_cast<std::size_t>(a.peak)], peak);
    }
}

// The onset where noise lies ahead of the first sound. A noise sample 17 dB
// under the peak and 13 dB above the mean noise would start the response by
// the plain 20 dB rule; it is no sound, and the onset is the sound's first
// sample within 20 dB of the peak. Without noise the rule is the plain one:
// a direct sound 18 dB under a later peak starts the response; searched
// from beyond it, the peak does.
TEST(DecayOnset, NoiseAheadDoesNotStartTheResponseADirectSoundDoes)
{
    struct Case {
        const char* what;
        std::vector<std::pair<int, double>> energies;  // sample, energy (the rest 1e-6); the last is the peak
        double noise;
        int from, onset, plain_onset;
    };
    const Case cases[] = {
        {"noise ahead", {{100, 0.02}, {299, 0.015}, {300, 0.05}, {301, 1.0}}, 1e-3, 0, 299, 100},
        {"direct sound", {{100, 0.015}, {101, 0.005}, {200, 1.0}}, 0.0, 0, 100, 100},
        // 12 dB under the peak a sample is sound, however loud the noise.
        {"sound over loud noise", {{100, 0.063}, {200, 1.0}}, 0.005, 0, 100, 100},
        {"search beyond the direct sound", {{100, 0.1}, {101, 0.005}, {200, 1.0}}, 0.0, 150, 200, 100},
    };
    for (const Case& c : cases) {
        std::vector<double> e(1000, 1e-6);
        for (const auto& [i, v] : c.energies)
            e[static_cast<std::size_t>(i)] = v;
        const auto tail = tail_of(e);
        const decay_start s = decay_onset_after_noise(tail.data(), 1000, c.from, 1.0, c.noise);
        EXPECT_EQ(s.onset, c.onset) << c.what;
        EXPECT_EQ(s.clarity_start, c.onset) << c.what;
        EXPECT_EQ(s.peak, c.energies.back().first) << c.what;
        EXPECT_EQ(decay_onset(tail.data(), 1000).onset, c.plain_onset) << c.what;
    }
}

// A measured response may fade out beyond its noise floor: the floor ends
// there, and the decay is measured as if the response ended with its floor.
TEST(DecayNoiseEnd, FadeAfterTheFloorIsCutOff)
{
    constexpr int rate = 8000;
    constexpr double t60 = 0.5;
    const double noise = 1e-3 * 1e-5;  // 50 dB down
    auto e = decay_energy(rate, 1.2, 100, t60, 1e-3, noise, true);
    const int fade_at = 100 + static_cast<int>(0.7 * rate);  // the floor starts near 0.42 s
    for (std::size_t i = static_cast<std::size_t>(fade_at); i < e.size(); ++i)
        e[i] *= std::pow(10.0, -12.0 * static_cast<double>(i - fade_at) / rate * 10);  // 120 dB/s down
    const auto tail = tail_of(e);
    decay_work work;
    const int end = decay_noise_end(tail.data(), 100, static_cast<int>(e.size()), rate, &work);
    EXPECT_GT(end, 100 + static_cast<int>(0.5 * rate));
    EXPECT_LE(end, fade_at + rate / 10);
    const decay_parameters p = decay_analyse(tail.data(), static_cast<int>(e.size()), rate, &work);
    ASSERT_TRUE(p.t20_s && p.t30_s);
    EXPECT_NEAR(*p.t20_s, t60, 0.05 * t60);
    EXPECT_NEAR(*p.t30_s, t60, 0.05 * t60);

    // Without a fade the floor lasts to the end.
    const auto plain = decay_energy(rate, 1.2, 100, t60, 1e-3, noise, true);
    const auto plain_tail = tail_of(plain);
    EXPECT_EQ(decay_noise_end(plain_tail.data(), 100, static_cast<int>(plain.size()), rate, &work),
              static_cast<int>(plain.size()));
}

}  // namespace

// A dropout in the decay (intervals 80 dB down) right where the late fit
// begins is no part of the decay: the fit starts after it, and no interval
// below the noise enters the line. Were one taken in, the round would end
// with a rising line and leave the cut to the first, coarse line, which the
// strong start here makes 10 % early.
TEST(DecayLundeby, DropoutWhereTheLateFitBeginsStaysOutOfTheLine)
{
    constexpr int rate = 8000;
    for (int at = 4000; at < 4400; at += 8) {  // about where the decay is 25 dB above the noise
        auto e = decay_energy(rate, 2.0, 0, 1.0, 1e-3, 1e-9, false);
        for (std::size_t i = 0; i < 40; ++i)
            e[i] += 0.3;
        for (int i = at; i < at + 300; ++i)
            e[static_cast<std::size_t>(i)] *= 1e-8;
        const auto tail = tail_of(e);
        decay_work work;
        const decay_truncation cut = decay_lundeby(tail.data(), 0, static_cast<int>(e.size()), rate, &work);
        EXPECT_NEAR(cut.end, rate, 0.07 * rate) << "dropout at sample " << at;  // 60 dB of decay: 1 s
    }
}

// A decay that slows down after a steep early part (a strong direct sound,
// then the hall) is no noise floor, however flat its late part looks beside
// the early one: the response is kept to the end and cut where the late
// decay meets the noise. A floor followed by a new sound (a next period of a
// periodic measurement) ends there.
TEST(DecayNoiseEnd, SlowLateDecayIsNoFloorAndANewSoundEndsOne)
{
    constexpr int rate = 8000;
    auto early = decay_energy(rate, 1.6, 0, 0.15, 1.0, 0.0, true);
    const auto late = decay_energy(rate, 1.6, 0, 0.88, 0.1, 1e-8, true);  // 10 dB down, 81 dB above the noise
    for (std::size_t i = 0; i < early.size(); ++i)
        early[i] += late[i];
    const auto tail = tail_of(early);
    const int n = static_cast<int>(early.size());
    decay_work work;
    EXPECT_EQ(decay_noise_end(tail.data(), 0, n, rate, &work), n);
    const decay_truncation cut = decay_lundeby(tail.data(), 0, n, rate, &work);
    const double crossing = 0.88 * 70 / 60 * rate;  // the late decay meets the noise 70 dB under its start
    EXPECT_NEAR(cut.end, crossing, 0.05 * crossing);
    const decay_parameters p = decay_analyse(tail.data(), n, rate, &work);
    ASSERT_TRUE(p.t20_s && p.t30_s);
    EXPECT_NEAR(*p.t30_s, 0.88, 0.05 * 0.88);

    // A decay into a floor 50 dB down, then a sound as loud as the start.
    auto periodic = decay_energy(rate, 1.5, 0, 0.5, 1.0, 1e-5, true);
    const int next_at = static_cast<int>(1.2 * rate);
    for (std::size_t i = static_cast<std::size_t>(next_at); i < periodic.size(); ++i)
        periodic[i] += std::pow(10.0, -6.0 * static_cast<double>(i - static_cast<std::size_t>(next_at)) / (0.5 * rate));
    const auto periodic_tail = tail_of(periodic);
    const int end = decay_noise_end(periodic_tail.data(), 0, static_cast<int>(periodic.size()), rate, &work);
    EXPECT_GT(end, static_cast<int>(0.5 * rate));
    EXPECT_LE(end, next_at + rate / 50);
}

// D50 is printed exactly where C50 is, and says the same: the early share.
TEST(DecayMeasure, DefinitionFollowsClarity)
{
    constexpr int rate = 8000;
    decay_work work;
    for (const double range : {15.0, 25.0, 60.0}) {
        const auto e = decay_energy(rate, 2.0, 10, 0.6, 1.0, std::pow(10.0, -range / 10), true);
        const auto tail = tail_of(e);
        const decay_parameters p = decay_analyse(tail.data(), static_cast<int>(e.size()), rate, &work);
        ASSERT_EQ(p.c50_db.has_value(), p.d50_pct.has_value()) << range;
        EXPECT_EQ(p.c50_db.has_value(), range >= 20.0) << range;
        if (p.c50_db) {
            EXPECT_NEAR(*p.d50_pct, 100.0 / (1.0 + std::pow(10.0, -*p.c50_db / 10.0)), 1e-9);
        }
    }
}

// A burst riding on the tail (distortion of the measurement, another
// channel's leakage) 20 dB above the decay where the late fit range lies,
// then the response ends into its noise. Whether the burst's neighbours
// enter the late fit depends on the noise alone; the times must not: every
// noise realisation gives the T20 and T30 that the same response gives
// without the burst.
TEST(DecayLundeby, BurstInTheLateRangeLeavesTheTimesAsTheyAreWhateverTheNoise)
{
    constexpr int rate = 8000;
    constexpr double t60 = 0.25;
    constexpr int grain = 8;  // samples that fluctuate together, as a band-limited signal's do
    const int n = rate * 2 / 3;
    const int end = rate / 3;  // 80 dB down: the response stops there
    const int burst_from = static_cast<int>(0.29 * rate), burst_to = static_cast<int>(0.31 * rate);
    decay_work work;
    decay_work_reserve(&work, n, rate);
    // 20 dB above the decay there, and a weaker one.
    for (const double burst_level : {std::pow(10.0, -4.6), std::pow(10.0, -5.0)}) {
        SCOPED_TRACE(testing::Message() << "burst at " << 10 * std::log10(burst_level) << " dB");
        int measured = 0;
        for (unsigned seed = 1; seed <= 40; ++seed) {
            std::mt19937 rng(seed);
            std::chi_squared_distribution<double> chi(1.0);
            std::vector<double> plain(static_cast<std::size_t>(n)), burst(static_cast<std::size_t>(n));
            double factor = 1.0;
            for (int i = 0; i < n; ++i) {
                if (i % grain == 0)
                    factor = chi(rng);
                const double decay = i < end ? std::pow(10.0, -6.0 * i / (t60 * rate)) : 0.0;
                const double extra = i >= burst_from && i < burst_to ? burst_level : 0.0;
                plain[static_cast<std::size_t>(i)] = (decay + 1e-8) * factor;
                burst[static_cast<std::size_t>(i)] = (decay + extra + 1e-8) * factor;
            }
            const auto plain_tail = tail_of(plain);
            const auto burst_tail = tail_of(burst);
            const decay_parameters want = decay_analyse(plain_tail.data(), n, rate, &work);
            const decay_parameters got = decay_analyse(burst_tail.data(), n, rate, &work);
            ASSERT_EQ(got.t20_s.has_value(), want.t20_s.has_value()) << "seed " << seed;
            ASSERT_EQ(got.t30_s.has_value(), want.t30_s.has_value()) << "seed " << seed;
            if (want.t30_s) {
                EXPECT_NEAR(*got.t20_s, *want.t20_s, 0.02 * *want.t20_s) << "seed " << seed;
                EXPECT_NEAR(*got.t30_s, *want.t30_s, 0.02 * *want.t30_s) << "seed " << seed;
                ++measured;
            }
        }
        EXPECT_GE(measured, 30);  // a bent decay may give none, a few realisations out of many
    }
}
