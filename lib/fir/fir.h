// SPDX-License-Identifier: GPL-3.0-or-later
// Streaming FIR filter: one contract, two engines.
//
// A filter holds a kernel h[0 .. ntap-1] and the recent input of one signal.
// Successive fir_process calls on consecutive blocks of that signal give,
// put end to end, the convolution of the signal with the kernel, without
// delay: output position t belongs to input position t,
//
//     out(t) = sum over k of h[k] * s(t - k),   s before the first sample = 0.
//
// Two libraries implement this header; a program links exactly one of them:
//   fir_vect  direct form. Any block length. The sum is formed as an even
//             partial sum (k = 0, 2, 4, ...) and an odd one (k = 1, 3, ...),
//             each accumulated in increasing k from 0.0, then added; the
//             output is therefore bit-identical however the signal is cut into
//             blocks, on every instruction set.
//   fir_FFT   FFT overlap-add. Capacity N = max(256, smallest power of two
//             >= ntap): kernels of up to N taps and blocks of at most N
//             samples per call (a longer block is fatal). Agrees with the
//             direct form to rounding.
//
// Every failure prints one "FIR LIB: " line on standard error and ends the
// process with status 255. Nothing returned is ever null.
//
// Typical use: fir_create, fir_set_kernel, fir_process on consecutive blocks,
// then one more fir_process on as many zeros as the kernel is long to flush
// the convolution tail; fir_clear_data before the next signal; fir_delete.
#ifndef ROOMTOOLS_FIR_H
#define ROOMTOOLS_FIR_H

#include "audio/sound.h"

// The filter record. Callers hold only pointers; its first 16 bytes are the
// identity tag ("FIR" and a NUL), checked by fir_delete.
struct _fir;

// A filter for a kernel of ntap coefficients, with zero kernel and zero
// history. ndata is the longest block the caller means to pass (a hint; the
// engines do not depend on it). The caller owns the filter until fir_delete.
_fir* fir_create(int ntap, int ndata);

// Loads h[0 .. count-1] as the first count coefficients; the history is kept,
// so the kernel may change between blocks. Where count is below the tap
// count, fir_vect keeps the later coefficients as they were, whereas fir_FFT
// replaces the whole kernel (later coefficients become 0). Coefficients
// beyond the filter's tap count (fir_vect) or capacity (fir_FFT) are ignored.
void fir_set_kernel(_fir* fir, const double* h, int count);

// Returns the history to zero, as after fir_create; the kernel is kept.
void fir_clear_data(_fir* fir);

// Filters count samples of in into count samples of out and advances the
// history. in and out must not overlap. count <= 0 does nothing. fir_FFT
// ends the process when count exceeds its capacity N.
void fir_process(_fir* fir, int count, const double* in, double* out);

// A new, independent filter with the same kernel and history: it filters
// exactly as the source would from here on.
_fir* fir_copy(_fir* fir);

// Frees the filter. Null is ignored; a record without the "FIR" tag is fatal.
void fir_delete(_fir* fir);

// Argument block of one channel of fir_process_thread.
struct _fir_channel {
    int count;
    _fir* filter;
    const double* input;
    double* output;
};

// Thread body: fir_process on one argument block (a _fir_channel*).
// Returns null.
void* FirThread(void* arg);

// Filters channel c of in with firs[c] into channel c of out, for every
// channel of in, one thread per channel, and returns when all are done.
// firs must hold in->nchannel distinct filters; out needs at least as many
// channels and samples as in. More than 8 channels is fatal; 0 does nothing.
// A channel whose thread cannot be started is filtered on the calling thread.
void fir_process_thread(_fir** firs, SOUND* in, SOUND* out);

#endif
