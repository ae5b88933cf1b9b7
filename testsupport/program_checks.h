// SPDX-License-Identifier: GPL-3.0-or-later
// Running one of the suite's built programs by name, and checking its
// command line against a table of cases.
#ifndef ROOMTOOLS_TESTSUPPORT_PROGRAM_CHECKS_H
#define ROOMTOOLS_TESTSUPPORT_PROGRAM_CHECKS_H

#include <string>
#include <vector>

#include "process.h"

// Runs the built program `name` (program_path) with args, in workdir when
// one is given, with the default timeout and no extra environment.
RunResult run_built(const std::string& name, const std::vector<std::string>& args, const std::string& workdir = {});

// text with every "%s" replaced by program: usage lines and messages are
// written in tests as the programs print them, with "%s" for argv[0].
std::string with_program(std::string text, const std::string& program);
std::vector<std::string> with_program(std::vector<std::string> lines, const std::string& program);

// One command line of a program that writes one output file.
struct CommandLineCase {
    std::vector<std::string> args;
    int status;                    // the exit status expected
    std::vector<std::string> err;  // standard error, line by line; empty: nothing
    bool writes;                   // whether the output file is there afterwards
};

// Runs the program `name` on every case, the output file removed before
// each, and checks status, standard error and the output file's presence
// (non-fatal failures, each naming the arguments).
void expect_command_line_cases(const std::string& name, const std::string& output,
                               const std::vector<CommandLineCase>& cases);

#endif
