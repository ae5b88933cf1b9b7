// Sound records, WAVE files and headerless sample files.
//
// A SOUND holds up to eight channels of double samples that share one length
// and one sampling rate. Full scale is +-1.0. Every function here either
// succeeds or prints one "SOUND LIB: " line on standard error and ends the
// process: records and WAVE files exit with status 255, the raw readers with
// status 1. Nothing returned is ever null.
#ifndef ROOMTOOLS_SOUND_H
#define ROOMTOOLS_SOUND_H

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
// converted. A block of 256 zero samples follows the data chunk.
void wave_write(SOUND* sound, const char* filename, int format);
// Reads a WAVE file: 16/24/32-bit integer PCM, 32/64-bit float, plain or
// WAVE_FORMAT_EXTENSIBLE. Integers are scaled by 2^-(bits-1).
SOUND* wave_read(const char* filename);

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
