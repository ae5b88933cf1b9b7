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

#include <optional>
#include <vector>

// The onset: the first sample whose energy is within 20 dB of the largest
// sample energy (x[i]^2 >= max x^2 / 100).
// The decay itself starts at the loudest sample: the reverberation times are
// fitted to the curve from there, the clarity counts from the onset.
struct decay_start {
    int onset;           // -1 when every sample is zero (or n == 0)
    int peak;            // the first sample of the largest energy; onset <= peak
    double peak_energy;  // max x[i]^2
};
decay_start decay_onset(const double* tail, int n);

// The same when the caller knows the largest sample energy (found while it
// summed the energies). The sample energies read back from the tail carry the
// rounding of the sums, so a sample within a millionth of peak_energy counts
// as the loudest. A peak_energy of 0 gives onset -1; so does one that no
// sample reaches.
decay_start decay_onset_of_peak(const double* tail, int n, double peak_energy);

// Where the decay from onset meets the noise.
struct decay_truncation {
    int end;             // truncation point: samples onset .. end-1 are kept (onset < end <= n)
    double tail_energy;  // energy the decay line puts beyond end: Lundeby's correction, >= 0
    double slope_db_s;   // late decay slope (< 0), or 0 when no decay was found
    double noise_db;     // mean noise energy per sample, 10 log10
    double range_db;     // peak level of the smoothed energy envelope above the noise level (for information)
};

// Work space for the envelope levels of a response of up to n samples;
// allocated once, reused for every call.
struct decay_work {
    std::vector<double> level;
};
void decay_work_reserve(decay_work* work, int n, int rate);

// Where the noise floor that ends the decay ends in its turn. A measured
// response may fade out after its noise floor (a deconvolved measurement is
// quiet beyond the captured stretch, an edited one may be faded or padded);
// what lies below the noise floor is no part of the measurement, and
// Lundeby's method, which takes its first noise estimate from the end, must
// not see it. On the envelope of 20 ms intervals: the first stretch at least
// 20 dB below the peak that stays within 6 dB for as long as the decay takes
// for 12 dB (its rate from 5 to 25 dB below the peak) is the floor; it ends where a stretch as long lies
// more than 10 dB below the floor's mean. Returns that point, or n when
// there is no such floor or it lasts to the end (0 <= onset < n, rate > 0).
int decay_noise_end(const double* tail, int onset, int n, int rate, decay_work* work);

// Lundeby's iterative method on samples onset .. n-1 (0 <= onset < n, rate >
// 0): the envelope averaged over intervals (20 ms at first, then 5 per 10 dB
// of decay), the noise level from the samples beyond 10 dB of decay below
// the crossing point (at least the last tenth of the response), a line
// through the part of the envelope from 25 to 5 dB above the noise, its
// crossing with the noise level as the next truncation point; until the
// point moves by less than one interval (at most 10 rounds). When no decay
// can be found the response is kept whole and tail_energy is 0.
decay_truncation decay_lundeby(const double* tail, int onset, int n, int rate, decay_work* work);

// The room-acoustic parameters of the decay. Absent where the response does
// not allow the measurement. The range is the largest sample energy over
// the mean noise energy, in dB: EDT needs 20 dB, T20 35 and T30 45; each time
// also needs a decay line (slope_db_s < 0) and a curve that passes the lower
// end of its fit range before the truncation point and follows a line there:
// the line falls across the fit by 0.5 to 2 times the range it spans, and for
// T20 and T30 it explains 95 % of the levels' variance (the early decay may
// hold the jump of a strong direct sound). C50, C80 and D50 need 20 dB of
// range too (else the onset cannot be told from the noise) and energy on
// both sides of the boundary.
struct decay_parameters {
    std::optional<double> edt_s, t20_s, t30_s;  // fits over 0..-10, -5..-25, -5..-35 dB, for 60 dB
    std::optional<double> c50_db, c80_db;       // early (first 50 / 80 ms from the onset) to late energy
    std::optional<double> d50_pct;              // early 50 ms as a share of all energy from the onset
};

// The Schroeder curve S(i) = tail[i] - tail[end] + tail_energy for i < end,
// continued by the decay line beyond end. The reverberation times are least
// squares fits of 10 log10(S(i) / S(peak)) against time from the peak; C50,
// C80 and D50 compare S(onset) - S(onset + 50 or 80 ms) with S(onset + ...).
decay_parameters decay_measure(const double* tail, const decay_start& start, int rate, const decay_truncation& cut);

// Everything above for one response: onset, end of the noise floor,
// truncation, parameters. A
// silent response gives no parameter at all.
decay_parameters decay_analyse(const double* tail, int n, int rate, decay_work* work);

// The same with the onset the caller found (decay_onset_of_peak).
decay_parameters decay_analyse(const double* tail, int n, int rate, const decay_start& start, decay_work* work);

#endif
