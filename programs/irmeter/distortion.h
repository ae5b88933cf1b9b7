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
// the steady state) with the sweep's periodic inverse (1 x L): a new record
// of 2 x L samples at the response's rate, owned by the caller, whose sample
// n of channel c is the linear impulse response at lag n (a sound that
// reached the microphone at once lies at 0), its harmonics' stretch set to
// zero. Unscaled. analyses receives each channel's analysis.
SOUND* deconvolve_exponential(const exponential_sweep& sweep, const SOUND* inverse, const SOUND* response,
                              std::vector<harmonic_analysis>& analyses);

// Where the harmonics' stretch begins (0 .. L - 1) in that impulse once it is
// turned to start at sample first: the noise the report measures ends there.
int harmonics_start(const harmonic_analysis& analysis, int period, int first);

// The distortion table of every channel on standard output and, with --m,
// one line per channel on standard error with its largest THD.
void print_distortion(const std::vector<harmonic_analysis>& analyses);

#endif
