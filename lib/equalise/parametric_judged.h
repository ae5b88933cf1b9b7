// SPDX-License-Identifier: GPL-3.0-or-later
// The response through the filters read as a corrected room is judged: at
// each point, the whole response's power through the cascade averaged over
// the 1/6 octave around it (from a few sub-bands, each with its own power and
// centre frequency), in dB, less the target there, less the mean of that
// over the points (the level is free).
#ifndef ROOMTOOLS_PARAMETRIC_JUDGED_H
#define ROOMTOOLS_PARAMETRIC_JUDGED_H

#include <vector>

struct parametric_judged {
    int bands = 0;                     // sub-bands per point; 0: no judged reading
    std::vector<double> target_db;     // per point
    std::vector<double> power;         // per point and sub-band (point-major), mean power, > 0
    std::vector<double> frequency_hz;  // the same, each sub-band's centre
};

// The judged deviations into out (one per point) from the cascade's gain in
// dB at every sub-band (gain_db, as power); with share (point-major, as
// power) receiving each sub-band's share of its point's corrected power,
// which is what the derivative of a deviation by a sub-band's gain weighs.
void parametric_judged_deviation(const parametric_judged& judged, const std::vector<double>& gain_db,
                                 std::vector<double>& out, std::vector<double>& share);

// The derivatives of the deviations (into out, one per point) for a change
// d_db of the gain at every sub-band, from the shares above.
void parametric_judged_derivative(const parametric_judged& judged, const std::vector<double>& share,
                                  const std::vector<double>& d_db, std::vector<double>& out);

#endif
