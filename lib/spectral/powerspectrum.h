// SPDX-License-Identifier: GPL-3.0-or-later
// One-sided power and cross spectra of blocks of N samples, and the
// zero-phase impulse response of a power spectrum.
//
// N must be a power of two (not checked). Inputs are only read; outputs are
// the caller's arrays. The FFT work buffers are module state: they grow to the
// largest N seen and are reused, so these functions are not re-entrant and
// must all be called from one thread. If a buffer cannot be grown,
// "Powerspectrum Lib: Could not allocate work buffers for FFT." is printed and
// the process ends with status 1.
//
// One-sided layout: N/2 + 1 values, index k for frequency k * rate / N. For a
// spectrum Z (unscaled forward FFT) and c = 1 / (N * N):
//   power[0]   = c * Re(Z[0])^2
//   power[k]   = c * (|Z[k]|^2 + |Z[N-k]|^2)   for 0 < k < N/2
//   power[N/2] = c * |Z[N/2]|^2
// With window == 1 each input is multiplied by the Hamming window
// 0.54 - 0.46 cos(6.2831853 i / (N - 1)) over all N samples first; any other
// value means no window.
#ifndef ROOMTOOLS_POWERSPECTRUM_H
#define ROOMTOOLS_POWERSPECTRUM_H

// The power spectrum of n samples into power[0 .. n/2].
void powerspectrum(const double* data, int n, double* power, int window);

// The n-sample linear-phase response whose magnitude response is
// sqrt(power): the real, even spectrum sqrt(power[k]) is transformed back
// (scaled by 1/n) and rotated by n/2, so its zero-time sample lands at index
// n/2 and it is symmetric about it. This does not undo the 1/(n*n) scale or
// the folding of powerspectrum.
void inverse_powerspectrum(int n, const double* power, double* response);

// Folds sqrt(A * conj(B)) (principal root) of the two signals' spectra: the
// interior bins hold (|A[k]||B[k]| + |A[n-k]||B[n-k]|) / (n*n).
void powerspectrum_cross(const double* a, const double* b, int n, double* power, int window);

// With B' = sqrt(A conj B) and C' = sqrt(A conj C), folds sqrt(B' conj C').
void powerspectrum_cross2(const double* a, const double* b, const double* c, int n, double* power, int window);

#endif
