// SPDX-License-Identifier: GPL-3.0-or-later
// Phase, group delay and step response of one channel.
//
// Phase and group delay are those of the response gated around its direct
// sound: from 1 ms before the onset (rising there with a half-Hann window)
// to 100 ms after it, flat to 50 ms and falling with a half-Hann window over
// the last 50 ms, so that the room's later reflections do not scramble them.
// Both are read on a log-frequency grid from 20 Hz to 20 kHz (at most 0.45
// times the rate), 48 points to the octave, each over 1/24 octave around its
// frequency:
//   - the phase of the complex mean of the spectrum, with the delay of the
//     onset taken out, in degrees from -180 to 180;
//   - the group delay from the file's start, in ms: the energy-weighted mean
//     of -d(phase)/d(omega) over the band, sum Re(Y conj H) / sum |H|^2 with
//     Y the transform of n h[n] (exact for a finite response, no unwrapping).
#ifndef ROOMREPORT_RESPONSE_VIEWS_H
#define ROOMREPORT_RESPONSE_VIEWS_H

#include <string>
#include <vector>

#include "spectrum.h"
#include "svg_plot.h"

struct phase_delay {
    std::vector<double> f;          // Hz
    std::vector<double> phase_deg;  // NaN where the band holds no energy
    std::vector<double> delay_ms;   // NaN likewise
    double gate_from_ms = 0.0;      // the gate, from the file's start
    double gate_to_ms = 0.0;
};

// The transform size that the gated responses at rate are read with.
int gated_transform_size(int rate);

// Phase and group delay of x[0 .. n-1] gated around onset (a sample index;
// a silent response, onset -1, gives NaN everywhere). transform: of
// gated_transform_size(rate).
phase_delay gated_phase_delay(const double* x, int n, int rate, int onset, complex_transform* transform);

// The phase and the group-delay plots of a channel; corrected may be null.
plot phase_plot(const phase_delay& measured, const phase_delay* corrected, int rate, const std::string& id);
plot group_delay_plot(const phase_delay& measured, const phase_delay* corrected, int rate, const std::string& id);

// The running sum of x from its first sample (the response to a unit step),
// from 1 ms before the onset to 50 ms after it, against the time from the
// onset in ms. A silent response (onset -1) shows its first 50 ms.
plot step_plot(const double* x, int n, int rate, int onset, const std::string& id);

#endif
