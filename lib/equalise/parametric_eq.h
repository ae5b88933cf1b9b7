// SPDX-License-Identifier: GPL-3.0-or-later
// The room correction as a few parametric filters per channel.
//
// What is fitted is the gain that the room correction (room_correction.h)
// designs for the channel: its frequency-dependent window, its smoothing,
// its boost limit and its refusal to fill nulls all come along, so the
// filters approximate that correction and not the raw response. The wanted
// curve is read on a grid of 1/48 octave from 20 Hz (or the band's low end)
// to 20 kHz, never above 0.45 times the lower of the two rates. Inside the
// band every point weighs as much as the correction itself does there (1,
// less across the blend at the ends of its range, which is the correction's
// own and not the room's). The judged reading (parametric_judged.h) is the
// whole response over the band, 30 Hz to 16 kHz at most, every 1/24 octave.
// Outside the band, with a band given, the wanted gain
// is 0 dB and weighs kParametricOutsideWeight, except over the quarter octave
// next to each edge, which is left free; the filters' frequencies stay
// inside the band. The fit itself is parametric_fit.h's.
//
// The figures are the README's 1/3-octave reading: the power of the whole
// response (through the filters) averaged over each 1/3-octave band of
// centre 1000 * 2^(b/3) Hz inside the band, less the target at the centre;
// that deviation less its mean over the bands gives the rms and the largest
// (absolute) deviation.
//
// Conventions: the response is only read. Failures print one line naming the
// program (procname) and end the process with status 1.
#ifndef ROOMTOOLS_PARAMETRIC_EQ_H
#define ROOMTOOLS_PARAMETRIC_EQ_H

#include <vector>

#include "audio/sound.h"
#include "equalise/parametric_fit.h"
#include "equalise/room_target.h"

constexpr double kParametricOutsideWeight = 10.0;
constexpr double kParametricGridOctaves = 1.0 / 48.0;

struct parametric_request {
    // Count, gain, Q and frequency limits, the boost and the rate the filters
    // run at (0: the response's rate); frequency_min/max are the band.
    parametric_limits limits;
    bool band_given = false;  // the band was asked for: the rest is left alone
    bool figures = false;     // compute the figures (and the FIR's)
};

struct parametric_figures {
    double rms_db = 0.0, max_db = 0.0;
};

struct parametric_channel {
    std::vector<parametric_filter> filters;
    double largest_db = 0.0;  // the cascade's largest gain on the grid, at the response's rate
    double fit_rms_db = 0.0;  // the fit's own measure: sqrt of parametric_cost (never larger with more filters)
    parametric_figures before, after, fir;  // only with figures
};

// One result per channel of response, toward target (empty: flat from
// 20 Hz to 20 kHz). Refused as room_correction refuses: a response shorter
// than kRoomCorrectionMinSamples, a silent channel, a sample that is not a
// finite number.
std::vector<parametric_channel> parametric_eq_design(const SOUND* response,
                                                     const std::vector<room_target_point>& target,
                                                     const parametric_request& request, const char* procname);

#endif
