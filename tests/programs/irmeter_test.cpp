// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter as users run it: the command-line convention, its refusals and the
// sweep export, on the real binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "audio/sound.h"

namespace {

// Runs the built irmeter on a table of command lines and compares its exit status, standard error
// and standard output with what each case expects. Messages are matched whole, so one changed word
// or line end in the program fails a case here. Expected texts are templates: with_name puts the
// program's path in for "%s", and the word USAGE then gives way to this usage text, expanded the
// same way.
const std::string kUsage =
    "Version 2011.03.17.01\n"
    "Syntax: %s [options] <Samping> <Interval> <Repeat> <Response> <Impulse> <Inverse> [<#Taps> <sImpulse> <sInverse>]\n"
    "    This program mesures impulse response using Swept-Sine signal.\n"
    "Options:\n"
    "    --s        : output Swept-Sine signals for debug\n"
    "                 The names for the Irmeter sinals are\n"
    "                     Swept-Sine         : Irmeter.wav\n"
    "                     inverse Swept-Sine : IrmeterInverse.wav\n"
    "    --m        : display progresing message\n"
    "    --e        : measure with an exponential sweep and print the harmonic distortion\n"
    "    --c <Calibration> : take the measurement microphone's deviation out of the results;\n"
    "                 lines \"frequency_Hz deviation_dB [phase_deg]\" (the phase is not used)\n"
    "    --o <Outputs> : the outputs to measure, in order, 1 to 8 of them, such as 1,2,3,4,5,6;\n"
    "                 channel j of every file is the j-th of them (default 1,2)\n"
    "    --i <Input> : the input of the microphone (default 1)\n"
    "Commandline parameters:\n"
    "    <Sampling> : sampling frequency to mesure at once [sec]\n"
    "    <Interval> : interval time to mesure at once [sec]\n"
    "    <Repeat>   : repeat times of mesurement\n"
    "    <Response> : the file name to save Swept-Sine response\n"
    "    <Impulse>  : the file name to save inpulse response\n"
    "    <Inverse>  : the file name to save the inverse of the inpulse response\n"
    "    <#Taps>    : the number of taps to compute an impulse response an inversed response\n"
    "    <sImpulse> : the file name to save short inpulse response fixed the length to <#Taps>\n"
    "    <sInverse> : the file name to save the inverse of the short impulse response\n"
    "\n";

// Works on its own copy of text, so the templates stay reusable. The search restarts at the front
// after each replacement, so name must not itself contain "%s": it would be found again and the
// loop would not end.
std::string with_name(std::string text, const std::string& name)
{
    for (std::size_t at; (at = text.find("%s")) != std::string::npos;)
        text.replace(at, 2, name);
    return text;
}

struct CommandCase {
    const char* name;
    // What follows argv[0]. Each element is one argument, spaces included: "--m q" reaches the
    // program as a single word.
    std::vector<std::string> args;
    int status;
    std::string err;  // "%s" stands for argv[0]; "USAGE" for the usage text
};

// Each case runs the program once. A case about options that are accepted still needs a refusal to
// end it: "--m q" and "--" are followed by the rate 44100, so getting the rate message shows that
// the options got through.
TEST(IrmeterCommandLine, ConventionTable)
{
    // No line end after USAGE, because the usage text brings its own.
    const std::string kParam = "%s: Parameter error!!\nUSAGE";
    // Some rows depend on arithmetic or on what an option takes. 192000 Hz times 20000 s is
    // 3840000000 samples, above the int limit of 2147483647. "--c" takes 48000 as its file, which
    // leaves five parameters and so the parameter error. In "1,2,3,4,5,6,7,8,1" the count of nine
    // is reported, not the repeated 1.
    std::vector<CommandCase> cases = {
        {"usage request", {"--?"}, 0, "USAGE"},
        {"letters end at a space", {"--m q", "44100", "1", "2", "a", "b", "c"}, 2,
         "%s: Sampling must be 48000Hz, 96000Hz or 192000Hz.\n"},
        {"double dash alone is nothing", {"--", "44100", "1", "2", "a", "b", "c"}, 2,
         "%s: Sampling must be 48000Hz, 96000Hz or 192000Hz.\n"},
        {"seven positionals", {"48000", "1", "2", "a", "b", "c", "100"}, 2, kParam},
        {"unsupported rate", {"44100", "1", "2", "a", "b", "c"}, 2,
         "%s: Sampling must be 48000Hz, 96000Hz or 192000Hz.\n"},
        {"rate that is not a number", {"fast", "1", "2", "a", "b", "c"}, 2,
         "%s: Sampling must be a whole number, not \"fast\"\n"},
        {"no repeat", {"48000", "1", "0", "a", "b", "c"}, 2, "%s: Repeat must be 1 or more.\n"},
        {"negative repeat", {"96000", "1", "-3", "a", "b", "c", "100", "d", "e"}, 2, "%s: Repeat must be 1 or more.\n"},
        {"period beyond an int", {"192000", "20000", "2", "a", "b", "c"}, 2, "%s: Interval is too long.\n"},
        // --c takes the argument after its word as the calibration file.
        {"calibration without its file", {"48000", "1", "2", "a", "b", "c", "--mc"}, 2,
         "%s: the option letter c in \"--mc\" needs a value after it\n"},
        {"the calibration file is not a parameter", {"--c", "48000", "1", "2", "a", "b", "c"}, 2, kParam},
        {"the calibration is read before anything is played", {"--c", "missing.txt", "48000", "1", "2", "a", "b", "c"},
         2, "%s: cannot read the calibration file missing.txt\n"},
        // The outputs and the input are checked before anything is played.
        {"outputs without their list", {"48000", "1", "2", "a", "b", "c", "--o"}, 2,
         "%s: the option letter o in \"--o\" needs a value after it\n"},
        {"more than eight outputs", {"--o", "1,2,3,4,5,6,7,8,1", "48000", "1", "2", "a", "b", "c"}, 2,
         "%s: at most 8 outputs are measured in one run, not 9.\n"},
        {"a repeated output", {"--o", "1,2,1", "48000", "1", "2", "a", "b", "c"}, 2,
         "%s: output 1 is given twice in Outputs; each is measured once.\n"},
    };
    const std::string kOutputs = "%s: Outputs must be output numbers from 1 to 8 separated by commas, such as 1,2,3, not ";
    // The last list has nine entries too, but its 9 is out of range, and that message is expected
    // instead of the one about the count. "001" is refused although its value would be 1.
    for (const char* list : {"", "0", "9", "1,,2", "1,2,", ",1", "1;2", "1 2", "+1", "-1", "1.0", "a", "001", "1,2,3,4,5,6,7,8,9"})
        cases.push_back({"outputs", {"--o", list, "48000", "1", "2", "a", "b", "c"}, 2,
                         kOutputs + "\"" + list + "\".\n"});
    // Here the option comes after the six parameters, unlike the --o cases, so both positions are
    // exercised.
    for (const char* input : {"", "0", "9", "-1", "1,2", "x", "2 "})
        cases.push_back({"input", {"48000", "1", "2", "a", "b", "c", "--i", input}, 2,
                         std::string("%s: Input must be an input number from 1 to 8, not \"") + input + "\".\n"});
    const std::string program = program_path("irmeter");
    const std::string usage = with_name(kUsage, program);
    for (const auto& c : cases) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A new directory for each case, so that no file left by one run can affect the next.
        TempDir dir;
        const RunResult r = run_program(argv, {}, 30.0, dir.path());
        std::string want = with_name(c.err, program);
        // Done after with_name, since usage already has its names filled in.
        if (const auto at = want.find("USAGE"); at != std::string::npos)
            want.replace(at, 5, usage);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, want) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // Nothing is written before the command line is accepted.
        EXPECT_FALSE(file_exists(dir.file("Irmeter.wav"))) << c.name;
    }
}

}  // namespace
