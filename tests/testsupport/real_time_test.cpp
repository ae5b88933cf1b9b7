// SPDX-License-Identifier: GPL-3.0-or-later
// The retry rule of the real-time checks, on a machine whose load the test
// decides.
#include "real_time.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Quiet or busy by a script, one entry per attempt.
class ScriptedMachine : public MachineWatch {
public:
    explicit ScriptedMachine(std::vector<bool> quiet) : quiet_(std::move(quiet)) {}
    void start() override { ++started_; }
    bool quiet(std::string& figure) override
    {
        const bool q = quiet_.at(static_cast<std::size_t>(started_ - 1));
        figure = q ? "scripted quiet" : "scripted busy";
        return q;
    }
    int started() const { return started_; }

private:
    std::vector<bool> quiet_;
    int started_ = 0;
};

// An attempt disturbed the first `disturbed` times it runs.
struct Flaky {
    int disturbed;
    int runs = 0;
    void operator()(RealTimeAttempt& run)
    {
        if (++runs <= disturbed)
            run.disturbed_by("scripted dropout");
    }
};

TEST(RealTime, AnUndisturbedAttemptRunsOnce)
{
    ScriptedMachine machine({true});
    Flaky attempt{0};
    run_in_real_time(std::ref(attempt), machine);
    EXPECT_EQ(attempt.runs, 1);
}

TEST(RealTime, ADisturbedAttemptIsRetried)
{
    for (const bool quiet : {true, false}) {
        ScriptedMachine machine({quiet, quiet});
        Flaky attempt{1};
        run_in_real_time(std::ref(attempt), machine);
        EXPECT_EQ(attempt.runs, 2);
    }
    // Quiet, busy, quiet: never twice in a row on a quiet machine.
    ScriptedMachine machine({true, false, true, true});
    Flaky attempt{3};
    run_in_real_time(std::ref(attempt), machine);
    EXPECT_EQ(attempt.runs, 4);
}

TEST(RealTime, TwoDisturbedAttemptsInARowOnAQuietMachineFail)
{
    ScriptedMachine machine({false, true, true, true});
    Flaky attempt{4};
    EXPECT_NONFATAL_FAILURE(run_in_real_time(std::ref(attempt), machine),
                            "a retry was needed twice in a row on a quiet machine");
    EXPECT_EQ(attempt.runs, 3);
}

// Busy throughout: retried as long as attempts remain.
TEST(RealTime, ABusyMachineGetsEveryAttempt)
{
    ScriptedMachine machine(std::vector<bool>(kRealTimeAttempts, false));
    Flaky attempt{kRealTimeAttempts - 1};
    run_in_real_time(std::ref(attempt), machine);
    EXPECT_EQ(attempt.runs, kRealTimeAttempts);
    EXPECT_FALSE(::testing::Test::IsSkipped());
}

}  // namespace
