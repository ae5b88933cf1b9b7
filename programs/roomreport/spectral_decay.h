// SPDX-License-Identifier: GPL-3.0-or-later
// Spectral decay: how the spectrum from 20 Hz to 1 kHz dies away after the
// direct sound, as a cumulative spectral decay (a waterfall seen from the
// front). Slice k is the spectrum of the response from k x 20 ms after the
// onset, over a window of 250 ms that rises over its first 2 ms and falls
// over its last 62.5 ms (half-Hann flanks), for k = 0 .. 15 (0 to 300 ms).
// Each slice is read 24 points to the octave, over 1/24 octave around each
// point, in dB against the loudest point of the first slice. Modes show as
// the peaks that stay while their neighbours fall; a mode of decay time
// constant tau falls by 20 log10(e) x 0.02 / tau dB from slice to slice.
#ifndef ROOMREPORT_SPECTRAL_DECAY_H
#define ROOMREPORT_SPECTRAL_DECAY_H

#include <string>
#include <vector>

#include "spectrum.h"
#include "svg_plot.h"

inline constexpr int kDecaySlices = 16;
inline constexpr double kDecaySliceStep_s = 0.020;

struct spectral_decay {
    std::vector<double> f;                   // Hz
    std::vector<double> time_ms;             // each slice's start after the onset
    std::vector<std::vector<double>> level;  // [slice][frequency], dB
};

// The transform size the slices at rate are read with.
int spectral_decay_size(int rate);

// The slices of x[0 .. n-1] from its onset (a sample index; -1 for a
// silent response, which gives no slices). Samples beyond n count as 0.
spectral_decay spectral_decay_of(const double* x, int n, int rate, int onset, complex_transform* transform);

plot spectral_decay_plot(const spectral_decay& decay, const std::string& id);

#endif
