// SPDX-License-Identifier: GPL-3.0-or-later
// Gaussian smoothing of an array, renormalised at its ends.
#ifndef ROOMTOOLS_LOWPASS_H
#define ROOMTOOLS_LOWPASS_H

// Maximum half-width of the kernel; a wider request acts as this one.
enum { LOWPASS_MAX_HALF_WIDTH = 128 };

// Smooths count values of in into out (count doubles, not the same array as
// in) with a Gaussian of standard deviation width/2 samples, cut off at
// +-width samples. Near the ends the kernel is cut at the array bounds and
// divided by the sum of the taps that remain, so a constant array comes back
// unchanged. The half-width is capped at 128; below 1 the input is copied.
// Works on index positions only; no heap memory is used.
void lowpass(const double* in, int count, double* out, int width);

#endif
