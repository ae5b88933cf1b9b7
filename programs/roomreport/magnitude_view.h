// SPDX-License-Identifier: GPL-3.0-or-later
// Magnitude responses from 20 Hz to 20 kHz (or 0.45 times the rate, if
// lower) on a log-frequency axis: each channel's, smoothed over 1/24 and 1/3
// octave with, given a correction filter, the response predicted after
// correction; and plots of a curve of every channel (all measured responses,
// all corrected ones, the filters themselves).
//
// The corrected response is shown on the measured one's reference level:
// raised so that the reference band (200 Hz to 2 kHz) lines up, the two
// medians of reference_band_level_db made equal; the filter itself is shown
// as it is.
#ifndef ROOMREPORT_MAGNITUDE_VIEW_H
#define ROOMREPORT_MAGNITUDE_VIEW_H

#include <string>
#include <vector>

#include "svg_plot.h"

// The filter's level in the reference band, in dB: the median of its
// 1/3-octave levels (power means) at the centres from 200 Hz to 2 kHz.
// power: |F(k)|^2 at size points.
double reference_band_level_db(const std::vector<double>& power, int size, int rate);

// response: |X(k)|^2 of the response at `size` points (power_spectrum);
// filter: the same of the correction filter at the same size, or null. Both
// hold size/2 + 1 values. The corrected curve is raised by raise_db.
plot magnitude_plot(const std::vector<double>& response, const std::vector<double>* filter, int size, int rate,
                    double raise_db, const std::string& id);

// One channel's curve for an overview: power smoothed over 1/fraction
// octave, in dB, raised by raise_db, in the channel's colour and style.
plot_curve magnitude_curve(const std::vector<double>& power, int size, int rate, double fraction, double raise_db,
                           int channel, const std::string& name);

// A plot of such curves, its level range fitted to them.
plot magnitude_overview(std::vector<plot_curve> curves, int rate, const std::string& id, const std::string& title);

#endif
