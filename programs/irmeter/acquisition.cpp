// SPDX-License-Identifier: GPL-3.0-or-later
// Playing the periods and capturing the room's answer, with the checks of
// what the card did meanwhile.
#include "acquisition.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "audio/peak_normalise.h"
#include "base/fail.h"
#include "clock_drift.h"
#include "details.h"
#include "device/pcm.h"
#include "settings.h"

namespace {

// Frames handed to the streams at a time: 4096, or less where many
// channels are in use, so that a block is at most half of either ring
// (device/pcm.h: 16384 samples for playback, 15360 for capture). The loop
// waits on the playback ring, which it keeps full, and takes what was
// captured meanwhile: the capture ring must hold that, and the playback ring
// must never run dry, or the stream thread would fill in silence of its own
// and move every later period against the capture, smearing the average.
constexpr int kLargestBlock = 4096;
constexpr int kPlaybackRingSamples = 16384;
constexpr int kCaptureRingSamples = 15360;
int device_block(int playing, int capturing)
{
    int block = kLargestBlock;
    while (2 * block * playing > kPlaybackRingSamples || 2 * block * capturing > kCaptureRingSamples)
        block /= 2;
    return block;
}

// Below this input peak the response drowns in the noise of the card.
constexpr double kQuietInputDb = -40.0;

namespace msg {
constexpr const char* kStart = "%s: start measuring Swept-Sine response.\n";
constexpr const char* kPlaybackDevice = "%s: playback %s: %s, %d of %d channels, %d Hz\n";
constexpr const char* kCaptureDevice = "%s: capture %s: %s, input %d of %d\n";
constexpr const char* kDropouts = "%s: warning: %d dropouts during the measurement; the result may be corrupted.\n";
constexpr const char* kLongDelay =
    "%s: warning: the sound card delays the signal by %d samples, not less than the period of %d; measure with a "
    "longer Interval\n";
constexpr const char* kClipped =
    "%s: warning: the input clipped in %d samples while output channel %d played; lower the playback or input "
    "level\n";
constexpr const char* kQuiet = "%s: warning: the input peaks at %.1f dBFS while output channel %d played; raise the level\n";
constexpr const char* kSilentChannel =
    "%s: warning: the input stayed silent while output channel %d played; check its connections\n";
constexpr const char* kMeter = "\r%s: channel %d, pass %d of %d, %ld s left   ";
constexpr const char* kNoMemory = "%s: not enough memory to keep the capture of %lld samples; lower Repeat or Interval.\n";
}  // namespace msg

// A live line on a terminal only: scripts read standard error line by line.
class AcquisitionMeter {
public:
    AcquisitionMeter(long total_frames, int rate) : total_(total_frames), rate_(rate), live_(isatty(2) != 0) {}
    void show(int channel, int pass, long done)
    {
        if (!live_)
            return;
        const long left = (total_ - done + rate_ - 1) / rate_;
        std::fprintf(stderr, msg::kMeter, Procname, channel, pass, Repeat + 1, left);
        std::fflush(stderr);
    }
    ~AcquisitionMeter()
    {
        if (live_)
            std::fprintf(stderr, "\r\033[K");
    }

private:
    long total_;
    int rate_;
    bool live_;
};

double to_db(double magnitude) { return 20.0 * std::log10(magnitude); }

// A captured sample at either end of the 16-bit range, or within its last
// step of full scale on a wider format: the converter clipped.
bool at_full_scale(double captured) { return captured <= -1.0 || captured >= 32767.0 / 32768.0; }

// The loop delay the two devices add by their buffers. The first pass of each
// channel is dropped to let the loop settle; a delay of a whole period or
// more would reach into the averaged passes.
void check_device_delay(snd_pcm_t* capture_handle, snd_pcm_t* playback_handle, int period)
{
    const long delay = sndpcm_delay(capture_handle) + sndpcm_delay(playback_handle);
    if (delay >= period)
        warning(msg::kLongDelay, static_cast<int>(std::min<long>(delay, INT_MAX)), period);
}

}  // namespace

void check_levels(const SOUND* response, const std::array<long, SOUND_MAX_CHANNELS>& clipped)
{
    if (peak_magnitude(response) == 0.0)
        return;  // nothing was captured at all: that is an error of its own
    for (int j = 0; j < response->nchannel; ++j) {
        if (clipped[static_cast<std::size_t>(j)] > 0)
            warning(msg::kClipped, static_cast<int>(std::min<long>(clipped[static_cast<std::size_t>(j)], INT_MAX)), j);
        double peak = 0.0;
        for (int i = 0; i < response->nsample; ++i)
            peak = std::fmax(peak, std::fabs(response->buffs[j][i]));
        if (peak == 0.0) {
            warning(msg::kSilentChannel, j);
            continue;
        }
        const double peak_db = to_db(peak);
        if (peak_db < kQuietInputDb)
            warning(msg::kQuiet, peak_db, j);
    }
}

std::size_t capture_length(int period)
{
    const double periods = Noutput * (Repeat + 1.0) * period;
    return static_cast<std::size_t>(periods) +
           static_cast<std::size_t>(std::ceil(periods * kMostDriftPpm * 1e-6)) + kCompensationMargin;
}

void average_passes(const std::vector<double>& stream, SOUND* response)
{
    const auto length = static_cast<std::size_t>(response->nsample);
    for (int j = 0; j < response->nchannel; ++j) {
        double* out = response->buffs[j];
        std::fill_n(out, length, 0.0);
        for (int r = 1; r <= Repeat; ++r) {
            const std::size_t first = (static_cast<std::size_t>(j) * (Repeat + 1U) + static_cast<std::size_t>(r)) * length;
            for (std::size_t i = 0; i < length; ++i)
                out[i] += stream[first + i];
        }
        for (std::size_t i = 0; i < length; ++i)
            out[i] /= Repeat;
    }
}

void acquire(const SOUND* sweep, SOUND* period, capture_record& kept)
{
    const int length = period->nsample;
    const std::size_t total = capture_length(length);
    const int playing = playback_channels();
    const int kDeviceBlock = device_block(playing, Input);
    sound_ptr play(sound_create(playing, kDeviceBlock, Sampling));
    sound_ptr capture(sound_create(Input, kDeviceBlock, Sampling));
    const double* microphone = capture->buffs[Input - 1];

    // A device without the outputs or the input asked for is refused here,
    // by the device layer, before either stream has played anything.
    snd_pcm_t* capture_handle = sndpcm_init(CaptureDeviceName, SND_PCM_STREAM_CAPTURE, Sampling, Input);
    snd_pcm_t* playback_handle = sndpcm_init(PlaybackDeviceName, SND_PCM_STREAM_PLAYBACK, Sampling, playing);
    progress(msg::kPlaybackDevice, PlaybackDeviceName, sndpcm_format_name(playback_handle), playing,
             sndpcm_device_channels(playback_handle), Sampling);
    progress(msg::kCaptureDevice, CaptureDeviceName, sndpcm_format_name(capture_handle), Input,
             sndpcm_device_channels(capture_handle));
    details_devices(sndpcm_format_name(playback_handle), sndpcm_device_channels(playback_handle),
                    sndpcm_format_name(capture_handle), sndpcm_device_channels(capture_handle));
    // Before the first sound; the pages are filled as the capture comes.
    try {
        kept.samples.resize(total);
    } catch (const std::bad_alloc&) {
        sndpcm_close(capture_handle);
        sndpcm_close(playback_handle);
        fail_refuse(msg::kNoMemory, Procname, static_cast<long long>(total));
    } catch (const std::length_error&) {
        sndpcm_close(capture_handle);
        sndpcm_close(playback_handle);
        fail_refuse(msg::kNoMemory, Procname, static_cast<long long>(total));
    }
    kept.clipped = {};
    progress(msg::kStart);
    check_device_delay(capture_handle, playback_handle, length);

    {
        AcquisitionMeter meter(static_cast<long>(total), Sampling);
        std::size_t done = 0;
        // What the capture holds now, without waiting for more: the loop
        // waits on the playback alone.
        auto take_captured = [&]() {
            while (done < total) {
                capture->nsample = static_cast<int>(std::min<std::size_t>(kDeviceBlock, total - done));
                const int got = sndpcm_capture_d(capture_handle, capture.get());
                for (int i = 0; i < got; ++i)
                    kept.samples[done + static_cast<std::size_t>(i)] = static_cast<float>(microphone[i]);
                done += static_cast<std::size_t>(got);
                if (got < capture->nsample)
                    break;
            }
        };
        std::fill_n(period->buffs[0], length, 0.0);
        std::copy_n(sweep->buffs[0], sweep->nsample, period->buffs[0]);
        for (int j = 0; j < Noutput; ++j) {
            // The other outputs stay silent for the whole of this one's turn.
            for (int c = 0; c < playing; ++c)
                std::fill_n(play->buffs[c], kDeviceBlock, 0.0);
            double* sounding = play->buffs[Outputs[j] - 1];
            for (int r = 0; r <= Repeat; ++r) {
                for (int b = 0; b < length; b += kDeviceBlock) {
                    meter.show(j, r, static_cast<long>(done));
                    const int count = std::min(kDeviceBlock, length - b);
                    std::copy_n(period->buffs[0] + b, count, sounding);
                    play->nsample = count;
                    sndpcm_playback(playback_handle, play.get());
                    take_captured();
                }
            }
        }
        // Beyond the last period, silence until the capture is complete:
        // what a fast capture clock and the resampler's filter need of it.
        for (int c = 0; c < playing; ++c)
            std::fill_n(play->buffs[c], kDeviceBlock, 0.0);
        play->nsample = kDeviceBlock;
        while (done < total) {
            meter.show(Noutput - 1, Repeat, static_cast<long>(done));
            sndpcm_playback(playback_handle, play.get());
            take_captured();
        }
    }
    // Full-scale captures of the microphone's input in the averaged passes.
    const auto passes = static_cast<std::size_t>(Repeat) + 1U;
    for (std::size_t j = 0; j < static_cast<std::size_t>(Noutput); ++j)
        for (std::size_t i = (j * passes + 1U) * static_cast<std::size_t>(length);
             i < (j + 1U) * passes * static_cast<std::size_t>(length); ++i)
            kept.clipped[j] += at_full_scale(kept.samples[i]) ? 1 : 0;

    // The ring was kept filled up to here, so a gap in it is a dropout: the
    // outputs after it would be shifted by the silence played meanwhile.
    const long dropouts = sndpcm_capture_dropouts() + sndpcm_playback_dropouts() + sndpcm_playback_ring_gaps();
    kept.dropouts = dropouts;
    sndpcm_close(capture_handle);
    sndpcm_close(playback_handle);
    if (dropouts > 0)
        warning(msg::kDropouts, static_cast<int>(dropouts));
}
