// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated card, driven through the real libasound exactly as the
// suite's programs drive a sound card: "hw:0", blocking RW transfers, a
// buffer of about 100 ms asked for. These tests run in real time.
// Here: what the card carries from playback to capture, and what its
// microphone hears on its own.
#include "simcard_streams.h"

#include "process.h"
#include "real_time.h"
#include "audio/sound.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace simcard_streams;

// Plays `played` and records as many frames, capture started first, playback
// kept a few periods ahead, both in blocks of a period as the suite's loop
// program does. Returns what was captured; *starts_within, when given, the
// time from before the capture's start to the end of the first write, within
// which both streams started.
Samples loop_through(Pcm& playback, Pcm& capture, const Samples& played, unsigned int play_channels,
                     unsigned int capture_channels, std::chrono::steady_clock::duration* starts_within = nullptr)
{
    constexpr snd_pcm_uframes_t block = 1024;
    const std::size_t frames = played.size() / play_channels;
    Samples captured(frames * capture_channels);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(snd_pcm_start(capture.handle), 0);
    const Samples priming(2 * block * play_channels, 0);
    EXPECT_EQ(snd_pcm_writei(playback.handle, priming.data(), 2 * block), static_cast<snd_pcm_sframes_t>(2 * block));
    if (starts_within)
        *starts_within = std::chrono::steady_clock::now() - before;
    for (std::size_t done = 0; done < frames; done += block) {
        const snd_pcm_uframes_t n = std::min<std::size_t>(block, frames - done);
        const snd_pcm_sframes_t w = snd_pcm_writei(playback.handle, &played[done * play_channels], n);
        EXPECT_EQ(w, static_cast<snd_pcm_sframes_t>(n)) << snd_strerror(static_cast<int>(w));
        const snd_pcm_sframes_t r = snd_pcm_readi(capture.handle, &captured[done * capture_channels], n);
        EXPECT_EQ(r, static_cast<snd_pcm_sframes_t>(n)) << snd_strerror(static_cast<int>(r));
        if (w != static_cast<snd_pcm_sframes_t>(n) || r != static_cast<snd_pcm_sframes_t>(n))
            break;
    }
    return captured;
}

TEST(SimulatedCard, IdentityLoopReturnsEveryFrameAfterTheLatency)
{
    constexpr unsigned int latency = 300;
    // Card 0's capture at 0 ppm is the room's own clock, whatever card 1's is.
    CardConfig config("latency " + std::to_string(latency) + "\ncapture_ppm 0\nmic_ppm 25.5");
    constexpr std::size_t lead = 2048, length = 24000, tail = 6000, priming = 2048;
    const Samples signal = random_frames(length, 2, 7);
    Samples played((lead + length + tail) * 2, 0);
    std::copy(signal.begin(), signal.end(), played.begin() + lead * 2);
    run_in_real_time([&](RealTimeAttempt& run) {
        Pcm capture, playback;
        ASSERT_EQ(open_pcm(capture, "hw:0", SND_PCM_STREAM_CAPTURE, 48000, 2), 0);
        ASSERT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 2), 0);
        std::chrono::steady_clock::duration starts_within{};
        const Samples captured = loop_through(playback, capture, played, 2, 2, &starts_within);

        // Capture started first and both streams start on the card's clock,
        // so the signal arrives the latency after it was played (behind the
        // silence that primes the playback), plus the time between the two
        // starts as measured, to within the card block each is rounded to.
        const auto apart =
            static_cast<std::size_t>(std::chrono::duration<double>(starts_within).count() * 48000.0) + 256 + 1;
        if (priming + apart + latency > tail) {
            run.disturbed_by("the streams started up to " + std::to_string(apart) + " frames apart; the capture holds " +
                             std::to_string(tail - priming - latency));
            return;
        }
        const long at = find_signal(captured, signal, 2, lead + latency, priming + apart);
        ASSERT_GE(at, static_cast<long>(lead + latency))
            << "the played signal never arrived within " << apart << " frames of the measured starts";
        for (std::size_t k = 0; k < signal.size(); ++k)
            ASSERT_EQ(captured[static_cast<std::size_t>(at) * 2 + k], signal[k]) << "frame " << k / 2 << " channel " << k % 2;
        // Before the signal the loop carried silence only.
        for (std::size_t k = 0; k < static_cast<std::size_t>(at) * 2; ++k)
            ASSERT_EQ(captured[k], 0) << "frame " << k / 2;
    });
}

// The room path, driven as the suite's streaming module drives a card: one
// thread writes playback, another reads capture, both blocking.
TEST(SimulatedCard, RoomPathEqualsOfflineConvolutionOfWhatWasPlayed)
{
    constexpr unsigned int latency = 64;
    CardConfig config;
    const std::string room_file = config.file("room.wav");
    const RunResult made = run_program({SIMCARD_ROOMGEN, room_file, "48000", "4800", "0.08", "3", "40:0.6", "170:-0.35"});
    ASSERT_EQ(made.status, 0) << made.err;
    config.use("latency " + std::to_string(latency) + "\nroom \"" + room_file + "\"");
    SOUND* room = wave_read(room_file.c_str());
    ASSERT_EQ(room->nchannel, 2);

    Pcm capture, playback;
    ASSERT_EQ(open_pcm(capture, "hw:0", SND_PCM_STREAM_CAPTURE, 48000, 1), 0);
    ASSERT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 2), 0);
    constexpr std::size_t lead = 2048, length = 12000, tail = 10000, total = lead + length + tail;
    const Samples signal = random_frames(length, 2, 21);
    Samples played(total * 2, 0);
    std::copy(signal.begin(), signal.end(), played.begin() + lead * 2);
    Samples captured(total, 0);
    ASSERT_EQ(snd_pcm_start(capture.handle), 0);
    std::thread reader([&] {
        for (std::size_t done = 0; done < total; done += 1024) {
            const snd_pcm_uframes_t n = std::min<std::size_t>(1024, total - done);
            const snd_pcm_sframes_t r = snd_pcm_readi(capture.handle, &captured[done], n);
            EXPECT_EQ(r, static_cast<snd_pcm_sframes_t>(n)) << snd_strerror(static_cast<int>(r));
        }
    });
    for (std::size_t done = 0; done < total; done += 1024) {
        const snd_pcm_uframes_t n = std::min<std::size_t>(1024, total - done);
        const snd_pcm_sframes_t w = snd_pcm_writei(playback.handle, &played[done * 2], n);
        EXPECT_EQ(w, static_cast<snd_pcm_sframes_t>(n)) << snd_strerror(static_cast<int>(w));
    }
    reader.join();

    // The oracle: a direct convolution of the played frames with both
    // responses, delayed by the latency, rounded as a converter rounds.
    std::vector<std::int16_t> expected(total, 0);
    for (std::size_t k = latency; k < total; ++k) {
        double sum = 0.0;
        const std::size_t n = k - latency;
        for (int c = 0; c < 2; ++c)
            for (std::size_t j = 0; j <= n && j < static_cast<std::size_t>(room->nsample); ++j)
                sum += room->buffs[c][j] * (played[(n - j) * 2 + static_cast<std::size_t>(c)] / 32768.0);
        expected[k] = static_cast<std::int16_t>(std::clamp(std::nearbyint(sum * 32768.0), -32768.0, 32767.0));
    }
    sound_delete(room);
    // Capture started first; the playback start follows within a buffer.
    long best = -1;
    std::size_t best_misses = total;
    for (long d = 0; d < 4096; ++d) {
        std::size_t misses = 0;
        for (std::size_t k = lead; k < lead + 2000; ++k)
            misses += std::abs(captured[k + static_cast<std::size_t>(d)] - expected[k]) > 1;
        if (misses < best_misses) {
            best_misses = misses;
            best = d;
        }
    }
    ASSERT_EQ(best_misses, 0u) << "the room's answer to the played signal was not found";
    int worst = 0;
    for (std::size_t k = 0; k + static_cast<std::size_t>(best) < total; ++k)
        worst = std::max(worst, std::abs(captured[k + static_cast<std::size_t>(best)] - expected[k]));
    EXPECT_LE(worst, 1) << "16-bit steps off the offline convolution";
}

// With nothing playing, the microphone hears the external source from the
// moment capture starts, plus the noise at its configured level.
TEST(SimulatedCard, MicrophoneHearsTheExternalSourceAndTheNoiseWithoutPlayback)
{
    CardConfig config;
    const std::string source = config.file("source.wav");
    constexpr int frames = 6000;
    const Samples left = random_frames(frames, 1, 31), right = random_frames(frames, 1, 32);
    SOUND* s = sound_create(2, frames, 48000);
    for (int k = 0; k < frames; ++k) {
        s->buffs[0][k] = left[static_cast<std::size_t>(k)] / 32768.0;
        s->buffs[1][k] = right[static_cast<std::size_t>(k)] / 32768.0;
    }
    wave_write(s, source.c_str(), 3);
    sound_delete(s);

    config.use("external \"" + source + "\"");
    {
        Pcm capture;
        ASSERT_EQ(open_pcm(capture, "hw:0", SND_PCM_STREAM_CAPTURE, 48000, 2), 0);
        Samples captured(8192 * 2);
        for (std::size_t done = 0; done < 8192; done += 1024)
            ASSERT_EQ(snd_pcm_readi(capture.handle, &captured[done * 2], 1024), 1024);
        for (std::size_t k = 0; k < 8192; ++k) {
            ASSERT_EQ(captured[k * 2], k < frames ? left[k] : 0) << "frame " << k;
            ASSERT_EQ(captured[k * 2 + 1], k < frames ? right[k] : 0) << "frame " << k;
        }
    }
    config.use("noise 0.01");
    {
        Pcm capture;
        ASSERT_EQ(open_pcm(capture, "hw:0", SND_PCM_STREAM_CAPTURE, 48000, 1), 0);
        Samples captured(16384);
        for (std::size_t done = 0; done < captured.size(); done += 1024)
            ASSERT_EQ(snd_pcm_readi(capture.handle, &captured[done], 1024), 1024);
        double energy = 0.0;
        for (auto v : captured)
            energy += (v / 32768.0) * (v / 32768.0);
        EXPECT_NEAR(10.0 * std::log10(energy / static_cast<double>(captured.size())), -40.0, 0.3);
    }
}

} // namespace
