// SPDX-License-Identifier: GPL-3.0-or-later
// eqcalc --c's refusals: malformed target curves, unreadable targets,
// responses it cannot correct, and the options it does not combine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "eqcalc_checks.h"
#include "process.h"
#include "program_checks.h"
#include "wave_files.h"

using namespace eqcalc_checks;

// Every command line is collected as a row of arguments, exit status, expected error lines and a
// flag that is true only in the rows that succeed, and the last call runs them all. The input
// files must therefore stay in place, unchanged, until the end of the test. Bad data expects
// status 1, a bad combination of options or parameters status 2.
TEST(EqcalcCorrection, Refusals)
{
    using namespace std::string_literals;
    TempDir dir;
    const std::string prog = program_path("eqcalc");
    const std::string out = dir.file("out.wav");
    const std::string room = dir.file("room.wav");
    write_wave(room, {room_with_modes(48000, 5)}, 48000);
    const std::string short_response = dir.file("short.wav");
    // One signal serves both sides of the length limit: cut to 1023 samples it is refused, then
    // resize(1024) appends a single 0.0 and it is accepted.
    std::vector<double> x = room_with_modes(48000, 6);
    x.resize(1023);
    write_wave(short_response, {x}, 48000);
    const std::string shortest = dir.file("shortest.wav");
    x.resize(1024);
    write_wave(shortest, {x}, 48000);
    // Only the second channel is silent, and the message expected for it names channel 1: channels
    // count from 0.
    const std::string half_silent = dir.file("half_silent.wav");
    write_wave(half_silent, {room_with_modes(48000, 7), std::vector<double>(48000, 0.0)}, 48000);

    // The message is only the part after the file name; the loop below puts the program and the
    // path in front.
    struct TargetCase {
        std::string text;
        std::string message;
    };
    const std::string two_numbers = ": expected two numbers, the frequency in Hz and the level in dB.";
    const std::vector<TargetCase> targets = {
        {"100 0\nabc 3\n", "line 2" + two_numbers},
        {"100 0\n200\n", "line 2" + two_numbers},
        {"# curve\n100 0 1\n200 0\n", "line 2" + two_numbers},
        {"100 0\n200 3dB\n", "line 2" + two_numbers},
        {"100 nan\n200 0\n", "line 1" + two_numbers},
        {"100 0\n# here\n\n100 3\n", "line 4: the frequency is not above the one on the line before."},
        {"200 0\n100 0\n", "line 2: the frequency is not above the one on the line before."},
        {"0 3\n100 0\n", "line 1: the frequency must be above 0 Hz."},
        {"20 0\n100 40.5\n", "line 2: the level must lie between -40 and +40 dB."},
        {"20 -400\n100 0\n", "line 1: the level must lie between -40 and +40 dB."},
        {"20 0\n100 1e3\n", "line 2: the level must lie between -40 and +40 dB."},
        {"20 0\n0x10 3\n", "line 2: numbers must be written in decimal (digits, a point, an exponent)."},
        {"20 0\n100 -0x1p2\n", "line 2: numbers must be written in decimal (digits, a point, an exponent)."},
        {"20 0\n100 inf\n", "line 2" + two_numbers},
        {"20 0\n100 1e\n", "line 2" + two_numbers},
        {"20 0\n100 .\n", "line 2" + two_numbers},
        {"20 0\n100 3\0junk\n200 0\n"s, "line 2: it holds a NUL byte; a target is a text file."},
        {"# a comment\0\n20 0\n100 0\n"s, "line 1: it holds a NUL byte; a target is a text file."},
    };
    std::vector<CommandLineCase> cases;
    // The index gives each target a file of its own, since none is read before all are written.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string file = dir.file("target" + std::to_string(i) + ".txt");
        // Written with its length: some targets hold NUL bytes.
        std::ofstream(file, std::ios::binary).write(targets[i].text.data(), static_cast<std::streamsize>(targets[i].text.size()));
        cases.push_back({{"--c", room, out, file}, 1, {prog + ": target file \"" + file + "\", " + targets[i].message}, false});
    }
    // The comment line does not count as a point, which leaves one frequency.
    const std::string one_point = dir.file("one_point.txt");
    std::ofstream(one_point) << "# only one\n1000 0\n";
    const std::string missing = dir.file("missing.txt");
    cases.push_back({{"--c", room, out, one_point}, 1,
                     {prog + ": target file \"" + one_point + "\": it holds fewer than two frequencies."}, false});
    cases.push_back({{"--c", room, out, missing}, 1, {prog + ": cannot read the target file \"" + missing + "\"."}, false});
    // A directory gets the same message as a file that does not exist.
    cases.push_back({{"--c", room, out, dir.path()}, 1, {prog + ": cannot read the target file \"" + dir.path() + "\"."}, false});
    // A FIFO that no one writes is not waited for.
    const std::string fifo = dir.file("target.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({{"--c", room, out, fifo}, 1, {prog + ": the target file \"" + fifo + "\" is not a regular file."}, false});
    // A target larger than any curve: comments only, one byte beyond 16 MiB.
    const std::string large = dir.file("large.txt");
    {
        // The inner block closes the stream, so the whole file is on disk before eqcalc reads it.
        std::ofstream text(large, std::ios::binary);
        // 1 + 1022 + 1 = 1024 bytes a line, times 16 * 1024 lines, is 16777216 bytes, exactly 16
        // MiB; the lone newline after the loop goes over.
        const std::string line = "#" + std::string(1022, ' ') + "\n";
        for (int i = 0; i < 16 * 1024; ++i)
            text << line;
        text << "\n";
    }
    cases.push_back({{"--c", room, out, large}, 1,
                     {prog + ": the target file \"" + large + "\" is larger than 16 MiB; a target curve is a short text file."},
                     false});
    const std::string huge_response = dir.file("huge_response.wav");
    std::vector<double> huge = room_with_modes(48000, 5);
    // Finite as a double but far beyond the largest float, about 3.4e38, hence the double file.
    huge[100] = -1e300;
    write_double_wave(huge_response, {huge}, 48000);
    cases.push_back({{"--c", huge_response, out}, 1,
                     {prog + ": the response holds samples that are not finite numbers."}, false});
    cases.push_back({{"--c", short_response, out}, 1,
                     {prog + ": the response is shorter than 1024 samples; it cannot be corrected."}, false});
    cases.push_back({{"--c", shortest, out}, 0, {}, true});
    cases.push_back({{"--c", half_silent, out}, 1,
                     {prog + ": channel 1 of the response is silent; it cannot be corrected."}, false});
    cases.push_back({{"--cp", room, out}, 2, {prog + ": --c and --p are two different methods; choose one."}, false});
    // The general refusal is the error line followed by the whole usage text, unlike the single
    // line for --cp.
    std::vector<std::string> refused = {prog + ": Parameter error!!"};
    for (const std::string& line : with_program(kUsageLines, prog))
        refused.push_back(line);
    const std::string flat = dir.file("flat.txt");
    std::ofstream(flat) << "20 0\n20000 0\n";
    // A third file is a target only with --c: without an option, or with --p, it is one parameter
    // too many.
    cases.push_back({{room, out, flat}, 2, refused, false});
    cases.push_back({{"--p", room, out, flat}, 2, refused, false});
    // The whole-range levels of a decimal number, in every form it may take,
    // are accepted (over 500 Hz to 5 kHz, where this room holds no null
    // that the boost limit would leave).
    const std::string decimal = dir.file("decimal.txt");
    // Reads as 500, 700, 1000, 1500 and 5000 Hz at -40, 0.5, 0, -0.5 and 0.4 dB: rising
    // frequencies, with the first level right on the lower limit, which is allowed.
    std::ofstream(decimal) << "5e2 -4e1\n+700 +0.5\n1000. 0\n1.5E3 -.5\n5000 4e-1\n";
    cases.push_back({{"--C", room, out, decimal}, 0, {}, true});
    expect_command_line_cases("eqcalc", out, cases);
}
