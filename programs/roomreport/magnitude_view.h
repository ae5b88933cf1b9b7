// SPDX-License-Identifier: GPL-3.0-or-later
// The magnitude response from 20 Hz to 20 kHz (or 0.45 times the rate, if
// lower) on a log-frequency axis, smoothed over 1/24 and 1/3 octave, and,
// with a correction filter, the response predicted after correction.
#ifndef ROOMREPORT_MAGNITUDE_VIEW_H
#define ROOMREPORT_MAGNITUDE_VIEW_H

#include <string>
#include <vector>

#include "svg_plot.h"

// response: |X(k)|^2 of the response at `size` points (power_spectrum);
// filter: the same of the correction filter at the same size, or null. Both
// hold size/2 + 1 values.
plot magnitude_plot(const std::vector<double>& response, const std::vector<double>* filter, int size, int rate,
                    const std::string& id);

#endif
