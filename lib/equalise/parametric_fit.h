// SPDX-License-Identifier: GPL-3.0-or-later
// A few parametric filters fitted jointly to a wanted gain curve.
//
// The objective: the least squares of the cascade's gain less the wanted
// gain, in dB, over a grid of frequencies (log-spaced, so that every octave
// counts alike), each point weighted; plus, at every point, the amount by
// which the cascade rises above the boost limit, weighted heavily. The fit
// is GSL's trust-region nonlinear least squares (gsl_multifit_nlinear,
// Levenberg-Marquardt) over all centre frequencies, gains and Q values at
// once, with the bounds built into the parameters: log frequency, gain and
// log Q each run through a tanh between their limits.
//
// Filters are added one at a time. Each new one is tried at the five
// largest weighted errors a third of an octave apart or more (a peaking
// filter of that gain and of the error's width there; where shelves are
// allowed and the set has none of that kind yet, also a low shelf below the
// band's middle or a high shelf above it, at most one of each), the set is
// fitted jointly from each start and the best kept;
// then, four times, the filter that does least is moved to where the error is
// then largest and the set fitted again, kept if better. Every stage is
// rounded to the device's steps (1 Hz, 0.1 dB, 0.01 in Q), its boost held
// to the limit in 0.1 dB steps, its filters that change the gain by less
// than kParametricDropDb anywhere dropped, and its cost evaluated as
// rounded: the result is the best stage, so more filters never fit worse
// than fewer, and what is returned is exactly what was evaluated. With a
// judged reading (parametric_judged.h), each stage is also fitted once more
// from where it ended, to that reading plus a tenth of the error against the
// wanted curve, and kept when it does better by parametric_cost.
//
// Boosting filters ring: their Q is held so that the 60 dB decay of the
// section's poles is at most kParametricRingSeconds (for a peaking filter
// Q <= pi f kParametricRingSeconds / (ln(1000) A), A = 10^(gain / 40);
// for a shelf the same with sqrt(A)).
#ifndef ROOMTOOLS_PARAMETRIC_FIT_H
#define ROOMTOOLS_PARAMETRIC_FIT_H

#include <vector>

#include "equalise/biquad.h"
#include "equalise/parametric_judged.h"

constexpr double kParametricRingSeconds = 0.5;
// A filter whose gain stays within this of 0 dB at every grid point is dropped.
constexpr double kParametricDropDb = 0.2;
// The device's steps, which every returned filter is on.
constexpr double kParametricFrequencyStep = 1.0;  // Hz
constexpr double kParametricGainStep = 0.1;       // dB
constexpr double kParametricQStep = 0.01;

struct parametric_limits {
    int count = 10;                          // filters at most, >= 1
    double gain_min_db = -20.0;              // each filter's gain, < 0
    double gain_max_db = 6.0;                // >= 0; 0: cut only
    double q_min = 0.2, q_max = 10.0;        // peaking filters' Q
    double frequency_min = 20.0;             // the filters' frequencies, Hz,
    double frequency_max = 20000.0;          // whole numbers, min < max < rate / 2
    double boost_db = 6.0;                   // the cascade's largest gain, >= 0
    double rate = 48000.0;                   // the rate the filters run at
    bool shelves = true;                     // low and high shelves allowed
};

// The curve to fit: one wanted gain and one weight (>= 0) per frequency, the
// frequencies increasing, within (0, rate / 2).
struct parametric_problem {
    std::vector<double> frequency_hz;
    std::vector<double> wanted_db;
    std::vector<double> weight;
    // Optional: the response the filters correct, read as it is judged. With
    // it, every stage is also fitted once more to the judged deviation plus
    // kParametricCorrectionShare of the error against the wanted curve (the
    // boost penalty as before), and the better of the two kept.
    parametric_judged judged;
};
constexpr double kParametricCorrectionShare = 0.1;

// The largest Q of a boosting filter by the ringing rule above.
double parametric_ring_q(biquad_kind kind, double frequency_hz, double gain_db);

// The weighted mean square of the cascade's gain less the wanted gain (dB^2).
double parametric_correction_cost(const parametric_problem& problem, const std::vector<parametric_filter>& filters,
                                  double rate);

// The fit's measure: parametric_correction_cost; with a judged reading, the
// mean square of the judged deviation plus kParametricCorrectionShare^2
// times that.
double parametric_cost(const parametric_problem& problem, const std::vector<parametric_filter>& filters,
                       double rate);

// The fitted filters (at most limits.count; none when the wanted curve is
// within kParametricDropDb of 0 dB), on the device's steps, within the
// limits, the cascade never above limits.boost_db from 1 Hz to half the
// rate (checked every 1/96 octave and at every filter's frequency).
std::vector<parametric_filter> parametric_fit(const parametric_problem& problem, const parametric_limits& limits);

#endif
