// SPDX-License-Identifier: GPL-3.0-or-later
// Sound records, WAVE files and headerless sample files.
//
// A SOUND holds up to eight channels of double samples that share one length
// and one sampling rate. Full scale is +-1.0. Every function here either
// succeeds or prints one "SOUND LIB: " line on standard error and ends the
// process: records and WAVE files exit with status 255, the raw readers with
// status 1. Nothing returned is ever null.
#ifndef ROOMTOOLS_SOUND_H
#define ROOMTOOLS_SOUND_H

#include <cstdio>
#include <memory>

typedef double adouble;

enum { SOUND_MAX_CHANNELS = 8 };

typedef struct _sound {
    char ID[16];          // "SOUND\0" in the first six bytes; checked by sound_delete
    int nchannel;         // channels in use, 0 .. 8
    int nsample;          // samples per channel; a caller may lower it, never raise it
    int samplerate;       // Hz
    adouble* buffs[8];    // per channel: nsample doubles on a 32-byte boundary, owned by the record
    adouble* bbuffs[8];   // per channel: the allocated block (nsample * 8 + 64 bytes) behind buffs
} SOUND;

// A new record of zeroed samples. Refuses more than 8 channels, a negative
// count and a size that cannot be represented (exit 255).
SOUND* sound_create(int nchannel, int nsample, int samplerate);
// Frees the record and every allocated channel block (all eight entries are
// examined, whatever nchannel says). Null is ignored; a record whose tag is
// not "SOUND" is fatal.
void sound_delete(SOUND* sound);
// Scales in place so that the sum of squares over all channels equals
// nchannel. An all-zero record is left as it is.
void sound_normalize(SOUND* sound);
// Total energy divided by nchannel (not by nsample).
double sound_power(SOUND* sound);
// (plain sum of all samples / nchannel) squared.
double sound_power2(SOUND* sound);

// Writes the record as RIFF/WAVE: format 1 = 16-bit PCM, 3 = 32-bit float.
// Samples beyond +-1.0 are clipped in the caller's record before they are
// converted; NaN is stored as 0. A block of 256 zero samples follows the data
// chunk. The file is written through WAVE_OUT below: it appears under its
// name only once it is complete, and a failed write leaves nothing.
void wave_write(SOUND* sound, const char* filename, int format);
// Reads a WAVE file: 16/24/32-bit integer PCM, 32/64-bit float, plain or
// WAVE_FORMAT_EXTENSIBLE. Integers are scaled by 2^-(bits-1). A sampling
// rate outside 1 Hz .. 768 kHz is refused, as every malformed header is. A
// data chunk may claim no more than a regular file holds; from a pipe the
// record grows as the samples come, so a claim costs nothing before them.
SOUND* wave_read(const char* filename);

// wave_read on a stream that the caller opened (and closes): for a file
// checked as it was opened (regular_file_open). Pipes are read as they come.
SOUND* wave_read_stream(std::FILE* file, const char* filename);

// The channel count that a regular WAVE file's header states (its last
// "fmt " chunk before the data), read without taking the file in and
// without ending the process: for a program that refuses such a file with
// a message of its own before wave_read would. -1 when the header cannot be
// read that far, or for a pipe, which may be read only once; wave_read then
// names the fault.
int wave_channels(const char* filename);

// True when a WAVE file of nchannel x nsample samples in format 1 or 3 can
// be written (its data chunk stays below 2 GiB).
bool wave_fits(int nchannel, long long nsample, int format);

// The WAVE_HEADER_BYTES bytes that open a WAVE file of data_size bytes of
// samples in format 1 or 3: RIFF, a plain 16-byte fmt chunk, and the data
// chunk's header. Every writer of WAVE files in the suite starts its files
// with it; data_size must fit a WAVE file (the caller checks).
enum { WAVE_HEADER_BYTES = 44 };
void wave_header(unsigned char* header, int nchannel, int samplerate, unsigned long long data_size, int format);

// WAVE files block by block, for signals too long to hold in memory.
//
// WAVE_IN reads a file a block at a time. wave_in_open checks the header
// exactly as wave_read does (same messages and exit status) and allocates
// room for blocks of up to max_frames frames. wave_in_next moves to the next
// block (max_frames frames, fewer at the end, 0 after it) and returns its
// length. wave_in_frames reads frames first .. first+count-1 of that block
// and decodes them into channels[c][first ..], one array per channel;
// disjoint ranges may be read on different threads. A file that ends early
// is fatal as in wave_read. A pipe is read in order, a block at a time by
// wave_in_next; wave_in_seekable tells whether the file could be opened and
// read again (a regular file) or not (a pipe).
//
// wave_in_frames never ends the process, since it may run on a worker
// thread: a failed read is kept and reported, fatally, by the next
// wave_in_next or wave_in_close, which the calling thread makes once its
// workers have returned.
typedef struct _wave_in WAVE_IN;
WAVE_IN* wave_in_open(const char* filename, int max_frames);
int wave_in_nchannel(const WAVE_IN* in);
int wave_in_nsample(const WAVE_IN* in);
int wave_in_samplerate(const WAVE_IN* in);
int wave_in_block(const WAVE_IN* in);  // max_frames
int wave_in_next(WAVE_IN* in);
void wave_in_frames(WAVE_IN* in, double* const* channels, int first, int count);
bool wave_in_seekable(const WAVE_IN* in);
void wave_in_close(WAVE_IN* in);

// WAVE_OUT writes a 32-bit float WAVE file of nchannel x nsample samples a
// block at a time. The file appears under its name only when it is complete:
// until wave_out_close it is written under a temporary name in the same
// folder (".<name>.XXXXXX"), and a process that ends before (a fatal error,
// exit, SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGXFSZ) removes it. A
// destination that exists and is not a regular file (a device, a pipe) gets
// the finished file copied into it at the end instead. Up to
// WAVE_OUT_MAX_OPEN files may be open for writing at once (wave_write's
// included); wave_out_open refuses a file too large for WAVE (the wave_write
// message); every failure is fatal with the wave_write messages and status
// 255.
//
// wave_out_frames writes frames first .. first+count-1 of the current block
// (first + count <= max_frames) from channels[c][first ..], one array per
// channel; disjoint ranges may be written from different threads. NaN
// becomes 0 and magnitudes beyond the float range are limited to it.
// wave_out_next ends the current block, of count frames; wave_out_rewind
// goes back to the first frame, to write the samples again.
// wave_out_scale multiplies the part-th of nparts shares of the samples
// written by factor and clips them to +-1.0, as wave_write would, rewriting
// the file in place; different parts may run on different threads. Each
// part works in its own share of the block: with more parts than max_frames,
// the first max_frames parts take all the frames and the others do nothing.
// wave_out_close writes the trailing block and gives the file its name; all
// nsample frames must have been written. wave_out_abandon gives up a file
// before it is complete: the temporary is removed, nothing is written.
//
// wave_out_frames and wave_out_scale never end the process, since they may
// run on worker threads: a failed write is kept and reported, fatally, by the
// next wave_out_next, wave_out_rewind or wave_out_close, which the calling
// thread makes once its workers have returned.
enum { WAVE_OUT_MAX_OPEN = 16 };
typedef struct _wave_out WAVE_OUT;
WAVE_OUT* wave_out_open(const char* filename, int nchannel, int nsample, int samplerate, int max_frames);
void wave_out_frames(WAVE_OUT* out, const double* const* channels, int first, int count);
void wave_out_next(WAVE_OUT* out, int count);
void wave_out_rewind(WAVE_OUT* out);
void wave_out_scale(WAVE_OUT* out, double factor, int part, int nparts);
void wave_out_close(WAVE_OUT* out);
void wave_out_abandon(WAVE_OUT* out);

// Headerless one-channel files: 16-bit little-endian PCM, or 64-bit doubles.
// With normalize != 0 the sample of largest magnitude becomes +-1.0; an
// all-zero file then stays zero.
SOUND* pcm_read(const char* filename, int samplerate, int normalize);
SOUND* double_read(const char* filename, int samplerate, int normalize);

// The one owner of a record in C++ code: releases it with sound_delete.
struct sound_deleter {
    void operator()(SOUND* sound) const { sound_delete(sound); }
};
using sound_ptr = std::unique_ptr<SOUND, sound_deleter>;

#endif
