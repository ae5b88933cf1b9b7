// SPDX-License-Identifier: GPL-3.0-or-later
// Room-acoustic parameters of a measured impulse response, channel by
// channel: for every octave band usable at the rate (octave_bands.h), then
// for the unfiltered response, the decay parameters of decay_analysis.h
// (EDT, T20, T30, C50, C80, D50).
//
// The bands are filtered backwards in time (the response reversed, filtered,
// reversed again). The magnitude response is that of the octave filter, but
// the filter's own ringing then lies before each sound instead of after it,
// so it neither lengthens short decays nor delays the late energy.
//
// Every row takes its onset from its own signal: the first sample within
// 20 dB of its peak that lies clearly above the noise of its last tenth
// (decay_onset_after_noise), so that noise ahead of the sound does not start
// it. A band searches from 100 ms (plus its filter's ringing) ahead of the
// channel's broadband onset on: a direct sound that is quiet broadband but
// not in the band starts the band, while an overdriven sweep's distortion
// products, which can lie far ahead of the direct sound, do not.
//
// Filtered backwards, a band answers a sound ahead of its arrival: its onset
// lies up to the filter's lead ahead (the lead is where the onset of the
// band's response to a single click lies). The energy ahead of the arrival
// is the sound's own and counts in the band from its onset on (the decay
// curve, the early energy); where the response begins less than a lead
// before its onset, what the filter answers ahead of the first sample
// counts at the onset. ISO 3382-1's time origin is the direct sound's
// arrival, one for the channel: its broadband onset, or a lead after the
// band's onset where that comes first (a direct sound of the band's own,
// quiet broadband); a band whose own onset comes later (its direct sound
// more than 20 dB under a later reflection) counts from it all the same.
// EDT's line is fitted from there, and the clarity windows begin there,
// less the filter's group delay at mid-band (the band's energy lies that
// far ahead of the sound that makes it). A band whose energy after its first sound lies
// 25 dB or more under a neighbour's holds nothing but that neighbour's
// leakage through the filters, and no values.
//
// The record owns every work buffer, allocated once by room_analysis_create
// for responses of up to nsample samples; room_analysis_channel allocates
// nothing. A record serves one thread at a time. Failures print one
// "ROOM PARAMETERS: " line on standard error and end the process with status
// 1.
#ifndef ROOMTOOLS_ROOM_PARAMETERS_H
#define ROOMTOOLS_ROOM_PARAMETERS_H

#include "acoustics/decay_analysis.h"
#include "acoustics/octave_bands.h"

inline constexpr int ROOM_PARAMETERS_ROWS = OCTAVE_BANDS + 1;

// One line of the report.
struct room_parameters_row {
    const char* band;         // the band's nominal frequency ("63" .. "8000"), or "all"
    decay_parameters values;  // absent values could not be measured
};

// The shortest response the analysis takes: 50 ms at rate Hz, in samples.
int room_parameters_shortest(int rate);

struct room_analysis;

// Work space for responses of up to nsample samples at rate Hz (> 0);
// nsample must be at least room_parameters_shortest(rate). Owned by the
// caller until room_analysis_delete.
room_analysis* room_analysis_create(int nsample, int rate);
void room_analysis_delete(room_analysis* analysis);

// Analyses the n samples of x (finite numbers, any scale; shortest <= n <=
// the nsample given at creation; x is only read). Writes one row per usable
// band, lowest first, then the row "all", into rows[0 .. returned count - 1];
// rows holds ROOM_PARAMETERS_ROWS entries. A silent response gives rows
// without values.
int room_analysis_channel(room_analysis* analysis, const double* x, int n, room_parameters_row* rows);

// The backward energy sums (decay_analysis.h) behind row `row` of the last
// response room_analysis_channel analysed with this record: n + 1 values,
// of the response scaled by a power of two, band-filtered for a band's row.
// Owned by the record and valid until its next analysis; null for a row
// beyond the count it returned, and for every row of a silent response.
const double* room_analysis_tail(const room_analysis* analysis, int row);

// Every channel of a response: channel c's n samples at x[c] (as for
// room_analysis_channel), its rows at rows[c * ROOM_PARAMETERS_ROWS ...].
// `workers` (at most the channel count and SOUND_MAX_CHANNELS) share the
// channels through channel_threads_run, each with a work space of its own:
// worker w takes channels w, w + workers, ...; 1 runs everything on the
// calling thread (channel_serial_run). The rows are the same for any number
// of workers. Returns the rows per channel.
int room_parameters_channels(const double* const* x, int nchannel, int n, int rate, int workers,
                             room_parameters_row* rows);

#endif
