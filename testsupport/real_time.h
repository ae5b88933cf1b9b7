// SPDX-License-Identifier: GPL-3.0-or-later
// Real-time checks through the simulated card, and what to do when the
// machine, not the code, makes them miss.
//
// A check that streams in real time can be disturbed by the machine it runs
// on: a stream thread that gets no CPU in time meets a dropout, a close or a
// transfer takes longer than its limit. The check itself tells which of its
// outcomes are of that kind (disturbed_by); everything else it asserts is a
// plain failure and is never retried.
//
// run_in_real_time repeats a disturbed attempt. Every retry is reported: a
// test property (RecordProperty "real_time_retry_<n>"), a line on standard
// output, and a line in <build>/real_time_retries.log, which scripts/test.sh
// prints after each configuration's tests. Whether the machine was quiet
// during an attempt decides what a second disturbed attempt in a row means:
//
//   quiet  the tasks of the machine waited for a CPU during less than 10 % of
//          the attempt's wall time (the kernel's CPU pressure, "some" line of
//          /proc/pressure/cpu, read before and after the attempt). Without
//          pressure accounting, quiet means a one-minute load average below
//          the number of CPUs at the end of the attempt. On a quiet machine
//          a dropout or a missed limit is the code's own fault: once may be
//          bad luck, twice in a row fails the test.
//   busy   anything else. The attempt is retried, up to kRealTimeAttempts in
//          all; when every attempt was disturbed and the machine was busy the
//          test is reported as skipped with the figures, never as passed.
#ifndef ROOMTOOLS_TESTSUPPORT_REAL_TIME_H
#define ROOMTOOLS_TESTSUPPORT_REAL_TIME_H

#include <functional>
#include <string>

constexpr int kRealTimeAttempts = 4;

// What an attempt learned about its own timing.
class RealTimeAttempt {
public:
    // The attempt met something the machine can cause (a dropout, a time
    // limit missed); why says what, with figures.
    void disturbed_by(const std::string& why)
    {
        why_ += why_.empty() ? why : "; " + why;
    }
    bool disturbed() const { return !why_.empty(); }
    const std::string& why() const { return why_; }

private:
    std::string why_;
};

// How busy the machine was during an attempt: start() is called before it,
// quiet() after it, with a figure that says why.
class MachineWatch {
public:
    virtual ~MachineWatch() = default;
    virtual void start() = 0;
    virtual bool quiet(std::string& figure) = 0;
    // The file retries are listed in; empty for none.
    virtual std::string retry_log() const { return {}; }
};

// The kernel's CPU pressure, or the load average without it, as above.
MachineWatch& cpu_pressure_watch();

// Runs attempt on a fresh RealTimeAttempt until one is not disturbed, as
// described above. An attempt that fails an assertion ends the run at once.
// A skip only returns from here: what the test does afterwards still runs.
void run_in_real_time(const std::function<void(RealTimeAttempt&)>& attempt,
                      MachineWatch& machine = cpu_pressure_watch());

#endif
