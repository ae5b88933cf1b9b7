// SPDX-License-Identifier: GPL-3.0-or-later
// Sound records and WAVE files for tests, made and read through the suite's
// own sound module; and byte-level changes to a written file for values
// that module would never store.
#ifndef ROOMTOOLS_TESTSUPPORT_WAVE_FILES_H
#define ROOMTOOLS_TESTSUPPORT_WAVE_FILES_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "audio/sound.h"

using SoundPtr = sound_ptr;

// Channels of equal length; no channels at all is a record without samples.
using Channels = std::vector<std::vector<double>>;

// A record holding copies of the channels at the given rate.
SoundPtr make_sound(const Channels& channels, int rate = 48000);

// Writes the channels with wave_write in the given format (3: 32-bit float,
// 1: 16-bit PCM). wave_write clips to full scale and stores NaN as silence.
void write_wave(const std::string& path, const Channels& channels, int rate = 48000, int format = 3);

// Writes the channels as 64-bit float WAVE, each value as it is: no clipping,
// and values that no float holds (1e300) stay in the file.
void write_double_wave(const std::string& path, const Channels& channels, int rate = 48000);

// The file as wave_read gives it, as a record or as plain channels.
SoundPtr read_wave(const std::string& path);
Channels read_wave_channels(const std::string& path);

// The largest absolute sample over all channels.
double peak_of(const SOUND* s);

// Overwrites sample `index` (counted over the interleaved samples) of the
// data chunk of a 32-bit float WAVE file with value. Fails the test (fatal
// failure) when the file has no data chunk that holds that sample.
void patch_float_sample(const std::string& path, std::size_t index, float value);

// The header says 32-bit float samples: format code 3, 32 bits per sample,
// in a file longer than the 44-byte header (fatal failure otherwise).
void expect_float_wave(const std::string& path);

#endif
