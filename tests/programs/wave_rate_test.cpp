// SPDX-License-Identifier: GPL-3.0-or-later
// Every program that reads WAVE files refuses one whose sampling rate no
// audio file has (0, or beyond 768 kHz: the rates that once made windows
// outgrow their buffers, and beyond an int), in the reader, with its
// message and nothing written; and works at the ends of the range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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
    for (const std::uint32_t rate : {0u, 768001u, 1048575000u, 1050000000u, 2147483647u, 0x80000000u}) {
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

// At the lowest and highest rates a file may state, the programs run their
// whole way (under ASan nothing is read or written out of bounds) and write
// their result at that rate.
TEST(WaveRate, TheEndsOfTheRangeAreProcessed)
{
    for (const std::uint32_t rate : {1u, 768000u}) {
        SCOPED_TRACE(rate);
        TempDir dir;
        const std::string in = dir.file("in.wav");
        Channels x(2, std::vector<double>(4096, 0.0));
        for (std::size_t i = 0; i < 4096; ++i) {
            x[0][i] = std::exp(-0.003 * static_cast<double>(i)) * std::cos(0.2 * static_cast<double>(i));
            x[1][i] = std::exp(-0.002 * static_cast<double>(i)) * std::sin(0.1 * static_cast<double>(i));
        }
        write_wave(in, x, static_cast<int>(rate));
        for (const std::vector<std::string>& run : std::vector<std::vector<std::string>>{
                 {"eqcalc", in, "out.wav"}, {"eqcalc", "--p", in, "out.wav"}, {"eqcalc", "--c", in, "out.wav"},
                 {"eqcalc", "--ca", in, "out.wav"}, {"firrun", in, in, "out.wav"}}) {
            std::vector<std::string> argv = run;
            argv[0] = program_path(run[0]);
            const RunResult r = run_program(argv, {}, 120.0, dir.path());
            EXPECT_EQ(r.status, 0) << run[0] << " " << run[1] << "\n" << r.err;
            if (r.status == 0) {
                EXPECT_EQ(read_wave(dir.file("out.wav"))->samplerate, static_cast<int>(rate)) << run[0] << " " << run[1];
            }
            std::filesystem::remove(dir.file("out.wav"));
        }
        // The analyses refuse what they cannot measure, in words, never by a crash.
        for (const std::vector<std::string>& run : std::vector<std::vector<std::string>>{
                 {"decaycurve", in}, {"decaycurve", "--r", in}, {"roomreport", in, "report.html"}}) {
            std::vector<std::string> argv = run;
            argv[0] = program_path(run[0]);
            const RunResult r = run_program(argv, {}, 120.0, dir.path());
            EXPECT_TRUE(r.status == 0 || r.status == 1) << run[0] << " " << run[1] << " " << r.status << "\n" << r.err;
            EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        }
    }
}

// A WAVE file on a pipe whose data chunk claims 2 GiB in front of 2000 bytes:
// the claim costs no memory before the samples come, and the file is refused
// when they end. Each program runs with 200 MB of address space (under ASan,
// whose shadow memory needs more, with a limit on its resident memory).
TEST(WaveRate, AClaimOnAPipeCostsOnlyWhatThePipeHolds)
{
    TempDir dir;
    const std::string claim = dir.file("claim.wav");
    std::vector<std::uint8_t> bytes(WAVE_HEADER_BYTES + 2000, 0);
    wave_header(bytes.data(), 2, 48000, 0x7ffffff0u - 36u, 1);
    for (std::size_t i = WAVE_HEADER_BYTES; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    write_file_bytes(claim, bytes);
    const std::string good = dir.file("good.wav");
    write_wave(good, Channels(2, std::vector<double>(4096, 0.25)));
    const std::string out = dir.file("out.wav");
#if defined(__SANITIZE_ADDRESS__)
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> env = {"ASAN_OPTIONS=" + std::string(options != nullptr ? options : "") +
                                          ":hard_rss_limit_mb=400"};
    const std::string limit = "";
#else
    const std::vector<std::string> env = {};
    const std::string limit = "ulimit -v 200000; ";
#endif
    const std::vector<std::vector<std::string>> runs = {
        {"eqcalc", "/dev/stdin", out},        {"eqcalc", "--c", "/dev/stdin", out},
        {"firrun", "/dev/stdin", good, out},  {"magphase", "/dev/stdin", good, out},
        {"earmatrix", "/dev/stdin", good, out}, {"decaycurve", "/dev/stdin"},
        {"roomreport", "/dev/stdin", dir.file("report.html")},
    };
    // 2000 bytes of 16-bit stereo: 500 frames.
    const std::string message = "SOUND LIB: Imcomplete reading data ... the number of data read = 500\n";
    for (const auto& run : runs) {
        std::string command = limit + "exec \"$0\"";
        for (std::size_t i = 1; i < run.size(); ++i)
            command += " \"$" + std::to_string(i) + "\"";
        std::vector<std::string> argv = {"/bin/bash", "-c", "cat \"" + claim + "\" | { " + command + "; }",
                                          program_path(run[0])};
        argv.insert(argv.end(), run.begin() + 1, run.end());
        const RunResult r = run_program(argv, env, 60.0, dir.path());
        EXPECT_EQ(r.status, 255) << run[0] << " " << run[1] << "\n" << r.err;
        EXPECT_EQ(r.err, message) << run[0] << " " << run[1];
        EXPECT_EQ(other_files(dir.path(), {claim, good}), std::vector<std::string>{}) << run[0];
    }
}

}  // namespace
