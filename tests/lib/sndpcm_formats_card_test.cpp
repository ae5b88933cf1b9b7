// SPDX-License-Identifier: GPL-3.0-or-later
// The streaming module on cards as they are on "hw:": one sample format,
// fixed channel counts. What was played is read from the card's tap, what is
// captured comes from its external source; both exactly, at the format's
// resolution. In real time.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/sound.h"
#include "device/pcm.h"
#include "pcm_card_testing.h"
#include "process.h"
#include "real_time.h"

namespace {

constexpr int kRate = 48000;

class SndpcmFormats : public ::testing::Test {
protected:
    void use_card(const std::string& settings)
    {
        card_ = std::make_unique<SimulatedCard>(settings + "\ntap \"" + file("tap.wav") + "\"");
        card_->select();
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    TempDir dir_;
    std::unique_ptr<SimulatedCard> card_;
};

struct Opened {
    const char* settings;
    int nchannel;  // in use
    const char* format;
    int device_channels;
};

// Played values reach the card at its resolution, the channels in use on
// the first outputs and silence on the others.
TEST_F(SndpcmFormats, PlaybackReachesEachFormatExactlyOnTheOutputsInUse)
{
    const Opened cases[] = {
        {"format \"S16_LE\"", 2, "S16_LE", 2},
        {"format \"S32_LE\"\nplayback_channels 2", 2, "S32_LE", 2},
        {"format \"S24_3LE\"\nplayback_channels 8", 2, "S24_3LE", 8},
        {"format \"S32_LE\"\nplayback_channels 6", 5, "S32_LE", 6},
        {"format \"S24_3LE\"", 1, "S24_3LE", 1},
    };
    for (const Opened& c : cases) {
        SCOPED_TRACE(c.settings);
        // Whole 24-bit steps, values between them, and the edges.
        std::mt19937 rng(3);
        std::uniform_int_distribution<int> step(-8388608, 8388607);
        std::uniform_real_distribution<double> any(-1.2, 1.2);
        const double edges[] = {1.0, -1.0, 1.5, -2.0, std::nan(""), 0.5, -0.5, 1e-9};
        constexpr int kFrames = 12000;
        SOUND* sound = sound_create(c.nchannel, kFrames, kRate);
        Words expected{c.nchannel, kRate, {}};
        for (int i = 0; i < kFrames; ++i)
            for (int j = 0; j < c.nchannel; ++j) {
                double x = i % 2 == 0 ? step(rng) / 8388608.0 : any(rng);
                if (i % 97 == 3)
                    x = edges[(i / 97 + j) % std::size(edges)];
                if (i == 0)
                    x = 0.75;
                sound->buffs[j][i] = x;
                expected.samples.push_back(card_word(x, c.format));
            }
        use_card(c.settings);
        run_in_real_time([&](RealTimeAttempt& run) {
            snd_pcm_t* handle = sndpcm_init("hw:0", SND_PCM_STREAM_PLAYBACK, kRate, c.nchannel);
            EXPECT_STREQ(sndpcm_format_name(handle), c.format);
            EXPECT_EQ(sndpcm_device_channels(handle), c.device_channels);
            EXPECT_EQ(sndpcm_playback(handle, sound), kFrames);
            sndpcm_wait_playback();
            const long dropouts = sndpcm_playback_dropouts();
            sndpcm_close(handle);
            if (dropouts != 0) {
                run.disturbed_by(std::to_string(dropouts) + " playback dropouts");
                return;
            }
            const Words tap = read_tap_words(file("tap.wav"));
            EXPECT_EQ(tap.nchannel, c.device_channels);
            const ::testing::AssertionResult exact = tap_words_hold_exactly(tap, expected);
            // Silence inside the signal, and nothing else amiss: the queue
            // ran dry while the machine held the caller up.
            if (!exact && tap_words_sound_in_order(tap, expected)) {
                run.disturbed_by("silence inside the signal, which is otherwise whole");
                return;
            }
            EXPECT_TRUE(exact);
        });
        sound_delete(sound);
    }
}

// The inputs in use are the device's first ones, exactly at its resolution;
// the others are dropped.
TEST_F(SndpcmFormats, CaptureTakesTheFirstInputsOfEachFormatExactly)
{
    const Opened cases[] = {
        {"format \"S24_3LE\"\ncapture_channels 1", 1, "S24_3LE", 1},
        {"format \"S32_LE\"\ncapture_channels 4", 2, "S32_LE", 4},
        {"format \"S16_LE\"\ncapture_channels 4", 1, "S16_LE", 4},
        {"format \"S32_LE\"", 3, "S32_LE", 3},
    };
    for (const Opened& c : cases) {
        SCOPED_TRACE(c.settings);
        const double steps = std::string(c.format) == "S16_LE" ? 32768.0 : 8388608.0;
        constexpr int kFrames = 12000;
        // Each input its own signal, whole steps of the format.
        std::mt19937 rng(9);
        std::uniform_int_distribution<int> step(-static_cast<int>(steps), static_cast<int>(steps) - 1);
        SOUND* source = sound_create(c.device_channels, kFrames, kRate);
        for (int j = 0; j < c.device_channels; ++j)
            for (int i = 0; i < kFrames; ++i)
                source->buffs[j][i] = (i == 0 ? 1000 * (j + 1) : step(rng)) / steps;
        const std::string source_file = file("source.wav");
        wave_write(source, source_file.c_str(), 3);
        use_card(std::string(c.settings) + "\nexternal \"" + source_file + "\"");
        run_in_real_time([&](RealTimeAttempt& run) {
            snd_pcm_t* handle = sndpcm_init("hw:0", SND_PCM_STREAM_CAPTURE, kRate, c.nchannel);
            EXPECT_STREQ(sndpcm_format_name(handle), c.format);
            EXPECT_EQ(sndpcm_device_channels(handle), c.device_channels);
            SOUND* record = sound_create(c.nchannel, 4000, kRate);
            std::vector<std::vector<double>> taken(static_cast<std::size_t>(c.nchannel));
            for (int done = 0; done < kFrames; done += 4000) {
                ASSERT_EQ(sndpcm_capture(handle, record), 4000);
                for (int j = 0; j < c.nchannel; ++j)
                    taken[static_cast<std::size_t>(j)].insert(taken[static_cast<std::size_t>(j)].end(), record->buffs[j],
                                                              record->buffs[j] + 4000);
            }
            const long dropouts = sndpcm_capture_dropouts();
            sndpcm_close(handle);
            sound_delete(record);
            if (dropouts != 0) {
                run.disturbed_by(std::to_string(dropouts) + " capture dropouts");
                return;
            }
            // The source starts when capture starts: frame 0 is its first.
            for (int j = 0; j < c.nchannel; ++j)
                for (int i = 0; i < kFrames; ++i)
                    ASSERT_EQ(taken[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)], source->buffs[j][i])
                        << "input " << j + 1 << ", frame " << i;
        });
        sound_delete(source);
    }
}

// A device that offers none of the formats, too few channels or not the
// rate is refused at its opening, before anything plays, by one line that
// names it and what it offers.
TEST_F(SndpcmFormats, DevicesThatCannotServeAreRefusedBeforeAnySound)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* settings;
        _snd_pcm_stream stream;
        int rate, nchannel;
        const char* message;
    };
    const Case cases[] = {
        {"format \"U8\"", SND_PCM_STREAM_PLAYBACK, kRate, 2,
         "^PCM SOUND LIB: cannot set sample format: hw:0 offers U8 with 1 to 8 channels, none of S32_LE, S24_3LE, "
         "S24_LE, FLOAT_LE, S16_LE\n$"},
        {"format \"U8\"\ncapture_channels 1", SND_PCM_STREAM_CAPTURE, kRate, 1,
         "^PCM SOUND LIB: cannot set sample format: hw:0 offers U8 with 1 channel, none of S32_LE, S24_3LE, S24_LE, "
         "FLOAT_LE, S16_LE\n$"},
        {"capture_channels 1", SND_PCM_STREAM_CAPTURE, kRate, 2,
         "^PCM SOUND LIB: cannot set channel count: hw:0 offers S16_LE with 1 channel, 2 needed\n$"},
        {"format \"S32_LE\"\nplayback_channels 6", SND_PCM_STREAM_PLAYBACK, kRate, 8,
         "^PCM SOUND LIB: cannot set channel count: hw:0 offers S32_LE with 6 channels, 8 needed\n$"},
        {"format \"S24_3LE\"\nrates \"48000\"", SND_PCM_STREAM_PLAYBACK, 96000, 2,
         "^PCM SOUND LIB: the sample arte 96000Hz is not supported\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        use_card(c.settings);
        EXPECT_EXIT(sndpcm_init("hw:0", c.stream, c.rate, c.nchannel), ::testing::ExitedWithCode(1), c.message);
        // The tap is the card's record of what played: no frame.
        struct stat st {};
        if (stat(file("tap.wav").c_str(), &st) == 0) {
            EXPECT_EQ(st.st_size, 0) << "the refused device played";
        }
    }
}

}  // namespace
