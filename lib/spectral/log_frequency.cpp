// SPDX-License-Identifier: GPL-3.0-or-later
#include "spectral/log_frequency.h"

#include <algorithm>
#include <cmath>

namespace {

// The readings of the log-frequency mean and median.
constexpr double kReadingsPerOctave = 24.0;
// The last reading may round above f2.
constexpr double kLastReadingTolerance = 1.0001;

}  // namespace

void log_frequency_running_sum(const std::vector<double>& values, std::vector<long double>& sum)
{
    sum[0] = 0.0L;
    for (std::size_t k = 0; k < values.size(); ++k)
        sum[k + 1] = sum[k] + values[k];
}

log_frequency_span log_frequency_band(std::size_t k, double df, double octaves, std::size_t last_bin)
{
    const double f = static_cast<double>(k) * df;
    const double half = std::exp2(octaves / 2);
    // Ceil and floor round inward, so only bins lying inside the band count. With df = 1, k = 100
    // and a third of an octave, half is about 1.1225 and the span is 90 .. 112.
    auto first = static_cast<std::size_t>(std::ceil(f / half / df));
    auto last = static_cast<std::size_t>(std::floor(f * half / df));
    first = std::max<std::size_t>(first, 1);
    last = std::min(last, last_bin);
    // A very narrow band can round to no bin at all; falling back to k keeps the divisor in
    // log_frequency_band_mean at least 1.
    if (first > last)
        first = last = k;
    return {first, last};
}

double log_frequency_band_mean(const std::vector<long double>& sum, log_frequency_span span)
{
    // The span must not be empty. For bins 3 .. 5 this is (sum[6] - sum[3]) / 3.
    return static_cast<double>((sum[span.last + 1] - sum[span.first]) /
                               static_cast<long double>(span.last + 1 - span.first));
}

log_frequency_span log_frequency_bins(double f1, double f2, double df, std::size_t bins)
{
    // With f1 = 20, f2 = 100 and df = 3 the span is 7 .. 33.
    return {static_cast<std::size_t>(std::max(1.0, std::ceil(f1 / df))),
            static_cast<std::size_t>(std::min(static_cast<double>(bins - 1), std::floor(f2 / df)))};
}

double log_frequency_mean(const std::vector<double>& values, double f1, double f2, double df)
{
    double total = 0.0;
    int count = 0;
    const double last = static_cast<double>(values.size() - 1);
    // f1 must be above 0, since multiplying 0 never advances. From 100 to 200 Hz this takes 25
    // readings. Where the steps are shorter than a bin, one bin is read several times, which keeps
    // the weight even per octave.
    for (double f = f1; f <= f2 * kLastReadingTolerance; f *= std::exp2(1.0 / kReadingsPerOctave)) {
        // The clamp needs last >= 1, so values must hold at least two bins.
        const double k = std::clamp(std::round(f / df), 1.0, last);
        total += values[static_cast<std::size_t>(k)];
        ++count;
    }
    return count > 0 ? total / count : 0.0;
}

double log_frequency_median(std::vector<double>& pool, const std::vector<double>& values, double f1, double f2,
                            double df)
{
    pool.clear();
    const double last = static_cast<double>(values.size() - 1);
    for (double f = f1; f <= f2 * kLastReadingTolerance; f *= std::exp2(1.0 / kReadingsPerOctave))
        pool.push_back(values[static_cast<std::size_t>(std::clamp(std::round(f / df), 1.0, last))]);
    return pool.empty() ? 0.0 : log_frequency_pool_median(pool);
}

double log_frequency_pool_median(std::vector<double>& pool)
{
    // Four values give index 2, the third smallest. Only that position needs its sorted value, so
    // a full sort is not needed.
    const auto mid = pool.begin() + static_cast<std::ptrdiff_t>(pool.size() / 2);
    std::nth_element(pool.begin(), mid, pool.end());
    return *mid;
}
