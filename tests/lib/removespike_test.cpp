#include "removespike.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lowpass.h"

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
        std::vector<double> v(1024, 1.0);
        for (int i = c.first; i <= c.last; ++i)
            v[i] = c.value;
        expect_unchanged(v, cleaned(v));
        SCOPED_TRACE(c.name);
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
