// SPDX-License-Identifier: GPL-3.0-or-later
// Parametric filters as second-order sections: the peaking, low-shelf and
// high-shelf filters of the Audio EQ Cookbook (R. Bristow-Johnson), their
// gain at a frequency, and the impulse response of a cascade of them.
//
// Every filter is given by its centre (or corner) frequency in Hz, its gain
// in dB and its Q; the shelves take the cookbook's Q (alpha = sin(w0) / 2Q),
// as Equalizer APO's LSC/HSC, CamillaDSP's `q` and PipeWire's builtin
// shelves do. Coefficients are normalised to a0 = 1, for the difference
// equation y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
#ifndef ROOMTOOLS_BIQUAD_H
#define ROOMTOOLS_BIQUAD_H

#include <vector>

enum class biquad_kind { peaking, low_shelf, high_shelf };

struct parametric_filter {
    biquad_kind kind = biquad_kind::peaking;
    double frequency_hz = 1000.0;
    double gain_db = 0.0;
    double q = 1.0;
};

struct biquad_coefficients {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

// The cookbook section of filter at rate Hz; frequency_hz must lie strictly
// between 0 and rate / 2 and q be positive.
biquad_coefficients biquad_design(const parametric_filter& filter, double rate);

// The section's gain in dB at f Hz (0 <= f <= rate / 2).
double biquad_gain_db(const biquad_coefficients& s, double f, double rate);

// The same from cos(w) and cos(2w) of the frequency, for evaluating many
// sections on one grid.
double biquad_gain_db_at(const biquad_coefficients& s, double cos_w, double cos_2w);

// The cascade's gain in dB at f Hz at rate.
double biquad_cascade_gain_db(const std::vector<parametric_filter>& filters, double f, double rate);

// The impulse response of the cascade at rate, times 10^(gain_db / 20),
// delayed by delay samples, for as long as its slowest pole takes to decay
// by 100 dB, and 64 samples more (at most most_samples).
std::vector<double> biquad_cascade_impulse(const std::vector<parametric_filter>& filters, double rate,
                                           double gain_db, int delay, int most_samples);

#endif
