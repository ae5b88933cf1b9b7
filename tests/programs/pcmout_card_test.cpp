// SPDX-License-Identifier: GPL-3.0-or-later
// pcmout through the simulated sound card as "hw:0": the card's tap must hold
// exactly the file's samples as the device takes them. Real time: each case
// plays well under a second.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pcm_card_testing.h"
#include "process.h"
#include "real_time.h"
#include "audio/sound.h"

namespace {

// Clip to +-1, scale by 32767, truncate toward zero.
std::int16_t device_sample(double value)
{
    return static_cast<std::int16_t>(std::trunc(std::clamp(value, -1.0, 1.0) * 32767.0));
}

// A float WAVE file of random values a little beyond full scale, with a loud
// first frame; returns what the device must receive.
Frames write_test_file(const std::string& path, int nchannel, int nframe, int samplerate, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> value(-1.1, 1.1);
    SOUND* s = sound_create(nchannel, nframe, samplerate);
    Frames expected{nchannel, samplerate, {}};
    for (int i = 0; i < nframe; ++i)
        for (int j = 0; j < nchannel; ++j) {
            // Float WAVE keeps single precision; round here as the file will.
            const double x = i == 0 ? 0.5 : static_cast<double>(static_cast<float>(value(rng)));
            s->buffs[j][i] = x;
            expected.samples.push_back(device_sample(x));
        }
    // wave_write clips the record in place; the expectation is computed already.
    wave_write(s, path.c_str(), 3);
    sound_delete(s);
    return expected;
}

// The device ran dry while pcmout was late: ALSA reports the underrun it
// recovers from. On a busy machine that is the machine's doing.
void note_underruns(RealTimeAttempt& run, const RunResult& r)
{
    if (r.err.find("underrun") != std::string::npos)
        run.disturbed_by("pcmout reported: " + r.err.substr(0, r.err.find('\n')));
}

std::string information(int nchannel, int nframe, int samplerate)
{
    return "# the number of channel = " + std::to_string(nchannel) + "\n# the number of sample  = " +
           std::to_string(nframe) + "\n# sampling rate in [Hz] = " + std::to_string(samplerate) + "\n";
}

TEST(PcmoutCard, TheTapHoldsExactlyTheFileAsTheDeviceTakesIt)
{
    const struct {
        int nchannel;
        int nframe;  // above 16384 / nchannel the file is queued in pieces
    } cases[] = {{1, 30000}, {2, 1000}, {2, 24000}, {3, 12000}, {5, 7000}, {7, 5000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nchannel) + " channels, " + std::to_string(c.nframe) + " frames");
        run_in_real_time([&](RealTimeAttempt& run) {
            TempDir dir;
            SimulatedCard card("tap \"" + dir.file("tap.wav") + "\"\n");
            const Frames expected = write_test_file(dir.file("in.wav"), c.nchannel, c.nframe, 48000, 7u * c.nchannel + c.nframe);
            const RunResult r = run_program({program_path("pcmout"), dir.file("in.wav")}, {card.environment()}, 60);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, information(c.nchannel, c.nframe, 48000));
            note_underruns(run, r);
            if (run.disturbed())
                return;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(tap_holds_exactly(read_exact_wave(dir.file("tap.wav")), expected));
        });
    }
}

// The device names of the environment reach the device, whatever the other
// direction is called.
TEST(PcmoutCard, PlaybackDeviceComesFromTheEnvironment)
{
    run_in_real_time([](RealTimeAttempt& run) {
        TempDir dir;
        SimulatedCard card("tap \"" + dir.file("tap.wav") + "\"\n");
        const Frames expected = write_test_file(dir.file("in.wav"), 2, 2000, 48000, 3);
        const RunResult r = run_program({program_path("pcmout"), "--m", dir.file("in.wav")},
                                        {card.environment(), "AUDIO_DEVICE=no_such_card", "AUDIO_PLAYBACK_DEVICE=simcard",
                                         "AUDIO_CAPTURE_DEVICE=no_such_input"},
                                        60);
        ASSERT_EQ(r.status, 0) << r.err;
        note_underruns(run, r);
        if (!run.disturbed()) {
            EXPECT_TRUE(tap_holds_exactly(read_exact_wave(dir.file("tap.wav")), expected));
        }
    });
}

TEST(PcmoutCard, RateTheCardDoesNotOfferIsRefusedAfterTheInformationLines)
{
    TempDir dir;
    SimulatedCard card;
    write_test_file(dir.file("in.wav"), 2, 1000, 44100, 1);
    const RunResult r = run_program({program_path("pcmout"), dir.file("in.wav")}, {card.environment()}, 60);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, information(2, 1000, 44100));
    EXPECT_EQ(r.err, "PCM SOUND LIB: the sample arte 44100Hz is not supported\n");
}

}  // namespace
