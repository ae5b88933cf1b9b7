// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/removespike.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "equalise/inverse_lib.h"
#include "spectral/lowpass.h"
#include "spectral/statistics.h"

namespace {

constexpr int kTrendDivisor = 32;      // trend half-width = count / 32
constexpr double kThresholdSigmas = 3.0;
constexpr int kEdge = 15;              // first and last 15 positions are never centres
constexpr int kLobeReach = 14;         // a lobe must end within this many positions
constexpr double kLobeFactor = 0.8;
constexpr double kLastResort = 1e-300; // stands in when nothing is positive

// Index of the first residual on the far side of zero, walking from c by step
// (-1 or +1) at most kLobeReach positions, or -1. "Far side" means <= 0 for a
// peak and >= 0 for a notch.
int lobe_end(const double* res, int c, int step, bool peak)
{
    for (int d = 1; d <= kLobeReach; ++d) {
        const int i = c + step * d;
        if (peak ? res[i] <= 0.0 : res[i] >= 0.0)
            return i;
    }
    return -1;
}

void shrink_spikes(double* res, int count, double threshold)
{
    for (int c = kEdge; c <= count - 1 - kEdge; ++c) {
        const double r = res[c];
        if (!(std::fabs(r) > threshold))
            continue;
        const bool peak = r > 0.0 && r > res[c - 1] && r > res[c + 1];
        const bool notch = !peak && r < 0.0 && r < res[c - 1] && r < res[c + 1];
        if (!peak && !notch)
            continue;
        const int l = lobe_end(res, c, -1, peak);
        const int m = lobe_end(res, c, +1, peak);
        if (l < 0 || m < 0)
            continue;  // too broad to be a spike
        for (int i = l + 1; i < m; ++i)
            res[i] *= kLobeFactor;
    }
}

double smallest_positive(const double* values, int count)
{
    double smallest = 0.0;
    for (int i = 0; i < count; ++i)
        if (values[i] > 0.0 && (smallest == 0.0 || values[i] < smallest))
            smallest = values[i];
    return smallest > 0.0 ? smallest : kLastResort;
}

}  // namespace

void remove_spikes(double* values, int count)
{
    if (count <= 0)
        return;
    std::vector<double> work;
    try {
        work.resize(3 * static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        inverse_lib_out_of_memory();
    }
    remove_spikes_with(values, count, work.data());
}

void remove_spikes_with(double* values, int count, double* work)
{
    if (count <= 0)
        return;
    double* const log_values = work;
    double* const trend = work + count;
    double* const res = work + 2 * static_cast<std::size_t>(count);

    double stand_in = 0.0;  // found only when a value needs it
    for (int i = 0; i < count; ++i) {
        double v = values[i];
        if (!(v > 0.0)) {
            if (stand_in == 0.0)
                stand_in = smallest_positive(values, count);
            v = stand_in;
        }
        log_values[i] = std::log(v);
    }

    lowpass(log_values, count, trend, count / kTrendDivisor);
    for (int i = 0; i < count; ++i)
        res[i] = log_values[i] - trend[i];

    double mean = 0.0;
    double sd = 0.0;
    statistics(res, count, &mean, &sd);
    const double threshold = kThresholdSigmas * sd;  // measured from the trend, not the mean

    if (count >= 2 * kEdge + 1)
        shrink_spikes(res, count, threshold);

    for (int i = 0; i < count; ++i)
        values[i] = std::exp(trend[i] + res[i]);
}
