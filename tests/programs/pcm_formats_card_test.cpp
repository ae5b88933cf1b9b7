// SPDX-License-Identifier: GPL-3.0-or-later
// pcmout and pcmloop on cards as they are on "hw:": one sample format and
// fixed channel counts, through the simulated card. The card's tap must hold
// what was played exactly at the format's resolution. Real time.
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/sound.h"
#include "pcm_card_testing.h"
#include "process.h"
#include "real_time.h"

namespace {

constexpr int kRate = 48000;

std::string information(int nchannel, int nframe, int samplerate)
{
    return "# the number of channel = " + std::to_string(nchannel) + "\n# the number of sample  = " +
           std::to_string(nframe) + "\n# sampling rate in [Hz] = " + std::to_string(samplerate) + "\n";
}

// A float WAVE file of whole 24-bit steps, values between them and a little
// beyond full scale; returns the words the card must receive.
Words write_test_file(const std::string& path, int nchannel, int nframe, const std::string& format, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> step(-8388608, 8388607);
    std::uniform_real_distribution<double> any(-1.1, 1.1);
    SOUND* s = sound_create(nchannel, nframe, kRate);
    Words expected{nchannel, kRate, {}};
    for (int i = 0; i < nframe; ++i)
        for (int j = 0; j < nchannel; ++j) {
            // Float WAVE keeps single precision; round here as the file will.
            const double x = i == 0 ? 0.5 : i % 2 == 0 ? step(rng) / 8388608.0 : static_cast<float>(any(rng));
            s->buffs[j][i] = x;
            expected.samples.push_back(card_word(x, format));
        }
    wave_write(s, path.c_str(), 3);
    sound_delete(s);
    return expected;
}

bool reports_underrun(const RunResult& r) { return r.err.find("underrun") != std::string::npos; }

// Files of 1 to 8 channels on cards with at least as many outputs: the
// outputs in use get the file exactly at the card's resolution, the others
// silence.
TEST(PcmFormatsCard, PcmoutPlaysTheFileExactlyAtTheCardsResolution)
{
    const struct {
        const char* format;
        const char* channels;  // the card's setting, "" for any count
        int nchannel;          // the file's
        int device_channels;
    } cases[] = {
        {"S16_LE", "playback_channels 4", 3, 4},
        {"S32_LE", "playback_channels 2", 2, 2},
        {"S32_LE", "", 8, 8},
        {"S24_3LE", "playback_channels 8", 6, 8},
        {"S24_3LE", "", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + ", " + c.channels + ", " + std::to_string(c.nchannel) + " channels");
        run_in_real_time([&](RealTimeAttempt& run) {
            TempDir dir;
            SimulatedCard card(std::string("format \"") + c.format + "\"\n" + c.channels + "\ntap \"" + dir.file("tap.wav") + "\"");
            const Words expected = write_test_file(dir.file("in.wav"), c.nchannel, 9000, c.format, 5u + static_cast<unsigned>(c.nchannel));
            const RunResult r = run_program({program_path("pcmout"), dir.file("in.wav")}, {card.environment()}, 60);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, information(c.nchannel, 9000, kRate));
            if (reports_underrun(r)) {
                run.disturbed_by("pcmout reported: " + r.err.substr(0, r.err.find('\n')));
                return;
            }
            EXPECT_EQ(r.err, "");
            const Words tap = read_tap_words(dir.file("tap.wav"));
            EXPECT_EQ(tap.nchannel, c.device_channels);
            const ::testing::AssertionResult exact = tap_words_hold_exactly(tap, expected);
            // Silence inside the signal, and nothing else amiss: pcmout's
            // queue ran dry while the machine held it up.
            if (!exact && tap_words_sound_in_order(tap, expected)) {
                run.disturbed_by("silence inside the signal, which is otherwise whole");
                return;
            }
            EXPECT_TRUE(exact);
        });
    }
}

// A card that cannot play the file is refused after the information lines,
// with status 1, before anything plays.
TEST(PcmFormatsCard, PcmoutRefusesACardWithTooFewOutputsOrNoneOfTheFormats)
{
    const struct {
        const char* settings;
        const char* err;
    } cases[] = {
        {"format \"S32_LE\"\nplayback_channels 2", "PCM SOUND LIB: cannot set channel count: hw:0 offers S32_LE with 2 channels, 6 needed\n"},
        {"format \"U8\"", "PCM SOUND LIB: cannot set sample format: hw:0 offers U8 with 1 to 8 channels, none of S32_LE, "
                          "S24_3LE, S24_LE, FLOAT_LE, S16_LE\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        TempDir dir;
        SimulatedCard card(std::string(c.settings) + "\ntap \"" + dir.file("tap.wav") + "\"");
        write_test_file(dir.file("in.wav"), 6, 1000, "S32_LE", 1);
        const RunResult r = run_program({program_path("pcmout"), dir.file("in.wav")}, {card.environment()}, 60);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, information(6, 1000, kRate));
        EXPECT_EQ(r.err, c.err);
        struct stat st {};
        ASSERT_EQ(stat(dir.file("tap.wav").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0) << "the refused card played";
    }
}

// pcmloop on a card with more inputs and outputs than it uses: inputs 1-2
// come out on outputs 1-2, the others stay silent. On the wide formats a
// captured sample plays back unchanged; at 16 bits one step nearer zero.
TEST(PcmFormatsCard, PcmloopLoopsTheFirstTwoInputsToTheFirstTwoOutputs)
{
    const struct {
        const char* format;
        const char* channels;
        int outputs;
    } cases[] = {
        {"S16_LE", "", 2},
        {"S32_LE", "capture_channels 4\nplayback_channels 6", 6},
        {"S24_3LE", "capture_channels 10\nplayback_channels 2", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + ", " + c.channels);
        const bool sixteen = std::string(c.format) == "S16_LE";
        const int inputs = 8;  // a WAVE file's most; input i hears channel i modulo 8
        const double steps = sixteen ? 32768.0 : 8388608.0;
        // Each input its own signal of whole steps, no frame silent.
        constexpr int kFrames = kRate * 3 / 2;
        std::mt19937 rng(77);
        std::uniform_int_distribution<int> step(-static_cast<int>(steps) + 2, static_cast<int>(steps) - 2);
        SOUND* source = sound_create(inputs, kFrames, kRate);
        Words expected{2, kRate, {}};
        for (int i = 0; i < kFrames; ++i)
            for (int j = 0; j < inputs; ++j) {
                int s = step(rng);
                if (std::abs(s) < 2)
                    s = 2;
                source->buffs[j][i] = s / steps;
                const int looped = sixteen ? (s > 0 ? s - 1 : s + 1) : s;
                if (j < 2)
                    expected.samples.push_back(static_cast<std::int32_t>(looped * (2147483648.0 / steps)));
            }
        TempDir dir;
        wave_write(source, dir.file("source.wav").c_str(), 3);
        sound_delete(source);
        write_silent_room(c.outputs, kRate, dir.file("room.wav"));
        SimulatedCard card(std::string("format \"") + c.format + "\"\n" + c.channels + "\ntap \"" + dir.file("tap.wav") +
                           "\"\nexternal \"" + dir.file("source.wav") + "\"\nroom \"" + dir.file("room.wav") + "\"");
        const RunResult r = run_program({program_path("pcmloop")}, {card.environment()}, 2.0, {}, SIGTERM);
        EXPECT_TRUE(r.timed_out) << r.err;
        EXPECT_EQ(r.out, information(2, 1024, kRate));
        const Words tap = read_tap_words(dir.file("tap.wav"));
        ASSERT_EQ(tap.nchannel, c.outputs);
        // The first frame of the source places it; from there on every frame
        // that sounds is the next one of the source, and the outputs beyond
        // the second are silent throughout.
        const auto d = static_cast<std::size_t>(tap.nchannel);
        std::size_t next = 0, i = 0;
        for (; i < static_cast<std::size_t>(tap.nframe()); ++i) {
            const std::int32_t* frame = &tap.samples[i * d];
            for (std::size_t j = 2; j < d; ++j)
                ASSERT_EQ(frame[j], 0) << "output " << j + 1 << " at tap frame " << i;
            if (frame[0] == 0 && frame[1] == 0)
                continue;
            ASSERT_LT(next, static_cast<std::size_t>(expected.nframe())) << "sound after the source ended, tap frame " << i;
            ASSERT_EQ(frame[0], expected.samples[next * 2]) << "tap frame " << i << ", source frame " << next;
            ASSERT_EQ(frame[1], expected.samples[next * 2 + 1]) << "tap frame " << i << ", source frame " << next;
            ++next;
        }
        EXPECT_GE(next, static_cast<std::size_t>(kRate / 4)) << "frames of the source played back";
    }
}

TEST(PcmFormatsCard, PcmloopRefusesACardWithOneInput)
{
    SimulatedCard card("format \"S24_3LE\"\ncapture_channels 1");
    const RunResult r = run_program({program_path("pcmloop")}, {card.environment()}, 10.0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "PCM SOUND LIB: cannot set channel count: hw:0 offers S24_3LE with 1 channel, 2 needed\n");
}

}  // namespace
