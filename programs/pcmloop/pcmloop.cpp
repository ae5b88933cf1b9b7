// SPDX-License-Identifier: GPL-3.0-or-later
// pcmloop: captures stereo sound at 48000 Hz from inputs 1-2 and plays it
// straight back on outputs 1-2, block by block, until a signal ends the
// process; a card with more of either leaves the others alone.
#include <array>
#include <cstdio>
#include <string_view>

#include "base/cmdline.h"
#include "device/pcm.h"
#include "audio/sound.h"

char* Procname = nullptr;
int Fmessage = 0;
const char* CaptureDeviceName = "hw:0";
const char* PlaybackDeviceName = "hw:0";

namespace {

constexpr std::array<std::string_view, 7> kUsage = {
    "Version 2010.10.10.01\n",
    "Syntax: %s [options]\n",
    "    This program captures sound and plays back.\n",
    "Options:\n",
    "    --m : display progresing message\n",
    "Commandline parameters:\n",
    "\n",
};
const std::array<cmdline_option, 1> kOptions = {{{'m', &Fmessage}}};
// Any number of other arguments is accepted and ignored.
const cmdline_program kProgram = {kUsage, kOptions, {}};

constexpr int kChannels = 2;
constexpr int kBlockFrames = 1024;
constexpr int kSampling = 48000;

}  // namespace

int main(int argc, char** argv)
{
    Procname = argv[0];
    cmdline_parse(argc, argv, kProgram);
    CaptureDeviceName = sndpcm_device_name(SND_PCM_STREAM_CAPTURE);
    PlaybackDeviceName = sndpcm_device_name(SND_PCM_STREAM_PLAYBACK);

    SOUND* transfer = sound_create(kChannels, kBlockFrames, kSampling);
    std::printf("# the number of channel = %d\n", transfer->nchannel);
    std::printf("# the number of sample  = %d\n", transfer->nsample);
    std::printf("# sampling rate in [Hz] = %d\n", transfer->samplerate);
    std::fflush(stdout);

    // Capture first, so its thread is already reading when playback starts.
    snd_pcm_t* capture = sndpcm_init(CaptureDeviceName, SND_PCM_STREAM_CAPTURE, kSampling, kChannels);
    snd_pcm_t* playback = sndpcm_init(PlaybackDeviceName, SND_PCM_STREAM_PLAYBACK, kSampling, kChannels);
    for (;;) {
        sndpcm_capture(capture, transfer);
        sndpcm_playback(playback, transfer);
    }
}
