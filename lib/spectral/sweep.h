// SPDX-License-Identifier: GPL-3.0-or-later
// The swept-sine excitation of the measurement and its inverse.
#ifndef ROOMTOOLS_SWEEP_H
#define ROOMTOOLS_SWEEP_H

#include "audio/sound.h"

// A time-stretched pulse of nsample (a power of two) samples: flat magnitude
// sqrt(m) with m = nsample / 3, phase quadratic in frequency, rotated
// nsample / 16 samples later. One channel at samplerate. The caller owns it.
SOUND* swept_sine(int nsample, int samplerate);

// The sweep reversed in time and rotated so that sweep * inverse peaks at lag
// s - 1 = 4N/5 - 1 with the value m. One channel, same length and rate.
SOUND* inverse_sweep(const SOUND* sweep);

#endif
