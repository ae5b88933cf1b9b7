// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a record holds only finite numbers. The programs refuse NaN and
// infinities in what they read (a single one would spread through every
// transform and leave nothing to normalise) and check what they computed
// before writing it, since no output file may hold them.
//
// Only reads the record; prints nothing: each program words its own refusal.
#ifndef ROOMTOOLS_FINITE_SAMPLES_H
#define ROOMTOOLS_FINITE_SAMPLES_H

#include "audio/sound.h"

// True when every sample of every channel of s is finite.
bool samples_finite(const SOUND* s);

// True when every sample of the first nchannel channels of s is finite
// (0 <= nchannel <= s->nchannel).
bool samples_finite(const SOUND* s, int nchannel);

// The same for count samples of one array.
bool samples_finite(const double* samples, int count);

// True when every sample of every channel of s is finite as a float: no
// magnitude beyond FLT_MAX, which a float cannot hold (a double of 1e300 is
// finite, but becomes an infinity in a float). The rule for a filter or a
// response that an engine or a file keeps in floats: the live convolution,
// PipeWire's convolver, a float WAVE file.
bool samples_finite_as_float(const SOUND* s);
bool samples_finite_as_float(const double* samples, int count);

#endif
