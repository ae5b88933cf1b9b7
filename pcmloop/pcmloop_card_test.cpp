// pcmloop through the simulated sound card as "hw:0", stopped with a signal
// after a bounded time. What it plays back is checked in the streaming
// module's own loop test: the card writes its tap only when the playback
// device is closed, which a killed pcmloop never does.
#include <string>

#include <gtest/gtest.h>

#include "pcm_card_testing.h"
#include "process.h"

namespace {

const std::string kInformation =
    "# the number of channel = 2\n"
    "# the number of sample  = 1024\n"
    "# sampling rate in [Hz] = 48000\n";

// With the card's external source at the input it runs until killed, with
// no device error on the way (a recovered xrun would print ALSA's own line).
TEST(PcmloopCard, RunsUntilKilledWithoutDeviceErrors)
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
    EXPECT_EQ(r.err, "");
}

TEST(PcmloopCard, RateTheCardDoesNotOfferIsRefused)
{
    SimulatedCard card("rates \"44100 96000\"\n");
    const RunResult r = run_program({program_path("pcmloop")}, {card.environment()}, 30);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kInformation);
    EXPECT_EQ(r.err, "PCM SOUND LIB: the sample arte 48000Hz is not supported\n");
}

}  // namespace
