// SPDX-License-Identifier: GPL-3.0-or-later
// Inverse filter found by GSL's multidimensional root finder.
//
// For a channel s of n samples the n taps x are the root of the square system
//   f_i(x) = sum_j s[j] * x[i + n/2 - j] - (i == n/2 ? 1 : 0),  i = 0 .. n-1,
// the sum over those j in 0 .. n-1 with 0 <= i + n/2 - j < n: the linear
// convolution s*x, read at n/2 .. n/2 + n - 1, is to be a unit impulse in the
// middle of that window.
//
// The solver (gsl_multiroot_fsolver_hybrids) runs exactly one iteration per
// channel from the all-ones start; its outcome is not examined, so the taps
// are whatever that step gives. The work grows with n^3 per channel: meant for
// short signals.
//
// Not re-entrant: xfunc reads module state that inverse_signal_GSL sets for
// the channel being solved. Only one call may run at a time in a process.
#ifndef ROOMTOOLS_INVERSE_GSL_H
#define ROOMTOOLS_INVERSE_GSL_H

#include <gsl/gsl_vector.h>

#include "audio/sound.h"

// A new record with the input's channel count, length and rate holding the
// taps of every channel, not normalised; the caller owns it. The input is
// only read. Samples that are not finite numbers end the process (exit 1), as
// does a failed allocation ("can not allocate a buffer").
SOUND* inverse_signal_GSL(SOUND* signal);

// The residuals of the system above in the form the root finder calls: x the
// current taps, params the n signal samples, f receives the n residuals; n is
// the count set by inverse_signal_GSL for the channel being solved. Always
// returns 0 (GSL_SUCCESS).
int xfunc(const gsl_vector* x, void* params, gsl_vector* f);

#endif
