// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/removespike.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "spectral/lowpass.h"
#include "reference_signals.h"
#include "spectral/statistics.h"

namespace {

// The smoother's definition, summed directly: a Gaussian of deviation w/2
// cut at +-w and at the array ends, divided by the taps that remain.
std::vector<double> reference_lowpass(const std::vector<double>& in, int w)
{
    const int n = static_cast<int>(in.size());
    std::vector<double> out(n);
    for (int i = 0; i < n; ++i) {
        double num = 0.0;
        double den = 0.0;
        for (int d = -w; d <= w; ++d) {
            if (i + d < 0 || i + d >= n)
                continue;
            const double g = std::exp(-0.5 * std::pow(d / (0.5 * w), 2));
            num += g * in[i + d];
            den += g;
        }
        out[i] = num / den;
    }
    return out;
}

std::vector<double> ramp_and_wiggle(int n)
{
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = 0.01 * i + std::sin(0.7 * i) + (i % 7 == 0 ? 3.0 : 0.0);
    return v;
}

std::vector<double> smooth(const std::vector<double>& in, int width)
{
    std::vector<double> out(in.size());
    lowpass(in.data(), static_cast<int>(in.size()), out.data(), width);
    return out;
}

std::vector<double> cleaned(std::vector<double> v)
{
    remove_spikes(v.data(), static_cast<int>(v.size()));
    return v;
}

// log-domain trend the spike removal measures against
std::vector<double> log_trend(const std::vector<double>& v)
{
    std::vector<double> logs(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        logs[i] = std::log(v[i]);
    return smooth(logs, static_cast<int>(v.size()) / 32);
}

// The log-domain split the spike pass sees: trend, residual, and the
// threshold, three robust deviations of the residual.
struct Split {
    std::vector<double> trend;
    std::vector<double> res;
    double threshold;
};

Split split(const std::vector<double>& v)
{
    Split s{log_trend(v), std::vector<double>(v.size()), 0.0};
    for (std::size_t i = 0; i < v.size(); ++i)
        s.res[i] = std::log(v[i]) - s.trend[i];
    double mean = 0.0;
    double sd = 0.0;
    statistics(s.res.data(), static_cast<int>(s.res.size()), &mean, &sd);
    s.threshold = 3.0 * sd;
    return s;
}

// The input with the residual of bins first..last scaled by 0.8: one lobe
// shrunk once.
std::vector<double> with_lobe_shrunk(const std::vector<double>& v, int first, int last)
{
    const Split s = split(v);
    std::vector<double> out = v;
    for (int i = first; i <= last; ++i)
        out[i] = std::exp(s.trend[i] + 0.8 * s.res[i]);
    return out;
}

void expect_near_each(const std::vector<double>& got, const std::vector<double>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-12 * want[i]) << "index " << i;
}

void expect_unchanged(const std::vector<double>& before, const std::vector<double>& after, std::size_t skip = ~0u)
{
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (i == skip)
            continue;
        EXPECT_NEAR(after[i], before[i], 1e-12 * before[i]) << "index " << i;
    }
}

}  // namespace

TEST(Lowpass, MatchesTheDefinitionInsideAndAtTheEnds)
{
    const std::vector<double> in = ramp_and_wiggle(300);
    for (int w : {1, 2, 5, 37, 128}) {
        const std::vector<double> got = smooth(in, w);
        const std::vector<double> want = reference_lowpass(in, w);
        for (int i = 0; i < 300; ++i)
            EXPECT_NEAR(got[i], want[i], 1e-12) << "w " << w << " i " << i;
    }
}

TEST(Lowpass, ConstantStaysConstantAndTheWidthIsCapped)
{
    const std::vector<double> flat(500, 2.75);
    for (double v : smooth(flat, 40))
        EXPECT_NEAR(v, 2.75, 2.75 * 1e-14);
    const std::vector<double> in = ramp_and_wiggle(700);
    EXPECT_EQ(smooth(in, 129), smooth(in, 128));
    EXPECT_EQ(smooth(in, 5000), smooth(in, 128));
    EXPECT_NE(smooth(in, 127), smooth(in, 128));
    // Below one sample there is nothing to smooth with.
    EXPECT_EQ(smooth(in, 0), in);
    EXPECT_EQ(smooth(in, -3), in);
}

TEST(RemoveSpikes, ConstantSpectrumIsUnchanged)
{
    for (int n : {1, 20, 31, 64, 128, 4096}) {
        const std::vector<double> flat(n, 0.003);
        expect_unchanged(flat, cleaned(flat));
    }
}

// A single bin far above (or below) a flat spectrum: its ratio to the trend
// is raised to the power 0.8, and nothing else moves. The spectra are long
// enough (half-width 32 or more) that the dip the spike leaves in the
// residual around it is wider than a spike itself.
TEST(RemoveSpikes, NarrowPeakAndNotchShrinkToThePowerOfFourFifths)
{
    struct Case {
        const char* name;
        int count;
        int at;
        double value;
    };
    const Case cases[] = {
        {"peak", 1024, 500, 1000.0},
        {"notch", 1024, 300, 1e-3},
        {"peak at the first centre", 1024, 15, 50.0},
        {"notch at the last centre", 1024, 1024 - 16, 0.01},
        {"peak in a long spectrum", 8192, 5000, 1e6},
    };
    for (const Case& c : cases) {
        std::vector<double> v(c.count, 1.0);
        v[c.at] = c.value;
        const std::vector<double> trend = log_trend(v);
        const std::vector<double> out = cleaned(v);
        const double want = std::exp(trend[c.at] + 0.8 * (std::log(c.value) - trend[c.at]));
        EXPECT_NEAR(out[c.at], want, 1e-12 * want) << c.name;
        expect_unchanged(v, out, static_cast<std::size_t>(c.at));
    }
}

TEST(RemoveSpikes, WhatIsNotASpikeIsLeftAlone)
{
    struct Case {
        const char* name;
        int first;
        int last;  // bins first..last are raised
        double value;
    };
    const Case cases[] = {
        {"extreme at index 14", 14, 14, 1000.0},
        {"extreme at count-15", 1024 - 15, 1024 - 15, 1000.0},
        {"flat-topped spike", 400, 401, 1000.0},
        {"lobe wider than 14 each side", 600, 639, 1000.0},
        {"broad notch", 200, 239, 1e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> v(1024, 1.0);
        for (int i = c.first; i <= c.last; ++i)
            v[i] = c.value;
        expect_unchanged(v, cleaned(v));
    }
}

TEST(RemoveSpikes, TwoQualifyingExtremesInOneLobeShrinkItTwice)
{
    // Two peaks inside one narrow positive lobe, separated by a dip that
    // stays above the trend.
    std::vector<double> v(2048, 1.0);
    v[1000] = 1e4;
    v[1001] = 50.0;
    v[1002] = 1e4;
    const std::vector<double> trend = log_trend(v);
    const std::vector<double> out = cleaned(v);
    for (int i : {1000, 1001, 1002}) {
        const double want = std::exp(trend[i] + 0.64 * (std::log(v[i]) - trend[i]));
        EXPECT_NEAR(out[i], want, 1e-12 * want) << i;
    }
    EXPECT_NEAR(out[999], 1.0, 1e-12);
    EXPECT_NEAR(out[1003], 1.0, 1e-12);
}

TEST(RemoveSpikes, NonPositiveValuesTakeTheSmallestPositiveOne)
{
    std::vector<double> v(256);
    for (int i = 0; i < 256; ++i)
        v[i] = 1.0 + 0.5 * std::sin(0.05 * i);
    v[100] = 0.0;
    v[101] = -4.0;
    v[102] = std::nan("");
    double smallest = v[0];
    for (double x : v)
        if (x > 0.0 && x < smallest)
            smallest = x;
    std::vector<double> replaced = v;
    replaced[100] = replaced[101] = replaced[102] = smallest;
    EXPECT_EQ(cleaned(v), cleaned(replaced));

    std::vector<double> nothing_positive(64, 0.0);
    for (double x : cleaned(nothing_positive))
        EXPECT_NEAR(x, 1e-300, 1e-312);
}

// A single bin on a noisy spectrum whose residual is exactly three robust
// deviations is left alone; one step of the last bit further, it is shrunk.
// Its two neighbours lie below the trend, so its lobe is itself.
TEST(RemoveSpikes, ThresholdIsThreeDeviationsAndExclusive)
{
    const int count = 1024;
    const int at = 500;
    const Signal noise = random_signal(count, 17, 0.1);
    for (const double sign : {1.0, -1.0}) {
        SCOPED_TRACE(sign > 0 ? "peak" : "notch");
        std::vector<double> v(count);
        for (int i = 0; i < count; ++i)
            v[i] = std::exp(noise[i]);
        v[at - 1] = v[at + 1] = std::exp(-sign * 0.1);
        // How far the bin's residual stands beyond the threshold, for a bin
        // of log height sign * h.
        auto margin = [&](double h) {
            v[at] = std::exp(sign * h);
            const Split s = split(v);
            return sign * s.res[at] - s.threshold;
        };
        double below = 0.0;
        double beyond = 2.0;
        ASSERT_LT(margin(below), 0.0);
        ASSERT_GT(margin(beyond), 0.0);
        for (;;) {
            const double mid = below + 0.5 * (beyond - below);
            if (mid == below || mid == beyond)
                break;
            (margin(mid) > 0.0 ? beyond : below) = mid;
        }
        const double at_threshold = margin(below);
        const double past_threshold = margin(beyond);
        ASSERT_LE(at_threshold, 0.0);
        ASSERT_GT(past_threshold, 0.0);
        // Neighbouring doubles: the threshold itself, to rounding.
        ASSERT_LT(past_threshold - at_threshold, 1e-12);

        margin(below);
        const std::vector<double> level = v;
        expect_unchanged(level, cleaned(level));

        margin(beyond);
        const std::vector<double> past = v;
        expect_near_each(cleaned(past), with_lobe_shrunk(past, at, at));
    }
}

// A lobe around a tall extreme is shrunk when its first bin on the far side
// of the trend lies 14 places from the centre on each side, and left alone
// when that bin is 15 places away on either side. Inside the lobe the level
// falls away from the centre, so the centre is its only extreme.
TEST(RemoveSpikes, LobeMayReachFourteenPlacesNotFifteen)
{
    const int count = 4096;
    const int at = 2000;
    struct Case {
        int left;   // distance from the centre to the first bin beyond the lobe
        int right;
        bool shrunk;
    };
    const Case cases[] = {
        {14, 1, true}, {1, 14, true}, {14, 14, true}, {15, 1, false}, {1, 15, false}, {15, 14, false}, {14, 15, false},
    };
    for (const double sign : {1.0, -1.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (sign > 0 ? "peak" : "notch") << " reaching " << c.left << " left, "
                                            << c.right << " right");
            std::vector<double> v(count, 1.0);
            for (int i = at - c.left + 1; i < at + c.right; ++i)
                v[i] = std::exp(sign * (1.5 - 0.05 * std::abs(i - at)));
            v[at] = std::exp(sign * 7.0);
            const Split s = split(v);
            ASSERT_GT(sign * s.res[at], s.threshold);
            for (int i = at - c.left + 1; i < at + c.right; ++i)
                ASSERT_GT(sign * s.res[i], 0.0) << i;
            ASSERT_LE(sign * s.res[at - c.left], 0.0);
            ASSERT_LE(sign * s.res[at + c.right], 0.0);
            if (c.shrunk)
                expect_near_each(cleaned(v), with_lobe_shrunk(v, at - c.left + 1, at + c.right - 1));
            else
                expect_unchanged(v, cleaned(v));
        }
    }
}
