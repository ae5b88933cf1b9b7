// SPDX-License-Identifier: GPL-3.0-or-later
// What the tests see of a partitioned_convolver: how many blocks silence
// spared it, the scheduling its workers run at, and a gate that makes every hand-over as late as it
// can be, so that a transfer path that does not wait for a result it needs
// reads a block the worker has not computed, every time instead of when the
// scheduler happens to run the worker late.
#ifndef ROOMTOOLS_LIVE_PARTITIONED_INTERNALS_H
#define ROOMTOOLS_LIVE_PARTITIONED_INTERNALS_H

#include <vector>

#include "live/partitioned.h"

struct worker_scheduling {
    int policy = 0;    // SCHED_OTHER, SCHED_FIFO, SCHED_RR
    int priority = 0;
};

struct partitioned_internals {
    // Each worker's scheduling, in the order of its level.
    static std::vector<worker_scheduling> worker_schedules(const partitioned_convolver& conv);
    // With `hold` on, a worker starts a block only once the transfer path
    // waits for it (or for all workers, as reset() and the destructor do).
    // Set before the first process() call.
    static void hold_workers_until_awaited(partitioned_convolver& conv, bool hold);
    // Blocks of all levels left uncomputed because their input was silent,
    // since create(); read only while no worker computes (after reset()).
    static long long silent_blocks(const partitioned_convolver& conv);
};

#endif
