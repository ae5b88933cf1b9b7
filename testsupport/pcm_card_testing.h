// SPDX-License-Identifier: GPL-3.0-or-later
// Test-only helpers for runs through the simulated sound card: its settings,
// WAVE files of exact 16-bit samples, and the playback tap. A test target
// that includes this defines SIMCARD_CONF (the generated card configuration)
// and links testsupport, sound and ALSA.
#ifndef ROOMTOOLS_PCM_CARD_TESTING_H
#define ROOMTOOLS_PCM_CARD_TESTING_H

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "audio/sound.h"

// Interleaved 16-bit frames with their layout.
struct Frames {
    int nchannel = 0;
    int samplerate = 0;
    std::vector<std::int16_t> samples;
    int nframe() const { return nchannel > 0 ? static_cast<int>(samples.size()) / nchannel : 0; }
};

// The card with the settings given ("key value" lines of the node simcard),
// in a scratch folder of its own.
class SimulatedCard {
public:
    explicit SimulatedCard(const std::string& settings = {})
    {
        const std::string overlay = dir_.file("card.conf");
        std::ofstream(overlay) << "simcard {\n" << settings << "\n}\n";
        config_path_ = std::string("/usr/share/alsa/alsa.conf:") + SIMCARD_CONF + ":" + overlay;
    }
    ~SimulatedCard()
    {
        if (selected_) {
            unsetenv("ALSA_CONFIG_PATH");
            snd_config_update_free_global();
        }
    }
    SimulatedCard(const SimulatedCard&) = delete;
    SimulatedCard& operator=(const SimulatedCard&) = delete;

    // For a program run: run_program(argv, {card.environment()}).
    std::string environment() const { return "ALSA_CONFIG_PATH=" + config_path_; }
    // For this process: before the first snd_pcm_open that should see it.
    void select()
    {
        snd_config_update_free_global();
        setenv("ALSA_CONFIG_PATH", config_path_.c_str(), 1);
        selected_ = true;
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    TempDir dir_;
    std::string config_path_;
    bool selected_ = false;
};

// Writes frames as 32-bit float s / 32768, which the card reads back exactly.
inline void write_exact_wave(const Frames& frames, const std::string& path)
{
    SOUND* s = sound_create(frames.nchannel, frames.nframe(), frames.samplerate);
    for (int i = 0; i < frames.nframe(); ++i)
        for (int j = 0; j < frames.nchannel; ++j)
            s->buffs[j][i] = frames.samples[static_cast<std::size_t>(i) * frames.nchannel + j] / 32768.0;
    wave_write(s, path.c_str(), 3);
    sound_delete(s);
}

// The tap (or any WAVE of exact 16-bit values) as frames.
inline Frames read_exact_wave(const std::string& path)
{
    SOUND* s = wave_read(path.c_str());
    Frames f;
    f.nchannel = s->nchannel;
    f.samplerate = s->samplerate;
    for (int i = 0; i < s->nsample; ++i)
        for (int j = 0; j < s->nchannel; ++j)
            f.samples.push_back(static_cast<std::int16_t>(std::lround(s->buffs[j][i] * 32768.0)));
    sound_delete(s);
    return f;
}

// A room in which the loudspeakers do not reach the microphones, so that a
// loop test hears only the external source.
inline void write_silent_room(int nplayback, int samplerate, const std::string& path)
{
    SOUND* s = sound_create(nplayback, 1, samplerate);
    wave_write(s, path.c_str(), 3);
    sound_delete(s);
}

// Index of the first frame of tap that is not silent, -1 if there is none.
inline int first_sound(const Frames& tap)
{
    for (int i = 0; i < tap.nframe(); ++i)
        for (int j = 0; j < tap.nchannel; ++j)
            if (tap.samples[static_cast<std::size_t>(i) * tap.nchannel + j] != 0)
                return i;
    return -1;
}

// The tap holds silence, then exactly the expected frames (whose first frame
// is not silent), then silence: nothing lost, repeated or reordered.
inline ::testing::AssertionResult tap_holds_exactly(const Frames& tap, const Frames& expected)
{
    if (tap.nchannel != expected.nchannel)
        return ::testing::AssertionFailure() << "tap has " << tap.nchannel << " channels, expected " << expected.nchannel;
    const int start = first_sound(tap);
    if (start < 0)
        return ::testing::AssertionFailure() << "tap is silent (" << tap.nframe() << " frames)";
    const std::size_t at = static_cast<std::size_t>(start) * tap.nchannel;
    if (tap.samples.size() < at + expected.samples.size())
        return ::testing::AssertionFailure() << "tap ends " << (at + expected.samples.size() - tap.samples.size())
                                             << " samples before the signal does";
    for (std::size_t k = 0; k < expected.samples.size(); ++k)
        if (tap.samples[at + k] != expected.samples[k])
            return ::testing::AssertionFailure()
                   << "frame " << k / tap.nchannel << " channel " << k % tap.nchannel << ": tap "
                   << tap.samples[at + k] << ", expected " << expected.samples[k];
    for (std::size_t k = at + expected.samples.size(); k < tap.samples.size(); ++k)
        if (tap.samples[k] != 0)
            return ::testing::AssertionFailure() << "sound after the signal, " << (k - at) / tap.nchannel
                                                 << " frames from its start";
    return ::testing::AssertionSuccess();
}

#endif
