// SPDX-License-Identifier: GPL-3.0-or-later
// The direct sound of an impulse response, by one rule for the whole suite:
// the first sample whose energy lies within 20 dB of the loudest sample's
// (x[i]^2 >= max x^2 / 100), the onset of ISO 3382-1. A reflection louder
// than the direct sound does not hide it as long as the direct sound comes
// within 20 dB of it; one that is weaker than the direct sound changes
// nothing.
//
// The rule is applied over a stretch that ends at the loudest sample:
//   - a response that starts with silence (decaycurve, eqcalc --c, roomreport)
//     is searched from its first sample;
//   - one period of a periodic response (irmeter's impulse, the
//     deconvolution of an exponential sweep) over the window of samples that
//     end at the peak, read around the period: what comes before the direct
//     sound there is the end of the period (the room's last decay, noise, a
//     sweep's harmonics), which the window (10 ms in the programs) keeps out.
#ifndef ROOMTOOLS_DIRECT_SOUND_H
#define ROOMTOOLS_DIRECT_SOUND_H

// The share of the loudest sample's energy that the direct sound reaches:
// 20 dB below it.
inline constexpr double kDirectSoundShare = 0.01;

// True when a sample of energy `energy` belongs to the direct sound of a
// response whose loudest sample has energy `peak_energy`.
inline bool direct_sound_reached(double energy, double peak_energy) { return energy >= kDirectSoundShare * peak_energy; }

struct direct_sound {
    int onset = -1;          // the direct sound's first sample; -1: the response is silent
    int peak = -1;           // the first loudest sample
    double peak_energy = 0;  // its energy, x[peak]^2
};

// The direct sound of x[0 .. n-1], searched over the `window` samples that
// end at the peak (all samples up to the peak when window >= peak + 1 and
// not periodic). periodic: lags before 0 are read from the period's end
// (x[n + lag]), so the onset may lie after the peak in index, never in lag.
// A window below 1 is taken as 1.
direct_sound direct_sound_of(const double* x, int n, int window, bool periodic);

#endif
