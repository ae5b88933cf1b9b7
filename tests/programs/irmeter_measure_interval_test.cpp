// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter measuring a simulated room through the simulated card with the
// period of the sweep alone and with a period of 1 s: the room parameters
// decaycurve finds in both impulses, and in the room itself.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "irmeter_measure_checks.h"
#include "pcm_card_testing.h"
#include "process.h"
#include "wave_files.h"

namespace {

using namespace irmeter_measure;

// The values of one row of decaycurve --r ("-" stays absent).
std::vector<std::optional<double>> row_values(const std::string& line)
{
    std::istringstream in(line);
    std::string word;
    in >> word;  // the band
    std::vector<std::optional<double>> v;
    while (in >> word)
        v.push_back(word == "-" ? std::nullopt : std::optional<double>(std::stod(word)));
    return v;
}

// A room that fits the sweep's period, measured with the period of the
// sweep alone and with a period of 1 s: both impulse files hold one period
// that starts just before the direct sound, and give the room's clarity.
TEST_F(IrmeterMeasurement, IntervalZeroAndOneGiveTheSameRoomParameters)
{
    const std::string room_file = make_room({"48000", "16000", "0.25", "21", "100:0.2", "400:-0.15"});
    SimulatedCard card("latency 300\nnoise 0.000122\nroom \"" + room_file + "\"");
    std::vector<std::vector<std::string>> reports;
    for (const int interval : {0, 1}) {
        const RunResult r = measure(card, {"48000", std::to_string(interval), "2", "response.wav", "impulse.wav", "inverse.wav"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(load(dir.file("impulse.wav")).nsample, interval == 0 ? 32768 : 48000);
        const RunResult parameters = run_program({program_path("decaycurve"), "--r", dir.file("impulse.wav")});
        ASSERT_EQ(parameters.status, 0) << parameters.err;
        reports.push_back(split_lines(parameters.out));
    }
    ASSERT_EQ(reports[0].size(), reports[1].size());
    // The room itself, analysed the same way: from 500 Hz up, where the
    // sweep's start and the band filters leave the early energy alone. The
    // impulse file starts Sampling/100 (480 samples) before the earliest
    // direct sound (the room's sample 100), so the room gets the same lead:
    // a band's backward filter puts part of the direct sound's energy there.
    Channels room = read_wave_channels(room_file);
    for (std::vector<double>& channel : room)
        channel.insert(channel.begin(), 380, 0.0);
    const std::string room_with_lead = dir.file("room_with_lead.wav");
    write_wave(room_with_lead, room);
    const RunResult truth = run_program({program_path("decaycurve"), "--r", room_with_lead});
    ASSERT_EQ(truth.status, 0) << truth.err;
    const std::vector<std::string> true_rows = split_lines(truth.out);
    ASSERT_EQ(reports[0].size(), true_rows.size());
    for (std::size_t row = 0; row < true_rows.size(); ++row) {
        if (true_rows[row].rfind('#', 0) == 0) {
            EXPECT_EQ(reports[0][row], true_rows[row]);
            EXPECT_EQ(reports[1][row], true_rows[row]);
            continue;
        }
        const auto at_zero = row_values(reports[0][row]);
        const auto at_one = row_values(reports[1][row]);
        ASSERT_EQ(at_zero.size(), 6u) << reports[0][row];
        ASSERT_EQ(at_one.size(), 6u) << reports[1][row];
        // C50 in every row; C80 (dB) and D50 (%) from 250 Hz up, where the
        // late energy of so short a room is more than a few cycles of noise.
        const std::string band = true_rows[row].substr(0, true_rows[row].find(' '));
        const bool steady = band == "all" || std::stoi(band) >= 250;
        for (std::size_t k = 3; k < (steady ? 6 : 4); ++k) {
            ASSERT_EQ(at_zero[k].has_value(), at_one[k].has_value()) << reports[0][row] << "\n" << reports[1][row];
            if (at_zero[k]) {
                EXPECT_NEAR(*at_zero[k], *at_one[k], k < 5 ? 1.0 : 2.5) << reports[0][row] << "\n" << reports[1][row];
            }
        }
        if (band == "all" || std::stoi(band) >= 500) {
            const auto want = row_values(true_rows[row]);
            ASSERT_TRUE(want[3] && at_zero[3] && at_one[3]) << true_rows[row];
            EXPECT_NEAR(*at_zero[3], *want[3], 1.0) << reports[0][row] << "\ntrue: " << true_rows[row];
            EXPECT_NEAR(*at_one[3], *want[3], 1.0) << reports[1][row] << "\ntrue: " << true_rows[row];
        }
    }
}

}  // namespace
