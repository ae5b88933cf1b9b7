// SPDX-License-Identifier: GPL-3.0-or-later
#include "program_checks.h"

#include <gtest/gtest.h>

#include <cstdio>

// Runs built programs by name and compares their exit status, standard error and output file with
// a table of cases, where with_program fills the program's path into expected texts.
RunResult run_built(const std::string& name, const std::vector<std::string>& args, const std::string& workdir)
{
    std::vector<std::string> argv = {program_path(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {}, 120.0, workdir);
}

std::string with_program(std::string text, const std::string& program)
{
    // Moving past the inserted text keeps a "%s" inside program from being replaced again, which
    // could loop for ever.
    for (std::size_t at = 0; (at = text.find("%s", at)) != std::string::npos; at += program.size())
        text.replace(at, 2, program);
    return text;
}

std::vector<std::string> with_program(std::vector<std::string> lines, const std::string& program)
{
    for (std::string& line : lines)
        line = with_program(line, program);
    return lines;
}

void expect_command_line_cases(const std::string& name, const std::string& output,
                               const std::vector<CommandLineCase>& cases)
{
    for (const CommandLineCase& c : cases) {
        // A file left by the previous case would otherwise count as written by this one.
        std::remove(output.c_str());
        const RunResult r = run_built(name, c.args);
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        EXPECT_EQ(r.status, c.status) << shown << r.err;
        EXPECT_EQ(split_lines(r.err), c.err) << shown;
        EXPECT_EQ(file_exists(output), c.writes) << shown;
    }
}
