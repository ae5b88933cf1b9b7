// SPDX-License-Identifier: GPL-3.0-or-later
// The response in time: the waveform around the onset, and its level over
// the whole length (the energy-time curve).
#ifndef ROOMREPORT_IMPULSE_VIEW_H
#define ROOMREPORT_IMPULSE_VIEW_H

#include <string>

#include "svg_plot.h"

// The largest magnitude of x[0 .. n-1].
double impulse_peak(const double* x, int n);

// The waveform from 5 ms before the onset to 45 ms after it (onset: a sample
// index, -1 for a silent response, which shows its first 50 ms), against
// the time from the file's start in ms.
plot impulse_plot(const double* x, int n, int rate, int onset, const std::string& id);

// 20 log10(|x| / peak) over the whole response, in dB against seconds, as
// its envelope.
plot energy_time_plot(const double* x, int n, int rate, int onset, const std::string& id);

#endif
