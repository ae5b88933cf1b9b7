// SPDX-License-Identifier: GPL-3.0-or-later
// The live room-correction plugin ("type roomfir"): an ALSA I/O plugin that
// convolves everything played through it with a correction filter from a
// WAVE file and plays the result on the slave PCM, which it opens itself.
//
// roomfir_config.cpp reads the PCM definition and the filter file, refuses
// what cannot be played and gives the filter at the stream's rate;
// roomfir_samples.cpp moves samples between the ALSA formats and the engine's
// floats; pcm_roomfir.cpp holds the callbacks, roomfir_flow.cpp moves the
// stream through the filter into the slave and roomfir_setup.cpp sets the
// slave up (roomfir_plugin.h, the state they share).
// Every refusal is one SNDERR line starting "roomfir: " and a negative errno
// returned to ALSA, so that the program that opened the PCM reports it and
// nothing is played.
#ifndef ROOMTOOLS_ROOMFIR_H
#define ROOMTOOLS_ROOMFIR_H

#include <alsa/asoundlib.h>

#include <string>
#include <vector>

#include "audio/sound.h"

namespace roomfir {

// What the PCM definition asks for, checked, and the filter it names, read.
struct Settings {
    snd_config_t* slave = nullptr;  // the definition's "slave" node
    std::string filter_path;
    double gain_db = 0.0;           // -120 .. +40
    int partition = 256;            // frames, a power of two, 32 .. 8192
    sound_ptr filter;               // the filter file as read: >= 1 channel of >= 1 finite taps
};

// Reads conf (the PCM's definition) into settings and loads the filter.
// Returns 0, or a negative errno after one SNDERR line.
int read_settings(snd_config_t* conf, Settings& settings);

// Whether a stream of `channels` channels can be filtered; SNDERR and
// -EINVAL when not.
int check_stream(const Settings& settings, unsigned int channels);

// The filter's taps for a stream at `rate` Hz, one vector per filter channel:
// none at the file's own rate (taps is left empty: the file's own channels
// serve as they are, without a copy), otherwise the file resampled to `rate`
// (band-limited, libsoxr at its best quality) and scaled by the ratio of the
// rates, so that its frequency response stays the same. A band-limited
// filter rings before its first tap as well as after it: that part is kept,
// and the filter's taps then begin `lead` frames earlier than its first tap
// at the stream's rate (0 at the file's own rate; the same for every
// channel). Returns 0, or a negative errno after one SNDERR line.
int filter_at_rate(const Settings& settings, unsigned int rate, std::vector<std::vector<double>>& taps,
                   int& lead);

// Samples of one transfer: `frames` frames of `channels` channels at areas
// (ALSA's description of where each channel's samples lie) from `offset` on.
// to_float reads them into planar floats, full scale +-1.0 (a non-finite
// float sample becomes 0). from_float writes planar floats in `format`,
// clamping at full scale; it returns how many samples it clamped.
void to_float(snd_pcm_format_t format, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
              unsigned int channels, int frames, float* const* planar);
long long from_float(snd_pcm_format_t format, const float* const* planar, unsigned int channels, int frames,
                     const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset);

}  // namespace roomfir

#endif
