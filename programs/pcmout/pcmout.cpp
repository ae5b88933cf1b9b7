// SPDX-License-Identifier: GPL-3.0-or-later
// pcmout: plays a WAVE file on the sound card, at the file's own rate, its
// channel j on output j of a card with at least as many outputs.
#include <array>
#include <cstdio>
#include <string_view>

#include "audio/finite_samples.h"
#include "base/cmdline.h"
#include "base/fail.h"
#include "device/pcm.h"
#include "audio/sound.h"

char* Procname = nullptr;
int Fmessage = 0;
char* Fwave = nullptr;
const char* AudioDeviceName = "hw:0";

namespace {

constexpr std::array<std::string_view, 8> kUsage = {
    "Version 2010.10.10.01\n",
    "Syntax: %s [options] <WAVE>\n",
    "    This program reads WAVE data and plays it back.\n",
    "Options:\n",
    "    --m : display progresing message\n",
    "Commandline parameters:\n",
    "    <WAVE> : the name of the WAVE file to play\n",
    "\n",
};
const std::array<cmdline_option, 1> kOptions = {{{'m', &Fmessage}}};
constexpr std::array<int, 1> kCounts = {1};
const cmdline_program kProgram = {kUsage, kOptions, kCounts};

namespace msg {
constexpr const char* kNotFinite = "%s: %s holds samples that are not finite numbers\n";
constexpr const char* kClipped = "%s: warning: %lld samples beyond full scale will be clipped\n";
}  // namespace msg

// Samples the card cannot take as they are: beyond +-1.0 they are clipped.
long long samples_beyond_full_scale(const SOUND* sound)
{
    long long count = 0;
    for (int c = 0; c < sound->nchannel; ++c)
        for (int i = 0; i < sound->nsample; ++i)
            count += sound->buffs[c][i] > 1.0 || sound->buffs[c][i] < -1.0 ? 1 : 0;
    return count;
}

void print_information(const SOUND* sound)
{
    std::printf("# the number of channel = %d\n", sound->nchannel);
    std::printf("# the number of sample  = %d\n", sound->nsample);
    std::printf("# sampling rate in [Hz] = %d\n", sound->samplerate);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    Procname = argv[0];
    Fwave = cmdline_parse(argc, argv, kProgram)[0];
    AudioDeviceName = sndpcm_device_name(SND_PCM_STREAM_PLAYBACK);

    SOUND* sound = wave_read(Fwave);
    // NaN would play as silence and an infinity as full scale: neither is
    // what the file means.
    // The record goes before the refusal, so that leak checkers see a clean
    // process on this way out too.
    if (!samples_finite(sound)) {
        sound_delete(sound);
        fail_refuse(msg::kNotFinite, Procname, Fwave);
    }
    print_information(sound);
    if (const long long clipped = samples_beyond_full_scale(sound); clipped > 0)
        std::fprintf(stderr, msg::kClipped, Procname, clipped);
    snd_pcm_t* handle = sndpcm_init(AudioDeviceName, SND_PCM_STREAM_PLAYBACK, sound->samplerate, sound->nchannel);
    // The streaming call queues a record longer than its ring piece by
    // piece, in order, waiting for room as the device plays.
    sndpcm_playback(handle, sound);
    sndpcm_wait_playback();
    sndpcm_close(handle);
    sound_delete(sound);
    return 0;
}
