// SPDX-License-Identifier: GPL-3.0-or-later
// Streaming between SOUND records and ALSA PCM devices.
//
// The module serves at most one playback stream and one capture stream at a
// time. Each direction is module-wide state: a ring of interleaved samples
// of the channels in use and one background thread that moves blocks between
// the ring and the device from sndpcm_init until sndpcm_close. The handle returned by
// sndpcm_init names the device; the streaming calls serve the attached stream
// of their direction whatever handle they are given.
//
// Devices are opened in blocking mode with interleaved access, exactly the
// requested rate, in the device's own format and channel count: no plug
// layer is added. The format is the first of S32_LE, S24_3LE, S24_LE (24
// bits in the low three bytes of four), FLOAT_LE and S16_LE that the device
// offers with enough channels; the channel count is the smallest the device
// offers that holds the nchannel channels in use (1 to 8). On a device
// opened with more, the unused outputs play silence and the unused inputs
// are dropped; every call below moves the channels in use only. The device
// buffer asked for is about 100 ms, in periods of about a quarter of it but
// at most a quarter of the ring (16384 / n / 4 frames); the device may grant
// other sizes, and they are kept. Every failure prints one "PCM SOUND LIB: "
// line on standard error and ends the process with status 1; no call
// returns an error. A device that offers none of the formats, or not
// enough channels, is refused by a line that names it and what it offers.
//
// Scaling, once, at the module's boundary (x a value, s a device sample):
//   S16_LE    x -> trunc(x * 32767), clipped to +-32767; s -> s / 32768. The
//             two directions are not inverses: a sample passed through both
//             comes out one step nearer zero.
//   24-bit    x -> round(x * 2^23), clipped to -2^23 .. 2^23 - 1; s -> s / 2^23
//   S32_LE    x -> round(x * 2^31), clipped to -2^31 .. 2^31 - 1; s -> s / 2^31
//   FLOAT_LE  x -> x clipped to +-1.0; s -> s clipped to +-1.0
// Rounding is to nearest; NaN gives 0. For the wide formats the directions
// are inverses: a captured sample played back comes out as it went in, and
// a value of whole steps (k / 2^23 at 24 bits) reaches the device exactly.
//
// Threading: call everything from one thread. The records handed in are only
// read (playback) or written (capture) during the call; none is kept.
#ifndef ROOMTOOLS_PCM_H
#define ROOMTOOLS_PCM_H

#include <alsa/asoundlib.h>

#include "audio/sound.h"

// Opens and configures a device (nchannel: the channels in use, 1 to 8) and,
// if that direction has no running stream,
// attaches it and starts the direction's thread. A handle opened while the
// direction already runs is configured and returned but not attached: the
// streaming calls keep serving the first stream.
snd_pcm_t* sndpcm_init(const char* device, _snd_pcm_stream stream, int samplerate, int nchannel);
// The format the handle's device was opened with: "S16_LE", "S32_LE",
// "S24_3LE", "S24_LE" or "FLOAT_LE" (a literal); "" for a handle not set up.
const char* sndpcm_format_name(snd_pcm_t* handle);
// The channel count the handle's device was opened with: at least the
// channels in use; 0 for a handle not set up.
int sndpcm_device_channels(snd_pcm_t* handle);

// Stops and joins the thread of the stream the handle is attached to (it finishes its
// current device transfer; queued playback and untaken capture are dropped),
// then closes the device. A handle attached to nothing is only closed.
void sndpcm_close(snd_pcm_t* handle);

// Queues the first nsample frames of channels 0 .. n-1 of the record behind
// everything queued before (n = the stream's channel count; the record's own
// rate and channel count are not consulted). Returns nsample once all frames
// are queued, 0 at once for an empty record. Blocks only while the ring lacks
// room. A record longer than the ring (16384 / n frames) is queued in pieces,
// in order. Fatal without an attached playback stream.
int sndpcm_playback(snd_pcm_t* handle, SOUND* sound);
// Writes the record straight to the given handle, synchronously, in blocks of
// 1024 / n frames (n = channel count of the last playback stream set up; the
// handle's device may have more, which play silence); no ring, lock or
// thread is involved. Must not be given the handle that the
// playback thread serves. A short or failed write is fatal, and so is a call
// before any playback stream was set up (there is no channel count yet).
int sndpcm_playback_w(snd_pcm_t* handle, SOUND* sound);
// Sleeps, when more than 12287 samples are queued, until about 4096 remain.
void sndpcm_wait();
// Sleeps for the playing time of everything queued plus 1024 samples:
// the ring, and the frames the device itself still held after the thread's
// last write (closing the device would drop those). If the thread has fallen
// behind, it also waits while the queue keeps shrinking and until the device
// has played the last queued frame; it never waits for a stalled stream.
void sndpcm_wait_playback();
// Sleeps for the playing time of nframe frames at the playback rate.
void sndpcm_wait_frame(int nframe);

// Waits until nsample frames of input are available and copies them, from the
// oldest, into buffs[0 .. n-1][0 .. nsample-1] (n = the stream's channel
// count). Returns nsample. A request larger than 15360 / n frames is taken in
// pieces, in order. Fatal without an attached capture stream.
int sndpcm_capture(snd_pcm_t* handle, SOUND* sound);
// Copies at once whatever input is available, at most nsample frames, into
// frame positions 0 onwards; returns the number of frames copied (0 leaves
// the record untouched).
int sndpcm_capture_d(snd_pcm_t* handle, SOUND* sound);

// The ALSA device name for one direction: AUDIO_PLAYBACK_DEVICE or
// AUDIO_CAPTURE_DEVICE when set and not empty, else AUDIO_DEVICE when set and
// not empty, else "hw:0". The result points into the environment or to a
// literal; it stays valid while the environment is not changed.
const char* sndpcm_device_name(_snd_pcm_stream stream);

// The frames the device reports between the program and its converters now
// (snd_pcm_delay): for playback those it holds still to play, for capture
// those it has taken in and not yet handed over. 0 when it cannot tell. May
// be called while the direction's thread streams.
long sndpcm_delay(snd_pcm_t* handle);

// A record with fewer channels than the stream is fatal in every streaming
// call.
//
// Dropouts of the current (or last) stream of each direction, counted from
// its sndpcm_init: device writes of the playback thread that failed or came
// up short (that block or silence is lost), and, for capture, failed device
// reads plus ring overflows that discarded input the caller had not taken.
// Zero means the stream ran without a gap.
long sndpcm_playback_dropouts();
long sndpcm_capture_dropouts();
// The times, from the playback stream's sndpcm_init, that its ring ran dry
// right after queued frames had played, so that the thread played silence
// until more was queued. The end of what a caller queued counts once; a
// caller that keeps the ring filled while its signal plays (irmeter) reads
// any count taken before it stops queueing as a gap inside its signal,
// which no device error shows.
long sndpcm_playback_ring_gaps();

#endif
