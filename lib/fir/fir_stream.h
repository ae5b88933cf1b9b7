// SPDX-License-Identifier: GPL-3.0-or-later
// Streaming convolution of a WAVE file with a kernel: the input is read,
// filtered and written a block at a time, so memory does not grow with its
// length. Each input channel goes through a filter of the FFT engine
// (fir_FFT.h), with the kernel's first channel or, per channel, with the
// kernel channel of the same number; the output holds the full convolution,
// input length + kernel length frames, written through WAVE_OUT.
//
// Two levels:
// - FIR_STREAM_NORMALISE: the kernel is divided beforehand by the largest sum
//   of its magnitudes, which keeps every stored sample within the input's own
//   range, and so within a float: input beyond +-FLT_MAX ends the run. The run reports the largest magnitude written; the
//   caller then rescales the written samples in place (fir_stream_scale).
// - FIR_STREAM_KEEP_LEVEL: the kernel as it is; samples beyond full scale are
//   clipped to +-1.0 as they are written, and counted.
//
// Threads: the channels are filtered on a thread each, and reading and
// writing are cut into parts by frames, each on a thread, the writing of one
// block going with the reading of the next (base/channel_threads.h). Workers
// never end the process: a failed read or write is reported by the calling
// thread's next WAVE_IN/WAVE_OUT call, and samples that are not finite end
// the run with a result the caller words as its refusal.
//
// The stream keeps a pointer to the kernel record, which must outlive it.
// Everything is allocated by fir_stream_create; a run allocates nothing.
#ifndef ROOMTOOLS_FIR_STREAM_H
#define ROOMTOOLS_FIR_STREAM_H

#include "audio/sound.h"

enum fir_stream_level { FIR_STREAM_NORMALISE, FIR_STREAM_KEEP_LEVEL };

enum fir_stream_outcome {
    FIR_STREAM_DONE,         // every frame written
    FIR_STREAM_NOT_FINITE,   // the input holds NaN or an infinity; the output is incomplete
    FIR_STREAM_BEYOND_FLOAT, // the input holds magnitudes beyond FLT_MAX; the output is incomplete
    FIR_STREAM_OUT_OF_RANGE, // the filtered result is not a finite number; the output is incomplete
};

struct fir_stream_result {
    fir_stream_outcome outcome;
    double peak;        // largest magnitude written (before clipping), over all channels
    long long clipped;  // FIR_STREAM_KEEP_LEVEL: samples clipped to +-1.0
};

typedef struct _fir_stream FIR_STREAM;

// Frames per block for a kernel of kernel_length samples: whole filter
// blocks, at least 64k frames, so that a short kernel does not cost a thread
// start and a system call every 256 frames. Open the input with it.
int fir_stream_block(int kernel_length);

// A stream for nchannel input channels (1 .. 8) in blocks of `block` frames
// (from fir_stream_block). per_channel != 0 takes kernel channel c for input
// channel c; the kernel must then have nchannel channels. The kernel's
// samples must be finite and it must hold at least one sample.
FIR_STREAM* fir_stream_create(const SOUND* kernel, int per_channel, int nchannel, int block, fir_stream_level level);

// Filters the whole input, opened and not yet read, into out (opened for
// the input's channels and length + kernel length frames, blocks of the
// stream's block); closes the input. A second run starts from a clean
// history at the gain set by fir_stream_set_gain.
fir_stream_result fir_stream_run(FIR_STREAM* stream, WAVE_IN* in, WAVE_OUT* out);

// The factor the kernel is multiplied by (FIR_STREAM_NORMALISE: 1 / the
// largest sum of magnitudes; 1 for FIR_STREAM_KEEP_LEVEL), and a new one for
// the next run.
double fir_stream_gain(const FIR_STREAM* stream);
void fir_stream_set_gain(FIR_STREAM* stream, double gain);

// Multiplies everything written by factor and clips to +-1.0, in parts on
// threads of their own (wave_out_scale).
void fir_stream_scale(const FIR_STREAM* stream, WAVE_OUT* out, double factor);

void fir_stream_delete(FIR_STREAM* stream);

#endif
