// SPDX-License-Identifier: GPL-3.0-or-later
// The hand-over between the caller's thread and the workers: a worker's
// loop, the caller's wait for a result that is due, the workers' scheduling,
// and the quiet points of reset() and the destructor.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <sched.h>
#include <thread>

#include "base/fftw_planning.h"
#include "live/internal/partitioned_internals.h"
#include "live/partitioned_state.h"

using namespace partitioned_detail;

void worker_loop(partitioned_convolver::state* s, level_state* level)
{
    std::uint32_t seen = 0;
    for (;;) {
        seen = wait_for_change(level->requested, seen);
        if (level->stop.load(std::memory_order_acquire))
            return;
        if (s->hold) {
            std::uint32_t waits = level->waits.value.load(std::memory_order_acquire);
            while (waits == level->waits_at_request)
                waits = wait_for_change(level->waits, waits);
        }
        s->compute(*level, level->block_end, level->sound_end);
        publish(level->finished, seen);
    }
}

// Waits until the level's block number `block` of this stream is done.
void partitioned_convolver::state::await(level_state& level, long long block)
{
    if (!level.on_worker)
        return;
    const std::uint32_t wanted = level.epoch + static_cast<std::uint32_t>(block) + 1;
    std::uint32_t done = level.finished.value.load(std::memory_order_acquire);
    if (static_cast<std::int32_t>(done - wanted) >= 0)
        return;
    ++late;
    if (hold)
        publish(level.waits, level.waits.value.load(std::memory_order_relaxed) + 1);
    while (static_cast<std::int32_t>(done - wanted) < 0)
        done = wait_for_change(level.finished, done);
}

// Gives a worker's level its next block.
void partitioned_convolver::state::hand_over(level_state& level, long long block_end)
{
    level.block_end = block_end;
    level.sound_end = sound_end;
    level.waits_at_request = level.waits.value.load(std::memory_order_relaxed);
    publish(level.requested, level.requested.value.load(std::memory_order_relaxed) + 1);
}

// The workers' scheduling follows the calling thread's: under a real-time
// caller, its policy at one priority below it for the first worker, two below
// for the next, and so on down to the policy's lowest; otherwise normal.
void partitioned_convolver::state::follow_caller()
{
    caller = pthread_self();
    caller_known = true;
    int policy = SCHED_OTHER;
    sched_param own{};
    if (pthread_getschedparam(caller, &policy, &own) != 0)
        return;
    const bool real_time = policy == SCHED_FIFO || policy == SCHED_RR;
    if (!real_time && !workers_raised)
        return;
    const int lowest = real_time ? sched_get_priority_min(policy) : 0;
    int below = 0;
    bool raised = false;
    for (level_state& level : levels) {
        if (!level.on_worker)
            continue;
        ++below;
        sched_param param{};
        param.sched_priority = real_time ? std::max(own.sched_priority - below, lowest) : 0;
        if (pthread_setschedparam(level.worker.native_handle(), real_time ? policy : SCHED_OTHER, &param) != 0)
            ++priority_failures;
        else
            raised = raised || real_time;
    }
    workers_raised = raised;
}

// Lets every worker finish what it was handed.
void partitioned_convolver::state::quiesce()
{
    for (level_state& level : levels) {
        if (!level.on_worker)
            continue;
        const std::uint32_t wanted = level.requested.value.load(std::memory_order_relaxed);
        std::uint32_t done = level.finished.value.load(std::memory_order_acquire);
        if (done != wanted && hold)
            publish(level.waits, level.waits.value.load(std::memory_order_relaxed) + 1);
        while (done != wanted)
            done = wait_for_change(level.finished, done);
    }
}

partitioned_convolver::state::~state()
{
    quiesce();
    for (level_state& level : levels) {
        if (level.worker.joinable()) {
            level.stop.store(true, std::memory_order_release);
            publish(level.requested, level.requested.value.load(std::memory_order_relaxed) + 1);
            level.worker.join();
        }
    }
    const auto planning = fftw_planning_lock();
    for (level_state& level : levels) {
        if (level.forward)
            fftwf_destroy_plan(level.forward);
        if (level.inverse)
            fftwf_destroy_plan(level.inverse);
    }
}

// ------------------------------------------------------------------ tests' view

std::vector<worker_scheduling> partitioned_internals::worker_schedules(const partitioned_convolver& conv)
{
    std::vector<worker_scheduling> found;
    for (level_state& level : conv.s_->levels) {
        if (!level.on_worker)
            continue;
        worker_scheduling w;
        sched_param param{};
        pthread_getschedparam(level.worker.native_handle(), &w.policy, &param);
        w.priority = param.sched_priority;
        found.push_back(w);
    }
    return found;
}

long long partitioned_internals::silent_blocks(const partitioned_convolver& conv)
{
    long long n = 0;
    for (const level_state& level : conv.s_->levels)
        n += level.silent_blocks;
    return n;
}

void partitioned_internals::hold_workers_until_awaited(partitioned_convolver& conv, bool hold)
{
    conv.s_->hold = hold;
}
