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

#endif
