// SPDX-License-Identifier: GPL-3.0-or-later
// Where the decay of a response meets its noise: the end of a noise floor
// that the response fades out from, and Lundeby's iterative truncation with
// its correction for the energy beyond the cut.
//
// The response enters as its backward energy sum, the "tail" of
// decay_analysis.h (n + 1 doubles owned by the caller, only read). Nothing
// prints, nothing exits; every result is a finite number.
#ifndef ROOMTOOLS_DECAY_TRUNCATION_H
#define ROOMTOOLS_DECAY_TRUNCATION_H

#include <vector>

// Where the decay from onset meets the noise.
struct decay_truncation {
    int end;             // truncation point: samples onset .. end-1 are kept (onset < end <= n)
    double tail_energy;  // energy the decay line puts beyond end: Lundeby's correction, >= 0
    double slope_db_s;   // late decay slope (< 0), or 0 when no decay was found
    double noise_db;     // mean noise energy per sample, 10 log10
    double range_db;     // peak level of the smoothed energy envelope above the noise level (for information)
    // Mean energy per sample of the last tenth of the samples onset .. n-1,
    // 10 log10: the noise that the peak-to-noise ratio is measured against.
    double tenth_noise_db = 0.0;
};

// Work space for the envelope levels of a response of up to n samples;
// allocated once, reused for every call.
struct decay_work {
    std::vector<double> level;
};
void decay_work_reserve(decay_work* work, int n, int rate);

// Where the noise floor that ends the decay ends in its turn. A measured
// response may fade out after its noise floor (a deconvolved measurement is
// quiet beyond the captured stretch, an edited one may be faded or padded),
// or a new sound may follow it (the next period of a periodic measurement);
// neither is part of the measurement, and Lundeby's method, which takes its
// noise from the end, must not see them. On the envelope of 20 ms intervals,
// from 20 dB below the peak of the first sound on: a floor is a stretch that
// stays within 6 dB for as long as the early decay (5 to 25 dB below the
// peak) takes for 12 dB, at least 3 intervals, and lasts while the following
// intervals stay within 6 dB of its mean. It ends the response where the
// stretch after it lies more than 10 dB above its mean (a new sound), or
// falls, 6 dB and more below it, at least 2.5 times as fast as the floor did
// (a fade, or a shelf of distortion that the decay drops from). A decay that
// only slows down is no floor, however flat it looks beside its early part.
// Returns that point, or n when there is no such floor or it lasts to the
// end (0 <= onset < n, rate > 0).
int decay_noise_end(const double* tail, int onset, int n, int rate, decay_work* work);

// Lundeby's iterative method on samples onset .. n-1 (0 <= onset < n, rate >
// 0): the envelope averaged over intervals (20 ms at first, then 5 per 10 dB
// of decay), the noise level from the samples beyond 10 dB of decay below
// the crossing point (at least the last tenth of the response), a line
// through the part of the envelope from 25 to 5 dB above the noise (the
// noise taken out of each level; an interval at or below the noise has no
// level and stays out of the fit), its crossing with the noise level as the
// next truncation point; until the point moves by less than one interval (at
// most 10 rounds). A round whose line falls across its intervals by less
// than half its range found no decay there (a burst on the tail, an abrupt
// end) and leaves the previous line. When no decay can be found the
// response is kept whole and tail_energy is 0.
decay_truncation decay_lundeby(const double* tail, int onset, int n, int rate, decay_work* work);

#endif
