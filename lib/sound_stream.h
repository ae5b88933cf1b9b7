// The sound module's readers on an open stream, and its fatal hook.
//
// wave_read and the raw readers are these on a file they open themselves.
// A caller that reads from memory (the fuzz target, the replay of its
// corpus) must see a refusal as an ordinary outcome rather than the end of
// the process: the fatal hook lets it.
#ifndef ROOMTOOLS_SOUND_STREAM_H
#define ROOMTOOLS_SOUND_STREAM_H

#include <cstdio>

#include "sound.h"

// Called after a fatal message is printed, with the exit status the process
// would end with. If it returns, the process exits as usual. A hook that
// throws unwinds through the module, which releases what it holds.
using sound_fatal_hook = void (*)(int status);
void sound_set_fatal_hook(sound_fatal_hook hook);

// wave_read and the raw readers on an open stream; the stream is not closed.
// The stream must be seekable for the size checks of a regular file.
SOUND* wave_read_stream(std::FILE* file, const char* filename);
SOUND* pcm_read_stream(std::FILE* file, const char* filename, int samplerate, int normalize);
SOUND* double_read_stream(std::FILE* file, const char* filename, int samplerate, int normalize);

#endif
