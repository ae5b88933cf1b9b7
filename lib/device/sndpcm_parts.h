// SPDX-License-Identifier: GPL-3.0-or-later
// How the streaming module's files meet: device set-up (sndpcm_device.cpp),
// timing (sndpcm_timing.cpp) and the stream threads (sndpcm.cpp). Not for
// callers.
#ifndef ROOMTOOLS_SNDPCM_PARTS_H
#define ROOMTOOLS_SNDPCM_PARTS_H

#include <alsa/asoundlib.h>

#include "device/sndpcm_format.h"

// What a device was opened with.
struct sndpcm_device_setup {
    pcm_layout format = pcm_layout::s16_le;
    int device_channels = 0;  // >= the channels in use
};

// The devices' channel counts the module takes: a device opened with more
// channels than in use still moves all of them, so its blocks are bounded.
constexpr int kSndpcmMaxDeviceChannels = 256;

// Opens the device and configures it (interleaved, the widest format of
// pcm_layout it offers, exactly the rate, the smallest channel count it
// offers that holds nchannel, about 100 ms of buffer), then prepares it.
// Every failure is fatal (FAIL_STATUS_DEVICE).
snd_pcm_t* sndpcm_open_device(const char* device, _snd_pcm_stream stream, int samplerate, int nchannel,
                              sndpcm_device_setup* setup);
// The format and channel count of a configured handle; false when it cannot
// tell or the format is none of pcm_layout.
bool sndpcm_handle_setup(snd_pcm_t* handle, sndpcm_device_setup* setup);

// Sleeps that long; nothing for 0 or less.
void sndpcm_sleep_us(long microseconds);
// A steady clock, in nanoseconds.
long long sndpcm_monotonic_ns();

// The channel count of the last playback stream set up, 0 before any.
int sndpcm_playback_channels();

#endif
