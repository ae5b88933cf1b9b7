// SPDX-License-Identifier: GPL-3.0-or-later
// From the averaged sweep response to the impulse response: the periodic
// deconvolution with the inverse sweep. Needs no sound card.
#ifndef ROOMTOOLS_IRMETER_DECONVOLUTION_H
#define ROOMTOOLS_IRMETER_DECONVOLUTION_H

#include "audio/sound.h"

// The excitation repeated every L samples, so the averaged response (2 x L,
// L >= N) is one period of a periodic signal. Returns a new record of
// 2 x (L + N) samples at the response's rate, owned by the caller, whose
// sample n of channel c is
//     sum over k = 0 .. N - 1 of inverse[k] * response[c][(n - k) mod L],
// the circular convolution with the kernel (inverse: 1 x N, channel 0 used),
// continued periodically for N samples after the period. Unscaled. The
// response is only read (the pointer is not const for the filter's sake).
SOUND* deconvolve(const SOUND* inverse, SOUND* response);

#endif
