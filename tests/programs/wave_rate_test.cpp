// SPDX-License-Identifier: GPL-3.0-or-later
// Every program that reads WAVE files refuses one whose sampling rate is 0
// or beyond an int, in the reader, with its message and nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "wave_files.h"

namespace {

// A float WAVE whose header states `rate`.
void write_wave_with_rate(const std::string& path, int nchannel, int nsample, std::uint32_t rate)
{
    write_wave(path, Channels(static_cast<std::size_t>(nchannel), std::vector<double>(nsample, 0.125)));
    std::vector<std::uint8_t> bytes = read_file_bytes(path);
    for (int i = 0; i < 4; ++i)
        bytes[24 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
    write_file_bytes(path, bytes);
}

TEST(WaveRate, EveryReadingProgramRefusesItWithNoOutput)
{
    for (const std::uint32_t rate : {0u, 0x80000000u}) {
        TempDir dir;
        const std::string bad = dir.file("bad.wav");
        const std::string good = dir.file("good.wav");
        const std::string stereo = dir.file("stereo.wav");
        const std::string out = dir.file("out.wav");
        write_wave_with_rate(bad, 2, 4096, rate);
        write_wave(good, Channels(2, std::vector<double>(4096, 0.25)));
        write_wave(stereo, Channels(2, std::vector<double>(4096, 0.5)));
        const std::vector<std::vector<std::string>> runs = {
            {"eqcalc", bad, out},
            {"eqcalc", "--p", bad, out},
            {"eqcalc", "--c", bad, out},
            {"magphase", bad, good, out},
            {"magphase", good, bad, out},
            {"firrun", bad, good, out},
            {"firrun", good, bad, out},
            {"earmatrix", bad, stereo, out},
            {"earmatrix", stereo, bad, out},
            {"decaycurve", bad},
            {"roomreport", bad, dir.file("report.html")},
            {"roomreport", good, dir.file("report.html"), bad},
            {"pcmout", bad},
        };
        const std::string message = "SOUND LIB: Unsupported sampling rate ... " + std::to_string(rate) + " Hz\n";
        for (const auto& run : runs) {
            std::vector<std::string> argv = run;
            argv[0] = program_path(run[0]);
            const RunResult r = run_program(argv, {"AUDIO_DEVICE=no_such_card_anywhere"}, 60.0, dir.path());
            EXPECT_EQ(r.status, 255) << run[0] << " " << run[1];
            EXPECT_EQ(r.err, message) << run[0] << " " << run[1];
            EXPECT_EQ(r.out, "") << run[0] << " " << run[1];
            EXPECT_FALSE(file_exists(out)) << run[0] << " " << run[1];
            EXPECT_EQ(other_files(dir.path(), {bad, good, stereo}), std::vector<std::string>{}) << run[0];
        }
    }
}

}  // namespace
