// Test-only entry point of the iterative inverse. Programs never include this.
#ifndef ROOMTOOLS_INVERSE_ITER_TESTING_H
#define ROOMTOOLS_INVERSE_ITER_TESTING_H

#include <vector>

#include "sound.h"

// inverse_signal_iter that also reports, when step_errors is not null, the
// squared error returned by every correction step that ran, in order: two per
// pair, the first being that of the flat first estimate. The stopping rules
// look at the second of each pair.
SOUND* inverse_signal_iter_traced(SOUND* response, std::vector<double>* step_errors);

#endif
