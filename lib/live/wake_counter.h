// SPDX-License-Identifier: GPL-3.0-or-later
// A count that one thread raises and another sleeps on: how the partitioned
// convolver's transfer path and its workers hand blocks to each other. The
// sleeper waits with std::atomic::wait, which on Linux sleeps in the kernel
// on the count itself, so a transfer path that waits for a worker, or a
// worker that waits for work, costs no CPU; raising the count makes a system
// call only when someone sleeps on it.
#ifndef ROOMTOOLS_LIVE_WAKE_COUNTER_H
#define ROOMTOOLS_LIVE_WAKE_COUNTER_H

#include <atomic>
#include <cstdint>

struct wake_counter {
    std::atomic<std::uint32_t> value{0};
};

// The count, once it is no longer `seen`; what the thread that set it wrote
// before is visible to the caller.
inline std::uint32_t wait_for_change(wake_counter& c, std::uint32_t seen)
{
    c.value.wait(seen, std::memory_order_acquire);
    return c.value.load(std::memory_order_acquire);
}

// Sets the count to v and wakes whoever sleeps on it; what the raising
// thread wrote before is visible to a thread that then sees v.
inline void publish(wake_counter& c, std::uint32_t v)
{
    c.value.store(v, std::memory_order_release);
    c.value.notify_all();
}

#endif
