// SPDX-License-Identifier: GPL-3.0-or-later
// decaycurve --r on a response that irmeter measured through the simulated
// sound card: a synthetic room whose diffuse tail decays with a known RT60
// in every band, measured with the card's noise and latency.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pcm_card_testing.h"
#include "process.h"

namespace {

// The values of one row of the report ("-" stays absent).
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

struct MeasuredCase {
    const char* name;
    const char* level0;  // roomgen's <Delay:Level> of each loudspeaker
    const char* level1;
    bool clean;          // the capture stays clear of clipping
};

class DecayReportMeasured : public ::testing::TestWithParam<MeasuredCase> {};

// Two loudspeakers, 0.75 s of response, the card's noise 66 dB below full
// scale, two sweeps averaged. At levels that keep the capture clean the
// report gives the room's RT60 from 1 kHz up; overdriven, the capture's
// distortion leaves a short floor 30 dB under the tail, and the report may
// leave values out but must not print wrong ones (twice the tolerances; a
// curve read through that floor gives 40 % and more).
TEST_P(DecayReportMeasured, ReverberationTimeOfTheSimulatedRoom)
{
    const MeasuredCase& c = GetParam();
    TempDir dir;
    constexpr double kRt60 = 0.4;
    const RunResult made = run_program({SIMCARD_ROOMGEN, dir.file("room.wav"), "48000", "36000", "0.4", "11",
                                        c.level0, c.level1});
    ASSERT_EQ(made.status, 0) << made.err;
    SimulatedCard card("latency 256\nnoise 0.0005\nroom \"" + dir.file("room.wav") + "\"");
    RunResult r;
    for (int attempt = 0; attempt < 3; ++attempt) {  // a busy machine may drop samples: measure again
        r = run_program({program_path("irmeter"), "48000", "1", "2", "response.wav", "impulse.wav", "inverse.wav"},
                        {card.environment()}, 120.0, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        if (r.err.find("dropouts") == std::string::npos)
            break;
        std::cerr << "dropouts, measuring again:\n" << r.err;
    }

    const RunResult report = run_program({program_path("decaycurve"), "--r", dir.file("impulse.wav")});
    ASSERT_EQ(report.status, 0) << report.err;
    std::cerr << report.out;
    const auto lines = split_lines(report.out);
    ASSERT_EQ(lines.size(), 2u * (2 + 9));
    // The room's own response, as roomgen made it: its early decay is what
    // the measurement must give (the direct sound and the early reflections
    // make EDT shorter than the tail's RT60).
    const RunResult truth = run_program({program_path("decaycurve"), "--r", dir.file("room.wav")});
    ASSERT_EQ(truth.status, 0) << truth.err;
    const auto room_lines = split_lines(truth.out);
    ASSERT_EQ(room_lines.size(), lines.size());

    SOUND* impulse = wave_read(dir.file("impulse.wav").c_str());
    ASSERT_EQ(impulse->nchannel, 2);
    for (int ch = 0; ch < 2; ++ch) {
        const std::size_t first = static_cast<std::size_t>(ch) * 11;
        EXPECT_EQ(lines[first], "# channel " + std::to_string(ch));
        EXPECT_EQ(lines[first + 1], "# band_Hz EDT_s T20_s T30_s C50_dB C80_dB D50_pct");
        // From 1 kHz up, and broadband, the diffuse tail holds enough sound
        // for a steady estimate of its RT60; at 250 and 500 Hz it varies
        // more from one noise-like tail to the next; below that a few
        // components make the decay (no check). The direct sound and the
        // reflections make the early decay differ from the tail's.
        for (std::size_t row = first + 4; row < first + 11; ++row) {
            const auto v = row_values(lines[row]);
            ASSERT_EQ(v.size(), 6u) << lines[row];
            const bool steady = c.clean && row >= first + 6;
            const double spread = (row >= first + 6 ? 1.0 : 3.0) * (c.clean ? 1.0 : 2.0);
            if (steady) {
                ASSERT_TRUE(v[0] && v[1] && v[2]) << lines[row];
            }
            if (v[1]) {
                EXPECT_NEAR(*v[1], kRt60, 0.08 * spread * kRt60) << "T20: " << lines[row];
            }
            if (v[2]) {
                EXPECT_NEAR(*v[2], kRt60, 0.05 * spread * kRt60) << "T30: " << lines[row];
            }
            const auto room = row_values(room_lines[row]);
            if (v[0]) {
                ASSERT_TRUE(room.at(0).has_value()) << room_lines[row];
                // At 250 and 500 Hz the room file's direct sound lies
                // closer to its start than the band filters' lead.
                EXPECT_NEAR(*v[0], *room[0], 0.1 * (row >= first + 6 ? 1.0 : 2.0) * (c.clean ? 1.0 : 2.0) * *room[0])
                    << "EDT: " << lines[row] << ", the room's: " << room_lines[row];
            }
            ASSERT_TRUE(v[3] && v[5]) << lines[row];
            EXPECT_GT(*v[3], 0.0) << lines[row];
            EXPECT_GT(*v[5], 50.0) << lines[row];
        }
        // Broadband clarity against its definition on the measured samples,
        // over the room's response: the impulse file holds one period that
        // starts just before the direct sound, so its end is what came before
        // the direct sound (there the overdriven sweep's distortion), not
        // late sound of the room, whose response is 36000 samples long.
        const double* x = impulse->buffs[ch];
        double peak = 0;
        for (int i = 0; i < impulse->nsample; ++i)
            peak = std::max(peak, x[i] * x[i]);
        int onset = 0;
        while (x[onset] * x[onset] < peak / 100)
            ++onset;
        double early = 0, late = 0;
        for (int i = onset; i < std::min(impulse->nsample, onset + 36000); ++i)
            (i < onset + 2400 ? early : late) += x[i] * x[i];
        const auto all = row_values(lines[first + 10]);
        ASSERT_TRUE(all.at(3).has_value()) << lines[first + 10];
        EXPECT_NEAR(*all[3], 10 * std::log10(early / late), 0.5) << lines[first + 10];
    }
    sound_delete(impulse);
}

INSTANTIATE_TEST_SUITE_P(Levels, DecayReportMeasured,
                         ::testing::Values(MeasuredCase{"clean", "120:0.12", "400:-0.1", true},
                                           MeasuredCase{"overdriven", "120:0.5", "400:-0.4", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
