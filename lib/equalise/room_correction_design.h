// SPDX-License-Identifier: GPL-3.0-or-later
// The stages of one channel's room correction design, in order:
//   1. the power spectrum of the whole response;
//   2. the view through the frequency-dependent window, smoothed in detail;
//   3. the first gain: that view brought to the target;
//   4. the balance over 1/3 octave, against the whole response;
//   5. the centring on the reference band;
// with the boost limit after each of 3 to 5; then the minimum-phase filter
// of the gain, and what the boost limit left undone. room_correction.h
// tells what each stage achieves; this header is the module's own.
//
// Every spectrum below holds one value per bin of the design grid, bins 0 to
// n / 2 of a transform of n = 4 times the filter's length; bin k is
// k * rate / n Hz. All buffers are allocated once, when the work is made, and
// serve every channel in turn.
#ifndef ROOMTOOLS_ROOM_CORRECTION_DESIGN_H
#define ROOMTOOLS_ROOM_CORRECTION_DESIGN_H

#include <vector>

#include "equalise/room_target.h"
#include "spectral/log_frequency.h"
#include "spectral/real_fft.h"

struct room_design_work {
    // A transform of n points and spectra of n / 2 + 1 bins at rate; fails
    // (status 1, the message naming the program) when memory cannot be had.
    room_design_work(int n, double rate, const char* procname);

    real_fft fft;
    double rate;
    double df;                          // Hz per bin
    double floor = 0.0;                 // power floor of this channel, 1e-15 below its whole response's peak
    std::vector<double> whole_power;    // power spectrum of the whole response
    std::vector<double> window_power;   // one analysis window's power spectrum
    std::vector<double> view_log;       // ln power through the frequency-dependent window
    std::vector<double> view_power;     // the same as power
    std::vector<double> view_db;        // the view after the detail smoothing, dB
    std::vector<double> target_db;      // the target's level
    std::vector<double> shape_db;       // the target less its level in the reference band
    std::vector<double> inside;         // weight of the correction, 0 outside the range
    std::vector<double> gain_db;        // the filter's gain
    std::vector<double> correction_db;  // the gain less the target's shape
    std::vector<double> through_power;  // the whole response through the filter
    std::vector<double> balance_db;     // that over 1/3 octave, less the target's shape, dB
    std::vector<double> step_db;        // a balance pass's step toward the target
    std::vector<long double> sum;       // running sums, one more than the bins
    std::vector<double> pool;           // values for medians
    // The boost limit last applied: the gain's, and the correction's.
    double gain_limit_db = 0.0;
    double correction_limit_db = 0.0;
    // Per bin, the same for every channel:
    std::vector<double> window_position;             // which windows, 0 (longest) .. 7
    std::vector<log_frequency_span> detail_span;     // the detail smoothing's bins
    std::vector<log_frequency_span> balance_span;    // the 1/3 octave of the balance
};

// Designs the gain of one channel (x, length samples) toward the target into
// work.gain_db, through stages 1 to 5 and the boost limits.
void room_design_gain(const double* x, int length, const room_target_curve& target, room_design_work& work);

// The minimum-phase filter of work.gain_db: its first `taps` samples, the
// last eighth of them faded out, into out (taps doubles, owned by the
// caller). Returns its largest gain (linear) on the design grid; work.fft.freq
// then holds the filter's spectrum on that grid.
double room_design_minimum_phase(room_design_work& work, int taps, double* out);

// The level in dB of the reference band of the whole response through the
// filter whose spectrum work.fft.freq holds: its power over 1/3 octave, the
// median over log frequency (before any common scale).
double room_design_level_db(room_design_work& work, const room_target_curve& target);

// Where the boost limit keeps the correction from the target: over 1/3
// octave, the corrected response (with the gain of work.gain_db) below the
// target at its reference level, at frequencies fully inside the range where
// the gain is held at the limit.
struct room_design_shortfall {
    double db = 0.0;  // the largest shortfall; 0 when there is none over kRoomShortfallDb
    double at_hz = 0.0;
    double from_hz = 0.0, to_hz = 0.0;  // the stretch around at_hz short by more than kRoomShortfallDb
};
constexpr double kRoomShortfallDb = 2.0;
room_design_shortfall room_design_shortfall_of(room_design_work& work, const room_target_curve& target);

#endif
