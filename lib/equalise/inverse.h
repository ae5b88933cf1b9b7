// SPDX-License-Identifier: GPL-3.0-or-later
// Inverse filter of a measured response, computed in the frequency domain.
#ifndef ROOMTOOLS_INVERSE_H
#define ROOMTOOLS_INVERSE_H

#include "audio/sound.h"

// Returns a new record (owned by the caller) with the channel count, length L
// and sampling rate of the response, holding its inverse filter: convolved
// with the response it gives approximately one impulse. Not normalised.
//
// Per channel, the response times a Hamming window over its L samples
// (0.54 - 0.46 cos(6.2831853 j / (L - 1)); 1 for L = 1) is centred at
// (N - L) / 2 in a zero frame of N points, N the smallest power of two
// >= 2L and >= 128. Its power spectrum |X|^2 + 1e-8 is cleaned with
// remove_spikes, and conj(X) / power is transformed back (GSL radix-2).
// The L output samples are cut from the N-point inverse at
// start = (peak index) - L/2, clamped to 0 .. N - L, where the peak is the
// largest |value| over all channels (earliest channel, then lowest index, on
// ties; (N - L) / 2 when everything is zero). All channels share that start,
// so delays between channels are kept.
//
// The response is only read. Work memory for all channels is allocated
// before any is processed; if that fails, "Inverse Lib: Can not allocate
// work buffers for FFT." is printed and the process ends with status 1.
SOUND* inverse_signal(SOUND* response);

#endif
