// SPDX-License-Identifier: GPL-3.0-or-later
// Device set-up, and the calls that talk to a device without the stream
// threads: the device name, its delay, and the synchronous write.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "audio/sample16.h"
#include "base/fail.h"
#include "device/pcm.h"
#include "device/sndpcm_messages.h"
#include "device/sndpcm_parts.h"
#include "device/sndpcm_ring.h"

namespace {

// The device buffer asked for: a tenth of a second, in four periods.
constexpr int kBuffersPerSecond = 10;
constexpr snd_pcm_uframes_t kPeriodsPerBuffer = 4;
constexpr snd_pcm_uframes_t kPeriodsPerRing = 4;
// The rings' spare tail and the SOUND record both end at 8 channels.
constexpr int kMaxChannels = 8;

// A device left to its defaults takes the largest buffer it has, seconds on
// many cards: the loop delay then outgrows a measurement period. Ask for about
// 100 ms in periods of about a quarter of it, and take what the device
// grants; a device that cannot come near keeps its own choice. The device
// moves a period at a time, so a period is also kept within a quarter of the
// ring: a longer burst would empty the playback ring before the caller
// refills it (the thread then plays silence) or overflow the capture ring.
void request_buffer(snd_pcm_t* handle, snd_pcm_hw_params_t* params, int samplerate, int nchannel)
{
    snd_pcm_uframes_t buffer = static_cast<snd_pcm_uframes_t>(samplerate / kBuffersPerSecond);
    if (snd_pcm_hw_params_set_buffer_size_near(handle, params, &buffer) < 0)
        return;
    const auto ring_frames = static_cast<snd_pcm_uframes_t>(pcm_ring::kSamples / nchannel);
    snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(
        std::min(buffer / kPeriodsPerBuffer, ring_frames / kPeriodsPerRing), 1);
    snd_pcm_hw_params_set_period_size_near(handle, params, &period, nullptr);
}

[[noreturn]] void device_failure(const char* format, int result)
{
    fail_exit(FAIL_STATUS_DEVICE, format, snd_strerror(result));
}

}  // namespace

snd_pcm_t* sndpcm_open_device(const char* device, _snd_pcm_stream stream, int samplerate, int nchannel)
{
    using namespace sndpcm_msg;
    if (device == nullptr || (stream != SND_PCM_STREAM_PLAYBACK && stream != SND_PCM_STREAM_CAPTURE))
        fail_exit(FAIL_STATUS_DEVICE, kOpen, device != nullptr ? device : "", snd_strerror(-EINVAL));
    snd_pcm_t* handle = nullptr;
    int result = snd_pcm_open(&handle, device, stream, 0);
    if (result < 0)
        fail_exit(FAIL_STATUS_DEVICE, kOpen, device, snd_strerror(result));
    snd_pcm_hw_params_t* params = nullptr;
    if ((result = snd_pcm_hw_params_malloc(&params)) < 0)
        device_failure(kParamsAlloc, result);
    if ((result = snd_pcm_hw_params_any(handle, params)) < 0)
        device_failure(kParamsAny, result);
    if ((result = snd_pcm_hw_params_set_access(handle, params, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        device_failure(kAccess, result);
    if ((result = snd_pcm_hw_params_set_format(handle, params, SND_PCM_FORMAT_S16_LE)) < 0)
        device_failure(kFormat, result);
    // A nearby rate would change the pitch and every time computed from it.
    unsigned int rate = samplerate > 0 ? static_cast<unsigned int>(samplerate) : 0;
    if ((result = snd_pcm_hw_params_set_rate_near(handle, params, &rate, nullptr)) < 0)
        device_failure(kRate, result);
    if (samplerate <= 0 || rate != static_cast<unsigned int>(samplerate))
        fail_exit(FAIL_STATUS_DEVICE, kRateRefused, samplerate);
    if (nchannel < 1 || nchannel > kMaxChannels)
        device_failure(kChannels, -EINVAL);
    if ((result = snd_pcm_hw_params_set_channels(handle, params, static_cast<unsigned int>(nchannel))) < 0)
        device_failure(kChannels, result);
    request_buffer(handle, params, samplerate, nchannel);
    if ((result = snd_pcm_hw_params(handle, params)) < 0)
        device_failure(kParams, result);
    snd_pcm_hw_params_free(params);
    if ((result = snd_pcm_prepare(handle)) < 0)
        device_failure(kPrepare, result);
    return handle;
}

int sndpcm_playback_w(snd_pcm_t* handle, SOUND* sound)
{
    const int n = sndpcm_playback_channels();
    if (n <= 0)
        fail_exit(FAIL_STATUS_DEVICE, "%s", sndpcm_msg::kNoPlayback);
    if (sound == nullptr || sound->nchannel < n)
        fail_exit(FAIL_STATUS_DEVICE, sndpcm_msg::kRecord, n);
    if (handle == nullptr)
        device_failure(sndpcm_msg::kWrite, -EBADFD);
    const int block = pcm_ring::block_frames(n);
    std::int16_t buffer[pcm_ring::kBlockSamples];
    int written = 0;
    while (written < sound->nsample) {
        const int frames = std::min(block, sound->nsample - written);
        for (int i = 0; i < frames; ++i)
            for (int j = 0; j < n; ++j)
                buffer[i * n + j] = sample16_from_value(sound->buffs[j][written + i]);
        const snd_pcm_sframes_t result = snd_pcm_writei(handle, buffer, static_cast<snd_pcm_uframes_t>(frames));
        if (result != frames)
            device_failure(sndpcm_msg::kWrite, static_cast<int>(result));
        written += frames;
    }
    return written;
}

const char* sndpcm_device_name(_snd_pcm_stream stream)
{
    const char* own = std::getenv(stream == SND_PCM_STREAM_CAPTURE ? "AUDIO_CAPTURE_DEVICE" : "AUDIO_PLAYBACK_DEVICE");
    if (own != nullptr && *own != '\0')
        return own;
    const char* both = std::getenv("AUDIO_DEVICE");
    if (both != nullptr && *both != '\0')
        return both;
    return "hw:0";
}

long sndpcm_delay(snd_pcm_t* handle)
{
    snd_pcm_sframes_t frames = 0;
    if (handle == nullptr || snd_pcm_delay(handle, &frames) != 0)
        return 0;
    return std::max<long>(frames, 0);
}
