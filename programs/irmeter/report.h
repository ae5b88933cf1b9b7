// SPDX-License-Identifier: GPL-3.0-or-later
// Where the direct sound lies in a measured impulse response, and the --m
// report of each channel.
#ifndef ROOMTOOLS_IRMETER_REPORT_H
#define ROOMTOOLS_IRMETER_REPORT_H

#include <vector>

#include "audio/sound.h"

// One channel's direct sound in a periodic impulse of period samples. The
// peak is searched in the first period; the onset is the first sample within
// 20 dB of the peak (acoustics/direct_sound.h) within the window samples
// (the rate / 100: 10 ms) that end at the peak, read periodically, so that a
// late reflection wrapped to the start of the period is never taken for the
// direct sound, and a reflection louder than the direct sound that follows
// it closely is not either.
struct ChannelOnset {
    double peak = 0.0;  // 0: the channel is silent and has no onset
    int peak_at = 0;
    int onset = 0;      // 0 .. period - 1
};
ChannelOnset onset_of_channel(const double* x, int period, int window);

// The earliest onset of all channels, so that no direct sound is cut off; 0
// when all are silent.
int onset_of(const SOUND* impulse, int period, int window);

// Where the impulse file starts in the periodic impulse (channels x period):
// lead samples before the earliest direct sound of the channels, read around
// the period (its end may fall between them): the one that the others
// follow most closely, within the shortest stretch of the period; of two
// channels, the one the other follows within half a period. Of equal
// stretches the lower channel's. 0 .. period - 1.
int period_start(const SOUND* impulse, int period, int lead);

// Above this the impulse-to-noise ratio is given as a bound: the noise then
// lies below what the 32-bit float file can hold, or is no noise at all.
constexpr double kLargestImpulseToNoiseDb = 150.0;

// What the report tells of one channel.
struct ChannelReport {
    int delay = 0;                    // samples, 0 .. period - 1
    double input_peak_db = 0.0;       // dBFS of the averaged response
    double impulse_to_noise_db = 0.0; // at most kLargestImpulseToNoiseDb
    bool beyond_largest = false;      // the ratio is only known to exceed it
    bool silent = false;              // no impulse at all: the rest means nothing
};

// The report of channel c of the impulse, one period of the periodic
// impulse turned so that its sample 0 stands for a loop delay of
// first_delay samples: the loop delay of the direct sound (modulo the
// period), the response's peak, and the impulse's peak over the RMS of one
// eighth of the period that ends 10 ms before the onset, or at noise_end
// (0 .. period - 1) when that is given (not -1): an impulse whose stretch
// before the onset was cleared has its noise elsewhere. rate is the
// sampling rate.
ChannelReport report_channel(const SOUND* response, const SOUND* impulse, int c, int first_delay, int rate,
                             int noise_end = -1);

// One --m line per channel, from the settings; a silent channel's line
// says only that.
// noise_end as above, channel by channel; empty: -1 for every channel.
void report(const SOUND* response, const SOUND* impulse, int first_delay, const std::vector<int>& noise_end = {});

#endif
