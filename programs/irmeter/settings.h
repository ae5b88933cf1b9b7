// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter's program-wide settings: filled from the command line once, at the
// start of main, and only read afterwards.
#ifndef ROOMTOOLS_IRMETER_SETTINGS_H
#define ROOMTOOLS_IRMETER_SETTINGS_H

#include <cstdio>

#include "audio/sound.h"

extern char* Procname;          // argv[0], first word of every message
extern int Fmessage;            // --m: progress lines and the report
extern int Firmeter;            // --s: the sweep and its inverse as files
extern int Fexponential;        // --e: an exponential sweep, and the harmonic distortion
extern int Fcalibrate;          // --c: the microphone's calibration is taken out
extern char* FCalibration;      // its file, the argument after --c
extern int Foutputs;            // --o: the outputs measured are given
extern char* FOutputs;          // their list, the argument after --o ("1,2,3")
extern int Finput;              // --i: the microphone's input is given
extern char* FInput;            // its number, the argument after --i
// The outputs measured, in the order measured: Outputs[j] (1-based device
// output) plays while channel j of every result file is captured. 1, 2
// without --o.
extern int Noutput;
extern int Outputs[SOUND_MAX_CHANNELS];
extern int Input;               // 1-based input of the microphone; 1 without --i
extern int Sampling;            // Hz, for both devices and every file
extern int Interval;            // seconds of one period; below the sweep, the sweep
extern int Repeat;              // periods averaged per output channel, 1 or more
extern char* FIrmeterResponse;  // the averaged captured response
extern char* FImpulseResponse;
extern char* FInverseResponse;
extern int Ntaps;               // requested length of the short files
extern char* FShortImpulse;     // null with 6 parameters
extern char* FShortInverse;
extern int Nsample;             // N, the sweep length for Sampling
extern const char* CaptureDeviceName;
extern const char* PlaybackDeviceName;

// Reads the command line into the settings and checks them before anything
// is played or written. A usage request ends the process with status 0;
// every refusal ends it with its message and status 2 (a rate other than
// the three, a Repeat below 1 or beyond what the passes are counted in, a
// negative Interval or one whose period overflows or whose files would be
// too large for WAVE, a #Taps whose short length exceeds the period, an
// Outputs list that is not 1 to 8 different outputs from 1 to 8 separated
// by commas, an Input that is not a number from 1 to 8). Whether the device
// has those outputs and that input is known only once it is open
// (acquire).
void settings_from_command_line(int argc, char** argv);

// The playback channels in use: the highest output measured.
int playback_channels();

// The period L in samples: the sweep, or Interval seconds when longer.
int period_length();

// The length T of the short files: 128, doubled until it reaches #Taps; at
// most L.
int short_impulse_length();

// A progress line, printed only with --m; Procname fills the first "%s".
template <typename... Args>
void progress(const char* format, Args... args)
{
    if (Fmessage != 0)
        std::fprintf(stderr, format, Procname, args...);
}

#endif
