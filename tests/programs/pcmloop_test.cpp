// SPDX-License-Identifier: GPL-3.0-or-later
// pcmloop's command line, run as users run it. The device runs are in
// pcmloop_card_test.cpp.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

const std::string kUsage =
    "Version 2010.10.10.01\n"
    "Syntax: PROG [options]\n"
    "    This program captures sound and plays back.\n"
    "Options:\n"
    "    --m : display progresing message\n"
    "Commandline parameters:\n"
    "\n";

const std::string kInformation =
    "# the number of channel = 2\n"
    "# the number of sample  = 1024\n"
    "# sampling rate in [Hz] = 48000\n";

TEST(PcmloopCommandLine, UsageAndOptionErrors)
{
    const std::string pcmloop = program_path("pcmloop");
    std::string usage = kUsage;
    usage.replace(usage.find("PROG"), 4, pcmloop);
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--?"}, 0, usage},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {pcmloop};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_program(argv, {}, 30);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// Capture is opened first, so its name is the one refused; any number of
// plain words is accepted on the way.
TEST(PcmloopCommandLine, UnknownDevicesAreFatalAfterTheInformationLines)
{
    const struct {
        std::vector<std::string> env;
        std::string device;
    } cases[] = {
        {{"AUDIO_DEVICE=no_such_loop_card"}, "no_such_loop_card"},
        {{"AUDIO_DEVICE=hw:0", "AUDIO_CAPTURE_DEVICE=no_such_input"}, "no_such_input"},
    };
    for (const auto& c : cases) {
        const RunResult r = run_program({program_path("pcmloop"), "extra", "words", "--m"}, c.env, 30);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kInformation);
        EXPECT_NE(r.err.find("PCM SOUND LIB: cannot open audio device " + c.device + " ("), std::string::npos)
            << r.err;
    }
}

}  // namespace
