// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/inverse_iter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "equalise/internal/inverse_iter_trace.h"
#include "wave_files.h"

namespace {

using Signal = std::vector<double>;

Signal channel(const SOUND* s, int c) { return Signal(s->buffs[c], s->buffs[c] + s->nsample); }

double energy(const SOUND* s)
{
    double e = 0.0;
    for (int c = 0; c < s->nchannel; ++c)
        for (int i = 0; i < s->nsample; ++i)
            e += s->buffs[c][i] * s->buffs[c][i];
    return e;
}

// A loudspeaker-like response: direct sound at `onset`, a damped resonance
// and a decaying diffuse tail.
Signal speaker_response(int length, int onset, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    Signal h(length, 0.0);
    for (int i = onset; i < length; ++i) {
        const double t = i - onset;
        h[i] = (i == onset ? 1.0 : 0.0) + 0.5 * std::exp(-t / 15.0) * std::sin(0.3 * t) +
               0.05 * noise(rng) * std::exp(-t / 60.0);
    }
    return h;
}

Signal full_convolution(const Signal& a, const Signal& b)
{
    Signal w(a.size() + b.size(), 0.0);
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t k = 0; k < b.size(); ++k)
            w[i + k] += a[i] * b[k];
    return w;
}

// How much of the equalised response's energy sits in its largest sample:
// 1 for a perfect inverse (a single impulse), small for a smeared one.
double peak_share(const Signal& equalised)
{
    double peak = 0.0, total = 0.0;
    for (double v : equalised) {
        peak = std::max(peak, v * v);
        total += v * v;
    }
    return peak / total;
}

// The error of every pair: the second step's of each.
std::vector<double> pair_errors(const std::vector<double>& steps)
{
    std::vector<double> pairs;
    for (std::size_t k = 1; k < steps.size(); k += 2)
        pairs.push_back(steps[k]);
    return pairs;
}

std::vector<double> traced_pairs(SOUND* in, SoundPtr& out)
{
    std::vector<double> steps;
    out.reset(inverse_signal_iter_traced(in, &steps));
    EXPECT_EQ(steps.size() % 2, 0u);
    return pair_errors(steps);
}

TEST(InverseSignalIter, UnitEnergyPerChannelWhateverTheScale)
{
    const Signal h0 = speaker_response(256, 12, 1), h1 = speaker_response(256, 20, 2);
    for (double scale : {1e-300, 1e-6, 1.0, 1e6, 1e300}) {
        Signal a = h0, b = h1;
        for (auto& v : a)
            v *= scale;
        for (auto& v : b)
            v *= scale;
        SoundPtr in = make_sound({a, b}, 44100);
        SoundPtr out(inverse_signal_iter(in.get()));
        ASSERT_EQ(out->nchannel, 2);
        ASSERT_EQ(out->nsample, 256);
        EXPECT_EQ(out->samplerate, 44100);
        EXPECT_NEAR(energy(out.get()), 2.0, 1e-9) << "scale " << scale;
        for (int c = 0; c < 2; ++c) {
            const Signal x = channel(out.get(), c);
            EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); }));
        }
        EXPECT_EQ(channel(in.get(), 0), a);  // the input is only read
    }
}

TEST(InverseSignalIter, AHugeFirstErrorStopsAfterOnePair)
{
    Signal h = speaker_response(128, 10, 3);
    for (auto& v : h)
        v *= 1e5;
    SoundPtr in = make_sound({h});
    SoundPtr out;
    const auto errors = traced_pairs(in.get(), out);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_GT(errors[0], 1e8);
    EXPECT_NEAR(energy(out.get()), 1.0, 1e-9);
}

// Silence never changes the error (the error signal is the sweep itself), so
// all 100 pairs run; the silent work channels align at index 0 and the flat
// start comes back unchanged.
// Beyond the first reference error the result no longer depends on the
// scale, also where the spectra of the response itself would overflow.
TEST(InverseSignalIter, HugeResponsesGiveOneResult)
{
    const Signal h = speaker_response(64, 5, 8);
    std::vector<Signal> results;
    for (double scale : {1e20, 1e150, 1e250, 1e307}) {
        Signal a = h;
        for (auto& v : a)
            v *= scale;
        SoundPtr in = make_sound({a});
        SoundPtr out(inverse_signal_iter(in.get()));
        results.push_back(channel(out.get(), 0));
    }
    for (std::size_t k = 1; k < results.size(); ++k)
        for (std::size_t i = 0; i < results[0].size(); ++i)
            ASSERT_NEAR(results[k][i], results[0][i], 1e-12) << "scale " << k << ", sample " << i;
}

TEST(InverseSignalIter, AnErrorThatNeverGrowsRunsAllPairs)
{
    SoundPtr in = make_sound({Signal(64, 0.0), Signal(64, 0.0)});
    SoundPtr out;
    const auto errors = traced_pairs(in.get(), out);
    ASSERT_EQ(errors.size(), 100u);
    for (double e : errors)
        EXPECT_NEAR(e, 2.0, 1e-12);  // the sweep's energy: one per channel
    for (int c = 0; c < 2; ++c)
        for (double v : channel(out.get(), c))
            EXPECT_NEAR(v, 1.0 / 8.0, 1e-12);
}

TEST(InverseSignalIter, StopsAtTheFirstPairWhoseErrorGrows)
{
    SoundPtr in = make_sound({speaker_response(1024, 20, 5)});
    SoundPtr out;
    const auto errors = traced_pairs(in.get(), out);
    ASSERT_GE(errors.size(), 2u);
    ASSERT_LT(errors.size(), 100u);
    EXPECT_LE(errors[0], 1e8);
    for (std::size_t k = 1; k + 1 < errors.size(); ++k)
        EXPECT_LE(errors[k], errors[k - 1]) << "pair " << k + 1;
    EXPECT_GT(errors.back(), errors[errors.size() - 2]);
}

// The iteration lowers the error of the flat first estimate, and equalising
// the response with the result gathers its energy into fewer samples than
// the first estimate does. (Often the error grows within two pairs and the
// iteration stops there; this response lets it run.)
TEST(InverseSignalIter, RealisticResponseImprovesOnTheFirstEstimate)
{
    constexpr int length = 1024;
    const Signal h = speaker_response(length, 20, 7);
    SoundPtr in = make_sound({h});
    std::vector<double> steps;
    SoundPtr out(inverse_signal_iter_traced(in.get(), &steps));
    const auto errors = pair_errors(steps);
    ASSERT_GE(errors.size(), 3u);
    const double first = steps[0];
    const double last_kept = errors[errors.size() - 2];
    EXPECT_LT(10.0 * std::log10(last_kept / first), -0.8) << "first " << first << ", last kept " << last_kept;

    const Signal flat(length, 1.0 / std::sqrt(double(length)));
    const double before = peak_share(full_convolution(h, flat));
    const double after = peak_share(full_convolution(h, channel(out.get(), 0)));
    EXPECT_GT(after, 2.0 * before) << "before " << before << ", after " << after;
}

// One alignment for all channels keeps the delay between them: the inverse
// of a later channel comes out earlier by that delay.
TEST(InverseSignalIter, ChannelsShareOneAlignment)
{
    constexpr int length = 512;
    constexpr int delay = 7;
    const Signal h = speaker_response(length, 20, 6);
    Signal later(length, 0.0);
    for (int i = 0; i + delay < length; ++i)
        later[i + delay] = 0.8 * h[i];
    SoundPtr in = make_sound({h, later});
    SoundPtr out(inverse_signal_iter(in.get()));
    const Signal x0 = channel(out.get(), 0), x1 = channel(out.get(), 1);
    int best_lag = 0;
    double best = -1.0;
    for (int lag = -20; lag <= 20; ++lag) {
        double acc = 0.0;
        for (int i = 0; i < length; ++i)
            if (i + lag >= 0 && i + lag < length)
                acc += x0[i] * x1[i + lag];
        if (acc > best) {
            best = acc;
            best_lag = lag;
        }
    }
    EXPECT_EQ(best_lag, -delay);
}

TEST(InverseSignalIter, ShortestLengthsAndNoChannels)
{
    for (int length : {1, 2, 4}) {
        Signal h(length, 0.0);
        h[0] = 0.5;
        SoundPtr in = make_sound({h});
        SoundPtr out(inverse_signal_iter(in.get()));
        ASSERT_EQ(out->nsample, length);
        EXPECT_NEAR(energy(out.get()), 1.0, 1e-9) << "length " << length;
    }
    SoundPtr none(sound_create(0, 16, 8000));
    SoundPtr out(inverse_signal_iter(none.get()));
    EXPECT_EQ(out->nchannel, 0);
    EXPECT_EQ(out->nsample, 16);
}

TEST(InverseSignalIterDeathTest, Refusals)
{
    for (int length : {0, 3, 100, 384}) {
        SoundPtr in(sound_create(1, length, 48000));
        EXPECT_EXIT(inverse_signal_iter(in.get()), ::testing::ExitedWithCode(1),
                    "^Swept Sine: the length must be a power of two.\n$")
            << "length " << length;
    }
    Signal h(64, 0.0);
    h[3] = INFINITY;
    SoundPtr in = make_sound({h});
    EXPECT_EXIT(inverse_signal_iter(in.get()), ::testing::ExitedWithCode(1), "not finite numbers");
}

}  // namespace
