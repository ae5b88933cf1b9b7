// SPDX-License-Identifier: GPL-3.0-or-later
// The framing shared by the frequency-domain modules.
//
// Transform size: the smallest power of two that is at least twice the
// signal length, and never below 128, so that a signal centred in the
// zero-filled frame does not wrap.
//
// Window: the Hamming window 0.54 - 0.46 cos(2π j / (M - 1)) over the M
// windowed samples, with 2π to eight digits (6.2831853), as every filter and
// spectrum made so far was computed; refining it would change every output
// in its last bits.
#ifndef ROOMTOOLS_FFT_FRAME_H
#define ROOMTOOLS_FFT_FRAME_H

constexpr double kFftTwoPi = 6.2831853;

// Largest frame whose interleaved complex buffer (2 * frame doubles) still
// has an int-sized index.
constexpr long long kFftFrameLimit = 1LL << 29;

// The frame for nsample samples, or 0 when it would exceed kFftFrameLimit.
int fft_frame_size(int nsample);

// The frame for nsample samples; when it would exceed kFftFrameLimit,
// too_large is called, which ends the process with the caller's own message.
int fft_frame_size_or(int nsample, void (*too_large)());

// The window's weight of sample j of length; 1 for a length below 2.
double fft_frame_hamming(int j, int length);

#endif
