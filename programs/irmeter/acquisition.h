// SPDX-License-Identifier: GPL-3.0-or-later
// The part of irmeter that talks to the sound card.
#ifndef ROOMTOOLS_IRMETER_ACQUISITION_H
#define ROOMTOOLS_IRMETER_ACQUISITION_H

#include <array>
#include <cstddef>
#include <vector>

#include "audio/sound.h"

// Everything the microphone's input captured, and what clipped.
struct capture_record {
    // The Repeat + 1 periods of the first output measured, then those of
    // the next, and so on, then the margin of capture_length, in the order
    // captured and on the capture's own clock (as the device delivered them).
    std::vector<float> samples;
    // Samples at full scale in the passes after the first of each output
    // measured (index j: the j-th of Outputs), counted as captured.
    std::array<long, SOUND_MAX_CHANNELS> clipped{};
    // Samples the card dropped (xruns) during the measurement.
    long dropouts = 0;
};

// The samples kept of a measurement with periods of period samples: every
// measured output's Repeat + 1 periods, what a capture clock kMostDriftPpm
// fast takes more, and the resampler's margin after them.
std::size_t capture_length(int period);

// Opens the capture device (with Input channels in use) and then the
// playback device (playback_channels() in use) of the settings, prints each
// device's line with --m, and plays the sweep (1 x N) on each output of
// Outputs in turn, Repeat + 1 periods each, through period (1 x L, the
// caller's work record, overwritten), the other outputs silent, then silence
// until capture_length samples are captured; keeps all of input Input.
// Closes both devices. Warns, and goes on, when the card's delay reaches a
// period and when samples were dropped. Device failures end the process
// (status 1) before any sound, a device without the outputs or the input
// asked for among them; so does a capture too long for memory.
void acquire(const SOUND* sweep, SOUND* period, capture_record& capture);

// The average of the passes after the first of each measured output j, read
// from stream (the capture on the playback clock: period k at k x L) into
// response channel j (Noutput x L).
void average_passes(const std::vector<double>& stream, SOUND* response);

// The levels of what was averaged, channel by channel of the response: full
// scale reached means the converter clipped and the response is distorted
// (clipped: as counted by acquire); a low peak means it is buried in noise.
// Warns; silent when the whole response is.
void check_levels(const SOUND* response, const std::array<long, SOUND_MAX_CHANNELS>& clipped);

#endif
