// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated card, driven through the real libasound exactly as the
// suite's programs drive a sound card: "hw:0", blocking RW transfers, a
// buffer of about 100 ms asked for. These tests run in real time.
#include "process.h"
#include "real_time.h"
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
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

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
             Buffer buffer = Buffer::asked_for)
{
    int err = snd_pcm_open(&pcm.handle, name, stream, 0);
    if (err < 0)
        return err;
    snd_pcm_hw_params_t* params = nullptr;
    snd_pcm_hw_params_alloca(&params);
    unsigned int granted = rate;
    if ((err = snd_pcm_hw_params_any(pcm.handle, params)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm.handle, params, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm.handle, params, SND_PCM_FORMAT_S16_LE)) < 0 ||
        (err = snd_pcm_hw_params_set_rate_near(pcm.handle, params, &granted, nullptr)) < 0)
        return err;
    if (granted != rate)
        return -EINVAL;
    if ((err = snd_pcm_hw_params_set_channels(pcm.handle, params, channels)) < 0)
        return err;
    if (buffer == Buffer::asked_for) {
        snd_pcm_uframes_t frames = rate / 10;
        if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm.handle, params, &frames)) < 0)
            return err;
        snd_pcm_uframes_t period = frames / 4;
        if ((err = snd_pcm_hw_params_set_period_size_near(pcm.handle, params, &period, nullptr)) < 0)
            return err;
    }
    if ((err = snd_pcm_hw_params(pcm.handle, params)) < 0)
        return err;
    return snd_pcm_prepare(pcm.handle);
}

Samples random_frames(std::size_t frames, unsigned int channels, unsigned int seed, int peak = 8000)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> value(-peak, peak);
    Samples s(frames * channels);
    for (auto& v : s)
        v = static_cast<std::int16_t>(value(gen));
    return s;
}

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

// The first frame at which `signal` starts inside `captured`, searched from
// `from` over `span` frames by its first 32 frames, or -1.
long find_signal(const Samples& captured, const Samples& signal, unsigned int channels, std::size_t from, std::size_t span)
{
    const std::size_t probe = 32 * channels;
    for (std::size_t d = from; d < from + span && (d * channels + probe) <= captured.size(); ++d)
        if (std::equal(signal.begin(), signal.begin() + static_cast<long>(probe), captured.begin() + static_cast<long>(d * channels)))
            return static_cast<long>(d);
    return -1;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

// Settings the card cannot combine with the streams a program asks for fail
// the setup of that stream.
TEST(SimulatedCard, RoomsAndRatesThatDoNotFitTheStreamsAreRefused)
{
    CardConfig config;
    const std::string room3 = config.file("room3.wav"), room96 = config.file("room96.wav");
    ASSERT_EQ(run_program({SIMCARD_ROOMGEN, "--e", room3, "48000", "100", "0", "1", "1:0.5", "2:0.5", "3:0.5"}).status, 0);
    ASSERT_EQ(run_program({SIMCARD_ROOMGEN, "--e", room96, "96000", "100", "0", "1", "1:0.5", "2:0.5"}).status, 0);
    {
        config.use("room \"" + room3 + "\"");
        Pcm capture, playback;
        ASSERT_EQ(open_pcm(capture, "hw:0", SND_PCM_STREAM_CAPTURE, 48000, 1), 0);
        EXPECT_LT(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 2), 0) << "3 responses for 2 x 1 channels";
        playback.close();
        EXPECT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 3), 0) << "3 responses for 3 x 1 channels";
    }
    {
        config.use("room \"" + room96 + "\"");
        Pcm playback;
        EXPECT_LT(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 2), 0) << "a room sampled at another rate";
        playback.close();
        EXPECT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 96000, 2), 0);
    }
    {
        config.use("");
        Pcm capture, playback, microphone;
        ASSERT_EQ(open_pcm(capture, "hw:0", SND_PCM_STREAM_CAPTURE, 48000, 2), 0);
        EXPECT_LT(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 96000, 2), 0) << "one card, one clock";
        EXPECT_LT(open_pcm(microphone, "hw:1", SND_PCM_STREAM_CAPTURE, 96000, 2), 0) << "both cards at one rate";
        microphone.close();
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
        ASSERT_EQ(snd_pcm_open(&pcm.handle, "hw:0", SND_PCM_STREAM_PLAYBACK, 0), 0);
        snd_pcm_hw_params_t* params = nullptr;
        snd_pcm_hw_params_alloca(&params);
        ASSERT_GE(snd_pcm_hw_params_any(pcm.handle, params), 0);
        unsigned int rate = 44100;
        ASSERT_GE(snd_pcm_hw_params_set_rate_near(pcm.handle, params, &rate, nullptr), 0);
        EXPECT_EQ(rate, 48000u) << "the nearest rate the card has";
        ASSERT_GE(snd_pcm_hw_params_any(pcm.handle, params), 0);
        EXPECT_LT(snd_pcm_hw_params_set_rate(pcm.handle, params, 44100, 0), 0);
        for (unsigned int r : {48000u, 96000u, 192000u}) {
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

// A tone of frequency f0 (Hz, at `rate`) sampled by a converter whose clock
// runs at ratio r shows, in its samples, the frequency f0 / r. The tone's
// complex amplitude at f0 in successive windows turns by the phase that the
// difference accumulates; a line through the unwrapped phases gives it.
// Returns the converter's offset in ppm, and the residual (dB against the
// tone) of the captured samples around that ideally resampled tone.
struct ToneFit {
    double ppm = 0.0;
    double residual_db = 0.0;
};

ToneFit fit_tone(const Samples& captured, unsigned int channels, std::size_t from, double f0, double rate)
{
    constexpr std::size_t window = 4800;
    std::vector<double> x;
    for (std::size_t k = from * channels; k < captured.size(); k += channels)
        x.push_back(captured[k] / 32768.0);
    const std::size_t windows = x.size() / window;
    std::vector<double> phase;
    for (std::size_t w = 0; w < windows; ++w) {
        // A Hann window keeps the tone's mirror image at -f0 out of the sum.
        std::complex<double> sum = 0.0;
        for (std::size_t n = w * window; n < (w + 1) * window; ++n) {
            const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(n - w * window) / window);
            sum += hann * x[n] * std::polar(1.0, -2.0 * M_PI * f0 * static_cast<double>(n) / rate);
        }
        double p = std::arg(sum);
        if (!phase.empty())
            p += 2.0 * M_PI * std::round((phase.back() - p) / (2.0 * M_PI));
        phase.push_back(p);
    }
    double sw = 0, sp = 0, sww = 0, swp = 0;
    for (std::size_t w = 0; w < windows; ++w) {
        sw += static_cast<double>(w);
        sp += phase[w];
        sww += static_cast<double>(w * w);
        swp += static_cast<double>(w) * phase[w];
    }
    const double n = static_cast<double>(windows);
    const double slope = (n * swp - sw * sp) / (n * sww - sw * sw); // radians per window
    const double f = f0 + slope * rate / (2.0 * M_PI * static_cast<double>(window));
    ToneFit fit;
    fit.ppm = (f0 / f - 1.0) * 1e6;
    // The residual around a sine of the fitted frequency, amplitude and phase.
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        const double c = std::cos(2.0 * M_PI * f * static_cast<double>(k) / rate);
        const double s = std::sin(2.0 * M_PI * f * static_cast<double>(k) / rate);
        cc += c * c, ss += s * s, cs += c * s, xc += x[k] * c, xs += x[k] * s;
    }
    const double det = cc * ss - cs * cs;
    const double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
    double error = 0, energy = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        const double model = a * std::cos(2.0 * M_PI * f * static_cast<double>(k) / rate) +
                             b * std::sin(2.0 * M_PI * f * static_cast<double>(k) / rate);
        error += (x[k] - model) * (x[k] - model);
        energy += model * model;
    }
    fit.residual_db = 10.0 * std::log10(error / energy);
    return fit;
}

Samples tone(std::size_t frames, unsigned int channels, double f0, double rate, double amplitude)
{
    Samples s(frames * channels);
    for (std::size_t k = 0; k < frames; ++k)
        for (unsigned int c = 0; c < channels; ++c)
            s[k * channels + c] =
                static_cast<std::int16_t>(std::lrint(amplitude * 32768.0 * std::sin(2.0 * M_PI * f0 * static_cast<double>(k) / rate)));
    return s;
}

// Card 0's capture (capture_ppm) and card 1, the microphone (mic_ppm), both
// hear a tone that card 0 plays; each sees it at the frequency its own clock
// makes of it, resampled without a trace above the 16-bit rounding.
TEST(SimulatedCard, CaptureClocksRunAtTheirOffsets)
{
    struct Case {
        double capture_ppm, mic_ppm;
    };
    const Case cases[] = {{20.0, -300.0}, {-20.0, 300.0}};
    constexpr double f0 = 1000.0, rate = 48000.0;
    // The converters' delay and their filters' start take less than settle.
    constexpr std::size_t frames = 36 * 1024, settle = 12000;
    const Samples played = tone(2 * 48000, 1, f0, rate, 0.5);
    for (const Case& c : cases) {
        CardConfig config("capture_ppm " + std::to_string(c.capture_ppm) + "\nmic_ppm " + std::to_string(c.mic_ppm));
        // Buffers of seconds: a busy machine cannot make either side miss a frame.
        Pcm playback, capture, microphone;
        ASSERT_EQ(open_pcm(capture, "hw:0", SND_PCM_STREAM_CAPTURE, 48000, 1, Buffer::device_default), 0);
        ASSERT_EQ(open_pcm(microphone, "hw:1", SND_PCM_STREAM_CAPTURE, 48000, 1, Buffer::device_default), 0);
        ASSERT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 1, Buffer::device_default), 0);
        Samples heard(frames), heard_by_mic(frames);
        // The tone plays first, for longer than the captures last, so that
        // they hear nothing else however late they start.
        ASSERT_EQ(snd_pcm_writei(playback.handle, played.data(), played.size()), static_cast<snd_pcm_sframes_t>(played.size()));
        ASSERT_EQ(snd_pcm_start(capture.handle), 0);
        ASSERT_EQ(snd_pcm_start(microphone.handle), 0);
        ASSERT_EQ(snd_pcm_readi(capture.handle, heard.data(), frames), static_cast<snd_pcm_sframes_t>(frames));
        ASSERT_EQ(snd_pcm_readi(microphone.handle, heard_by_mic.data(), frames), static_cast<snd_pcm_sframes_t>(frames));
        for (const auto& [samples, ppm, name] :
             {std::tuple{&heard, c.capture_ppm, "card 0"}, std::tuple{&heard_by_mic, c.mic_ppm, "card 1"}}) {
            const ToneFit fit = fit_tone(*samples, 1, settle, f0, rate);
            EXPECT_NEAR(fit.ppm, ppm, 0.05) << name;
            // The tone played and the tone captured are both rounded to 16
            // bits: at half scale that leaves about -89 dB.
            EXPECT_LT(fit.residual_db, -86.0) << name << " at " << ppm << " ppm";
            std::printf("%s at %+.0f ppm: measured %+.4f ppm, residual %.1f dB\n", name, ppm, fit.ppm, fit.residual_db);
        }
    }
}

// A line through the moments at which a capture stream's frame count
// stepped up (time in s, frames available): the clock's offset in ppm from
// its slope, against the rate, and the offset's standard error from the
// scatter about the line (NaN for fewer than 3 steps).
struct ClockFit {
    double ppm = std::nan("");
    double error_ppm = std::nan("");
};

ClockFit fit_clock(const std::vector<std::pair<double, double>>& steps, double rate)
{
    ClockFit fit;
    const auto n = static_cast<double>(steps.size());
    if (steps.size() < 3)
        return fit;
    double mean_t = 0, mean_f = 0;
    for (const auto& [t, f] : steps)
        mean_t += t / n, mean_f += f / n;
    double sff = 0, sft = 0;
    for (const auto& [t, f] : steps)
        sff += (f - mean_f) * (f - mean_f), sft += (f - mean_f) * (t - mean_t);
    const double seconds_per_frame = sft / sff;
    double scatter = 0;
    for (const auto& [t, f] : steps) {
        const double r = t - mean_t - seconds_per_frame * (f - mean_f);
        scatter += r * r;
    }
    const double slope_error = std::sqrt(scatter / (n - 2) / sff);
    fit.ppm = (1.0 / (seconds_per_frame * rate) - 1.0) * 1e6;
    fit.error_ppm = slope_error / seconds_per_frame * 1e6;
    return fit;
}

// The frames of a capture stream come at the pace of its own clock: card
// 0's capture at capture_ppm, card 1 at mic_ppm, both read against the
// machine's monotonic clock.
TEST(SimulatedCard, CaptureFramesComeAtThePaceOfTheirClock)
{
#ifdef SIMCARD_POLLS_SLOWLY
    GTEST_SKIP() << "a poll of the card takes longer than the 40 us that time a block step in this build";
#endif
    CardConfig config("capture_ppm -300\nmic_ppm 300");
    run_in_real_time([&](RealTimeAttempt& run) {
        Pcm capture, microphone;
        ASSERT_EQ(open_pcm(capture, "hw:0", SND_PCM_STREAM_CAPTURE, 48000, 2, Buffer::device_default), 0);
        ASSERT_EQ(open_pcm(microphone, "hw:1", SND_PCM_STREAM_CAPTURE, 48000, 2, Buffer::device_default), 0);
        ASSERT_EQ(snd_pcm_start(capture.handle), 0);
        ASSERT_EQ(snd_pcm_start(microphone.handle), 0);
        Pcm* const pcms[2] = {&capture, &microphone};
        std::vector<std::pair<double, double>> steps[2];
        snd_pcm_sframes_t last[2] = {-1, -1};
        double last_asked[2] = {0, 0};
        const auto start = std::chrono::steady_clock::now();
        // Nothing is read: the buffers (8 s) hold what comes in 1.2 s.
        while (seconds_since(start) < 1.2) {
            for (int k = 0; k < 2; ++k) {
                const double asked = seconds_since(start);
                const snd_pcm_sframes_t avail = snd_pcm_avail(pcms[k]->handle);
                const double answered = seconds_since(start);
                ASSERT_GE(avail, 0) << snd_strerror(static_cast<int>(avail));
                // The step came after the card looked at the clock for the
                // poll before, and before it looked for this one: a step
                // seen within 40 us is timed to 20 us.
                if (last[k] >= 0 && avail != last[k] && answered - last_asked[k] < 40e-6)
                    steps[k].emplace_back(0.5 * (answered + last_asked[k]), static_cast<double>(avail));
                last[k] = avail;
                last_asked[k] = asked;
            }
        }
        const double expected[2] = {-300.0, 300.0};
        for (int k = 0; k < 2; ++k) {
            const ClockFit fit = fit_clock(steps[k], 48000.0);
            if (!(fit.error_ppm < 2.5)) {
                run.disturbed_by(std::to_string(steps[k].size()) + " block steps of card " + std::to_string(k) +
                                 " timed precisely give the offset to " + std::to_string(fit.error_ppm) + " ppm only");
                return;
            }
            EXPECT_NEAR(fit.ppm, expected[k], 10.0) << "card " << k << ", " << steps[k].size() << " steps";
            std::printf("card %d at %+.0f ppm: frames come at %+.2f +- %.2f ppm (%zu block steps)\n", k, expected[k], fit.ppm,
                        fit.error_ppm, steps[k].size());
        }
    });
}

// Card 1 starts on its own, whenever it is set up, and hears card 0's
// playback through the room: at 0 ppm, frame for frame, however far apart
// the two started.
TEST(SimulatedCard, SecondCardStartsOnItsOwnAndHearsTheFirst)
{
    constexpr unsigned int latency = 200;
    CardConfig config("latency " + std::to_string(latency));
    const Samples signal = random_frames(12000, 2, 51);
    Samples played(48000 * 2, 0);
    std::copy(signal.begin(), signal.end(), played.begin() + 24000 * 2);
    Pcm playback, microphone;
    ASSERT_EQ(open_pcm(playback, "hw:0", SND_PCM_STREAM_PLAYBACK, 48000, 2, Buffer::device_default), 0);
    ASSERT_EQ(snd_pcm_writei(playback.handle, played.data(), 48000), 48000);
    // Card 1 is set up and started some 100 ms later, at a moment that does
    // not line up with card 0's blocks.
    std::this_thread::sleep_for(std::chrono::microseconds(101777));
    ASSERT_EQ(open_pcm(microphone, "hw:1", SND_PCM_STREAM_CAPTURE, 48000, 2, Buffer::device_default), 0);
    snd_pcm_sframes_t queued = 0;
    ASSERT_EQ(snd_pcm_delay(playback.handle, &queued), 0);
    ASSERT_EQ(snd_pcm_start(microphone.handle), 0);
    Samples captured(36000 * 2);
    ASSERT_EQ(snd_pcm_readi(microphone.handle, captured.data(), 36000), 36000);

    const long at = find_signal(captured, signal, 2, 0, 36000 - 12000);
    ASSERT_GE(at, 0) << "card 1 never heard what card 0 played";
    for (std::size_t k = 0; k < signal.size(); ++k)
        ASSERT_EQ(captured[static_cast<std::size_t>(at) * 2 + k], signal[k]) << "frame " << k / 2;
    // When card 1 started, card 0 still held `queued` frames, the signal's
    // first 24000 frames from the end: card 1 hears it that much later, plus
    // the latency and its converter's delay (4 blocks and 2 frames at 0 ppm),
    // to within a block of either clock.
    constexpr long block = 256, converter_delay = 4 * block + 2;
    const long expected = static_cast<long>(queued) - 24000 + static_cast<long>(latency) + converter_delay;
    EXPECT_NEAR(at, expected, 2 * block) << "card 0 held " << queued << " frames when card 1 started";
}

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
