// SPDX-License-Identifier: GPL-3.0-or-later
// The Equalizer APO text of parametric filters (REW's "generic" text, which
// PipeWire's param_eq also reads), written and read back.
//
// What is written, one command per line:
//   Preamp: -3.2 dB                      the gain before every channel
//   Channel: 2                           the channel (from 1) the next lines are for;
//                                        only when there is more than one channel
//   Delay: 1.25 ms                       with alignment, per channel
//   Preamp: -0.8 dB                      with alignment, the channel's own gain
//   Filter 1: ON PK Fc 45 Hz Gain -6.3 dB Q 4.20
//   Filter 2: ON LSC Fc 80 Hz Gain 2.0 dB Q 0.71   (HSC for a high shelf)
// Frequencies are whole Hz, gains have one decimal, Q two; lines starting
// with '#' are comments. Without a Channel line the filters are for every
// channel.
//
// The reader takes exactly those commands (any spacing of blanks and tabs,
// "OFF" filters skipped, numbers as strtod reads them but finite), a line at
// most kApoLongestLine bytes; anything else is refused with its line number.
#ifndef ROOMTOOLS_APO_TEXT_H
#define ROOMTOOLS_APO_TEXT_H

#include <string>
#include <vector>

#include "equalise/biquad.h"

constexpr int kApoLongestLine = 4096;
constexpr int kApoMostChannels = 8;
constexpr int kApoMostFilters = 64;  // per channel

struct apo_channel {
    std::vector<parametric_filter> filters;
    double delay_ms = 0.0;
    double gain_db = 0.0;
};

struct apo_text {
    double preamp_db = 0.0;
    bool alignment = false;              // write Delay and the channel's Preamp
    std::vector<apo_channel> channels;   // one: no Channel lines
};

std::string apo_text_write(const apo_text& text);

// Reads text into *out. False with *why (a sentence naming the line) when
// the text is not such a file: a line that is none of the commands, a
// number that is not finite, a frequency not above 0, a Q not above 0, a gain
// beyond +-kApoGainLimitDb, a delay below 0 or beyond kApoLongestDelayMs, a
// channel outside 1 to kApoMostChannels or named twice, more than
// kApoMostFilters filters for a channel, a NUL byte.
constexpr double kApoGainLimitDb = 40.0;
constexpr double kApoLongestDelayMs = 1000.0;
bool apo_text_read(const std::string& text, apo_text* out, std::string* why);

#endif
