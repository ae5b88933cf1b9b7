// SPDX-License-Identifier: GPL-3.0-or-later
// Harmonic distortion from a response to the synchronized exponential sweep
// (spectral/exponential_sweep.h): the linear impulse response freed of the
// harmonics, and the level of each harmonic against the fundamental in
// third-octave bands.
//
// The response of one period, deconvolved, holds the linear impulse response
// at the loop's delay d and harmonic k's response at lag d - D(k),
// D(k) = L ln k (in samples), all modulo the period. d is the direct sound
// (acoustics/direct_sound.h: the first lag within 20 dB of the peak) in the
// 10 ms that end at the peak. Each harmonic is read through a window around
// its lag reaching half-way to its neighbours: from -D(k) - (D(k+1) - D(k)) / 2 to
// -D(k) + (D(k) - D(k-1)) / 2 (relative to d), with half-Hann flanks of an
// eighth of its length each. The fundamental is read through a window of the
// same shape at d, so that a room colours both alike.
//
// For the third-octave band [lo, hi) of excitation frequencies (centres
// 1000 * 10^(n / 10) Hz from 20 Hz up, as long as the band lies below half
// the rate), harmonic k's level is the mean power of its window's spectrum
// over [k lo, k hi), less the noise's, against the fundamental's mean power
// over [lo, hi), in dB. It cannot be measured (and is not given) when
//   - out of range: k hi lies above three quarters of the sweep's end (half
//     the rate), or lo below twice its start. The sweep starts and ends
//     abruptly, so harmonic k + 1's response ends sharply at (k + 1) times
//     the start and at the end, and rings; the margins keep the bands clear
//     of that ringing;
//   - below the noise: the noise would make its power uncertain by more
//     than 12 % (half a dB). The noise's power in the band, for a window of
//     the harmonic's length, is read from the stretch of a quarter of the
//     period just before the highest harmonics, where only noise and the
//     linear response's last decay remain, over the band widened by a third
//     of an octave each side. The harmonic's power is what its window holds
//     less that noise, and it varies by sqrt(2 r + 1) / (r sqrt(c)), r its
//     ratio to the noise and c the number of independent values in the band
//     (its width times the window's length): a wide band is read a few dB
//     above the noise, a narrow one at a low frequency needs 20 dB;
//   - swamped: the reverberation that harmonic k + 1's response carries into
//     harmonic k's window comes within 10 dB of harmonic k's power. That
//     carry-over is harmonic k + 1's power in the band times the share of
//     the linear response's energy in the band arriving later than the gap
//     between the two windows (the room's decay in that band).
// THD is 100 sqrt(sum of the measured harmonics' power ratios), in percent,
// given when at least one harmonic of the row is measured.
//
// Harmonics above the fifth are not reported, but their stretch (up to the
// sixth's window) is cleared from the linear response with the others.
// Everything here is plain computation on the caller's thread; it allocates
// its work buffers and FFTW plans on each call (FFTW's planner is not
// re-entrant). No memory: fail_exit with status 1.
#ifndef ROOMTOOLS_HARMONIC_DISTORTION_H
#define ROOMTOOLS_HARMONIC_DISTORTION_H

#include <string>
#include <vector>

#include "spectral/exponential_sweep.h"

inline constexpr int kHighestHarmonic = 5;

enum class harmonic_status { measured, out_of_range, below_noise, swamped };

struct harmonic_level {
    harmonic_status status = harmonic_status::out_of_range;
    double db = 0.0;  // measured only: the harmonic's level against the fundamental
};

// One third-octave band of excitation frequencies.
struct distortion_row {
    const char* name = "";  // nominal centre frequency, as printed ("31.5")
    double centre_hz = 0;   // exact centre 1000 * 10^(n / 10)
    harmonic_level harmonic[kHighestHarmonic - 1];  // H2 .. H5
    bool thd_measured = false;
    double thd_pct = 0;
};

struct harmonic_analysis {
    // sweep.period samples: the linear impulse response, lag 0 at index 0
    // (the loop's delay kept), with the harmonics' stretch set to zero.
    std::vector<double> linear;
    // The direct sound's lag, 0 .. period - 1.
    int onset = 0;
    // The stretch set to zero: lags gate_begin .. gate_end - 1, read
    // periodically (index (lag mod period)); gate_end - gate_begin is less
    // than a third of the period, gate_end <= onset.
    int gate_begin = 0;
    int gate_end = 0;
    std::vector<distortion_row> rows;  // lowest band first
};

// Analyses one period of a steady-state response to the sweep: `response`
// and `inverse` hold sweep.period samples each, `inverse` the periodic
// inverse from exponential_sweep_inverse. Neither is changed. A sweep whose
// harmonics' stretch takes half the period or more (never one from
// exponential_sweep_fit) is a programming error (status 1).
harmonic_analysis harmonic_analyse(const exponential_sweep& sweep, const double* inverse, const double* response);

// The table of one channel as printed on standard output:
//   # channel <channel>
//   # freq_Hz H2_dB H3_dB H4_dB H5_dB THD_pct
// then one line per row: the name, each level in dB with one decimal and the
// THD in percent with two, "-" for what is not measured.
std::string harmonic_table(int channel, const std::vector<distortion_row>& rows);

// The row of the largest THD, or -1 when no row has one.
int harmonic_largest_thd(const std::vector<distortion_row>& rows);

#endif
