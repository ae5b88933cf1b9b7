// SPDX-License-Identifier: GPL-3.0-or-later
// The part of irmeter that talks to the sound card.
#ifndef ROOMTOOLS_IRMETER_ACQUISITION_H
#define ROOMTOOLS_IRMETER_ACQUISITION_H

#include <array>
#include <cstddef>
#include <vector>

#include "audio/sound.h"

// Everything input channel 0 captured, and what clipped.
struct capture_record {
    // Output channel 0's Repeat + 1 periods, then output channel 1's, then
    // the margin of capture_length, in the order captured and on the
    // capture's own clock (exact 16-bit values).
    std::vector<float> samples;
    // Samples at full scale in the passes after the first of each output
    // channel, counted as captured.
    std::array<long, 2> clipped{};
    // Samples the card dropped (xruns) during the measurement.
    long dropouts = 0;
};

// The samples kept of a measurement with periods of period samples: both
// output channels' Repeat + 1 periods, what a capture clock kMostDriftPpm
// fast takes more, and the resampler's margin after them.
std::size_t capture_length(int period);

// Opens the capture and then the playback device of the settings and plays
// the sweep (1 x N) on output channel 0 and then 1, Repeat + 1 periods each,
// through period (2 x L, the caller's work record, overwritten), then
// silence until capture_length samples are captured; keeps all of input
// channel 0. Closes both devices. Warns, and goes on, when the card's delay
// reaches a period and when samples were dropped. Device failures end the
// process (status 1), and so does a capture too long for memory.
void acquire(const SOUND* sweep, SOUND* period, capture_record& capture);

// The average of the passes after the first of each output channel j, read
// from stream (the capture on the playback clock: period k at k x L) into
// response channel j (2 x L).
void average_passes(const std::vector<double>& stream, SOUND* response);

// The levels of what was averaged, output channel by output channel: full
// scale reached means the converter clipped and the response is distorted
// (clipped: as counted by acquire); a low peak means it is buried in noise.
// Warns; silent when the whole response is.
void check_levels(const SOUND* response, const std::array<long, 2>& clipped);

#endif
