// SPDX-License-Identifier: GPL-3.0-or-later
// Magnitude-only inverse of a response, through its power spectrum.
#ifndef ROOMTOOLS_INVERSE_POWER_H
#define ROOMTOOLS_INVERSE_POWER_H

#include "audio/sound.h"

// Returns a new record (owned by the caller) with the channel count, length L
// and sampling rate of the response: per channel, a symmetric (linear-phase)
// filter whose power response is the regularised reciprocal of the
// response's power spectrum, with unit gain at the mean power of the
// 800 .. 1200 Hz band. Not normalised; the phase of the response is ignored.
//
// Per channel the response is centred at (N - L) / 2 in a zero frame of N
// points (N the smallest power of two >= 2L and >= 128), its Hamming-windowed
// power spectrum is taken (powerspectrum, window 1), and each bin becomes
// reference / (power + floor), floor being the smallest positive power (1e30
// if none). Where no bin lies in 800 .. 1200 Hz the bin nearest to 1000 Hz
// (the lower one on a tie) gives the reference. The N-point response of
// inverse_powerspectrum is cut to its middle L samples, from (N - L) / 2, so
// its centre lands at N/2 - (N - L) / 2.
//
// Uses the power-spectrum module's buffers: single-threaded only. If the work
// memory cannot be allocated, "Inverse Lib: Can not allocate work buffers for
// FFT." is printed and the process ends with status 1.
SOUND* inverse_signal_power(SOUND* response);

#endif
