// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/channel_threads.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <vector>

namespace {

// A machine that has run out of threads: no channel thread can start.
int refuse_to_start(pthread_t*, void* (*)(void*), void*) { return EAGAIN; }

// Starts only the first thread it is asked for.
std::atomic<int> starts_left{0};
int start_one(pthread_t* thread, void* (*body)(void*), void* arg)
{
    // fetch_sub returns the value before the subtraction. With starts_left at 1 the first request
    // sees 1 and gets a thread, the second sees 0 and is refused. The count keeps falling below
    // zero, so later requests are refused too until a test sets it again.
    if (starts_left.fetch_sub(1) <= 0)
        return EAGAIN;
    return pthread_create(thread, nullptr, body, arg);
}

// Restores pthread_create when a test ends, whatever it asserted.
struct StarterScope {
    explicit StarterScope(channel_thread_starter s) { channel_threads_set_starter(s); }
    ~StarterScope() { channel_threads_set_starter(nullptr); }
};

// One slot per channel, so channels running at once write different elements of thread, which is
// not atomic. The counts are added to, not set, so a channel run twice shows as 2. Tests read the
// slots only after the run has returned.
struct Record {
    std::array<std::atomic<int>, 8> calls{};
    std::array<pthread_t, 8> thread{};
    void operator()(int c)
    {
        calls[c].fetch_add(1);
        thread[c] = pthread_self();
    }
};

TEST(ChannelThreads, EveryChannelOnceTheLastOnTheCaller)
{
    for (int n : {1, 2, 3, 8}) {
        Record r;
        ASSERT_TRUE(channel_threads_run(n, r));
        // Checks all eight slots, so a channel run beyond n is noticed as well as a missing one.
        for (int c = 0; c < 8; ++c)
            EXPECT_EQ(r.calls[c].load(), c < n ? 1 : 0) << n << " " << c;
        EXPECT_TRUE(pthread_equal(r.thread[n - 1], pthread_self())) << n;
        // Empty for n = 1, where the single channel is also the last and belongs to the caller.
        for (int c = 0; c + 1 < n; ++c)
            EXPECT_FALSE(pthread_equal(r.thread[c], pthread_self())) << n << " " << c;
    }
}

TEST(ChannelThreads, SerialTwinRunsEveryChannelInOrderHere)
{
    std::array<int, 8> order{};
    int next = 0;
    const pthread_t caller = pthread_self();
    bool elsewhere = false;
    auto job = [&](int c) {
        // The plain counter needs no lock as long as the calls come one after another on one
        // thread. order[c] equals c only if channel c was the c-th call, counted from 0.
        order[c] = next++;
        elsewhere = elsewhere || !pthread_equal(pthread_self(), caller);
    };
    ASSERT_TRUE(channel_serial_run(5, job));
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(order[c], c);
    EXPECT_EQ(next, 5);
    EXPECT_FALSE(elsewhere);
}

TEST(ChannelThreads, ThreadedAndSerialGiveTheSameResults)
{
    auto fill = [](std::array<std::vector<double>, 8>& out, bool threaded) {
        auto job = [&](int c) {
            out[c].assign(10000, 0.0);
            double acc = 0.0;
            // The running sum depends on the order of samples within one channel but on no other
            // channel, so the results can be compared exactly, without a tolerance.
            for (std::size_t i = 0; i < out[c].size(); ++i)
                out[c][i] = acc += std::sin(0.001 * static_cast<double>(i) * (c + 1));
        };
        return threaded ? channel_threads_run(6, job) : channel_serial_run(6, job);
    };
    std::array<std::vector<double>, 8> threaded, serial;
    ASSERT_TRUE(fill(threaded, true));
    ASSERT_TRUE(fill(serial, false));
    for (int c = 0; c < 6; ++c) {
        ASSERT_EQ(threaded[c].size(), 10000u);
        EXPECT_EQ(threaded[c], serial[c]) << c;
    }
}

TEST(ChannelThreads, MoreChannelsThanARecordHoldsRunNothing)
{
    Record r;
    EXPECT_FALSE(channel_threads_run(9, r));
    EXPECT_FALSE(channel_serial_run(9, r));
    for (const auto& calls : r.calls)
        EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(channel_threads_run(0, r));
}

TEST(ChannelThreads, ChannelsWhoseThreadCannotStartRunOnTheCaller)
{
    {
        const StarterScope none(refuse_to_start);
        Record r;
        ASSERT_TRUE(channel_threads_run(4, r));
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(r.calls[c].load(), 1) << c;
            EXPECT_TRUE(pthread_equal(r.thread[c], pthread_self())) << c;
        }
    }
    {
        // Set before the run: channel 0 takes the one start, channel 1 is refused, and channel 2,
        // as the last, is the caller's in any case.
        starts_left = 1;
        const StarterScope one(start_one);
        Record r;
        ASSERT_TRUE(channel_threads_run(3, r));
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(r.calls[c].load(), 1) << c;
        EXPECT_FALSE(pthread_equal(r.thread[0], pthread_self()));
        EXPECT_TRUE(pthread_equal(r.thread[1], pthread_self()));
        EXPECT_TRUE(pthread_equal(r.thread[2], pthread_self()));
    }
}

}  // namespace
