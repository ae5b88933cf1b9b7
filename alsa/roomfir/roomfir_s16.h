// SPDX-License-Identifier: GPL-3.0-or-later
// Interleaved 16-bit stereo to and from the engine's floats, a block at a
// time: the conversion nearly every stream needs, since most players and
// cards move 16-bit stereo frames. Each function has a scalar twin that
// gives the same samples and the same count bit for bit; the plain names
// take 4 frames at a time with SSE2 where the processor has it (every
// x86-64 does) and are the twins elsewhere.
//
// Scaling: a sample s is the float s / 32768. Back, a float x becomes
// x * 32768 rounded half away from zero, clamped to -32768 .. 32767; x at
// or beyond +32767.5 / 32768 or -32768.5 / 32768 (infinities included)
// counts as clamped, and a NaN becomes 0 without counting.
#ifndef ROOMTOOLS_ROOMFIR_S16_H
#define ROOMTOOLS_ROOMFIR_S16_H

#include <cstdint>

namespace roomfir {

// One float to one sample; a clamped sample adds one to `clamped`. The
// rounding of every 16-bit path, and the twin of the loops below.
std::int16_t s16_of(float x, long long& clamped);

// n frames of two channels: left and right, n floats each, to n interleaved
// frames at out (left first); returns how many samples were clamped.
long long s16_stereo_from_floats(const float* left, const float* right, std::int16_t* out, int n);
long long s16_stereo_from_floats_scalar(const float* left, const float* right, std::int16_t* out, int n);
#if defined(__SSE2__)
// The four-frame loop alone; the plain name takes eight frames at a time
// with AVX2 where the processor has it.
long long s16_stereo_from_floats_sse2(const float* left, const float* right, std::int16_t* out, int n);
#endif

// n interleaved frames of two channels at in to n floats each in left and
// right.
void floats_from_s16_stereo(const std::int16_t* in, float* left, float* right, int n);
void floats_from_s16_stereo_scalar(const std::int16_t* in, float* left, float* right, int n);

}  // namespace roomfir

#endif
