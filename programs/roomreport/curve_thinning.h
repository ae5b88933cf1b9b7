// SPDX-License-Identifier: GPL-3.0-or-later
// Dense sample sequences reduced to the few points a plot can show, keeping
// their shape: the span is cut into equal buckets, and each bucket gives
// its extremes. A response of seconds then costs a few thousand points
// whatever its rate.
#ifndef ROOMREPORT_CURVE_THINNING_H
#define ROOMREPORT_CURVE_THINNING_H

#include <vector>

struct thinned_curve {
    std::vector<double> x;
    std::vector<double> y;
};

// y[0 .. n-1] at x = x0 + i * dx, in `buckets` buckets (at least 1): each
// bucket gives its smallest and its largest value, in the order they come,
// so that a waveform keeps its peaks of both signs. A bucket of one sample
// gives one point. A NaN in y stays in place, so that it breaks the line.
thinned_curve thin_extremes(const double* y, int n, double x0, double dx, int buckets);

// As thin_extremes, but each bucket gives its largest value only, at the
// place it occurs: the envelope of a level in dB, whose minima are the
// meaningless dips of zero crossings.
thinned_curve thin_envelope(const double* y, int n, double x0, double dx, int buckets);

#endif
