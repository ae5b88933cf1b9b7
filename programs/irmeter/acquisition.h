// SPDX-License-Identifier: GPL-3.0-or-later
// The part of irmeter that talks to the sound card.
#ifndef ROOMTOOLS_IRMETER_ACQUISITION_H
#define ROOMTOOLS_IRMETER_ACQUISITION_H

#include "audio/sound.h"

// Opens the capture and then the playback device of the settings and plays
// the sweep (1 x N) on output channel 0 and then 1, Repeat + 1 periods each,
// through period (2 x L, the caller's work record, overwritten). The passes
// after the first of output channel j are summed, from input channel 0, into
// response channel j (2 x L, zeroed by the caller); the sum is not yet
// divided. Closes both devices. Warns, and goes on, when the card's delay
// reaches a period, when samples were dropped, and when the input clipped
// or stayed quiet. Device failures end the process (status 1).
void acquire(const SOUND* sweep, SOUND* period, SOUND* response);

#endif
