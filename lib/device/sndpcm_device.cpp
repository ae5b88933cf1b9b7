// SPDX-License-Identifier: GPL-3.0-or-later
// Device set-up, and the calls that talk to a device without the stream
// threads: the device name, its delay, and the synchronous write.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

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
// The synchronous write's stack buffer: a block of 8 channels of 4 bytes.
constexpr int kDirectWriteBytes = pcm_ring::kBlockSamples * 4;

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

snd_pcm_format_t alsa_format(pcm_layout f)
{
    switch (f) {
    case pcm_layout::s32_le: return SND_PCM_FORMAT_S32_LE;
    case pcm_layout::s24_3le: return SND_PCM_FORMAT_S24_3LE;
    case pcm_layout::s24_le: return SND_PCM_FORMAT_S24_LE;
    case pcm_layout::float_le: return SND_PCM_FORMAT_FLOAT_LE;
    case pcm_layout::s16_le: break;
    }
    return SND_PCM_FORMAT_S16_LE;
}

// What the device offers within params: every format, then the channel range.
std::string offers(snd_pcm_t* handle, const snd_pcm_hw_params_t* params)
{
    std::string text;
    for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
        const auto format = static_cast<snd_pcm_format_t>(f);
        const char* name = snd_pcm_format_name(format);
        if (name == nullptr || snd_pcm_hw_params_test_format(handle, const_cast<snd_pcm_hw_params_t*>(params), format) != 0)
            continue;
        text += (text.empty() ? "" : ", ") + std::string(name);
    }
    if (text.empty())
        text = "no format";
    unsigned int least = 0, most = 0;
    snd_pcm_hw_params_get_channels_min(params, &least);
    snd_pcm_hw_params_get_channels_max(params, &most);
    text += " with " + std::to_string(least);
    if (most != least)
        text += " to " + std::to_string(most);
    return text + (most == 1 ? " channel" : " channels");
}

// The first format of the preference list that the device offers with at
// least nchannel channels; false when there is none, with *any_format telling
// whether a format of the list was there at all.
bool choose_format(snd_pcm_t* handle, snd_pcm_hw_params_t* params, int nchannel, pcm_layout* chosen, bool* any_format)
{
    snd_pcm_hw_params_t* trial = nullptr;
    snd_pcm_hw_params_alloca(&trial);
    *any_format = false;
    for (const pcm_layout f : kPcmLayouts) {
        if (snd_pcm_hw_params_test_format(handle, params, alsa_format(f)) != 0)
            continue;
        *any_format = true;
        snd_pcm_hw_params_copy(trial, params);
        unsigned int most = 0;
        if (snd_pcm_hw_params_set_format(handle, trial, alsa_format(f)) < 0 ||
            snd_pcm_hw_params_get_channels_max(trial, &most) < 0 || most < static_cast<unsigned int>(nchannel))
            continue;
        *chosen = f;
        return true;
    }
    return false;
}

}  // namespace

snd_pcm_t* sndpcm_open_device(const char* device, _snd_pcm_stream stream, int samplerate, int nchannel,
                              sndpcm_device_setup* setup)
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
    // A nearby rate would change the pitch and every time computed from it.
    unsigned int rate = samplerate > 0 ? static_cast<unsigned int>(samplerate) : 0;
    if ((result = snd_pcm_hw_params_set_rate_near(handle, params, &rate, nullptr)) < 0)
        device_failure(kRate, result);
    if (samplerate <= 0 || rate != static_cast<unsigned int>(samplerate))
        fail_exit(FAIL_STATUS_DEVICE, kRateRefused, samplerate);
    if (nchannel < 1 || nchannel > kMaxChannels)
        device_failure(kChannels, -EINVAL);
    // The device's own format and channel count: what it does not offer is
    // never converted by a plug layer here, but at the module's boundary.
    pcm_layout format = pcm_layout::s16_le;
    bool any_format = false;
    if (!choose_format(handle, params, nchannel, &format, &any_format))
        fail_exit(FAIL_STATUS_DEVICE, any_format ? kChannelOffers : kFormatOffers, device, offers(handle, params).c_str(),
                  nchannel);
    if ((result = snd_pcm_hw_params_set_format(handle, params, alsa_format(format))) < 0)
        device_failure(kFormat, result);
    unsigned int channels = static_cast<unsigned int>(nchannel);
    if (snd_pcm_hw_params_set_channels_min(handle, params, &channels) < 0 ||
        snd_pcm_hw_params_set_channels_first(handle, params, &channels) < 0 ||
        channels > static_cast<unsigned int>(kSndpcmMaxDeviceChannels))
        fail_exit(FAIL_STATUS_DEVICE, kChannelOffers, device, offers(handle, params).c_str(), nchannel);
    request_buffer(handle, params, samplerate, nchannel);
    if ((result = snd_pcm_hw_params(handle, params)) < 0)
        device_failure(kParams, result);
    snd_pcm_hw_params_free(params);
    if ((result = snd_pcm_prepare(handle)) < 0)
        device_failure(kPrepare, result);
    setup->format = format;
    setup->device_channels = static_cast<int>(channels);
    return handle;
}

bool sndpcm_handle_setup(snd_pcm_t* handle, sndpcm_device_setup* setup)
{
    if (handle == nullptr)
        return false;
    snd_pcm_hw_params_t* params = nullptr;
    snd_pcm_hw_params_alloca(&params);
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    unsigned int channels = 0;
    if (snd_pcm_hw_params_current(handle, params) < 0 || snd_pcm_hw_params_get_format(params, &format) < 0 ||
        snd_pcm_hw_params_get_channels(params, &channels) < 0)
        return false;
    for (const pcm_layout f : kPcmLayouts) {
        if (alsa_format(f) == format) {
            setup->format = f;
            setup->device_channels = static_cast<int>(channels);
            return true;
        }
    }
    return false;
}

const char* sndpcm_format_name(snd_pcm_t* handle)
{
    sndpcm_device_setup setup;
    return sndpcm_handle_setup(handle, &setup) ? pcm_layout_name(setup.format) : "";
}

int sndpcm_device_channels(snd_pcm_t* handle)
{
    sndpcm_device_setup setup;
    return sndpcm_handle_setup(handle, &setup) ? setup.device_channels : 0;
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
    sndpcm_device_setup setup;
    if (!sndpcm_handle_setup(handle, &setup) || setup.device_channels < n)
        device_failure(sndpcm_msg::kWrite, -EBADFD);
    // Blocks of 1024 / n frames, fewer where the device's frames are wider
    // than the stack buffer takes.
    std::int32_t words[pcm_ring::kBlockSamples];
    unsigned char buffer[kDirectWriteBytes];
    const int frame_bytes = setup.device_channels * pcm_layout_bytes(setup.format);
    const int block = std::max(1, std::min(pcm_ring::block_frames(n), kDirectWriteBytes / frame_bytes));
    int written = 0;
    while (written < sound->nsample) {
        const int frames = std::min(block, sound->nsample - written);
        for (int i = 0; i < frames; ++i)
            for (int j = 0; j < n; ++j)
                words[i * n + j] = pcm_encode(sound->buffs[j][written + i], setup.format);
        pcm_pack(words, frames, n, buffer, setup.device_channels, setup.format);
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
