// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter's result files, created before the first sound so that an output
// that cannot be written fails at once and the measurement is never lost to
// it.
#ifndef ROOMTOOLS_IRMETER_RESULTS_H
#define ROOMTOOLS_IRMETER_RESULTS_H

#include <string>

#include "audio/sound.h"

// The files of the run, in the order they are written.
enum class Result { Sweep, Response, InverseSweep, Impulse, Inverse, ShortImpulse, ShortInverse };

// Creates every file the settings ask for, each under a temporary name in
// its own folder (see WAVE_OUT): the sweep and its inverse with --s
// (1 x sweep_length and 1 x inverse_sweep_length),
// the response, the impulse and the inverse (Noutput x period), and the
// short files with nine parameters (Noutput x short_length). A name that is a folder
// ends the process with status 2, a file that cannot be created with its
// message and status 255; the temporaries created so far are removed. Until a file is written, the
// process leaves nothing under its name when it ends.
void results_create(int period, int short_length, int sweep_length, int inverse_sweep_length);

// The details text (audio/wave_info.h) that the files written from now on
// carry; none until it is set.
void results_details(const std::string& text);

// Writes the record as the file created for it and gives the file its name.
// The record must have the shape given at creation; its samples are clipped
// to +-1.0 in place first, as wave_write does.
void results_write(Result file, SOUND* sound);

#endif
