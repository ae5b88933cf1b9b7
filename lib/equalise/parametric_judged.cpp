// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/parametric_judged.h"

#include <cmath>

namespace {
constexpr double kLn10 = 2.302585092994046;
}  // namespace

// Needs at least one band per point, since the power sum is divided by the band count. The shares
// written here stay valid for parametric_judged_derivative only while the gains are unchanged.
void parametric_judged_deviation(const parametric_judged& judged, const std::vector<double>& gain_db,
                                 std::vector<double>& out, std::vector<double>& share)
{
    const std::size_t points = judged.target_db.size();
    const auto m = static_cast<std::size_t>(judged.bands);
    out.resize(points);
    share.resize(points * m);
    double mean = 0.0;
    for (std::size_t k = 0; k < points; ++k) {
        double sum = 0.0;
        for (std::size_t b = 0; b < m; ++b) {
            const std::size_t at = k * m + b;
            // Holds corrected power until the loop below divides by the sum; 10 dB multiplies the
            // power by 10.
            share[at] = judged.power[at] * std::exp(gain_db[at] * (kLn10 / 10.0));
            sum += share[at];
        }
        for (std::size_t b = 0; b < m; ++b)
            share[k * m + b] /= sum;
        // Two bands of power 1 with gains 0 and 10 dB average 5.5, about 7.4 dB, with shares 1/11
        // and 10/11.
        out[k] = 10.0 * std::log10(sum / static_cast<double>(m)) - judged.target_db[k];
        mean += out[k] / static_cast<double>(points);
    }
    for (double& v : out)
        v -= mean;
}

// The logarithm's and exponential's constants cancel, leaving a share-weighted sum of d_db; target
// and band count are constant and drop out.
void parametric_judged_derivative(const parametric_judged& judged, const std::vector<double>& share,
                                  const std::vector<double>& d_db, std::vector<double>& out)
{
    const std::size_t points = judged.target_db.size();
    const auto m = static_cast<std::size_t>(judged.bands);
    out.resize(points);
    double mean = 0.0;
    for (std::size_t k = 0; k < points; ++k) {
        double d = 0.0;
        for (std::size_t b = 0; b < m; ++b)
            d += share[k * m + b] * d_db[k * m + b];
        out[k] = d;
        mean += d / static_cast<double>(points);
    }
    // The subtracted mean moves with the gains too, so an equal change in every sub-band gives
    // zero.
    for (double& v : out)
        v -= mean;
}
