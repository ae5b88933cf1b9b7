// SPDX-License-Identifier: GPL-3.0-or-later
// roomsink --q: the sink from an Equalizer APO text of parametric filters
// (eqcalc --q's), as a chain of PipeWire's builtin biquads per channel.
//
// Debian 12's PipeWire (0.3.65) has no param_eq node in its filter-chain, so
// the text is read here and each filter becomes a builtin bq_peaking,
// bq_lowshelf or bq_highshelf node with its Freq, Q and Gain controls; a
// builtin mixer node in front of each chain carries the preamp, the
// channel's own gain and the sink's --g gain (its "Gain 1"), and with a
// Delay line a builtin delay node follows it. PipeWire computes the
// sections at the graph's rate; the filters are in the drop-in itself, so
// the text may move or change afterwards.
#ifndef ROOMTOOLS_ROOMSINK_PARAMETRIC_SINK_H
#define ROOMTOOLS_ROOMSINK_PARAMETRIC_SINK_H

#include <string>

// The body of the drop-in (everything after its header line) for the text
// at path, with the sink's gain in dB; channels receives the sink's channel
// count (2 for a text without Channel lines). A text that cannot be read or
// is refused by apo_text_read, a filter above kParametricSinkTopHz or a Q
// beyond 0.01 .. 100, a file larger than kParametricSinkLargest bytes: one
// line naming the file and why, exit 1.
constexpr double kParametricSinkTopHz = 20000.0;
constexpr long kParametricSinkLargest = 1 << 20;
std::string parametric_sink_text(const char* path, double gain_db, int* channels, const char* procname);

#endif
