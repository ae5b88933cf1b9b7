// SPDX-License-Identifier: GPL-3.0-or-later
// The shared command-line convention, checked on every program of the suite
// as users run them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "process.h"

namespace {

struct ProgramCase {
    const char* name;
    const char* letters;     // the option letters it defines
    std::vector<int> counts;  // the positional counts it accepts; empty: any
    const char* valued = "";  // letters it defines that take a value, left out of the combinations
    bool any_count() const { return counts.empty(); }
    bool accepts(int n) const { return any_count() || std::find(counts.begin(), counts.end(), n) != counts.end(); }
};

const ProgramCase kPrograms[] = {
    {"irmeter", "ceimos", {6, 9}},  {"eqcalc", "mp", {2}, "qfdb"},    {"magphase", "m", {3}},  {"firrun", "mck", {3}},
    {"earmatrix", "m", {3}},      {"decaycurve", "dfmnp", {1, 2}}, {"roomreport", "m", {2, 3}},
    {"pcmout", "m", {1}},         {"pcmloop", "m", {}},            {"roomsink", "gmrq", {1, 2}},
};

// Test names and failures show the program's name.
void PrintTo(const ProgramCase& program, std::ostream* os) { *os << program.name; }

// Every letter some program of the suite defines.
constexpr const char* kSuiteLetters = "bdefgmnpqrs";

std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// n positional arguments that are numbers, so that no program reads them as
// anything else.
std::vector<std::string> positionals(int n) { return std::vector<std::string>(static_cast<std::size_t>(n), "1"); }

class Convention : public ::testing::TestWithParam<ProgramCase> {
protected:
    RunResult run(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {program_path(GetParam().name)};
        argv.insert(argv.end(), args.begin(), args.end());
        // No device is reachable: a program that got as far as opening one
        // fails there rather than running for ever.
        return run_program(argv, {"ALSA_CONFIG_PATH=/dev/null"}, 30.0, dir.path());
    }
    // Nothing is written before the command line is accepted.
    bool wrote_nothing() const { return std::filesystem::is_empty(dir.path()); }
    // A letter that another program defines and this one does not.
    std::string foreign_letter() const
    {
        for (const char* c = kSuiteLetters; *c; ++c)
            if (std::string(GetParam().letters).find(*c) == std::string::npos &&
                std::string(GetParam().valued).find(*c) == std::string::npos)
                return std::string(1, *c);
        return "j";
    }
    TempDir dir;
};

TEST_P(Convention, UsageRequestPrintsTheUsageAndSucceeds)
{
    const RunResult usage = run({"--?"});
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err.rfind("Version 20", 0), 0u) << usage.err;
    const std::string syntax = "Syntax: " + program_path(GetParam().name) + " [options]";
    EXPECT_NE(usage.err.find(syntax), std::string::npos) << usage.err;
    EXPECT_NE(usage.err.find("\nOptions:\n"), std::string::npos);
    EXPECT_NE(usage.err.find("\nCommandline parameters:\n"), std::string::npos);
    EXPECT_EQ(usage.err.substr(usage.err.size() - 2), "\n\n");

    // Case does not matter, letters combine, and "?" ends the parse at once.
    const std::string all_letters = "--" + upper(GetParam().letters) + "?";
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--M?"}, {all_letters}, {"--mm", "--?", "--x"}, {"a", "--m?q"}}) {
        const RunResult again = run(args);
        EXPECT_EQ(again.status, 0) << args[0];
        EXPECT_EQ(again.err, usage.err) << args[0];
    }
}

TEST_P(Convention, BadLetterIsAnOptionError)
{
    const std::string program = program_path(GetParam().name);
    const std::string letters = GetParam().letters;
    const int count = GetParam().any_count() ? 2 : GetParam().counts.front();
    struct Case {
        std::vector<std::string> args;
        std::string word;  // the refused option word
    };
    std::vector<Case> cases;
    // j: a letter no program defines.
    for (const std::string word : {"--j", "--mj", "--M!"})
        cases.push_back({{word, "a", "b"}, word});
    // Alone: the letter is refused before the count is checked.
    cases.push_back({{"--j"}, "--j"});
    // After all of the program's own letters, in either case, and after the
    // positionals; and a letter only another program defines.
    for (const std::string& word : {"--" + letters + "j", "--" + upper(letters) + "J", "--" + foreign_letter()}) {
        std::vector<std::string> args = positionals(count);
        args.insert(args.begin(), word);
        cases.push_back({args, word});
    }
    std::vector<std::string> late = positionals(count);
    late.push_back("--mj");
    cases.push_back({late, "--mj"});
    for (const Case& c : cases) {
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.word << " with " << c.args.size() << " arguments";
        EXPECT_EQ(r.err, "Option errors in \"" + c.word + "\"\nTry \"" + program + " -?\"\n") << c.word;
        EXPECT_EQ(r.out, "") << c.word;
        EXPECT_TRUE(wrote_nothing()) << c.word;
    }
}

TEST_P(Convention, OtherPositionalCountsAreParameterErrors)
{
    if (GetParam().any_count()) {
        // Any count gets past the command line, as far as the device.
        for (int n = 0; n <= 3; ++n) {
            const RunResult r = run(positionals(n));
            EXPECT_EQ(r.err.find("Parameter error"), std::string::npos) << n << " arguments: " << r.err;
            EXPECT_NE(r.status, 0) << n << " arguments: no device, yet a complete run";
        }
        return;
    }
    const std::string program = program_path(GetParam().name);
    const RunResult usage = run({"--?"});
    std::vector<std::vector<std::string>> refused = {{}, {"--m"}, {"--"}};
    if (!GetParam().accepts(1))
        refused.push_back({"-h"});  // a single dash makes it a positional argument
    // Every count around the accepted ones.
    const int most = *std::max_element(GetParam().counts.begin(), GetParam().counts.end());
    for (int n = 1; n <= most + 1; ++n)
        if (!GetParam().accepts(n))
            refused.push_back(positionals(n));
    for (const auto& args : refused) {
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 2) << args.size() << " arguments";
        EXPECT_EQ(r.err, program + ": Parameter error!!\n" + usage.err) << args.size() << " arguments";
        EXPECT_EQ(r.out, "") << args.size() << " arguments";
        EXPECT_TRUE(wrote_nothing()) << args.size() << " arguments";
    }
}

TEST_P(Convention, HelpWordIsTheUsageRequest)
{
    const std::string program = program_path(GetParam().name);
    const RunResult usage = run({"--?"});
    ASSERT_EQ(usage.status, 0);
    // The long form prints the same text to the same stream, wherever it
    // stands, and ends the parse as "?" does.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"a", "--help"}, {"--m", "--help", "--x"}}) {
        const RunResult help = run(args);
        EXPECT_EQ(help.status, 0) << args.back();
        EXPECT_EQ(help.out, "") << args.back();
        EXPECT_EQ(help.err, usage.err) << args.back();
    }
    // Only the whole lower-case word: otherwise h, e, l and p are letters,
    // and h is defined by no program.
    for (const std::string word : {"--HELP", "--Help", "--helpm", "--mhelp", "--help?"}) {
        const RunResult r = run({word, "a", "b"});
        EXPECT_EQ(r.status, 2) << word;
        EXPECT_EQ(r.err, "Option errors in \"" + word + "\"\nTry \"" + program + " -?\"\n") << word;
    }
    // A single dash keeps it a positional argument.
    if (!GetParam().accepts(1)) {
        const RunResult r = run({"-help"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, program + ": Parameter error!!\n" + usage.err);
    }
}

TEST_P(Convention, ShortUsageRequestIsTheOneTheHintNames)
{
    const RunResult usage = run({"--?"});
    ASSERT_EQ(usage.status, 0);
    // The hint of an option error names "-?": it is the usage request
    // itself, wherever it stands, and ends the parse at once.
    const RunResult bad = run({"--j"});
    ASSERT_NE(bad.err.find(" -?\"\n"), std::string::npos) << bad.err;
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-?"}, {"a", "-?"}, {"--m", "-?", "--x"}, {"1", "1", "1", "-?"}}) {
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << args.size() << " arguments";
        EXPECT_EQ(r.out, "") << args.size() << " arguments";
        EXPECT_EQ(r.err, usage.err) << args.size() << " arguments";
        EXPECT_TRUE(wrote_nothing());
    }
    // Only the whole word: "-?x" and "-??" stay positional arguments.
    if (!GetParam().accepts(1)) {
        for (const std::string word : {"-?x", "-??"}) {
            const RunResult r = run({word});
            EXPECT_EQ(r.status, 2) << word;
            EXPECT_EQ(r.err, program_path(GetParam().name) + ": Parameter error!!\n" + usage.err) << word;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Convention, ::testing::ValuesIn(kPrograms),
                         [](const auto& program) { return std::string(program.param.name); });

// Numeric parameters are whole decimal numbers: an optional sign, then
// digits. The oracle for an accepted number is what the program does next
// with its value: a check that names the value, or the device it then fails
// to open.
struct NumberCase {
    const char* name;
    const char* program;
    std::vector<std::string> args;  // "RAW" stands for a headerless 16-bit file
    int status;
    std::string err;  // standard error exactly; "%s" is the program's path
    const char* second_time = nullptr;  // decaycurve: the time on the table's second line
};

std::string refusal(const char* parameter, const std::string& text)
{
    return std::string("%s: ") + parameter + " must be a whole number, not \"" + text + "\"\n";
}

TEST(WholeNumbers, AcceptedAndRefused)
{
    const std::string kRate = "%s: Sampling must be 48000Hz, 96000Hz or 192000Hz.\n";
    const std::string kRepeat = "%s: Repeat must be 1 or more.\n";
    const std::string kInterval = "%s: Interval is too long.\n";
    const std::string kDevice = "DEVICE";  // fails at the sound card, status 1
    const std::string kRead = "SOUND LIB: pcm_read() is reading 3 samples.\n";
    const std::vector<std::string> kFiles = {"r.wav", "i.wav", "v.wav"};
    auto irmeter = [&](std::vector<std::string> numbers, std::vector<std::string> tail = {}) {
        numbers.insert(numbers.begin() + 3, kFiles.begin(), kFiles.end());
        numbers.insert(numbers.end(), tail.begin(), tail.end());
        return numbers;
    };
    const std::vector<NumberCase> cases = {
        // irmeter: every refusal names the parameter as the usage text lists it.
        {"letters", "irmeter", irmeter({"x", "1", "2"}), 2, refusal("Sampling", "x")},
        {"a decimal point", "irmeter", irmeter({"48000.0", "1", "2"}), 2, refusal("Sampling", "48000.0")},
        {"a unit suffix", "irmeter", irmeter({"48k", "1", "2"}), 2, refusal("Sampling", "48k")},
        {"an empty word", "irmeter", irmeter({"", "1", "2"}), 2, refusal("Sampling", "")},
        {"a leading space", "irmeter", irmeter({" 48000", "1", "2"}), 2, refusal("Sampling", " 48000")},
        {"a trailing space", "irmeter", irmeter({"48000 ", "1", "2"}), 2, refusal("Sampling", "48000 ")},
        {"hexadecimal", "irmeter", irmeter({"0xBB80", "1", "2"}), 2, refusal("Sampling", "0xBB80")},
        {"an exponent", "irmeter", irmeter({"48000", "1e0", "2"}), 2, refusal("Interval", "1e0")},
        {"a sign alone", "irmeter", irmeter({"48000", "-", "2"}), 2, refusal("Interval", "-")},
        {"a fraction of a second", "irmeter", irmeter({"48000", "1.5", "2"}), 2, refusal("Interval", "1.5")},
        {"two signs", "irmeter", irmeter({"48000", "1", "+-2"}), 2, refusal("Repeat", "+-2")},
        {"a word for a repeat", "irmeter", irmeter({"48000", "1", "two"}), 2, refusal("Repeat", "two")},
        {"taps with a point", "irmeter", irmeter({"48000", "1", "2"}, {"4096.5", "s.wav", "t.wav"}), 2,
         refusal("#Taps", "4096.5")},
        {"the first bad number is named", "irmeter", irmeter({"fast", "slow", "many"}), 2, refusal("Sampling", "fast")},
        // Accepted: the value reaches the checks that follow.
        {"a plus sign", "irmeter", irmeter({"+48000", "1", "0"}), 2, kRepeat},
        {"leading zeros", "irmeter", irmeter({"0048000", "01", "00"}), 2, kRepeat},
        {"a negative repeat", "irmeter", irmeter({"48000", "1", "-3"}), 2, kRepeat},
        {"an unsupported rate", "irmeter", irmeter({"-48000", "1", "2"}), 2, kRate},
        {"beyond an int", "irmeter", irmeter({"99999999999", "1", "2"}), 2, kRate},
        {"all numbers good", "irmeter", irmeter({"96000", "+0", "+2"}, {"-4096", "s.wav", "t.wav"}), 1, kDevice},
        // irmeter's limits: what the passes, the period and the files can
        // hold, each refused before anything is played, and the largest
        // value accepted beside it.
        {"a negative interval", "irmeter", irmeter({"48000", "-1", "1"}), 2, "%s: Interval must be 0 or more.\n"},
        {"the most negative interval", "irmeter", irmeter({"48000", "-2147483648", "1"}), 2,
         "%s: Interval must be 0 or more.\n"},
        {"a repeat whose pass count overflows", "irmeter", irmeter({"48000", "0", "2147483647"}), 2,
         "%s: Repeat must be at most 2147483646.\n"},
        {"a repeat beyond an int", "irmeter", irmeter({"48000", "0", "99999999999"}), 2,
         "%s: Repeat must be at most 2147483646.\n"},
        {"the most repeats", "irmeter", irmeter({"48000", "0", "2147483646"}), 1, kDevice},
        {"an interval whose period overflows", "irmeter", irmeter({"192000", "11185", "1"}), 2, kInterval},
        {"an interval beyond an int", "irmeter", irmeter({"48000", "99999999999", "1"}), 2, kInterval},
        {"files beyond a WAVE file", "irmeter", irmeter({"48000", "5593", "1"}), 2, kInterval},
        {"short files longer than the period", "irmeter", irmeter({"48000", "0", "1"}, {"32769", "s.wav", "t.wav"}), 2,
         "%s: #Taps must be at most 32768, the length of the impulse response.\n"},
        {"short files as long as the period", "irmeter", irmeter({"48000", "0", "1"}, {"32768", "s.wav", "t.wav"}), 1,
         kDevice},
        {"short files longer than a period of 1 s", "irmeter", irmeter({"48000", "1", "1"}, {"1000000", "s.wav", "t.wav"}),
         2, "%s: #Taps must be at most 48000, the length of the impulse response.\n"},
        {"taps beyond an int", "irmeter", irmeter({"192000", "2", "1"}, {"2147483647", "s.wav", "t.wav"}), 2,
         "%s: #Taps must be at most 384000, the length of the impulse response.\n"},
        // decaycurve's rate, also where a WAVE file makes it unused.
        {"rate in kHz", "decaycurve", {"--p", "RAW", "48k"}, 2, refusal("rate", "48k")},
        {"rate with a point", "decaycurve", {"--p", "RAW", "8000.5"}, 2, refusal("rate", "8000.5")},
        {"empty rate", "decaycurve", {"--p", "RAW", ""}, 2, refusal("rate", "")},
        {"rate for a WAVE file", "decaycurve", {"none.wav", "x"}, 2, refusal("rate", "x")},
        {"signed rate", "decaycurve", {"--p", "RAW", "+8000"}, 0, kRead, "    0.000125"},
        {"rate with leading zeros", "decaycurve", {"--p", "RAW", "010000"}, 0, kRead, "    0.000100"},
        {"negative rate", "decaycurve", {"--p", "RAW", "-5"}, 2,
         "%s: the sampling rate must be a positive number of Hz ... -5\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string program = program_path(c.program);
        write_file_bytes(dir.file("in.pcm"), {0x00, 0x40, 0x00, 0x20, 0x00, 0x10});
        std::vector<std::string> argv = {program};
        for (const auto& a : c.args)
            argv.push_back(a == "RAW" ? dir.file("in.pcm") : a);
        const RunResult r = run_program(argv, {"ALSA_CONFIG_PATH=/dev/null"}, 30.0, dir.path());
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        if (c.err == kDevice) {
            EXPECT_NE(r.err.find("PCM SOUND LIB: cannot open audio device"), std::string::npos) << c.name << ": " << r.err;
            EXPECT_EQ(r.err.find("whole number"), std::string::npos) << c.name << ": " << r.err;
        } else {
            std::string want = c.err;
            if (const auto at = want.find("%s"); at != std::string::npos)
                want.replace(at, 2, program);
            EXPECT_EQ(r.err, want) << c.name;
        }
        if (c.second_time != nullptr) {
            const auto lines = split_lines(r.out);
            ASSERT_EQ(lines.size(), 3u) << c.name;
            EXPECT_EQ(lines[1].substr(0, 12), c.second_time) << c.name;
        } else {
            EXPECT_EQ(r.out, "") << c.name;
        }
    }
}

void write_pcm_wave(const std::string& path, int nchannel, int nframe);

// Every parameter or option error exits with status 2, whatever the check
// that finds it: the counts and letters of the convention, the numbers'
// notation, and each program's own checks of the values and of the options
// together. Nothing is written, nothing is played (no card is reachable: a
// program that got past its checks would fail at the device with status 1).
TEST(ParameterErrors, EveryProgramExitsWithTwo)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;  // args[0]: the program; "RAW": a headerless file; "ROOM": a WAVE file
        std::string err;                // the first line of standard error; "%s" is the program's path
    };
    const std::vector<std::string> kFiles = {"r.wav", "i.wav", "v.wav"};
    auto irmeter = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
        std::vector<std::string> args = {"irmeter"};
        args.insert(args.end(), head.begin(), head.end());
        args.insert(args.end(), kFiles.begin(), kFiles.end());
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };
    const std::string kRate = "%s: Sampling must be 48000Hz, 96000Hz or 192000Hz.";
    const std::vector<Case> cases = {
        {"irmeter at 44100 Hz", irmeter({"44100", "1", "1"}), kRate},
        {"irmeter at 0 Hz", irmeter({"0", "1", "1"}), kRate},
        {"irmeter at a rate the card may run but irmeter does not", irmeter({"88200", "1", "1"}), kRate},
        {"irmeter's rate after a calibration that would be read", irmeter({"--c", "cal.txt", "44100", "1", "1"}), kRate},
        {"irmeter's rate in a number of another notation", irmeter({"48000.", "1", "1"}),
         "%s: Sampling must be a whole number, not \"48000.\""},
        {"irmeter without a repeat", irmeter({"48000", "1", "0"}), "%s: Repeat must be 1 or more."},
        {"irmeter's interval below 0", irmeter({"48000", "-1", "1"}), "%s: Interval must be 0 or more."},
        {"irmeter's interval beyond a WAVE file", irmeter({"96000", "2797", "1"}), "%s: Interval is too long."},
        {"irmeter's taps beyond the period", irmeter({"48000", "1", "1"}, {"65536", "s.wav", "t.wav"}),
         "%s: #Taps must be at most 48000, the length of the impulse response."},
        {"irmeter's calibration missing", irmeter({"--c", "none.txt", "48000", "1", "1"}),
         "%s: cannot read the calibration file none.txt"},
        {"irmeter's calibration a folder", irmeter({"--c", ".", "48000", "1", "1"}),
         "%s: cannot read the calibration file ."},
        {"irmeter's calibration refused", irmeter({"--c", "cal.txt", "48000", "1", "1"}),
         "%s: calibration file cal.txt: line 1: numbers must be written in decimal (digits, a point, an exponent)"},
        {"irmeter's result a folder", {"irmeter", "48000", "1", "1", "r.wav", "folder", "v.wav"},
         "%s: folder is a folder; name a file to write the result to."},
        {"decaycurve's rate not positive", {"decaycurve", "--p", "RAW", "0"},
         "%s: the sampling rate must be a positive number of Hz ... 0"},
        {"decaycurve's rate negative", {"decaycurve", "--f", "RAW", "-44100"},
         "%s: the sampling rate must be a positive number of Hz ... -44100"},
        {"decaycurve's rate not a number", {"decaycurve", "--p", "RAW", "fast"}, "%s: rate must be a whole number, not \"fast\""},
        {"eqcalc with two methods", {"eqcalc", "--c", "--p", "ROOM", "o.wav"}, "%s: --c and --p are two different methods; choose one."},
        {"eqcalc aligning without correcting", {"eqcalc", "--a", "ROOM", "o.wav"}, "Option errors in \"--a\""},
        {"eqcalc with a target but no correction", {"eqcalc", "ROOM", "o.wav", "t.txt"}, "%s: Parameter error!!"},
        {"roomsink's gain beyond the range", {"roomsink", "--g", "41", "ROOM", "sink.conf"},
         "%s: gain_dB must be a number of dB from -120 to 40, not \"41\""},
        {"roomsink's gain not a number", {"roomsink", "--g", "loud", "ROOM", "sink.conf"},
         "%s: gain_dB must be a number of dB from -120 to 40, not \"loud\""},
        {"roomsink's gain without its value", {"roomsink", "ROOM", "--g"}, "%s: Parameter error!!"},
        {"roomsink removing with a gain", {"roomsink", "--r", "--g", "3", "sink.conf"}, "Option errors in \"--g\""},
        {"firrun without its output", {"firrun", "ROOM", "ROOM"}, "%s: Parameter error!!"},
        {"magphase with an option it lacks", {"magphase", "--c", "ROOM", "ROOM", "o.wav"}, "Option errors in \"--c\""},
        {"earmatrix with one input", {"earmatrix", "ROOM", "o.wav"}, "%s: Parameter error!!"},
        {"roomreport without its report", {"roomreport", "ROOM"}, "%s: Parameter error!!"},
        {"pcmout with two files", {"pcmout", "ROOM", "ROOM"}, "%s: Parameter error!!"},
        {"pcmloop with an option it lacks", {"pcmloop", "--s"}, "Option errors in \"--s\""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file_bytes(dir.file("in.pcm"), {0x00, 0x40, 0x00, 0x20, 0x00, 0x10});
        write_pcm_wave(dir.file("room.wav"), 1, 4800);
        write_file_bytes(dir.file("cal.txt"), {'0', 'x', '1', '0', ' ', '1', '\n', '2', '0', '0', ' ', '0', '\n'});
        std::filesystem::create_directory(dir.file("folder"));
        const std::vector<std::string> inputs = {dir.file("in.pcm"), dir.file("room.wav"), dir.file("cal.txt"),
                                                 dir.file("folder")};
        const std::string program = program_path(c.args[0]);
        std::vector<std::string> argv = {program};
        for (std::size_t i = 1; i < c.args.size(); ++i)
            argv.push_back(c.args[i] == "RAW" ? dir.file("in.pcm") : c.args[i] == "ROOM" ? dir.file("room.wav") : c.args[i]);
        const RunResult r = run_program(argv, {"ALSA_CONFIG_PATH=/dev/null", "HOME=" + dir.path()}, 30.0, dir.path());
        std::string want = c.err;
        if (const auto at = want.find("%s"); at != std::string::npos)
            want.replace(at, 2, program);
        EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
        const std::vector<std::string> lines = split_lines(r.err);
        EXPECT_EQ(lines.empty() ? std::string() : lines[0], want) << c.name;
        EXPECT_EQ(r.err.find("PCM SOUND LIB"), std::string::npos) << c.name << ": a device was opened";
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_TRUE(other_files(dir.path(), inputs).empty()) << c.name << " left a file";
    }
}

// A 16-bit WAVE file of nchannel channels and nframe frames, each frame an
// impulse at its first sample, written by hand: the suite's own writer makes
// no file of more than 8 channels.
void write_pcm_wave(const std::string& path, int nchannel, int nframe)
{
    const std::uint32_t data = static_cast<std::uint32_t>(nchannel * nframe * 2);
    std::vector<std::uint8_t> b;
    auto put = [&b](std::uint32_t v, int bytes) {
        for (int k = 0; k < bytes; ++k)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    };
    auto tag = [&b](const char* t) { b.insert(b.end(), t, t + 4); };
    tag("RIFF");
    put(36 + data, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(1, 2);
    put(static_cast<std::uint32_t>(nchannel), 2);
    put(48000, 4);
    put(48000u * static_cast<std::uint32_t>(nchannel) * 2, 4);
    put(static_cast<std::uint32_t>(nchannel) * 2, 2);
    put(16, 2);
    tag("data");
    put(data, 4);
    for (int i = 0; i < nframe; ++i)
        for (int c = 0; c < nchannel; ++c)
            put(i == 0 ? 16384u : 0u, 2);
    write_file_bytes(path, b);
}

// A file of 9 channels is more than the sound record holds. Each program
// refuses it, wherever it is given, with a failing status and a message that
// names the count, and writes nothing. The suite's own roomreport says so in
// its own words (status 1); the others end in the sound library's reader as
// every fault of a WAVE file does there (status 255).
TEST(TooManyChannels, EveryProgramRefusesANineChannelFile)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;  // %s: the program
    };
    const char* kLibrary = "SOUND LIB: Too many channels ... 9\n";
    const Case cases[] = {
        {{"eqcalc", "nine.wav", "out.wav"}, 255, kLibrary},
        {{"eqcalc", "--p", "nine.wav", "out.wav"}, 255, kLibrary},
        {{"magphase", "nine.wav", "mono.wav", "out.wav"}, 255, kLibrary},
        {{"magphase", "mono.wav", "nine.wav", "out.wav"}, 255, kLibrary},
        {{"firrun", "nine.wav", "mono.wav", "out.wav"}, 255, kLibrary},
        {{"firrun", "mono.wav", "nine.wav", "out.wav"}, 255, kLibrary},
        {{"earmatrix", "nine.wav", "stereo.wav", "out.wav"}, 255, kLibrary},
        {{"earmatrix", "stereo.wav", "nine.wav", "out.wav"}, 255, kLibrary},
        {{"decaycurve", "nine.wav"}, 255, kLibrary},
        {{"pcmout", "nine.wav"}, 255, kLibrary},
        {{"roomreport", "nine.wav", "report.html"}, 1, "%s: nine.wav has 9 channels; the report takes 1 to 8\n"},
        {{"roomreport", "mono.wav", "report.html", "nine.wav"}, 1,
         "%s: nine.wav has 9 channels; the report takes 1 to 8\n"},
    };
    TempDir dir;
    write_pcm_wave(dir.file("nine.wav"), 9, 4800);
    write_pcm_wave(dir.file("mono.wav"), 1, 4800);
    write_pcm_wave(dir.file("stereo.wav"), 2, 4800);
    const std::vector<std::string> inputs = {dir.file("nine.wav"), dir.file("mono.wav"), dir.file("stereo.wav")};
    for (const Case& c : cases) {
        const std::string program = program_path(c.args[0]);
        std::vector<std::string> argv = c.args;
        argv[0] = program;
        const RunResult r = run_program(argv, {"ALSA_CONFIG_PATH=/dev/null"}, 60.0, dir.path());
        std::string want = c.err;
        if (const auto at = want.find("%s"); at != std::string::npos)
            want.replace(at, 2, program);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << ": " << r.err;
        EXPECT_EQ(r.err, want) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_TRUE(other_files(dir.path(), inputs).empty()) << c.args[0] << " " << c.args[1] << " left a file";
    }
}

}  // namespace
