// SPDX-License-Identifier: GPL-3.0-or-later
// The synchronized exponential sweep: an excitation whose deconvolved
// response holds each harmonic of the system as an impulse response of its
// own, ahead of the linear one.
//
// The sweep is x(t) = A sin(2 pi f1 L (exp(t / L) - 1)) for 0 <= t < T: its
// frequency f1 exp(t / L) grows by e every L seconds, from f1 to f2 = half
// the sampling rate at T = L ln(f2 / f1). f1 L is a whole number, which
// makes the k-th harmonic sin(k phase(t)) exactly the sweep L ln k seconds
// later: deconvolved with the sweep, harmonic k becomes an impulse response
// L ln k seconds before the linear one, with its phase intact.
//
// Measurement is periodic: one period of P samples is the sweep followed by
// silence, repeated. The sweep takes at most three quarters of the period
// (exponential_sweep_fit); the harmonics' responses then take less than a
// quarter of the deconvolved period, and the rest is left to the linear
// response and its decay.
//
// Everything here is plain computation; a failure (no memory) ends the
// process through fail_exit with status 1.
#ifndef ROOMTOOLS_EXPONENTIAL_SWEEP_H
#define ROOMTOOLS_EXPONENTIAL_SWEEP_H

#include "audio/sound.h"

// Peak of the sweep, full scale 1.0: 12 dB of headroom for what the
// loudspeaker adds and for the room's gain.
inline constexpr double kExponentialSweepAmplitude = 0.25;
// The sweep starts at or below this frequency: the lower edge of the 20 Hz
// third-octave band. f1 L is a whole number of at least 1, so a short sweep
// starts at 1 / L, between half this and this.
inline constexpr double kExponentialSweepHighestStart = 17.78279410038923;
// The part of the period the sweep may take.
inline constexpr double kExponentialSweepShare = 0.75;

// The sweep's shape; a plain value.
struct exponential_sweep {
    int samplerate = 0;    // Hz
    int period = 0;        // P: samples of one period (the sweep, then silence)
    int nsample = 0;       // samples of the sweep, <= period
    double start_hz = 0;   // f1, with start_hz * rate_s a whole number
    double end_hz = 0;     // f2 = samplerate / 2
    double rate_s = 0;     // L: seconds over which the frequency grows by e
    double amplitude = 0;  // A
};

// The longest synchronized sweep from at most kExponentialSweepHighestStart
// to half of samplerate that takes at most kExponentialSweepShare of a period
// of `period` samples. samplerate >= 8000 and period >= samplerate / 4, as
// every measurement has; anything else is a programming error (status 1).
exponential_sweep exponential_sweep_fit(int samplerate, int period);

// Samples by which harmonic k (>= 1) of the response precedes the linear
// response: L ln k times the rate (not a whole number).
double exponential_sweep_lead(const exponential_sweep& sweep, int k);

// The sweep: a new one-channel record of sweep.nsample samples at
// sweep.samplerate, owned by the caller.
SOUND* exponential_sweep_signal(const exponential_sweep& sweep);

// The periodic inverse of one period of the excitation: a new one-channel
// record of sweep.period samples, owned by the caller. The circular
// convolution over one period of a periodic response with it is the
// system's periodic impulse response, its linear part at lag 0 and harmonic
// k at lag -exponential_sweep_lead(k) (modulo the period). It is
// conj(X) / (|X|^2 + 1e-12 max |X|^2), X the discrete Fourier transform of
// the period `signal` (the sweep at its start, then zeros) begins. A signal
// longer than the period, or one without a channel or energy, is a
// programming error (status 1).
SOUND* exponential_sweep_inverse(const exponential_sweep& sweep, const SOUND* signal);

#endif
