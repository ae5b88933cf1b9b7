// SPDX-License-Identifier: GPL-3.0-or-later
// The devices the simulated card defines, and no others: what opens, what
// cannot be linked, definitions of the machine's that do not redirect it,
// and settings that fail the open.
#include "simcard_streams.h"

#include "process.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace simcard_streams;

// Devices on two cards cannot be linked, as on real hardware.
TEST(SimulatedCard, DevicesOnTheTwoCardsCannotBeLinked)
{
    CardConfig config;
    Pcm playback, microphone;
    ASSERT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 2), 0);
    ASSERT_EQ(open_pcm(microphone, "hw:1", SND_PCM_STREAM_CAPTURE, 48000, 2), 0);
    EXPECT_LT(snd_pcm_link(playback.handle, microphone.handle), 0);
    EXPECT_LT(snd_pcm_link(microphone.handle, playback.handle), 0);
}

TEST(SimulatedCard, DevicesTheConfigurationDoesNotDefineFailToOpen)
{
    CardConfig config;
    struct Case {
        const char* name;
        snd_pcm_stream_t stream;
        bool opens;
    };
    constexpr auto play = SND_PCM_STREAM_PLAYBACK, record = SND_PCM_STREAM_CAPTURE;
    const Case cases[] = {
        {"hw:0", play, true},         {"hw:0,0", play, true},       {"default", play, true},
        {"simcard", play, true},      {"hw:0,1", play, false},      {"nosuchpcm", play, false},
        {"hw:1", record, true},       {"hw:1,0", record, true},     {"simcard_mic", record, true},
        {"hw:1", play, false},        {"simcard_mic", play, false}, {"hw:1,1", record, false},
        {"hw:2", record, false},      {"hw:2", play, false},
    };
    for (const Case& c : cases) {
        Pcm pcm;
        const int err = snd_pcm_open(&pcm.handle, c.name, c.stream, 0);
        EXPECT_EQ(err >= 0, c.opens) << c.name << (c.stream == play ? " playback: " : " capture: ") << snd_strerror(err);
    }
    // One playback and one capture substream, as on a real card.
    Pcm first, second, capture, microphone, second_microphone;
    ASSERT_EQ(snd_pcm_open(&first.handle, "hw:0", SND_PCM_STREAM_PLAYBACK, 0), 0);
    EXPECT_EQ(snd_pcm_open(&second.handle, "hw:0", SND_PCM_STREAM_PLAYBACK, 0), -EBUSY);
    EXPECT_EQ(snd_pcm_open(&capture.handle, "hw:0", SND_PCM_STREAM_CAPTURE, 0), 0);
    EXPECT_EQ(snd_pcm_open(&microphone.handle, "hw:1", SND_PCM_STREAM_CAPTURE, 0), 0);
    EXPECT_EQ(snd_pcm_open(&second_microphone.handle, "simcard_mic", SND_PCM_STREAM_CAPTURE, 0), -EBUSY);
}

// A user's own definitions (or a sound server's, in /etc/alsa/conf.d, which
// the same hook of alsa.conf loads) redirect "default" and "hw" elsewhere:
// where the card is selected, its definitions hold.
TEST(SimulatedCard, TheMachinesOwnDefinitionsDoNotRedirectIt)
{
    TempDir home;
    const std::string redirect = "pcm.!default { type hw card 7 }\nctl.!default { type hw card 7 }\n"
                                 "pcm.!hw { type hw card 7 }\npcm.!simcard { type hw card 7 }\n";
    std::ofstream(home.file(".asoundrc")) << redirect;
    std::filesystem::create_directories(home.file(".config/alsa"));
    std::ofstream(home.file(".config/alsa/asoundrc")) << redirect;
    // Each variable as it was, afterwards.
    struct Variable {
        const char* name;
        std::string value;
        bool set;
    };
    std::vector<Variable> saved;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
        const char* v = std::getenv(name);
        saved.push_back({name, v != nullptr ? v : "", v != nullptr});
    }
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.file(".config").c_str(), 1);
    {
        CardConfig config;
        for (const char* name : {"default", "hw:0", "hw:0,0", "simcard"}) {
            Pcm pcm;
            const int err = snd_pcm_open(&pcm.handle, name, SND_PCM_STREAM_PLAYBACK, 0);
            EXPECT_EQ(err, 0) << name << ": " << snd_strerror(err);
        }
    }
    for (const Variable& v : saved) {
        if (v.set)
            setenv(v.name, v.value.c_str(), 1);
        else
            unsetenv(v.name);
    }
}

TEST(SimulatedCard, SettingsThatCannotBeUsedFailTheOpen)
{
    struct Case {
        const char* settings;
    };
    const Case cases[] = {
        {"room \"/nonexistent/room.wav\""},
        {"external \"/nonexistent/source.wav\""},
        {"tap \"/nonexistent/folder/tap.wav\""},
        {"latency -5"},
        {"noise 2.0"},
        {"distortion_a2 strong"},
        {"distortion_a3 1000"},
        {"buffer_max 100"},
        {"buffer_max large"},
        {"buffer_min 200000\nbuffer_max 100000"},
        {"rates \"48000 fast\""},
        {"colour blue"},
        {"capture_ppm 10001"},
        {"capture_ppm -20000.5"},
        {"mic_ppm fast"},
        {"mic_ppm 1e6"},
    };
    for (const Case& c : cases) {
        CardConfig config(c.settings);
        Pcm pcm;
        EXPECT_LT(snd_pcm_open(&pcm.handle, "hw:0", SND_PCM_STREAM_PLAYBACK, 0), 0) << c.settings;
    }
}

} // namespace
