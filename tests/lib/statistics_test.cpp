// SPDX-License-Identifier: GPL-3.0-or-later
#include "spectral/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace {

// Checks the clipped mean and deviation, their windowed variants, and the one- and two-dimensional
// histograms built on them. Expected values come from a plain mean and deviation, from small sums
// done by hand, or from an independent count into bins. The histogram tests call statistics on the
// same data, because the range of a histogram is the mean plus and minus four of those deviations.
// Most of the data comes from one deterministic generator, with outliers added where clipping or
// range limits matter.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Plain mean and sample deviation of all values, for comparison.
void plain_stats(const std::vector<double>& v, double& mean, double& sd)
{
    mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    double s = 0.0;
    for (double x : v)
        s += (x - mean) * (x - mean);
    // The divisor is n - 1, so this needs at least two values; a single one gives 0 / 0, which is
    // NaN.
    sd = std::sqrt(s / static_cast<double>(v.size() - 1));
}

// Well-behaved data: a deterministic spread with no value beyond 2 units.
std::vector<double> spread(int n)
{
    std::vector<double> v(n);
    // The amplitudes add up to 1.9 at most, while the deviation is about 1.1. Every value
    // therefore stays well inside four deviations, and no histogram drops any of them.
    for (int i = 0; i < n; ++i)
        v[i] = 1.5 * std::sin(0.37 * i) + 0.4 * std::cos(1.3 * i);
    return v;
}

// NaN compares unequal even to itself, so it needs its own branch. The tolerance is absolute up to
// 1 and relative above: an expected 1000 allows 1e-9.
void expect_same(double expected, double actual, const std::string& what)
{
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual;
    else
        EXPECT_NEAR(expected, actual, 1e-12 * std::max(1.0, std::fabs(expected))) << what;
}

// One input with the mean and sigma that statistics must give for it; NaN is a legitimate expected
// value.
struct RobustCase {
    const char* name;
    std::vector<double> data;
    double mean;
    double sigma;
};

}  // namespace

TEST(RobustStatistics, WorkedExamples)
{
    // 100 zeros and 10000: the deviation of the first pass is exactly 1000,
    // so the first pass is the last, and the outlier is never clipped.
    std::vector<double> one_pass(100, 0.0);
    // With 100 zeros and one value x, the sample deviation is x / sqrt(101). Here x is 1000 *
    // sqrt(101), about 10050, which gives 1000.
    one_pass.push_back(10000.0 * std::sqrt(101.0) / 10.0);
    double one_pass_mean = 0.0;
    double one_pass_sd = 0.0;
    plain_stats(one_pass, one_pass_mean, one_pass_sd);
    // Guards the premise: the last case below means something only if the first deviation really
    // is this close to 1000.
    ASSERT_NEAR(one_pass_sd, 1000.0, 1000.0 * 1e-6);

    // Sigma tells the small counts apart: 0 for no values, NaN for one. In the 1e10 case only 1, 2
    // and 3 remain, with mean 2 and deviation 1.
    const std::vector<RobustCase> cases = {
        {"empty", {}, kNaN, 0.0},
        {"single value", {3.25}, 3.25, kNaN},
        {"equal values", {-2.5, -2.5, -2.5, -2.5}, -2.5, 0.0},
        {"beyond 1e10 never counts", {1.0, 2.0, 3.0, 2e10, -5e10}, 2.0, 1.0},
        {"first pass near 1000 stops", one_pass, one_pass_mean, one_pass_sd},
    };
    for (const auto& c : cases) {
        // Marker values, so that an output left unwritten fails the comparison.
        double mean = 123.0;
        double sigma = 456.0;
        statistics(c.data.data(), static_cast<int>(c.data.size()), &mean, &sigma);
        expect_same(c.mean, mean, std::string(c.name) + " mean");
        expect_same(c.sigma, sigma, std::string(c.name) + " sigma");
    }
}

TEST(RobustStatistics, FarOutlierIsClippedFromTheSecondPass)
{
    const std::vector<double> good = spread(200);
    std::vector<double> data = good;
    // With the outlier the first deviation is about 5.7, so five deviations reach to about 29 and
    // 80 falls outside. Its place in the data is arbitrary.
    data.insert(data.begin() + 57, 80.0);
    double expected_mean = 0.0;
    double expected_sd = 0.0;
    plain_stats(good, expected_mean, expected_sd);
    // The well-behaved values all lie within five deviations, so the clipped
    // estimate is the plain estimate without the outlier.
    double mean = 0.0;
    double sigma = 0.0;
    statistics(data.data(), static_cast<int>(data.size()), &mean, &sigma);
    EXPECT_NEAR(mean, expected_mean, 1e-12);
    EXPECT_NEAR(sigma, expected_sd, 1e-12);

    double with_outlier_mean = 0.0;
    double with_outlier_sd = 0.0;
    plain_stats(data, with_outlier_mean, with_outlier_sd);
    // Shows that the outlier does matter: a plain estimate is several times larger than the
    // clipped one.
    EXPECT_GT(with_outlier_sd, 3.0 * sigma);
}

TEST(WindowedStatistics, WindowEndsAndDegenerateCounts)
{
    const std::vector<double> v = {1.0, 2.0, 3.0, 4.0, 10.0};
    // Both window ends are inclusive.
    EXPECT_DOUBLE_EQ(statistics_mean(v.data(), 5, 2.0, 4.0), 3.0);
    // 2, 3 and 4 about 3 give (1 + 0 + 1) / (3 - 1) = 1.
    EXPECT_DOUBLE_EQ(statistics_sigma(v.data(), 5, 3.0, 2.0, 4.0), 1.0);
    // The deviation is about the mean given, not recomputed.
    EXPECT_DOUBLE_EQ(statistics_sigma(v.data(), 5, 0.0, 1.0, 2.0), std::sqrt(5.0));
    EXPECT_TRUE(std::isnan(statistics_mean(v.data(), 5, 5.0, 6.0)));
    EXPECT_TRUE(std::isnan(statistics_mean(v.data(), 0, -1e10, 1e10)));
    // One value in the window gives NaN, since the divisor n - 1 is zero. With no value at all, as
    // in the next line, sigma is 0 while the mean is NaN.
    EXPECT_TRUE(std::isnan(statistics_sigma(v.data(), 5, 10.0, 9.0, 11.0)));
    EXPECT_EQ(statistics_sigma(v.data(), 5, 0.0, 20.0, 30.0), 0.0);
    // A NaN is never left out by the window.
    const std::vector<double> with_nan = {1.0, kNaN};
    EXPECT_TRUE(std::isnan(statistics_mean(with_nan.data(), 2, 0.0, 2.0)));
}

TEST(Histogram, RangeBinsAndLookups)
{
    const std::vector<double> data = spread(1000);
    _histogram* h = histogram(data.data(), 1000, 16);
    ASSERT_NE(h, nullptr);
    double mean = 0.0;
    double sigma = 0.0;
    statistics(data.data(), 1000, &mean, &sigma);
    EXPECT_EQ(h->nbin, 16);
    // The range is eight deviations wide, so each of the 16 bins covers half a deviation.
    EXPECT_DOUBLE_EQ(h->min, mean - 4.0 * sigma);
    EXPECT_DOUBLE_EQ(h->max, mean + 4.0 * sigma);
    EXPECT_DOUBLE_EQ(h->width, (h->max - h->min) / 16);

    // Counted independently, with floor on positions that are never negative.
    std::vector<double> expected(16, 0.0);
    // Each value adds 1/1000, so bins hold fractions of the data and not counts. The index needs
    // no bounds check because all of this data lies within the range.
    for (double v : data)
        expected[static_cast<std::size_t>(std::floor((v - h->min) / h->width))] += 1.0 / 1000.0;
    double sum = 0.0;
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(h->bins[i], expected[i], 1e-12) << "bin " << i;
        sum += h->bins[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);

    // The middle of a bin keeps the lookup away from rounding at the bin's edges.
    EXPECT_DOUBLE_EQ(probability(h, h->min + 2.5 * h->width), h->bins[2]);
    // Truncation toward zero: half a bin below min still finds bin 0.
    EXPECT_DOUBLE_EQ(probability(h, h->min - 0.5 * h->width), h->bins[0]);
    // Position -1.5 truncates to -1, and just above max the index is 16, one past the last bin.
    // Both lie outside and yield 0, as does NaN.
    EXPECT_EQ(probability(h, h->min - 1.5 * h->width), 0.0);
    EXPECT_EQ(probability(h, h->max + 0.01 * h->width), 0.0);
    EXPECT_EQ(probability(h, kNaN), 0.0);
    histogram_free(h);
}

TEST(Histogram, ValuesOutsideTheRangeStillCountInTheDivisor)
{
    std::vector<double> data = spread(996);
    // The four additions bring the count to 1000. 1e12 is beyond the 1e10 limit and the other
    // three are clipped, so the range still fits the 996 good values, and the bins add up to
    // 996/1000.
    data.insert(data.end(), {50.0, -60.0, 70.0, 1e12});
    _histogram* h = histogram(data.data(), 1000, 10);
    double sum = 0.0;
    for (int i = 0; i < 10; ++i)
        sum += h->bins[i];
    EXPECT_NEAR(sum, 0.996, 1e-12);
    histogram_free(h);
}

TEST(Histogram, ConstantDataCountsNothing)
{
    // Equal values give sigma 0 and thus bins of zero width. Nothing is counted, and even a lookup
    // of 7.0 itself finds 0.
    const std::vector<double> data(50, 7.0);
    _histogram* h = histogram(data.data(), 50, 8);
    EXPECT_EQ(h->sigma, 0.0);
    EXPECT_EQ(h->width, 0.0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(h->bins[i], 0.0);
    EXPECT_EQ(probability(h, 7.0), 0.0);
    histogram_free(h);

    // A histogram without bins can still be looked up and freed.
    _histogram* none = histogram(data.data(), 50, 0);
    EXPECT_EQ(probability(none, 7.0), 0.0);
    histogram_free(none);
}

TEST(Histogram2, PairsCountOnlyWhenBothAxesAreInRange)
{
    std::vector<double> x = spread(500);
    std::vector<double> y(500);
    for (int i = 0; i < 500; ++i)
        y[i] = 10.0 + 3.0 * std::cos(0.11 * i);
    // One pair with y far out of range: counts nowhere, but in n.
    x.push_back(0.0);
    // The outlier is clipped from y's statistics, so the y range stays near 10 and excludes it.
    // Its partner 0.0 is in range for x, so the pair is dropped on account of y alone.
    y.push_back(1e6);
    _histogram2* h = histogram2(x.data(), y.data(), 501, 6);
    double xm = 0.0;
    double xs = 0.0;
    double ym = 0.0;
    double ys = 0.0;
    statistics(x.data(), 501, &xm, &xs);
    statistics(y.data(), 501, &ym, &ys);
    EXPECT_DOUBLE_EQ(h->xmin, xm - 4.0 * xs);
    EXPECT_DOUBLE_EQ(h->ymax, ym + 4.0 * ys);
    EXPECT_DOUBLE_EQ(h->ywidth, (h->ymax - h->ymin) / 6);

    std::vector<double> expected(36, 0.0);
    // Stops at 500 to leave out the added pair, yet divides by 501.
    for (int k = 0; k < 500; ++k) {
        const auto i = static_cast<std::size_t>(std::floor((x[k] - h->xmin) / h->xwidth));
        const auto j = static_cast<std::size_t>(std::floor((y[k] - h->ymin) / h->ywidth));
        // Cells are stored row by row with x choosing the row: x bin 2 and y bin 3 is cell 2 * 6 +
        // 3 = 15.
        expected[i * 6 + j] += 1.0 / 501.0;
    }
    double sum = 0.0;
    for (int c = 0; c < 36; ++c) {
        EXPECT_NEAR(h->bins[c], expected[c], 1e-12) << "cell " << c;
        sum += h->bins[c];
    }
    EXPECT_NEAR(sum, 500.0 / 501.0, 1e-12);
    EXPECT_DOUBLE_EQ(probability2(h, x[3], y[3]), h->bins[static_cast<std::size_t>(
                                                      std::floor((x[3] - h->xmin) / h->xwidth) * 6 +
                                                      std::floor((y[3] - h->ymin) / h->ywidth))]);
    EXPECT_EQ(probability2(h, x[3], 1e6), 0.0);
    EXPECT_EQ(probability2(h, -1e6, y[3]), 0.0);
    histogram2_free(h);
}
