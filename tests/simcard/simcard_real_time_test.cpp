// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated card keeps real time: a full buffer waits for the card,
// playback takes as long as the audio lasts, and transfers that come too
// late meet xruns that a program recovers from.
#include "simcard_streams.h"

#include "real_time.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>
#include <thread>

namespace {

using namespace simcard_streams;

// With the default 2 s buffer (8 s at 48 kHz), a program that fills it waits
// for the card: every frame written is played, in real time.
TEST(SimulatedCard, DefaultBufferOfSecondsHoldsWhatWasWrittenUntilItPlays)
{
    constexpr long latency = 100, signal_at = 1000, card_block = 256;
    CardConfig config("buffer_max 96000\nlatency " + std::to_string(latency));
    const Samples signal = random_frames(2000, 2, 9);
    Samples played(96000 * 2, 0);
    std::copy(signal.begin(), signal.end(), played.begin() + signal_at * 2);
    run_in_real_time([&](RealTimeAttempt& run) {
        Pcm capture, playback;
        ASSERT_EQ(open_pcm(capture, "hw:0", SND_PCM_STREAM_CAPTURE, 48000, 2, Buffer::device_default), 0);
        ASSERT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 2, Buffer::device_default), 0);
        // Each stream starts at the card block in which its start falls:
        // capture within [t0, t1], playback within the write, [t1, t3].
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(snd_pcm_start(capture.handle), 0);
        const auto t1 = std::chrono::steady_clock::now();
        ASSERT_EQ(snd_pcm_writei(playback.handle, played.data(), 96000), 96000);  // one whole buffer, at once
        const auto t3 = std::chrono::steady_clock::now();
        const double write_took = std::chrono::duration<double>(t3 - t1).count();
        snd_pcm_sframes_t delay = 0;
        ASSERT_EQ(snd_pcm_delay(playback.handle, &delay), 0);
        EXPECT_GT(delay, 90000) << "the device reports the queued buffer as its delay";
        if (!(write_took < 0.5))
            run.disturbed_by("writing the buffer took " + std::to_string(write_took) + " s, limit 0.5 s");
        // Where the signal must come back, from the starts as measured: its
        // frame, the latency, and the frames between the two starts, to
        // within the card block each start is rounded to.
        const auto frames_in = [](std::chrono::steady_clock::duration d) {
            return static_cast<long>(std::floor(std::chrono::duration<double>(d).count() * 48000.0));
        };
        const long earliest = signal_at + latency;
        const long latest = signal_at + latency + frames_in(t3 - t0) + card_block + 1;
        // The capture buffer (2 s) holds what comes until it is read.
        constexpr long kMostFrames = 2 * 48000;
        if (latest + static_cast<long>(signal.size() / 2) > kMostFrames) {
            run.disturbed_by("the two streams started " + std::to_string(frames_in(t3 - t0)) + " frames apart");
            return;
        }
        const auto frames = static_cast<std::size_t>(latest) + signal.size() / 2 + 1000;
        Samples captured(2 * frames);
        for (std::size_t done = 0; done < frames; done += 1000)
            ASSERT_EQ(snd_pcm_readi(capture.handle, &captured[done * 2], std::min<std::size_t>(1000, frames - done)),
                      static_cast<snd_pcm_sframes_t>(std::min<std::size_t>(1000, frames - done)));
        const long at = find_signal(captured, signal, 2, 0, frames - signal.size() / 2);
        ASSERT_GE(at, 0) << "the signal never came back";
        EXPECT_GE(at, earliest) << "the starts lay " << frames_in(t1 - t0) << " + " << frames_in(t3 - t1) << " frames apart";
        EXPECT_LE(at, latest) << "the starts lay " << frames_in(t1 - t0) << " + " << frames_in(t3 - t1) << " frames apart";
    });
}

TEST(SimulatedCard, PlaybackKeepsRealTime)
{
    CardConfig config;
    const Samples audio = random_frames(96000, 2, 3);
    run_in_real_time([&](RealTimeAttempt& run) {
        Pcm pcm;
        ASSERT_EQ(open_pcm(pcm, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 2), 0);
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t done = 0; done < 96000; done += 1000) {
            const snd_pcm_sframes_t written = snd_pcm_writei(pcm.handle, &audio[done * 2], 1000);
            if (written == -EPIPE) {
                run.disturbed_by("the buffer ran dry");
                return;
            }
            ASSERT_EQ(written, 1000);
        }
        ASSERT_EQ(snd_pcm_drain(pcm.handle), 0);
        const double took = seconds_since(start);
        // Two seconds of audio take two seconds, whatever the machine's speed:
        // never less, and more only by what a busy machine adds.
        EXPECT_GT(took, 1.95);
        if (!(took < 3.0))
            run.disturbed_by("2 s of audio took " + std::to_string(took) + " s, limit 3 s");
    });
}

TEST(SimulatedCard, LateTransfersMeetXrunsThatTheProgramRecoversFrom)
{
    CardConfig config;
    Samples frames(1024 * 2, 0);
    // Reading too late: the capture buffer (4800 frames, 100 ms) overflows.
    {
        Pcm capture;
        ASSERT_EQ(open_pcm(capture, "hw:0", SND_PCM_STREAM_CAPTURE, 48000, 2), 0);
        ASSERT_EQ(snd_pcm_readi(capture.handle, frames.data(), 1024), 1024);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(snd_pcm_readi(capture.handle, frames.data(), 1024), -EPIPE);
        EXPECT_EQ(snd_pcm_state(capture.handle), SND_PCM_STATE_XRUN);
        ASSERT_EQ(snd_pcm_recover(capture.handle, -EPIPE, 1), 0);
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(snd_pcm_readi(capture.handle, frames.data(), 1024), 1024) << "after recovery, read " << i;
    }
    // Writing too late: the playback buffer runs dry.
    {
        Pcm playback;
        ASSERT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 2), 0);
        ASSERT_EQ(snd_pcm_writei(playback.handle, frames.data(), 1024), 1024);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(snd_pcm_writei(playback.handle, frames.data(), 1024), -EPIPE);
        ASSERT_EQ(snd_pcm_prepare(playback.handle), 0);
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(snd_pcm_writei(playback.handle, frames.data(), 1024), 1024) << "after recovery, write " << i;
    }
}

} // namespace
