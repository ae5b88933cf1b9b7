// SPDX-License-Identifier: GPL-3.0-or-later
// Inverse filter refined in the time domain against a simulated measurement.
//
// The response is convolved with a linear swept sine (flat magnitude, its
// start at sample L/4, group delay growing to 2(L/3) samples at half the
// sampling rate) to give a simulated recording. An estimate X, started at
// 1/sqrt(L) in every sample, is then corrected in steps of 0.01 so that the
// recording convolved with X reproduces the sweep; the FFT inverse of the
// recording (inverse_signal) steers each correction. Correction steps run in
// pairs, at most 100 pairs, and stop early when a pair's error grows. All
// convolutions are direct: the cost is about 400 L^2 multiply-adds per
// channel, so this is meant for responses of a few thousand samples at most.
#ifndef ROOMTOOLS_INVERSE_ITER_H
#define ROOMTOOLS_INVERSE_ITER_H

#include "audio/sound.h"

// Returns a new record (owned by the caller) with the response's channel
// count, length L and sampling rate, holding the inverse filter scaled so
// that the sum of squares over all channels equals the channel count (unit
// energy per channel on average). The response is only read.
//
// Refused, with a "Swept Sine: " line and exit status 1: a length that is not
// a power of two (the sweep is made with a radix-2 FFT of L points), samples
// that are not finite numbers, a failed allocation of the sweep's work array.
SOUND* inverse_signal_iter(SOUND* response);

#endif
