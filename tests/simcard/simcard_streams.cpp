// SPDX-License-Identifier: GPL-3.0-or-later
#include "simcard_streams.h"

#include <algorithm>
#include <cerrno>
#include <random>

namespace simcard_streams {

// Returns 0 with the PCM prepared, or the first negative error code. After a failed setup the
// handle stays in pcm for its close or destructor, so pcm must not hold an open handle on entry:
// it would be overwritten.
int open_pcm(Pcm& pcm, const char* name, snd_pcm_stream_t stream, unsigned int rate, unsigned int channels,
             Buffer buffer)
{
    int err = snd_pcm_open(&pcm.handle, name, stream, 0);
    if (err < 0)
        return err;
    snd_pcm_hw_params_t* params = nullptr;
    snd_pcm_hw_params_alloca(&params);
    unsigned int granted = rate;
    if ((err = snd_pcm_hw_params_any(pcm.handle, params)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm.handle, params, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm.handle, params, SND_PCM_FORMAT_S16_LE)) < 0 ||
        (err = snd_pcm_hw_params_set_rate_near(pcm.handle, params, &granted, nullptr)) < 0)
        return err;
    // The near call succeeds even when it has to pick another rate, such as 48000 for 44100, so
    // the exact rate is enforced here.
    if (granted != rate)
        return -EINVAL;
    if ((err = snd_pcm_hw_params_set_channels(pcm.handle, params, channels)) < 0)
        return err;
    if (buffer == Buffer::asked_for) {
        snd_pcm_uframes_t frames = rate / 10;
        if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm.handle, params, &frames)) < 0)
            return err;
        // Taken from the buffer just granted, not from the one requested, so the period keeps its
        // proportion when the device moves the size.
        snd_pcm_uframes_t period = frames / 4;
        if ((err = snd_pcm_hw_params_set_period_size_near(pcm.handle, params, &period, nullptr)) < 0)
            return err;
    }
    if ((err = snd_pcm_hw_params(pcm.handle, params)) < 0)
        return err;
    return snd_pcm_prepare(pcm.handle);
}

Samples random_frames(std::size_t frames, unsigned int channels, unsigned int seed, int peak)
{
    // The same seed repeats the same samples within a build. A peak above 32767 would not fit the
    // cast below.
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> value(-peak, peak);
    Samples s(frames * channels);
    for (auto& v : s)
        v = static_cast<std::int16_t>(value(gen));
    return s;
}
long find_signal(const Samples& captured, const Samples& signal, unsigned int channels, std::size_t from, std::size_t span)
{
    // Counted in samples, 64 for two channels; signal must hold at least that many, as its length
    // is not checked.
    const std::size_t probe = 32 * channels;
    // The second condition keeps the comparison inside captured, so a span reaching past its end
    // just ends the search early.
    for (std::size_t d = from; d < from + span && (d * channels + probe) <= captured.size(); ++d)
        if (std::equal(signal.begin(), signal.begin() + static_cast<long>(probe), captured.begin() + static_cast<long>(d * channels)))
            return static_cast<long>(d);
    return -1;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace simcard_streams
