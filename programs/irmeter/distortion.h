// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter --e: the synchronized exponential sweep in place of the swept sine,
// its deconvolution into the linear impulse response, and the harmonic
// distortion table. Needs no sound card.
#ifndef ROOMTOOLS_IRMETER_DISTORTION_H
#define ROOMTOOLS_IRMETER_DISTORTION_H

#include <vector>

#include "acoustics/harmonic_distortion.h"
#include "audio/sound.h"
#include "spectral/exponential_sweep.h"

// The periodic deconvolution of the averaged response (2 x L, one period of
// the steady state) with the sweep's periodic inverse (1 x L), laid out as
// the swept sine's impulse is: a new record of 2 x (L + taps) samples at the
// response's rate, owned by the caller, whose sample n of channel c is the
// linear impulse response at lag n - (taps - 1) modulo L, its harmonics'
// stretch set to zero. Unscaled. analyses receives each channel's analysis.
SOUND* deconvolve_exponential(const exponential_sweep& sweep, const SOUND* inverse, const SOUND* response,
                              int taps, std::vector<harmonic_analysis>& analyses);

// Where the harmonics' stretch begins in that impulse (0 .. L - 1): the noise
// the report measures ends there.
int harmonics_start(const harmonic_analysis& analysis, int period, int taps);

// The distortion table of every channel on standard output and, with --m,
// one line per channel on standard error with its largest THD.
void print_distortion(const std::vector<harmonic_analysis>& analyses);

#endif
