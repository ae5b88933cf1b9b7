// SPDX-License-Identifier: GPL-3.0-or-later
#include "spectral/statistics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/fail.h"

namespace {

namespace msg {
constexpr const char* kRecordAlloc = "%s: could not allocate histogram structure\n";
constexpr const char* kBinsAlloc = "%s: could not allocate histogram buffer\n";
}  // namespace msg


constexpr double kStartLimit = 1e10;      // first window: every ordinary value
constexpr double kStartSigma = 1000.0;    // "previous" deviation of the first pass
constexpr double kConvergence = 1e-5;     // relative change that ends the clipping
constexpr int kMaxPasses = 10;
constexpr double kClipSigmas = 5.0;       // window half-width in deviations
constexpr double kRangeSigmas = 4.0;      // histogram half-range in deviations

// The bounds themselves are inside. NaN fails both comparisons, so it also counts as inside and
// makes the mean and deviation NaN.
bool outside(double v, double lo, double hi) { return lo > v || v > hi; }


// Record needs a bins pointer to double. The trailing () zeroes the bins, which the counting
// relies on. With no cells the array has length zero but is still a real allocation to be deleted.
template <typename Record>
Record* new_record(const char* operation, int cells)
{
    auto* h = new (std::nothrow) Record{};
    if (h == nullptr)
        fail_exit(FAIL_STATUS_PROGRAM, msg::kRecordAlloc, operation);
    h->bins = new (std::nothrow) double[cells > 0 ? cells : 0]();
    if (h->bins == nullptr)
        fail_exit(FAIL_STATUS_PROGRAM, msg::kBinsAlloc, operation);
    return h;
}

// Bin of a value, or -1. The position is truncated toward zero, not floored;
// NaN and positions that do not fit an int are out of range.
int bin_index(double v, double min, double width, int nbin)
{
    if (nbin <= 0)
        return -1;
    // A width of 0, from data without spread, gives NaN or infinity here, and the test below turns
    // either into -1.
    const double position = (v - min) / width;
    // With min 0, width 1 and 10 bins, 9.9 goes to bin 9 and 10 is out, while -0.5 truncates into
    // bin 0, which therefore also takes values up to one width below min.
    if (!(position > -1.0 && position < static_cast<double>(nbin)))
        return -1;
    return static_cast<int>(position);
}

struct Axis {
    double width, min, max, mean, sigma;
};

// The range follows the clipped mean and deviation, so a few wild values do not stretch the bins.
// Mean 10, deviation 2 and 16 bins give 2 .. 18 with width 1.
Axis axis_of(const double* data, int n, int nbin)
{
    Axis a{};
    statistics(data, n, &a.mean, &a.sigma);
    a.min = a.mean - kRangeSigmas * a.sigma;
    a.max = a.mean + kRangeSigmas * a.sigma;
    a.width = (a.max - a.min) / nbin;
    return a;
}

// Divides by all n values, not only those that fell in a bin: with 3 of 1000 out of range the
// fractions add up to 0.997.
void divide_bins(double* bins, long long cells, int n)
{
    // With no values at all nothing was counted, and every fraction stays 0.
    if (n <= 0)
        return;
    for (long long i = 0; i < cells; ++i)
        bins[i] /= n;
}

}  // namespace

double statistics_mean(const double* data, int n, double lo, double hi)
{
    double sum = 0.0;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (outside(data[i], lo, hi))
            continue;
        sum += data[i];
        ++count;
    }
    // With no value inside the window this is 0 / 0, a NaN.
    return sum / static_cast<double>(count);
}

double statistics_sigma(const double* data, int n, double mean, double lo, double hi)
{
    double sum = 0.0;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (outside(data[i], lo, hi))
            continue;
        const double d = data[i] - mean;
        sum += d * d;
        ++count;
    }
    // The divisor count - 1 is the sample estimate; a single value equal to mean gives 0 / 0, a
    // NaN.
    return std::sqrt(sum / static_cast<double>(count - 1));
}

// Repeats mean and deviation over a window of 5 deviations around the last result. Each pass scans
// all the data again, so a value dropped once can return. For 99 zeros and one 100, the first pass
// gives 1 and 10, the window becomes -49 .. 51, and the second pass gives 0 and 0.
void statistics(const double* data, int n, double* mean, double* sigma)
{
    double lo = -kStartLimit;
    double hi = kStartLimit;
    double previous = kStartSigma;
    for (int pass = 0;;) {
        const double m = statistics_mean(data, n, lo, hi);
        *mean = m;
        const double s = statistics_sigma(data, n, m, lo, hi);
        *sigma = s;
        // Divides by the new deviation: zero or NaN never converges.
        if (std::fabs(s - previous) / s < kConvergence)
            return;
        // After the tenth pass the results already stored through mean and sigma stand, converged
        // or not.
        if (++pass >= kMaxPasses)
            return;
        lo = m - kClipSigmas * s;
        hi = m + kClipSigmas * s;
        previous = s;
    }
}

// The record keeps the axis used for counting, so that probability() later maps a value to the
// same bin. The caller frees it with histogram_free.
_histogram* histogram(const double* data, int n, int nbin)
{
    _histogram* h = new_record<_histogram>("histogram", nbin);
    const Axis a = axis_of(data, n, nbin);
    h->nbin = nbin;
    h->min = a.min;
    h->max = a.max;
    h->width = a.width;
    h->mean = a.mean;
    h->sigma = a.sigma;
    for (int i = 0; i < n; ++i) {
        const int k = bin_index(data[i], h->min, h->width, nbin);
        if (k >= 0)
            h->bins[k] += 1.0;
    }
    divide_bins(h->bins, nbin, n);
    return h;
}

_histogram2* histogram2(const double* xdata, const double* ydata, int n, int nbin)
{
    // Multiplied in 64 bits because the cell count must fit an int: 46340 bins a side do, 46341 do
    // not.
    const long long cells = nbin > 0 ? static_cast<long long>(nbin) * nbin : 0;
    if (cells > 0x7fffffffLL)
        fail_exit(FAIL_STATUS_PROGRAM, msg::kBinsAlloc, "histogram2");
    _histogram2* h = new_record<_histogram2>("histogram2", static_cast<int>(cells));
    const Axis x = axis_of(xdata, n, nbin);
    const Axis y = axis_of(ydata, n, nbin);
    h->nbin = nbin;
    h->xwidth = x.width;
    h->xmin = x.min;
    h->xmax = x.max;
    h->xmean = x.mean;
    h->xsigma = x.sigma;
    h->ywidth = y.width;
    h->ymin = y.min;
    h->ymax = y.max;
    h->ymean = y.mean;
    h->ysigma = y.sigma;
    for (int i = 0; i < n; ++i) {
        const int kx = bin_index(xdata[i], h->xmin, h->xwidth, nbin);
        const int ky = bin_index(ydata[i], h->ymin, h->ywidth, nbin);
        // A pair is dropped if either coordinate is out of range, though it still counts in n.
        // Cells run with y fastest: with 10 bins, kx = 3 and ky = 7 is cell 37.
        if (kx >= 0 && ky >= 0)
            h->bins[static_cast<long long>(kx) * nbin + ky] += 1.0;
    }
    divide_bins(h->bins, cells, n);
    return h;
}

// Returns the fraction of the data in the bin of x, not a density: it is not divided by the bin
// width. Outside the range, or for NaN, it is 0.
double probability(const _histogram* h, double x)
{
    const int k = bin_index(x, h->min, h->width, h->nbin);
    return k >= 0 ? h->bins[k] : 0.0;
}

double probability2(const _histogram2* h, double x, double y)
{
    const int kx = bin_index(x, h->xmin, h->xwidth, h->nbin);
    if (kx < 0)
        return 0.0;
    const int ky = bin_index(y, h->ymin, h->ywidth, h->nbin);
    if (ky < 0)
        return 0.0;
    // Must use the same cell order as the counting in histogram2.
    return h->bins[static_cast<long long>(kx) * h->nbin + ky];
}

void histogram_free(_histogram* h)
{
    if (h == nullptr)
        return;
    // The bins go first, since the record holds the only pointer to them.
    delete[] h->bins;
    delete h;
}

// Takes records made by histogram2; a null pointer is accepted.
void histogram2_free(_histogram2* h)
{
    if (h == nullptr)
        return;
    delete[] h->bins;
    delete h;
}
