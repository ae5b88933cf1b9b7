// SPDX-License-Identifier: GPL-3.0-or-later
// The sound module's readers on an open stream.
//
// wave_read and the raw readers are these on a file they open themselves.
// A caller that reads from memory (the fuzz target, the replay of its
// corpus) sees a refusal as an ordinary outcome through fail_set_hook.
#ifndef ROOMTOOLS_SOUND_STREAM_H
#define ROOMTOOLS_SOUND_STREAM_H

#include <cstdio>

#include "audio/sound.h"
#include "audio/wave_info.h"

// The raw readers on an open stream (wave_read_stream is in sound.h); the
// stream is not closed. The stream must be seekable for the size checks of
// a regular file.
SOUND* pcm_read_stream(std::FILE* file, const char* filename, int samplerate, int normalize);
SOUND* double_read_stream(std::FILE* file, const char* filename, int samplerate, int normalize);
// wave_info_read (audio/wave_info.h) on an open stream of length bytes.
wave_info_entries wave_info_read_stream(std::FILE* file, long long length);

#endif
