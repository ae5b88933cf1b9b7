// SPDX-License-Identifier: GPL-3.0-or-later
// pcmout's command line, run as users run it. The device runs are in
// pcmout_card_test.cpp.
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "program_checks.h"
#include "audio/sound.h"
#include "wave_files.h"

namespace {

const std::string kUsage =
    "Version 2010.10.10.01\n"
    "Syntax: %s [options] <WAVE>\n"
    "    This program reads WAVE data and plays it back.\n"
    "Options:\n"
    "    --m : display progresing message\n"
    "Commandline parameters:\n"
    "    <WAVE> : the name of the WAVE file to play\n"
    "\n";

std::string usage_for(const std::string& program) { return with_program(kUsage, program); }

TEST(PcmoutCommandLine, UsageAndRefusals)
{
    const std::string pcmout = program_path("pcmout");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--?"}, 0, usage_for(pcmout)},
        {{"a.wav", "b.wav"}, 2, pcmout + ": Parameter error!!\n" + usage_for(pcmout)},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {pcmout};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_program(argv, {}, 30);
        EXPECT_EQ(r.status, c.status) << c.args.size();
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(PcmoutCommandLine, UnreadableFileEndsInTheWaveReader)
{
    TempDir dir;
    const RunResult r = run_program({program_path("pcmout"), dir.file("missing.wav")}, {}, 30);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("SOUND LIB: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// A name ALSA does not know: the open message after the information lines.
TEST(PcmoutCommandLine, UnknownDeviceIsFatalAfterTheInformationLines)
{
    TempDir dir;
    SOUND* s = sound_create(2, 1000, 48000);
    wave_write(s, dir.file("in.wav").c_str(), 3);
    sound_delete(s);
    const struct {
        std::string variable;
        std::string device;
    } cases[] = {
        {"AUDIO_DEVICE=no_such_card_anywhere", "no_such_card_anywhere"},
        {"AUDIO_PLAYBACK_DEVICE=no_such_playback_card", "no_such_playback_card"},
    };
    for (const auto& c : cases) {
        const RunResult r = run_program({program_path("pcmout"), "--M", dir.file("in.wav")},
                                        {c.variable, "AUDIO_CAPTURE_DEVICE=hw:0"}, 30);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  "# the number of channel = 2\n"
                  "# the number of sample  = 1000\n"
                  "# sampling rate in [Hz] = 48000\n");
        EXPECT_NE(r.err.find("PCM SOUND LIB: cannot open audio device " + c.device + " ("), std::string::npos)
            << r.err;
    }
}

// NaN would play as silence and an infinity as full scale: both are refused
// before the card is opened, with nothing on standard output.
TEST(PcmoutCommandLine, NonFiniteSamplesAreRefusedBeforeTheCard)
{
    TempDir dir;
    const std::string path = dir.file("in.wav");
    const std::string pcmout = program_path("pcmout");
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        write_wave(path, {std::vector<double>(1000, 0.25), std::vector<double>(1000, -0.25)});
        patch_float_sample(path, 777, bad);
        const RunResult r = run_program({pcmout, path}, {"AUDIO_DEVICE=no_such_card_anywhere"}, 30);
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.err, pcmout + ": " + path + " holds samples that are not finite numbers\n") << bad;
        EXPECT_EQ(r.out, "") << bad;
    }
}

// Samples beyond full scale are clipped by the card's conversion: counted in
// a warning before the card is opened; exactly full scale is not clipped.
TEST(PcmoutCommandLine, SamplesItMustClipAreCounted)
{
    TempDir dir;
    const std::string path = dir.file("in.wav");
    const std::string pcmout = program_path("pcmout");
    write_wave(path, {std::vector<double>(500, 0.5), std::vector<double>(500, 1.0)});
    for (const auto& [index, value] : std::vector<std::pair<std::size_t, float>>{{0, 1.5f}, {3, -1.0001f}, {998, 40.0f}})
        patch_float_sample(path, index, value);
    const RunResult r = run_program({pcmout, path}, {"AUDIO_DEVICE=no_such_card_anywhere"}, 30);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(pcmout + ": warning: 3 samples beyond full scale will be clipped\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("PCM SOUND LIB: cannot open audio device no_such_card_anywhere"), std::string::npos) << r.err;

    write_wave(path, {std::vector<double>(500, -1.0), std::vector<double>(500, 1.0)});
    const RunResult full = run_program({pcmout, path}, {"AUDIO_DEVICE=no_such_card_anywhere"}, 30);
    EXPECT_EQ(full.err.find("warning"), std::string::npos) << full.err;
}

}  // namespace
