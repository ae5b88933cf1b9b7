// SPDX-License-Identifier: GPL-3.0-or-later
// What the tests of the simulated card share: the card selected for this
// process with the settings given, and its PCMs opened through the real
// libasound the way the suite's programs open a sound card.
#ifndef ROOMTOOLS_TESTS_SIMCARD_STREAMS_H
#define ROOMTOOLS_TESTS_SIMCARD_STREAMS_H

#include "process.h"

#include <alsa/asoundlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace simcard_streams {

using Samples = std::vector<std::int16_t>; // interleaved frames

// Selects the card for this process with the settings given (lines of
// "key value" for the node simcard), as a program's environment would.
class CardConfig {
public:
    explicit CardConfig(const std::string& settings = {}) { use(settings); }
    ~CardConfig()
    {
        unsetenv("ALSA_CONFIG_PATH");
        snd_config_update_free_global();
    }
    CardConfig(const CardConfig&) = delete;
    CardConfig& operator=(const CardConfig&) = delete;
    // libasound reloads its configuration when the list of files or a file's
    // modification time (in seconds) changes: new settings get a new file.
    void use(const std::string& settings)
    {
        snd_config_update_free_global();
        const std::string overlay = dir_.file("card" + std::to_string(++generation_) + ".conf");
        std::ofstream(overlay) << "simcard {\n" << settings << "\n}\n";
        const std::string path = std::string("/usr/share/alsa/alsa.conf:") + SIMCARD_CONF + ":" + overlay;
        setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    TempDir dir_;
    int generation_ = 0;
};

struct Pcm {
    snd_pcm_t* handle = nullptr;
    Pcm() = default;
    Pcm(const Pcm&) = delete;
    Pcm& operator=(const Pcm&) = delete;
    ~Pcm() { close(); }
    void close()
    {
        if (handle)
            snd_pcm_close(handle);
        handle = nullptr;
    }
};

enum class Buffer { asked_for, device_default };

// Opens and sets up a PCM the way the suite's streaming module does: the
// exact rate or nothing, a buffer near 100 ms in periods near a quarter of it
// (or, with Buffer::device_default, whatever the device picks).
int open_pcm(Pcm& pcm, const char* name, snd_pcm_stream_t stream, unsigned int rate, unsigned int channels,
             Buffer buffer = Buffer::asked_for);

Samples random_frames(std::size_t frames, unsigned int channels, unsigned int seed, int peak = 8000);

// The first frame at which `signal` starts inside `captured`, searched from
// `from` over `span` frames by its first 32 frames, or -1.
long find_signal(const Samples& captured, const Samples& signal, unsigned int channels, std::size_t from, std::size_t span);

double seconds_since(std::chrono::steady_clock::time_point start);

} // namespace simcard_streams

#endif
