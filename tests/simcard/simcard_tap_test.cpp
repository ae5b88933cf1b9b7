// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated card's tap: the file of what its playback consumed, kept up
// to date while the card plays, and valid when the player is killed.
#include "simcard_streams.h"

#include "audio/sound.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace {

using namespace simcard_streams;

// The tap file as it stands now, in 16-bit steps; a sample that is not an
// exact step counts as a failure.
Samples read_tap(const std::string& path, int channels)
{
    SOUND* s = wave_read(path.c_str());
    EXPECT_EQ(s->nchannel, channels);
    EXPECT_EQ(s->samplerate, 48000);
    Samples got;
    int inexact = 0;
    for (int i = 0; i < s->nsample; ++i)
        for (int c = 0; c < s->nchannel; ++c) {
            const double step = s->buffs[c][i] * 32768.0;
            inexact += step != std::nearbyint(step) || std::abs(step) > 32768.0;
            got.push_back(static_cast<std::int16_t>(std::clamp(step, -32768.0, 32767.0)));
        }
    sound_delete(s);
    EXPECT_EQ(inexact, 0) << "samples of the tap that are not 16-bit values";
    return got;
}

// How many frames of `got` equal the start of `expected`; all of them when
// the tap so far is an exact beginning of what was played.
std::size_t frames_in_order(const Samples& got, const Samples& expected, unsigned int channels)
{
    const auto n = std::min(got.size(), expected.size());
    const auto differ = std::mismatch(got.begin(), got.begin() + static_cast<long>(n), expected.begin());
    return static_cast<std::size_t>(differ.first - got.begin()) / channels;
}

// The tap goes to its file while the card plays: read while the PCM is open
// it holds what was consumed up to a tenth of a second ago, and a stop
// (xrun, drain) brings it up to date at once.
TEST(SimulatedCard, TapHoldsEverythingPlaybackConsumedInOrder)
{
    CardConfig config;
    const std::string tap = config.file("tap.wav");
    config.use("tap \"" + tap + "\"");
    constexpr std::size_t piece = 48000 / 10; // the card writes its tap at least this often
    {
        Pcm playback;
        ASSERT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 2), 0);
        EXPECT_TRUE(read_tap(tap, 2).empty()) << "a tap set up but not yet played";
        // What a streaming thread does: its data, silence while it has nothing
        // queued, then more data; and one xrun, which loses nothing.
        const Samples first = random_frames(6000, 2, 11);
        const Samples silence(2048 * 2, 0);
        const Samples second = random_frames(5000, 2, 12);
        Samples expected = first;
        expected.insert(expected.end(), silence.begin(), silence.end());
        expected.insert(expected.end(), second.begin(), second.end());
        ASSERT_EQ(snd_pcm_writei(playback.handle, first.data(), 6000), 6000);
        ASSERT_EQ(snd_pcm_writei(playback.handle, silence.data(), 2048), 2048);
        ASSERT_EQ(snd_pcm_writei(playback.handle, second.data(), 2500), 2500);

        // While playing: the card moves only when it is called, so nothing
        // is consumed between the delay and the reading of the file.
        snd_pcm_sframes_t queued = 0;
        ASSERT_EQ(snd_pcm_delay(playback.handle, &queued), 0);
        const std::size_t consumed = 10548 - static_cast<std::size_t>(queued);
        ASSERT_GT(consumed, piece) << "the card should have played for more than a tap piece";
        Samples got = read_tap(tap, 2);
        EXPECT_LE(got.size() / 2, consumed);
        EXPECT_GT(got.size() / 2 + piece, consumed) << "the tap lags the card by a tenth of a second at most";
        EXPECT_EQ(frames_in_order(got, expected, 2), got.size() / 2) << "the tap so far is what was played";

        // After the xrun: everything queued before it, exactly.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_EQ(snd_pcm_writei(playback.handle, &second[2500 * 2], 2500), -EPIPE);
        got = read_tap(tap, 2);
        EXPECT_EQ(got.size() / 2, 10548u);
        EXPECT_EQ(frames_in_order(got, expected, 2), 10548u);

        ASSERT_EQ(snd_pcm_recover(playback.handle, -EPIPE, 1), 0);
        ASSERT_EQ(snd_pcm_writei(playback.handle, &second[2500 * 2], 2500), 2500);
        ASSERT_EQ(snd_pcm_drain(playback.handle), 0);
        got = read_tap(tap, 2);
        EXPECT_EQ(got.size(), expected.size()) << "drained, still open";
        EXPECT_EQ(frames_in_order(got, expected, 2), expected.size() / 2);
        playback.close();

        SOUND* s = wave_read(tap.c_str());
        ASSERT_EQ(s->nchannel, 2);
        ASSERT_EQ(s->samplerate, 48000);
        ASSERT_EQ(static_cast<std::size_t>(s->nsample), expected.size() / 2);
        for (std::size_t k = 0; k < expected.size(); ++k)
            ASSERT_EQ(s->buffs[k % 2][k / 2] * 32768.0, expected[k]) << "frame " << k / 2 << " channel " << k % 2;
        sound_delete(s);
    }
}

// A process that never closes its PCM (one killed while it plays) leaves a
// valid tap of what it played until shortly before it died.
TEST(SimulatedCard, TapOfAKilledProcessHoldsWhatItPlayedUntilShortlyBefore)
{
    CardConfig config;
    const std::string tap = config.file("tap.wav");
    config.use("tap \"" + tap + "\"");
    constexpr std::size_t total = 10 * 48000, told_at = 30000, piece = 48000 / 10, buffer = 4800;
    const Samples audio = random_frames(total, 2, 41);
    int told[2];
    ASSERT_EQ(pipe(told), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Plays until killed; never returns into the test framework.
        close(told[0]);
        Pcm playback;
        if (open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 2) != 0)
            _exit(1);
        for (std::size_t done = 0; done < total; done += 1000) {
            if (snd_pcm_writei(playback.handle, &audio[done * 2], 1000) != 1000)
                _exit(2);
            if (done + 1000 == told_at && write(told[1], "!", 1) != 1)
                _exit(3);
        }
        _exit(4);
    }
    close(told[1]);
    pollfd ready{told[0], POLLIN, 0};
    char byte = 0;
    const bool playing = poll(&ready, 1, 60000) == 1 && read(told[0], &byte, 1) == 1;
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(told[0]);
    ASSERT_TRUE(playing) << "the player ended with status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // When it had written told_at frames, all but a buffer had been
    // consumed, and all but a piece of those were in the file.
    const Samples got = read_tap(tap, 2);
    EXPECT_GT(got.size() / 2 + buffer + piece, told_at);
    EXPECT_LT(got.size(), audio.size());
    EXPECT_EQ(frames_in_order(got, audio, 2), got.size() / 2) << "the tap is exactly what was played";
}

} // namespace
