// SPDX-License-Identifier: GPL-3.0-or-later
// The fit's measures (parametric_fit.h).
#include <vector>

#include "equalise/parametric_fit.h"

// The error of a filter cascade is measured here in squared dB. The correction cost designs each
// biquad once, adds their dB gains at every grid point and takes the weighted mean square against
// the wanted curve, or 0 when the weights sum to nothing. The full cost adds that, scaled, to the
// mean square of the judged deviations, and falls back to it alone without a judged reading.
double parametric_correction_cost(const parametric_problem& problem, const std::vector<parametric_filter>& filters,
                                  double rate)
{
    std::vector<biquad_coefficients> sections;
    for (const parametric_filter& f : filters)
        sections.push_back(biquad_design(f, rate));
    double sum = 0.0, weights = 0.0;
    for (std::size_t k = 0; k < problem.frequency_hz.size(); ++k) {
        double g = 0.0;
        for (const biquad_coefficients& s : sections)
            g += biquad_gain_db(s, problem.frequency_hz[k], rate);
        const double e = g - problem.wanted_db[k];
        sum += problem.weight[k] * e * e;
        weights += problem.weight[k];
    }
    return weights > 0.0 ? sum / weights : 0.0;
}

double parametric_cost(const parametric_problem& problem, const std::vector<parametric_filter>& filters,
                       double rate)
{
    const double correction = parametric_correction_cost(problem, filters, rate);
    const parametric_judged& judged = problem.judged;
    if (judged.bands <= 0 || judged.target_db.empty())
        return correction;
    std::vector<double> gain(judged.frequency_hz.size()), deviation, share;
    for (std::size_t k = 0; k < gain.size(); ++k)
        gain[k] = biquad_cascade_gain_db(filters, judged.frequency_hz[k], rate);
    parametric_judged_deviation(judged, gain, deviation, share);
    double sum = 0.0;
    for (const double d : deviation)
        sum += d * d / static_cast<double>(deviation.size());
    // The share is squared because the fit multiplies its residuals by it once and least squares
    // then squares them.
    return sum + kParametricCorrectionShare * kParametricCorrectionShare * correction;
}
