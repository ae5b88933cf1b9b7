// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated card's streams set up through the real libasound: the
// rates, formats, channels and buffers it offers, and the settings it cannot
// combine with a stream.
#include "simcard_streams.h"

#include "process.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using namespace simcard_streams;

// Settings the card cannot combine with the streams a program asks for fail
// the setup of that stream.
TEST(SimulatedCard, RoomsAndRatesThatDoNotFitTheStreamsAreRefused)
{
    CardConfig config;
    const std::string room3 = config.file("room3.wav"), room96 = config.file("room96.wav");
    // Each delay:gain argument yields one impulse response, so room3 holds three and room96 two.
    // These counts and the files' sample rates decide which streams below can be set up.
    ASSERT_EQ(run_program({SIMCARD_ROOMGEN, "--e", room3, "48000", "100", "0", "1", "1:0.5", "2:0.5", "3:0.5"}).status, 0);
    ASSERT_EQ(run_program({SIMCARD_ROOMGEN, "--e", room96, "96000", "100", "0", "1", "1:0.5", "2:0.5"}).status, 0);
    {
        config.use("room \"" + room3 + "\"");
        Pcm capture, playback;
        // The mono capture stays open for the whole block, so each playback is checked against it:
        // 2 x 1 channels do not match the three responses, 3 x 1 do.
        ASSERT_EQ(open_pcm(capture, "hw:0", SND_PCM_STREAM_CAPTURE, 48000, 1), 0);
        EXPECT_LT(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 2), 0) << "3 responses for 2 x 1 channels";
        // A refused open_pcm can leave its handle open, because the refusal comes after
        // snd_pcm_open. Closing it here keeps the next open from overwriting the handle and
        // leaking the PCM.
        playback.close();
        EXPECT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 3), 0) << "3 responses for 3 x 1 channels";
    }
    {
        config.use("room \"" + room96 + "\"");
        Pcm playback;
        // No capture is open in this block and two responses suit two channels, so only the rate
        // is left to cause the refusal. The same stream at 96000 then succeeds.
        EXPECT_LT(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 2), 0) << "a room sampled at another rate";
        playback.close();
        EXPECT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 96000, 2), 0);
    }
    {
        config.use("");
        Pcm capture, playback, microphone;
        // This capture is held to the end of the block and sets the terms for the rest: 48000 Hz
        // for both cards and two microphone channels.
        ASSERT_EQ(open_pcm(capture, "hw:0", SND_PCM_STREAM_CAPTURE, 48000, 2), 0);
        EXPECT_LT(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 96000, 2), 0) << "one card, one clock";
        EXPECT_LT(open_pcm(microphone, "hw:1", SND_PCM_STREAM_CAPTURE, 96000, 2), 0) << "both cards at one rate";
        microphone.close();
        // The rate now agrees with the open capture, so the refusal comes from the channel count,
        // one against two.
        EXPECT_LT(open_pcm(microphone, "hw:1", SND_PCM_STREAM_CAPTURE, 48000, 1), 0) << "one microphone signal";
        microphone.close();
        EXPECT_EQ(open_pcm(microphone, "hw:1", SND_PCM_STREAM_CAPTURE, 48000, 2), 0);
    }
}

TEST(SimulatedCard, RatesOutsideTheConfiguredSetAreRefused)
{
    {
        CardConfig config;
        Pcm pcm;
        // Opened directly instead of with open_pcm, which turns a differing rate into -EINVAL and
        // would hide the rate that libasound settled on.
        ASSERT_EQ(snd_pcm_open(&pcm.handle, "hw:0", SND_PCM_STREAM_PLAYBACK, 0), 0);
        snd_pcm_hw_params_t* params = nullptr;
        snd_pcm_hw_params_alloca(&params);
        ASSERT_GE(snd_pcm_hw_params_any(pcm.handle, params), 0);
        // The rate is passed in and out: 44100 goes in as the wish and the chosen rate comes back
        // in the same variable.
        unsigned int rate = 44100;
        ASSERT_GE(snd_pcm_hw_params_set_rate_near(pcm.handle, params, &rate, nullptr), 0);
        EXPECT_EQ(rate, 48000u) << "the nearest rate the card has";
        // The call above narrowed params to 48000. Without filling them afresh, 44100 would be
        // refused because of that choice and not because the card lacks it.
        ASSERT_GE(snd_pcm_hw_params_any(pcm.handle, params), 0);
        EXPECT_LT(snd_pcm_hw_params_set_rate(pcm.handle, params, 44100, 0), 0);
        for (unsigned int r : {48000u, 96000u, 192000u}) {
            // Each pass needs the full set of configurations again; with 48000 still fixed from
            // the first pass, 96000 would fail.
            ASSERT_GE(snd_pcm_hw_params_any(pcm.handle, params), 0);
            EXPECT_EQ(snd_pcm_hw_params_set_rate(pcm.handle, params, r, 0), 0) << r;
        }
        Pcm suite_style;
        pcm.close();
        EXPECT_LT(open_pcm(suite_style, "hw:0", SND_PCM_STREAM_PLAYBACK, 44100, 2), 0);
    }
    {
        CardConfig config("rates \"44100 48000\"");
        Pcm pcm;
        EXPECT_EQ(open_pcm(pcm, "hw:0", SND_PCM_STREAM_PLAYBACK, 44100, 2), 0);
        pcm.close();
        // 96000 was accepted with the default settings, so its refusal here shows that the
        // configured list replaces the default rates and does not add to them.
        EXPECT_LT(open_pcm(pcm, "hw:0", SND_PCM_STREAM_PLAYBACK, 96000, 2), 0);
    }
}

TEST(SimulatedCard, AcceptsOnlyInterleavedSixteenBitFramesOfOneToEightChannels)
{
    CardConfig config;
    Pcm pcm;
    ASSERT_EQ(snd_pcm_open(&pcm.handle, "hw:0", SND_PCM_STREAM_CAPTURE, 0), 0);
    snd_pcm_hw_params_t* params = nullptr;
    snd_pcm_hw_params_alloca(&params);
    ASSERT_GE(snd_pcm_hw_params_any(pcm.handle, params), 0);
    // The test calls leave params unchanged, so every check here asks about the card's full range
    // and no refill is needed between them.
    EXPECT_LT(snd_pcm_hw_params_test_access(pcm.handle, params, SND_PCM_ACCESS_MMAP_INTERLEAVED), 0);
    EXPECT_LT(snd_pcm_hw_params_test_access(pcm.handle, params, SND_PCM_ACCESS_RW_NONINTERLEAVED), 0);
    EXPECT_LT(snd_pcm_hw_params_test_format(pcm.handle, params, SND_PCM_FORMAT_S32_LE), 0);
    EXPECT_LT(snd_pcm_hw_params_test_format(pcm.handle, params, SND_PCM_FORMAT_FLOAT_LE), 0);
    EXPECT_LT(snd_pcm_hw_params_test_channels(pcm.handle, params, 0), 0);
    EXPECT_LT(snd_pcm_hw_params_test_channels(pcm.handle, params, 9), 0);
    for (unsigned int ch = 1; ch <= 8; ++ch)
        EXPECT_EQ(snd_pcm_hw_params_test_channels(pcm.handle, params, ch), 0) << ch;
    pcm.close();
}

// As on hardware, a program that sets no buffer gets the largest, seconds
// long, in the shortest periods; one that asks for 100 ms gets it. The limit
// is in bytes: buffer_max counts two-channel frames.
TEST(SimulatedCard, BufferIsTheLargestUnlessTheProgramAsksForLess)
{
    struct Case {
        const char* settings;
        unsigned int rate, channels;
        Buffer buffer;
        snd_pcm_uframes_t expected_buffer, expected_period;
    };
    // A 16-bit stereo frame takes 4 bytes, so buffer_max 96000 means 384000 bytes: 192000 mono
    // frames or 48000 of four channels. Default periods are a 32nd of the buffer, as 96000 / 32 =
    // 3000. When asked for, the buffer is rate / 10 and the period a quarter of it, 4800 and 1200
    // at 48000 Hz; buffer_min 48000 raises that 4800 to 48000, and the period follows to 12000.
    const Case cases[] = {
        {"", 48000, 2, Buffer::device_default, 384000, 12000},   // 8 s
        {"", 192000, 2, Buffer::device_default, 384000, 12000},  // 2 s
        {"buffer_max 96000", 48000, 2, Buffer::device_default, 96000, 3000},
        {"buffer_max 96000", 48000, 1, Buffer::device_default, 192000, 6000},
        {"buffer_max 96000", 48000, 4, Buffer::device_default, 48000, 1500},
        {"", 48000, 2, Buffer::asked_for, 4800, 1200},
        {"", 192000, 2, Buffer::asked_for, 19200, 4800},
        {"buffer_min 48000", 48000, 2, Buffer::asked_for, 48000, 12000},
    };
    for (const Case& c : cases) {
        for (const snd_pcm_stream_t stream : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE}) {
            // Made anew for each stream and declared before the Pcm, so the PCM is closed before
            // the configuration and its directory go away.
            CardConfig config(c.settings);
            Pcm pcm;
            ASSERT_EQ(open_pcm(pcm, "hw:0", stream, c.rate, c.channels, c.buffer), 0) << c.settings;
            snd_pcm_uframes_t buffer = 0, period = 0;
            ASSERT_EQ(snd_pcm_get_params(pcm.handle, &buffer, &period), 0);
            EXPECT_EQ(buffer, c.expected_buffer) << c.settings << " at " << c.rate << " Hz, " << c.channels << " channels";
            EXPECT_EQ(period, c.expected_period) << c.settings << " at " << c.rate << " Hz, " << c.channels << " channels";
        }
    }
}

} // namespace
