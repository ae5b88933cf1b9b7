// SPDX-License-Identifier: GPL-3.0-or-later
// Running the real programs from tests, and scratch folders for their files.
#ifndef ROOMTOOLS_TESTSUPPORT_PROCESS_H
#define ROOMTOOLS_TESTSUPPORT_PROCESS_H

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

struct RunResult {
    int status = -1;      // exit status, or 128 + signal number
    bool timed_out = false;
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
};

// Runs argv[0] (a path) with the given arguments; extra_env entries
// ("NAME=value") are added to the current environment. Standard input is
// /dev/null. After timeout_seconds the child's process group gets
// timeout_signal and timed_out is set. SIGKILL (the default) ends it at once
// and status is 128 + SIGKILL; with another signal the child may end as that
// signal makes it end (status from how it ended), and after a few more
// seconds it is killed. No test waits for ever.
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                      double timeout_seconds = 120.0, const std::string& workdir = {}, int timeout_signal = SIGKILL);

// The built program of that name (build tree: <name>/<name>).
std::string program_path(const std::string& name);

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<std::uint8_t> read_file_bytes(const std::string& path);
void write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
bool file_exists(const std::string& path);
// The paths in a folder, but for the ones given: what a run left behind.
std::vector<std::string> other_files(const std::string& folder, const std::vector<std::string>& known);

// Splits text into lines (without their newlines).
std::vector<std::string> split_lines(const std::string& text);

#endif
