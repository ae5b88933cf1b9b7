// SPDX-License-Identifier: GPL-3.0-or-later
// How the streaming module's files meet: device set-up (sndpcm_device.cpp),
// timing (sndpcm_timing.cpp) and the stream threads (sndpcm.cpp). Not for
// callers.
#ifndef ROOMTOOLS_SNDPCM_PARTS_H
#define ROOMTOOLS_SNDPCM_PARTS_H

#include <alsa/asoundlib.h>

// Opens the device and configures it (interleaved S16_LE, exactly the rate
// and channel count, about 100 ms of buffer), then prepares it. Every
// failure is fatal (FAIL_STATUS_DEVICE).
snd_pcm_t* sndpcm_open_device(const char* device, _snd_pcm_stream stream, int samplerate, int nchannel);

// Sleeps that long; nothing for 0 or less.
void sndpcm_sleep_us(long microseconds);
// A steady clock, in nanoseconds.
long long sndpcm_monotonic_ns();

// The channel count of the last playback stream set up, 0 before any.
int sndpcm_playback_channels();

#endif
