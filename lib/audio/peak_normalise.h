// SPDX-License-Identifier: GPL-3.0-or-later
// Peak normalisation of a program's result before it is written: every
// sample divided by the largest magnitude over all channels, so that the
// loudest sample is exactly full scale. (sound_normalize is something else:
// unit energy per channel.)
//
// A silent result has no peak to scale to. It is left as it is and the
// program warns, naming itself:
//     "<procname>: warning: the result is silent; it was not normalised\n"
// on standard error; that is not an error, the caller goes on and writes the
// zeros.
//
// The record is changed in place; nothing is allocated. The caller checks
// beforehand that the samples are finite numbers: an infinite peak would
// turn every finite sample into zero.
#ifndef ROOMTOOLS_PEAK_NORMALISE_H
#define ROOMTOOLS_PEAK_NORMALISE_H

#include "audio/sound.h"

// The largest absolute sample over all channels of s; 0 for silence or a
// record without samples.
double peak_magnitude(const SOUND* s);

// Where the largest magnitude among count samples lies, the samples `stride`
// apart from x (stride 2 walks the real parts of interleaved complex
// values): the first index of the largest, and its magnitude. Silence, no
// samples or only NaN give index 0 and magnitude 0.
struct sample_peak {
    double magnitude;
    int index;
};
sample_peak peak_find(const double* x, int count, int stride = 1);

// Prints the silent-result warning for procname and returns true when peak
// is 0; returns false, printing nothing, otherwise.
bool peak_is_silent(double peak, const char* procname);

// Divides the count samples at samples by peak (non-zero).
void peak_scale_samples(double* samples, int count, double peak);

// Divides every sample of s by peak, which the caller found its own way;
// a peak of 0 leaves s as it is, with the warning.
void peak_scale(SOUND* s, double peak, const char* procname);

// peak_scale by the record's own peak_magnitude.
void peak_normalise(SOUND* s, const char* procname);

#endif
