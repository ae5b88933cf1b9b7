// SPDX-License-Identifier: GPL-3.0-or-later
// Descriptive statistics of plain arrays of doubles.
//
// A windowed mean and sample deviation over the values inside [lo, hi], a
// robust mean and deviation found by clipping the data iteratively at five
// deviations, and one- and two-dimensional histograms that span four robust
// deviations on each side of the robust mean.
//
// The window test is the same everywhere: a value v is left out only when
// lo > v or v > hi. Both ends are inclusive, and a NaN is never left out.
//
// Arrays are owned by the caller and only read. Nothing here keeps state or
// prints, except the histogram constructors when memory runs out: they print
// one line and end the process with status 1.
#ifndef ROOMTOOLS_STATISTICS_H
#define ROOMTOOLS_STATISTICS_H

struct _histogram {
    int nbin;      // number of bins
    double width;  // (max - min) / nbin
    double min;    // lower edge of bin 0: mean - 4 sigma
    double max;    // upper edge of the last bin: mean + 4 sigma
    double mean;   // robust mean of the data
    double sigma;  // robust standard deviation of the data
    double* bins;  // nbin fractions of all the values counted into each bin
};

struct _histogram2 {
    int nbin;  // bins on each axis
    double xwidth;
    double xmin;  // xmean - 4 xsigma
    double xmax;  // xmean + 4 xsigma
    double xmean;
    double xsigma;
    double ywidth;
    double ymin;
    double ymax;
    double ymean;
    double ysigma;
    double* bins;  // nbin * nbin fractions, x-major: cell (i, j) is bins[i * nbin + j]
};

// Mean of the values inside [lo, hi]. No value inside (or n <= 0) gives NaN.
double statistics_mean(const double* data, int n, double lo, double hi);
// Sample deviation (divisor m - 1) about the given mean of the m values inside
// [lo, hi]. One value inside gives NaN; none gives (negative) zero.
double statistics_sigma(const double* data, int n, double mean, double lo, double hi);
// Robust mean and deviation: at most 10 passes, each clipping the window to
// five deviations around the last mean, until the deviation changes by less
// than a relative 1e-5. The last pass's results are stored. Values beyond
// +-1e10 are never used. Empty data gives NaN and zero, a single value gives
// itself and NaN, equal values give their value and zero.
void statistics(const double* data, int n, double* mean, double* sigma);

// New histograms, owned by the caller; release them with the matching free.
// Each bin holds the count that fell into it divided by n, the number of all
// values given. A bin count of zero or less makes a histogram that counts
// nothing; n <= 0 leaves every bin at zero.
_histogram* histogram(const double* data, int n, int nbin);
// The pair (xdata[k], ydata[k]) is counted only when both its indices fall
// inside; statistics are taken on x first, then on y.
_histogram2* histogram2(const double* xdata, const double* ydata, int n, int nbin);

// The stored fraction for the bin of x, or 0 when x falls outside. Positions
// are truncated toward zero, so a value less than one bin below min still
// finds bin 0.
double probability(const _histogram* h, double x);
double probability2(const _histogram2* h, double x, double y);

// Free the bins, then the record. Null is ignored.
void histogram_free(_histogram* h);
void histogram2_free(_histogram2* h);

#endif
