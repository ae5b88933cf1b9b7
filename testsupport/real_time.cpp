// SPDX-License-Identifier: GPL-3.0-or-later
#include "real_time.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

// Repeats a timing-sensitive attempt while it reports itself disturbed, and judges each disturbed
// one by how busy the machine was. run_in_real_time starts the watch, runs the attempt, then asks
// the watch for a verdict and a figure, which go to the test property, standard output and the
// log. The watch keeps its starting counter and time between start() and quiet(), so the two are
// called in that order around one attempt.
constexpr double kQuietPressure = 0.10;  // share of wall time with a task waiting for a CPU

// Microseconds during which some task waited for a CPU, since boot; -1
// without pressure accounting.
long long cpu_wait_us()
{
    std::ifstream in("/proc/pressure/cpu");
    std::string line;
    while (std::getline(in, line)) {
        // The file can also hold a "full" line with its own total=, so the prefix has to select
        // the line first.
        if (line.rfind("some ", 0) != 0)
            continue;
        const std::size_t at = line.find("total=");
        if (at != std::string::npos)
            return std::stoll(line.substr(at + 6));
    }
    return -1;
}

double load_average()
{
    std::ifstream in("/proc/loadavg");
    double one_minute = 0.0;
    in >> one_minute;
    return one_minute;
}

class CpuPressureWatch : public MachineWatch {
public:
    void start() override
    {
        wait_before_ = cpu_wait_us();
        start_ = std::chrono::steady_clock::now();
    }
    bool quiet(std::string& figure) override
    {
        const long long wait_after = cpu_wait_us();
        std::ostringstream text;
        bool quiet = false;
        if (wait_before_ >= 0 && wait_after >= 0) {
            const double wall_us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start_).count();
            // 50,000 us of waiting in an attempt of one second gives 0.05, which is quiet. If no
            // time has passed, the share counts as 1.0, that is busy, and nothing is divided by
            // zero.
            const double share = wall_us > 0.0 ? static_cast<double>(wait_after - wait_before_) / wall_us : 1.0;
            quiet = share < kQuietPressure;
            // Adding 0.5 rounds to the nearest whole percent for display only: a share of 0.096 is
            // quiet yet prints as 10 %.
            text << "tasks waited for a CPU " << static_cast<int>(100.0 * share + 0.5) << " % of the time";
        } else {
            const double load = load_average();
            const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
            quiet = load < static_cast<double>(cpus);
            text << "load average " << load << " on " << cpus << " CPUs";
        }
        figure = text.str();
        return quiet;
    }

    std::string retry_log() const override { return std::string(SUITE_BINARY_DIR) + "/real_time_retries.log"; }

private:
    long long wait_before_ = -1;
    std::chrono::steady_clock::time_point start_;
};

std::string test_name()
{
    // The pointer is null when no test is running.
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : "?";
}

void report(const std::string& line, const std::string& log)
{
    std::cout << "[ RETRY    ] " << line << std::endl;
    if (!log.empty())
        std::ofstream(log, std::ios::app) << line << "\n";
}

}  // namespace

MachineWatch& cpu_pressure_watch()
{
    // All callers share this one watch, and start() overwrites its readings, so runs on it must
    // not overlap or nest.
    static CpuPressureWatch watch;
    return watch;
}

void run_in_real_time(const std::function<void(RealTimeAttempt&)>& attempt, MachineWatch& machine)
{
    bool last_quiet = false;
    std::string busy_figures;
    for (int n = 1; n <= kRealTimeAttempts; ++n) {
        machine.start();
        RealTimeAttempt run;
        attempt(run);
        // HasFailure covers the whole test so far, so a failure from before this call also ends
        // the run after one attempt.
        if (::testing::Test::HasFailure() || !run.disturbed())
            return;
        std::string figure;
        const bool quiet = machine.quiet(figure);
        figure += quiet ? " (quiet)" : " (busy)";
        const std::string line =
            test_name() + ": attempt " + std::to_string(n) + " disturbed: " + run.why() + "; " + figure;
        ::testing::Test::RecordProperty("real_time_retry_" + std::to_string(n), run.why() + "; " + figure);
        report(line, machine.retry_log());
        // Only neighbouring attempts count: quiet, busy, quiet goes on to another attempt, while
        // busy, quiet, quiet fails at the third.
        if (quiet && last_quiet) {
            ADD_FAILURE() << "a retry was needed twice in a row on a quiet machine: " << line;
            return;
        }
        last_quiet = quiet;
        busy_figures += "\n  " + line;
    }
    GTEST_SKIP() << "the machine was too busy for this real-time check in " << kRealTimeAttempts
                 << " attempts:" << busy_figures;
}
