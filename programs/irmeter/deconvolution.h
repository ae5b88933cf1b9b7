// SPDX-License-Identifier: GPL-3.0-or-later
// From the averaged sweep response to the impulse response: the periodic
// deconvolution with the inverse sweep. Needs no sound card.
#ifndef ROOMTOOLS_IRMETER_DECONVOLUTION_H
#define ROOMTOOLS_IRMETER_DECONVOLUTION_H

#include "audio/sound.h"

// The excitation repeated every L samples, so the averaged response (any
// number of channels x L, L >= N) is one period of a periodic signal, and so
// is the impulse: one period of it is the whole of it. Returns a new record
// of as many channels x L samples at
// the response's rate, owned by the caller, whose sample n of channel c is
//     sum over k = 0 .. N - 1 of inverse[k] * response[c][(n - k) mod L],
// the circular convolution with the kernel (inverse: 1 x N, channel 0 used).
// Unscaled. The response is only read (the pointer is not const for the
// filter's sake).
SOUND* deconvolve(const SOUND* inverse, SOUND* response);

// Turns every channel of a periodic record alike so that it starts at sample
// first (0 .. nsample - 1): sample n becomes sample (n + first) mod nsample.
void rotate_period(SOUND* s, int first);

// Where a sound that reached the microphone at once lies in the impulse: the
// lag at which the sweep convolved with its inverse peaks (inverse_sweep
// rotates it so), s - 1 with s = 4N/5 for a sweep of N = taps samples. The
// loop delay of a sound at sample n of the impulse is n - lag, modulo L.
int deconvolution_lag(int taps);

#endif
