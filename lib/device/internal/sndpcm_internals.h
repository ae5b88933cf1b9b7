// SPDX-License-Identifier: GPL-3.0-or-later
// The streaming module's internals: its computed sleeps, conversions and
// ring state (the ring itself is device/sndpcm_ring.h). Programs use pcm.h only.
//
// The computed sleeps and conversions are plain functions so that their
// arithmetic can be checked without timing anything; the stream snapshot
// shows the module-wide state of one direction.
#ifndef ROOMTOOLS_SNDPCM_INTERNALS_H
#define ROOMTOOLS_SNDPCM_INTERNALS_H

#include <cstdint>

#include "device/pcm.h"

// Ring geometry for n channels: the sample index at which a lap ends (the
// smallest multiple of n that is at least 16384) and the frames of one block.
int sndpcm_lap_end(int nchannel);
int sndpcm_block_frames(int nchannel);

std::int16_t sndpcm_to_device(double value);
double sndpcm_from_device(std::int16_t sample);

// Microseconds, truncated toward zero.
// sndpcm_playback short of room: nsample frames wanted, free_frames free.
long sndpcm_room_sleep_us(int nsample, int free_frames, int samplerate);
// sndpcm_capture short of input: nsample frames wanted, available_frames there.
long sndpcm_input_sleep_us(int nsample, int available_frames, int samplerate);
// sndpcm_wait with count samples queued (0 when it returns at once).
long sndpcm_wait_sleep_us(int count, int nchannel, int samplerate);
// sndpcm_wait_playback with count samples queued in the ring and
// device_frames frames still held by the device.
long sndpcm_wait_playback_sleep_us(int count, int nchannel, int samplerate, long device_frames);
// sndpcm_wait_frame.
long sndpcm_frame_sleep_us(int nframe, int samplerate);

struct sndpcm_stream_snapshot {
    snd_pcm_t* handle;   // the attached handle, null when none
    bool running;        // the direction's thread runs (started, not yet joined)
    int samplerate;
    int nchannel;
    int count;           // samples queued
    int rp;
    int wp;
    // Among the 16384 ring samples; -1 for capture while its thread runs,
    // since that thread reads the device into the ring outside the lock.
    int nonzero_ring_samples;
};
// Taken under the direction's lock; all zero before the first sndpcm_init.
sndpcm_stream_snapshot sndpcm_playback_snapshot();
sndpcm_stream_snapshot sndpcm_capture_snapshot();

#endif
