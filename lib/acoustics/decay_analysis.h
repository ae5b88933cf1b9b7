// SPDX-License-Identifier: GPL-3.0-or-later
// Decay analysis of one impulse response (one channel, or one band of it),
// after ISO 3382-1: onset, truncation where the decay meets the noise
// (Lundeby's iterative method), the Schroeder decay curve up to that point,
// reverberation times from line fits and the clarity of the early sound.
//
// The response enters as its backward energy sum, the "tail":
//     tail[i] = sum of x[j]^2 for j = i .. n-1,   i = 0 .. n,   tail[n] = 0,
// an array of n + 1 doubles owned by the caller, non-increasing in i. Every
// energy of the analysis is a difference of two tail values, so the caller
// computes the squares once and every interval sum costs O(1). The samples
// should be scaled so that their squares neither overflow nor vanish (a
// peak near 1 is right). Nothing here changes the tail.
//
// Times are in seconds from the onset; levels in dB. Nothing prints, nothing
// exits; results are finite numbers or absent, never NaN.
#ifndef ROOMTOOLS_DECAY_ANALYSIS_H
#define ROOMTOOLS_DECAY_ANALYSIS_H

#include "acoustics/decay_truncation.h"

#include <optional>

// The onset: the first sample whose energy is within 20 dB of the largest
// sample energy (x[i]^2 >= max x^2 / 100), searched over the whole response
// before the peak: the suite's one rule for the direct sound
// (acoustics/direct_sound.h). Every parameter counts from it: the decay curve is 0 dB
// there, EDT is fitted from there, and the clarity windows start there.
struct decay_start {
    int onset;           // -1 when every sample is zero (or n == 0)
    int peak;            // the first sample of the largest energy; onset <= peak
    double peak_energy;  // max x[i]^2
    // Where the clarity windows (50 and 80 ms) begin, and the sound's
    // arrival, ISO 3382-1's time origin: the onset, except in a band
    // filtered backwards in time, whose filter answers a sound ahead of its
    // arrival, and which counts from the direct sound's arrival in the
    // unfiltered response (room_parameters.h). The early energy counts from
    // the onset or from clarity_start, whichever comes first; EDT's line is
    // fitted from the arrival on (the curve before it is the filter's
    // answer ahead of the sound, no decay). A negative value (the default)
    // means the onset.
    int clarity_start = -1;
    int arrival = -1;
};
decay_start decay_onset(const double* tail, int n);

// The same when the caller knows the largest sample energy (found while it
// summed the energies). The sample energies read back from the tail carry the
// rounding of the sums, so a sample within a millionth of peak_energy counts
// as the loudest. A peak_energy of 0 gives onset -1; so does one that no
// sample reaches.
decay_start decay_onset_of_peak(const double* tail, int n, double peak_energy);

// The onset of a response that may hold noise before its first sound (the
// 20 dB rule, where the response rises clearly above its noise): the first
// sample within 20 dB of the peak that also lies 15 dB or more above the
// mean noise energy per sample (`noise_energy`, 0 where there is none),
// which Gaussian noise next to never reaches; a sample within 14 dB of the
// peak always counts. The onset moves back from there over the samples
// still within 20 dB of the peak (the rise of the same sound). With 35 dB
// or more between peak and noise this is the plain rule of decay_onset.
// Searched from sample `from` on (0 <= from < n); onset -1 when no sample
// from there reaches the peak energy.
decay_start decay_onset_after_noise(const double* tail, int n, int from, double peak_energy, double noise_energy);

// The room-acoustic parameters of the decay; absent where the response does
// not allow the measurement, by one rule:
// - a time is printed only where the loudest sample lies 20 (EDT), 35 (T20)
//   or 45 dB (T30) above the mean noise energy of the last tenth of the
//   response (its peak-to-noise ratio, as ISO 3382-1 asks) and its whole
//   fit range lies in the decay before the truncation point (the noise
//   taken out and the energy beyond the cut added back, the curve holds
//   the decay down to there); EDT's range must also end before the decay
//   line comes within 10 dB of the noise;
// - for T20 and T30 the line falls across the fit by 0.5 to 2 times the
//   range it spans, and the two halves of the range (by level) fall at
//   rates within a factor 1.6 of each other: a bend in the range (two
//   decays of different rates) gives no time, the bumps of a noise-like
//   decay do. EDT may hold the jump of a strong direct sound, which is part
//   of what it measures: its line needs only to fall;
// - T30's range holds T20's: no T20, no T30;
// - C50 and C80 need a decay to count against (EDT or T20 printed) and
//   energy on both sides of the boundary, which lies 50 or 80 ms after
//   clarity_start (the early energy counts from the onset, or from
//   clarity_start where that comes first); D50 is printed
//   exactly where C50 is, and is the same share: 100 / (1 + 10^(-C50/10));
// - a band whose curve falls 20 dB while its filter still rings from
//   clarity_start holds a single sound and no decay: nothing at all.
struct decay_parameters {
    std::optional<double> edt_s, t20_s, t30_s;  // fits over 0..-10, -5..-25, -5..-35 dB, for 60 dB
    std::optional<double> c50_db, c80_db;       // early (first 50 / 80 ms from the onset) to late energy
    std::optional<double> d50_pct;              // early 50 ms as a share of all energy from the onset
};

// The Schroeder curve S(i) = tail[i] - tail[end] - N (end - i) + tail_energy
// for i < end, with N the mean noise energy per sample (the noise is no part
// of the decay; without it the late times come out about 3 % long with 35 to
// 40 dB between peak and noise), continued by the decay line beyond end. The
// reverberation times are least squares fits of 10 log10(S(i) / S(onset))
// against time (EDT's points from the arrival on); C50, C80 and D50 compare
// S(a) - S(c + 50 or 80 ms) with S(c + ...), c = clarity_start (the onset
// where it is negative), a = min(onset, c).
decay_parameters decay_measure(const double* tail, const decay_start& start, int rate, const decay_truncation& cut);

// The same for a band of a filter whose own response to a single sound lasts
// `resolution` samples (>= 0) within 20 dB of its peak.
decay_parameters decay_measure(const double* tail, const decay_start& start, int rate, const decay_truncation& cut,
                               int resolution);

// Everything above for one response: onset, end of the noise floor,
// truncation, parameters. A silent response gives no parameter at all.
decay_parameters decay_analyse(const double* tail, int n, int rate, decay_work* work);

// The same with the onset the caller found (decay_onset_of_peak).
decay_parameters decay_analyse(const double* tail, int n, int rate, const decay_start& start, decay_work* work);

// The same for a band whose filter's own response lasts `resolution` samples.
decay_parameters decay_analyse(const double* tail, int n, int rate, const decay_start& start, int resolution,
                               decay_work* work);

#endif
