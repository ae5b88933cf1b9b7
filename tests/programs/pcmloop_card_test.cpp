// SPDX-License-Identifier: GPL-3.0-or-later
// pcmloop through the simulated sound card as "hw:0", stopped with a signal
// after a bounded time. The card writes its tap while it plays, so what a
// killed pcmloop played back is on disk.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <signal.h>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pcm_card_testing.h"
#include "process.h"

namespace {

const std::string kInformation =
    "# the number of channel = 2\n"
    "# the number of sample  = 1024\n"
    "# sampling rate in [Hz] = 48000\n";

constexpr int kRate = 48000;
// pcmloop moves the input in turns of 1024 frames; when a turn is late the
// streaming module keeps the device busy with silence, 512 stereo frames at
// a time, and everything after it comes that much later.
constexpr int kTurnFrames = 1024;
constexpr int kSilenceFrames = 512;

// What a sample captured and played straight back becomes: one step nearer
// zero (the capture scale is 1/32768, the playback scale 32767, truncated).
std::int16_t looped(std::int16_t s) { return static_cast<std::int16_t>(s > 0 ? s - 1 : (s < 0 ? s + 1 : 0)); }

// A stereo source of exact 16-bit values that never repeats: random values
// with the extremes and the values next to zero sprinkled in, unlike in the
// two channels. No frame is silent once looped, so that silence in the tap
// belongs to the loop alone.
Frames loop_source(int nframe)
{
    std::mt19937 rng(2010);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    const std::int16_t edges[] = {0, 1, -1, 32767, -32768, 2, -2, 32766, -32767};
    Frames f{2, kRate, {}};
    for (int i = 0; i < nframe; ++i)
        for (int j = 0; j < 2; ++j) {
            int s = sample(rng);
            if (i % 29 == 3 + 11 * j)
                s = edges[(i / 29 + 4 * j) % std::size(edges)];
            if (i == 0)
                s = j == 0 ? 32767 : -32768;
            f.samples.push_back(static_cast<std::int16_t>(s));
        }
    for (int i = 0; i < nframe; ++i) {
        std::int16_t* frame = &f.samples[static_cast<std::size_t>(i) * 2];
        if (std::abs(frame[0]) <= 1 && std::abs(frame[1]) <= 1)
            frame[i % 2] = static_cast<std::int16_t>(i % 4 < 2 ? 2 : -2);
    }
    return f;
}

bool silent_frame(const Frames& f, int i)
{
    return f.samples[static_cast<std::size_t>(i) * 2] == 0 && f.samples[static_cast<std::size_t>(i) * 2 + 1] == 0;
}

bool same_frame(const Frames& a, int i, const Frames& b, int k)
{
    return std::equal(&a.samples[static_cast<std::size_t>(i) * 2], &a.samples[static_cast<std::size_t>(i) * 2 + 2],
                      &b.samples[static_cast<std::size_t>(k) * 2]);
}

// The frame at which `expected` starts in `tap`, found by its first frames
// (the source never repeats, so the match is unique), or -1.
int find_delay(const Frames& tap, const Frames& expected, int probe)
{
    for (int d = 0; d + probe <= tap.nframe(); ++d) {
        int k = 0;
        while (k < probe && same_frame(tap, d + k, expected, k))
            ++k;
        if (k == probe)
            return d;
    }
    return -1;
}

struct LoopCheck {
    ::testing::AssertionResult verdict = ::testing::AssertionSuccess();
    int played = 0;   // frames of the source found in the tap, in order
    int inserted = 0; // frames of silence the loop put between turns
};

// From `delay` on, the tap holds the expected frames in order, each exactly
// once, with nothing else but whole blocks of silence between two turns;
// after the end of the source, silence. The tap may end anywhere.
LoopCheck check_loop(const Frames& tap, const Frames& expected, int delay)
{
    LoopCheck c;
    int i = delay;
    while (i < tap.nframe()) {
        if (c.played < expected.nframe() && same_frame(tap, i, expected, c.played)) {
            ++i;
            ++c.played;
            continue;
        }
        std::ostringstream where;
        where << "tap frame " << i << " (" << tap.samples[static_cast<std::size_t>(i) * 2] << ", "
              << tap.samples[static_cast<std::size_t>(i) * 2 + 1] << "), source frame " << c.played;
        if (!silent_frame(tap, i)) {
            c.verdict = ::testing::AssertionFailure() << "a frame that is not the next one of the source: " << where.str();
            return c;
        }
        int run = 0;
        while (i + run < tap.nframe() && silent_frame(tap, i + run))
            ++run;
        const bool to_the_end = i + run == tap.nframe();
        if (c.played < expected.nframe() && !to_the_end && (c.played % kTurnFrames != 0 || run % kSilenceFrames != 0)) {
            c.verdict = ::testing::AssertionFailure()
                        << run << " silent frames that are not whole blocks between two turns: " << where.str();
            return c;
        }
        if (c.played == expected.nframe() && !to_the_end) {
            c.verdict = ::testing::AssertionFailure() << "sound after the source ended: " << where.str();
            return c;
        }
        if (c.played < expected.nframe() && !to_the_end)
            c.inserted += run;
        i += run;
    }
    return c;
}

// With the card's external source at the input it runs until killed, with
// no device error on the way (a recovered xrun would print ALSA's own line).
// pcmloop itself never prints while it runs. On a machine too busy to keep
// the card fed, libasound reports the xruns that the stream threads recover
// from; nothing else may appear.
bool only_xrun_reports(const std::string& err)
{
    for (const auto& line : split_lines(err))
        if (line.find("(snd_pcm_recover) underrun occurred") == std::string::npos &&
            line.find("(snd_pcm_recover) overrun occurred") == std::string::npos)
            return false;
    return true;
}

TEST(PcmloopCard, RunsUntilKilled)
{
    TempDir dir;
    SOUND* source = sound_create(2, 48000, 48000);
    for (int i = 0; i < 48000; ++i) {
        source->buffs[0][i] = ((i * 37) % 2000 - 1000) / 1000.0 * 0.5;
        source->buffs[1][i] = -source->buffs[0][i];
    }
    wave_write(source, dir.file("source.wav").c_str(), 3);
    sound_delete(source);
    SimulatedCard card("external \"" + dir.file("source.wav") + "\"\nexternal_loop true\n");
    const RunResult r = run_program({program_path("pcmloop"), "extra", "words"}, {card.environment()}, 2.0);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.out, kInformation);
    EXPECT_TRUE(only_xrun_reports(r.err)) << r.err;
}

// What pcmloop plays back is what it hears (here the external source alone:
// the loudspeakers do not reach the microphones), delayed, each sample one
// step nearer zero, read from the tap of a pcmloop ended by SIGTERM.
TEST(PcmloopCard, PlaysTheInputBackOneStepNearerZeroUntilKilled)
{
    TempDir dir;
    const Frames source = loop_source(kRate * 3 / 2);
    write_exact_wave(source, dir.file("source.wav"));
    write_silent_room(2, kRate, dir.file("room.wav"));
    SimulatedCard card("tap \"" + dir.file("tap.wav") + "\"\nexternal \"" + dir.file("source.wav") + "\"\nroom \"" +
                       dir.file("room.wav") + "\"\n");
    const RunResult r = run_program({program_path("pcmloop")}, {card.environment()}, 2.0, {}, SIGTERM);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, 128 + SIGTERM) << "pcmloop ends only by a signal";
    EXPECT_EQ(r.out, kInformation);
    EXPECT_TRUE(only_xrun_reports(r.err)) << r.err;

    Frames expected{2, kRate, {}};
    for (std::int16_t s : source.samples)
        expected.samples.push_back(looped(s));
    const Frames tap = read_exact_wave(dir.file("tap.wav"));
    ASSERT_EQ(tap.nchannel, 2);
    ASSERT_EQ(tap.samplerate, kRate);
    const int delay = find_delay(tap, expected, 256);
    ASSERT_GE(delay, 0) << "the looped source is not in the tap (" << tap.nframe() << " frames)";
    for (int i = 0; i < delay; ++i)
        ASSERT_TRUE(silent_frame(tap, i)) << "sound at tap frame " << i << " before the source arrived at " << delay;
    const LoopCheck loop = check_loop(tap, expected, delay);
    EXPECT_TRUE(loop.verdict) << "the source arrived at tap frame " << delay;
    // Well over a second of audio reaches the tap in a run of 2 s; a quarter
    // of one is the least that makes the check worth its name.
    EXPECT_GE(loop.played, kRate / 4) << "frames of the source played back";
    RecordProperty("delay_frames", delay);
    RecordProperty("played_frames", loop.played);
    RecordProperty("inserted_silent_frames", loop.inserted);
}

}  // namespace
