// The shared command-line convention, checked on every program of the suite
// as users run them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

struct ProgramCase {
    const char* name;
    bool any_count;  // accepts any number of positional arguments
    bool takes_one;  // accepts a single positional argument
};

const ProgramCase kPrograms[] = {
    {"irmeter", false, false},   {"eqcalc", false, false},    {"magphase", false, false},
    {"firrun", false, false},    {"earmatrix", false, false}, {"decaycurve", false, true},
    {"pcmout", false, true},     {"pcmloop", true, false},
};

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
    for (const auto& args : std::vector<std::vector<std::string>>{{"--M?"}, {"--mm", "--?", "--x"}, {"a", "--m?q"}}) {
        const RunResult again = run(args);
        EXPECT_EQ(again.status, 0) << args[0];
        EXPECT_EQ(again.err, usage.err) << args[0];
    }
}

TEST_P(Convention, BadLetterIsAnOptionError)
{
    const std::string program = program_path(GetParam().name);
    for (const std::string word : {"--q", "--mq", "--M!"}) {
        const RunResult r = run({word, "a", "b"});
        EXPECT_EQ(r.status, 2) << word;
        EXPECT_EQ(r.err, "Option errors in \"" + word + "\"\nTry \"" + program + " -?\"\n") << word;
        EXPECT_EQ(r.out, "") << word;
    }
}

TEST_P(Convention, NoArgumentsAndSingleDashAreParameterErrors)
{
    if (GetParam().any_count)
        GTEST_SKIP() << "accepts any number of arguments";
    const std::string program = program_path(GetParam().name);
    const RunResult usage = run({"--?"});
    std::vector<std::vector<std::string>> refused = {{}, {"--m"}, {"--"}};
    if (!GetParam().takes_one)
        refused.push_back({"-?"});  // a single dash makes it a positional argument
    for (const auto& args : refused) {
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 2) << args.size();
        EXPECT_EQ(r.err, program + ": Parameter error!!\n" + usage.err);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Convention, ::testing::ValuesIn(kPrograms),
                         [](const auto& program) { return std::string(program.param.name); });

}  // namespace
