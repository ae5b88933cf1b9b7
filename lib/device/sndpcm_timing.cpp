// SPDX-License-Identifier: GPL-3.0-or-later
// The streaming module's computed sleeps and clocks: plain arithmetic, so
// that it can be checked without timing anything.
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "audio/sample16.h"
#include "device/internal/sndpcm_internals.h"
#include "device/sndpcm_parts.h"
#include "device/sndpcm_ring.h"

namespace {
// sndpcm_wait: sleep above this many queued samples, until this many remain.
constexpr int kWaitThreshold = 12287;
// The gap between the two limits makes one long sleep instead of many short ones. With 12288
// samples of 2 channels at 48000 Hz, 8192 samples or 4096 frames must drain, which gives 85333 us.
constexpr int kWaitLeft = 4096;
}  // namespace

void sndpcm_sleep_us(long microseconds)
{
    // usleep takes an unsigned int; no computed sleep comes near its limit.
    constexpr long kLongest = 4'000'000'000L;
    if (microseconds > 0)
        usleep(static_cast<useconds_t>(std::min(microseconds, kLongest)));
}

// Only differences between two readings mean anything, as the clock's starting point is
// unspecified.
long long sndpcm_monotonic_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int sndpcm_lap_end(int nchannel) { return pcm_ring::lap_end(nchannel); }

int sndpcm_block_frames(int nchannel) { return pcm_ring::block_frames(nchannel); }

std::int16_t sndpcm_to_device(double value) { return sample16_from_value(value); }

double sndpcm_from_device(std::int16_t sample) { return sample16_to_value(sample); }

// Sleeps for the missing frames plus one, which more than makes up for the fraction of a
// microsecond cut off by the cast. Needing 1024 frames with 544 free at 48000 Hz gives 481 frames,
// or 10020 us.
long sndpcm_room_sleep_us(int nsample, int free_frames, int samplerate)
{
    if (samplerate <= 0 || nsample <= free_frames)
        return 0;
    return static_cast<long>((static_cast<double>(nsample) - free_frames + 1.0) * 1000000.0 / samplerate);
}

// The same shortfall arithmetic, with frames already captured in place of free ones.
long sndpcm_input_sleep_us(int nsample, int available_frames, int samplerate)
{
    return sndpcm_room_sleep_us(nsample, available_frames, samplerate);
}

long sndpcm_wait_sleep_us(int count, int nchannel, int samplerate)
{
    if (count <= kWaitThreshold || nchannel <= 0 || samplerate <= 0)
        return 0;
    return static_cast<long>(static_cast<double>((count - kWaitLeft) / nchannel) * 1000000.0 / samplerate);
}

// Counts one block of 1024 samples on top of the queue, then the frames in the device; a negative
// device figure counts as 0. An empty ring of 2 channels with 4800 device frames at 48000 Hz gives
// 512 + 4800 frames, or 110666 us.
long sndpcm_wait_playback_sleep_us(int count, int nchannel, int samplerate, long device_frames)
{
    if (nchannel <= 0 || samplerate <= 0)
        return 0;
    const long frames = (count + pcm_ring::kBlockSamples) / nchannel + std::max(device_frames, 0L);
    return static_cast<long>(static_cast<double>(frames) * 1000000.0 / samplerate);
}

long sndpcm_frame_sleep_us(int nframe, int samplerate)
{
    if (nframe <= 0 || samplerate <= 0)
        return 0;
    return static_cast<long>(static_cast<double>(nframe) * 1000000.0 / samplerate);
}
