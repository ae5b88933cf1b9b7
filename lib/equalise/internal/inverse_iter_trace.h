// SPDX-License-Identifier: GPL-3.0-or-later
// The iterative inverse with a trace of its correction steps, the record of
// what its stopping rules saw.
#ifndef ROOMTOOLS_INVERSE_ITER_TRACE_H
#define ROOMTOOLS_INVERSE_ITER_TRACE_H

#include <vector>

#include "audio/sound.h"

// inverse_signal_iter that also reports, when step_errors is not null, the
// squared error returned by every correction step that ran, in order: two per
// pair, the first being that of the flat first estimate. The stopping rules
// look at the second of each pair.
SOUND* inverse_signal_iter_traced(SOUND* response, std::vector<double>* step_errors);

#endif
