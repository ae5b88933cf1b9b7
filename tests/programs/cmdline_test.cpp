// The shared command-line convention, checked on every program of the suite
// as users run them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
    bool any_count() const { return counts.empty(); }
    bool accepts(int n) const { return any_count() || std::find(counts.begin(), counts.end(), n) != counts.end(); }
};

const ProgramCase kPrograms[] = {
    {"irmeter", "ms", {6, 9}},     {"eqcalc", "mp", {2}},    {"magphase", "m", {3}},  {"firrun", "m", {3}},
    {"earmatrix", "m", {3}},      {"decaycurve", "dfmnp", {1, 2}}, {"pcmout", "m", {1}}, {"pcmloop", "m", {}},
};

// Test names and failures show the program's name.
void PrintTo(const ProgramCase& program, std::ostream* os) { *os << program.name; }

// Every letter some program of the suite defines.
constexpr const char* kSuiteLetters = "dfmnps";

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
            if (std::string(GetParam().letters).find(*c) == std::string::npos)
                return std::string(1, *c);
        return "q";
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
    for (const std::string word : {"--q", "--mq", "--M!"})
        cases.push_back({{word, "a", "b"}, word});
    // Alone: the letter is refused before the count is checked.
    cases.push_back({{"--q"}, "--q"});
    // After all of the program's own letters, in either case, and after the
    // positionals; and a letter only another program defines.
    for (const std::string& word : {"--" + letters + "q", "--" + upper(letters) + "Q", "--" + foreign_letter()}) {
        std::vector<std::string> args = positionals(count);
        args.insert(args.begin(), word);
        cases.push_back({args, word});
    }
    std::vector<std::string> late = positionals(count);
    late.push_back("--mq");
    cases.push_back({late, "--mq"});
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
        refused.push_back({"-?"});  // a single dash makes it a positional argument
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

INSTANTIATE_TEST_SUITE_P(Programs, Convention, ::testing::ValuesIn(kPrograms),
                         [](const auto& program) { return std::string(program.param.name); });

}  // namespace
