// SPDX-License-Identifier: GPL-3.0-or-later
// Averages of a spectrum over frequency as the ear groups it: power means
// over bands a fixed fraction of an octave wide, and means and medians of
// values read at log-spaced frequencies.
//
// A spectrum here is a vector of one value per bin, bins 0 .. size() - 1 at
// a spacing of df Hz (bin k is k * df); bin 0 (DC) never enters an average.
// Running sums are held in long double so that a band's mean, a difference of
// two sums, keeps the precision of the band's own values. Nothing allocates
// except where a caller's vector must grow beyond the capacity it was given.
#ifndef ROOMTOOLS_LOG_FREQUENCY_H
#define ROOMTOOLS_LOG_FREQUENCY_H

#include <cstddef>
#include <vector>

// A span of bins, first .. last inclusive.
struct log_frequency_span {
    std::size_t first, last;
};

// sum[0] = 0 and sum[k + 1] = sum[k] + values[k]; sum holds values.size() + 1
// entries (sized by the caller).
void log_frequency_running_sum(const std::vector<double>& values, std::vector<long double>& sum);

// The bins of f * 2^(+-octaves/2) for bin k (frequency f = k * df), clipped
// to 1 .. last_bin; at least the bin of f itself.
log_frequency_span log_frequency_band(std::size_t k, double df, double octaves, std::size_t last_bin);

// The mean of the values over a span, from their running sums.
double log_frequency_band_mean(const std::vector<long double>& sum, log_frequency_span span);

// The bins of the frequencies in [f1, f2], clipped to 1 .. bins - 1. The span
// is empty (last < first) when no bin lies inside.
log_frequency_span log_frequency_bins(double f1, double f2, double df, std::size_t bins);

// The mean of values read at the bins nearest to log-spaced frequencies, 1/24
// octave apart, from f1 up to f2 (0 when f1 > f2).
double log_frequency_mean(const std::vector<double>& values, double f1, double f2, double df);

// The median of the same readings; pool is work space (its capacity should
// hold the readings, so that nothing allocates), its contents are lost.
double log_frequency_median(std::vector<double>& pool, const std::vector<double>& values, double f1, double f2,
                            double df);

// The median of the values in pool (the upper one of an even count),
// reordering them; pool must not be empty.
double log_frequency_pool_median(std::vector<double>& pool);

#endif
