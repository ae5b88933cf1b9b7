// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter's warnings when it measures a simulated room through the simulated
// card: input levels per output channel, the clipped samples counted, and a
// card that delays the signal by a whole period.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "irmeter_measure_checks.h"
#include "pcm_card_testing.h"
#include "process.h"

namespace {

using namespace irmeter_measure;

// A room too loud for the input, and one too quiet: the files are written
// and the run succeeds, with a warning for each output channel concerned.
TEST_F(IrmeterMeasurement, LevelWarningsNameTheOutputChannel)
{
    struct Case {
        const char* what;
        std::vector<std::string> levels;
        bool clipped[2];
        bool quiet[2];
    };
    const Case cases[] = {
        {"loud loudspeaker 0", {"150:0.9", "530:0.05"}, {true, false}, {false, false}},
        {"quiet room", {"150:0.001", "530:-0.0008"}, {false, false}, {true, true}},
    };
    const std::string name = program_path("irmeter");
    for (const Case& c : cases) {
        std::vector<std::string> room_args = {"48000", "12000", "0.2", "3"};
        room_args.insert(room_args.end(), c.levels.begin(), c.levels.end());
        const std::string room_file = make_room(room_args);
        SimulatedCard card("latency 517\nnoise 0.000122\nroom \"" + room_file + "\"");
        const RunResult r = measure(card, {"48000", "0", "2", "response.wav", "impulse.wav", "inverse.wav"});
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
        ASSERT_TRUE(file_exists(dir.file("inverse.wav"))) << c.what;
        const Wave response = load(dir.file("response.wav"));
        constexpr const char* kClipped =
            "warning: the input clipped in %d samples while output channel %d played; lower the playback or input level";
        constexpr const char* kQuiet = "warning: the input peaks at %.1f dBFS while output channel %d played; raise the level";
        bool clipped[2] = {false, false};
        bool quiet[2] = {false, false};
        for (const std::string& line : split_lines(r.err)) {
            const char* rest = after_name(line, name);
            ASSERT_NE(rest, nullptr) << line;
            int count = 0, ch = -1;
            double level = 0;
            if (std::sscanf(rest, "warning: the input clipped in %d samples while output channel %d", &count, &ch) == 2 &&
                format(kClipped, count, ch) == rest) {
                ASSERT_TRUE(ch == 0 || ch == 1) << line;
                clipped[ch] = true;
                // Counted in the averaged passes of the 32768-sample period.
                EXPECT_GT(count, 0) << line;
                EXPECT_LE(count, 2 * 32768) << line;
            } else if (std::sscanf(rest, "warning: the input peaks at %lf dBFS while output channel %d", &level, &ch) == 2 &&
                       format(kQuiet, level, ch) == rest) {
                ASSERT_TRUE(ch == 0 || ch == 1) << line;
                quiet[ch] = true;
                EXPECT_NEAR(level, 20 * std::log10(peak_of(response.channels[static_cast<std::size_t>(ch)])), 0.051);
                EXPECT_LT(level, -40.0);
            } else {
                ADD_FAILURE() << c.what << ": unexpected line " << line;
            }
        }
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(clipped[ch], c.clipped[ch]) << c.what << ", output channel " << ch << "\n" << r.err;
            EXPECT_EQ(quiet[ch], c.quiet[ch]) << c.what << ", output channel " << ch << "\n" << r.err;
        }
    }
}

// A card that will not take a short buffer holds the signal for a second:
// longer than the period of the sweep alone. The run warns at its start.
TEST_F(IrmeterMeasurement, CardDelayOfAWholePeriodIsWarnedOf)
{
    const std::string room_file = make_room({"48000", "4800", "0.05", "3", "150:0.12", "530:-0.09"});
    SimulatedCard card("buffer_min 48000\nroom \"" + room_file + "\"");
    const RunResult r = irmeter(card, {"--m", "48000", "0", "1", "response.wav", "impulse.wav", "inverse.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = split_lines(r.err);
    ASSERT_GE(lines.size(), 4u) << r.err;
    const std::string name = program_path("irmeter");
    EXPECT_EQ(lines[2], name + ": start measuring Swept-Sine response.");
    const char* rest = after_name(lines[3], name);
    ASSERT_NE(rest, nullptr) << r.err;
    int delay = 0, period = 0;
    ASSERT_EQ(std::sscanf(rest, "warning: the sound card delays the signal by %d samples, not less than the period of %d",
                          &delay, &period), 2) << r.err;
    EXPECT_EQ(format("warning: the sound card delays the signal by %d samples, not less than the period of %d; measure "
                     "with a longer Interval", delay, period),
              rest);
    // The playback buffer of a second, full of silence, and what capture holds.
    EXPECT_GE(delay, 47000);
    EXPECT_LE(delay, 2 * 48000);
    EXPECT_EQ(period, 32768);
}

// With one averaged pass the response file holds the capture itself, so the
// warning's count is the number of its samples at either end of the 16-bit
// range.
TEST_F(IrmeterMeasurement, ClippingCountIsTheFullScaleSamplesOfBothSigns)
{
    const std::string room_file = make_room({"48000", "12000", "0.2", "3", "150:0.95", "530:-0.9"});
    SimulatedCard card("latency 517\nnoise 0.000122\nroom \"" + room_file + "\"");
    const RunResult r = measure(card, {"48000", "0", "1", "response.wav", "impulse.wav", "inverse.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Wave response = load(dir.file("response.wav"));
    const std::string name = program_path("irmeter");
    int warned[2] = {0, 0};
    for (const std::string& line : split_lines(r.err)) {
        const char* rest = after_name(line, name);
        int count = 0, ch = -1;
        if (rest != nullptr && std::sscanf(rest, "warning: the input clipped in %d samples while output channel %d", &count, &ch) == 2) {
            ASSERT_TRUE(ch == 0 || ch == 1) << line;
            warned[ch] = count;
        }
    }
    for (int ch = 0; ch < 2; ++ch) {
        int high = 0, low = 0;
        for (double v : response.channels[static_cast<std::size_t>(ch)]) {
            high += v >= 32767.0 / 32768.0 ? 1 : 0;
            low += v <= -1.0 ? 1 : 0;
        }
        // The room is loud enough to clip both ways, so both ends count.
        EXPECT_GT(high, 0) << "channel " << ch;
        EXPECT_GT(low, 0) << "channel " << ch;
        EXPECT_EQ(warned[ch], high + low) << "channel " << ch << "\n" << r.err;
    }
}

}  // namespace
