// SPDX-License-Identifier: GPL-3.0-or-later
// The decay of one channel: the room-acoustic parameters by octave band, as
// decaycurve --r computes them (the same library call), the Schroeder curve
// of every band, and the reverberation times by band as a plot.
#ifndef ROOMREPORT_DECAY_VIEW_H
#define ROOMREPORT_DECAY_VIEW_H

#include <string>
#include <vector>

#include "acoustics/decay_analysis.h"
#include "acoustics/room_parameters.h"
#include "svg_plot.h"

struct decay_view {
    int onset = -1;                         // by decay_onset on the whole response; -1 when silent
    std::vector<room_parameters_row> rows;  // the bands, lowest first, then "all"
    plot curves;                            // Schroeder curves, dB against time from each one's onset
    plot times;                             // T30 and EDT by band
};

// Work space for responses of n samples at rate Hz (n at least
// room_parameters_shortest(rate)), made once for all channels.
class decay_viewer {
public:
    decay_viewer(int n, int rate);
    ~decay_viewer();
    decay_viewer(const decay_viewer&) = delete;
    decay_viewer& operator=(const decay_viewer&) = delete;

    // The view of the n samples of x; `id` prefixes the plots' ids.
    decay_view of(const double* x, const std::string& id);

private:
    int n_;
    int rate_;
    room_analysis* analysis_;
    decay_work work_;
};

#endif
