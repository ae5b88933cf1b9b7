// SPDX-License-Identifier: GPL-3.0-or-later
// Band-limited change of a signal's sampling rate (libsoxr, at its highest
// precision, linear phase).
//
// The result is a new signal on the same time axis: its sample k lies at
// time k / out_rate, where the input's sample j lies at j / in_rate, so the
// resampler's own filter delay is already taken out and a signal resampled
// there and back keeps its timing to a small fraction of a sample. The
// input's end is flushed through the filter: the result has
// round(n · out_rate / in_rate) samples.
//
// The rates need not be whole numbers nor in a simple ratio: a capture
// clock's drift (a ratio such as 1.00002) and 44100 ↔ 48000 go through the
// same path. The passband is flat to `passband` times the lower of the two
// Nyquist frequencies (0 < passband < 1) and stops at that Nyquist
// frequency; what lies between is attenuated. The default keeps 95 %.
//
// Inputs are checked before any work: a null input with n > 0, rates that
// are not finite and positive, a ratio beyond 1/256 … 256, a passband out of
// range or a result that would not fit all return false with a reason, and
// leave `out` empty. Nothing here ends the process. Safe to call from
// several threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

inline constexpr double kResamplePassband = 0.95;

bool resample_signal(const double* in, std::size_t n, double in_rate, double out_rate, std::vector<double>& out,
                     std::string& reason, double passband = kResamplePassband);

// The same for single-precision input (a capture kept as it came from the
// card, half the memory of doubles); the result is in doubles.
bool resample_float_signal(const float* in, std::size_t n, double in_rate, double out_rate, std::vector<double>& out,
                           std::string& reason, double passband = kResamplePassband);

// The widest passband the resampler takes: its transition band is at least
// 0.2 % of the Nyquist frequency. A clock's drift needs all of the band it
// can keep, since the rates on both sides are nearly equal.
inline constexpr double kResampleWidestPassband = 0.998;
