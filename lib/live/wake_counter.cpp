// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/wake_counter.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* futex_word(std::atomic<std::uint32_t>& a) { return reinterpret_cast<std::uint32_t*>(&a); }

}  // namespace

// The count, once it is no longer `seen`. A wake-up of the futex for any
// other reason just looks again.
std::uint32_t wait_for_change(wake_counter& c, std::uint32_t seen)
{
    for (;;) {
        const std::uint32_t now = c.value.load(std::memory_order_acquire);
        if (now != seen)
            return now;
        // Announced before the count is read again: a raise that comes after
        // that read sees the sleeper, one before it is seen by the read, and
        // the kernel sleeps only while the count is still `seen`.
        c.sleepers.fetch_add(1, std::memory_order_seq_cst);
        if (c.value.load(std::memory_order_seq_cst) == seen)
            syscall(SYS_futex, futex_word(c.value), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        c.sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Sets the count to v; what the raising thread wrote before is visible to a
// thread that then sees v.
void publish(wake_counter& c, std::uint32_t v)
{
    c.value.store(v, std::memory_order_seq_cst);
    if (c.sleepers.load(std::memory_order_seq_cst) != 0)
        syscall(SYS_futex, futex_word(c.value), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

