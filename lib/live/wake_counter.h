// SPDX-License-Identifier: GPL-3.0-or-later
// A count that one thread raises and another sleeps on: how the partitioned
// convolver's transfer path and its workers hand blocks to each other. The
// sleeper waits in the kernel (a futex on the count) without spinning, so a
// transfer path that waits for a worker, or a worker that waits for work,
// costs no CPU; raising the count makes a system call only when someone
// sleeps on it. Linux only.
#ifndef ROOMTOOLS_FIR_WAKE_COUNTER_H
#define ROOMTOOLS_FIR_WAKE_COUNTER_H

#include <atomic>
#include <cstdint>

struct wake_counter {
    std::atomic<std::uint32_t> value{0};
    std::atomic<std::uint32_t> sleepers{0};
};

// The count, once it is no longer `seen`; what the thread that set it wrote
// before is visible to the caller.
std::uint32_t wait_for_change(wake_counter& c, std::uint32_t seen);

// Sets the count to v and wakes whoever sleeps on it.
void publish(wake_counter& c, std::uint32_t v);

#endif
