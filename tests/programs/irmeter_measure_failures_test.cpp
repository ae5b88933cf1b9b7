// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter runs through the simulated card that fail: an output that cannot
// be written, a capture that hears nothing, a device that does not exist.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "irmeter_measure_checks.h"
#include "pcm_card_testing.h"
#include "process.h"

namespace {

using namespace irmeter_measure;

// Every output is created before the first sound: one that cannot be
// written fails at once, naming it, before the card is even opened (the
// card's tap, which starts with the playback stream, never appears), and
// leaves no file, no temporary one either.
TEST_F(IrmeterMeasurement, AnOutputThatCannotBeWrittenFailsBeforeAnySound)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after "48000 1 4"
        int status;
        std::string err;  // "%s" is the program's path
    };
    const std::string taps = "4096";
    const Case cases[] = {
        {"the response in a missing folder", {"missing/r.wav", "i.wav", "v.wav"}, 255,
         "SOUND LIB: Can not open file ... missing/r.wav\n"},
        {"the impulse in a missing folder", {"r.wav", "missing/i.wav", "v.wav"}, 255,
         "SOUND LIB: Can not open file ... missing/i.wav\n"},
        {"the last short file in a missing folder", {"r.wav", "i.wav", "v.wav", taps, "s.wav", "missing/t.wav"}, 255,
         "SOUND LIB: Can not open file ... missing/t.wav\n"},
        {"the inverse is a folder", {"r.wav", "i.wav", "folder"}, 2,
         "%s: folder is a folder; name a file to write the result to.\n"},
    };
    const std::string room_file = make_room({"48000", "4800", "0.05", "3", "150:0.12", "530:-0.09"});
    SimulatedCard card("room \"" + room_file + "\"\ntap \"" + dir.file("tap.wav") + "\"");
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--ms", "48000", "1", "4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = irmeter(card, args);
        std::string want = c.err;
        if (const auto at = want.find("%s"); at != std::string::npos)
            want.replace(at, 2, program_path("irmeter"));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, want) << c.what;
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"folder", "room.wav"})) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("folder"))) << c.what;
    }
}

TEST_F(IrmeterMeasurement, SilentCaptureIsAFailedMeasurement)
{
    const std::string room_file = make_room({"--e", "48000", "64", "0", "1", "10:0", "10:0"});
    SimulatedCard card("room \"" + room_file + "\"");
    const RunResult r = measure(card, {"48000", "0", "1", "response.wav", "impulse.wav", "inverse.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, program_path("irmeter") + ": no signal was captured; check the connections and levels.\n");
    // A failed run leaves no file, the silent response included.
    EXPECT_TRUE(other_files(dir.path(), {room_file}).empty());
}

TEST_F(IrmeterMeasurement, UnknownDeviceFailsAfterTheSweepExport)
{
    SimulatedCard card;
    const RunResult r =
        irmeter(card, {"--s", "48000", "1", "1", "response.wav", "impulse.wav", "inverse.wav"}, {"AUDIO_DEVICE=nosuchcard"});
    EXPECT_EQ(r.status, 1);
    // libasound may say why first; our message is the last line.
    const auto lines = split_lines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("PCM SOUND LIB: cannot open audio device nosuchcard (", 0), 0u) << r.err;
    EXPECT_TRUE(file_exists(dir.file("Irmeter.wav")));  // written before any device is opened
    EXPECT_FALSE(file_exists(dir.file("response.wav")));
}

}  // namespace
