// SPDX-License-Identifier: GPL-3.0-or-later
// Shrinks narrow peaks and notches of a positive spectrum.
#ifndef ROOMTOOLS_REMOVESPIKE_H
#define ROOMTOOLS_REMOVESPIKE_H

// Works in place on count values meant to be strictly positive (a power or
// a magnitude-ratio spectrum). In the log domain the values are split into a
// smooth trend (lowpass with half-width count/32, at most 128) and a
// residual. Every local extreme at index 15 .. count-16 whose residual lies
// more than three robust deviations from zero, and whose lobe (the run of
// residuals of its sign around it) ends within 14 positions on both sides,
// has that lobe multiplied by 0.8 -- its excess over the trend in dB shrinks
// by a fifth. Centres are visited left to right on the residual as changed
// so far. Everything else comes back unchanged up to rounding.
//
// A value that is zero, negative or NaN is taken as the smallest positive
// value in the array (1e-300 if there is none), so no logarithm is taken of
// it; it comes back as that value or its cleaned version.
//
// Three work arrays of count doubles are allocated for the call; if that
// fails, "Inverse Lib: Can not allocate work buffers for FFT." is printed and
// the process ends with status 1.
void remove_spikes(double* values, int count);

// The same with the caller's work area of 3 * count doubles: it allocates
// nothing and never ends the process, so it may run on a worker thread.
void remove_spikes_with(double* values, int count, double* work);

#endif
