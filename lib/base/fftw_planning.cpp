// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/fftw_planning.h"

// Locks one static mutex and hands ownership of the lock to the caller.
std::unique_lock<std::mutex> fftw_planning_lock()
{
    static std::mutex planner;
    return std::unique_lock<std::mutex>(planner);
}
