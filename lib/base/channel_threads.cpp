// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/channel_threads.h"

#include <array>
#include <atomic>

namespace {

// Null attributes leave the thread joinable, which the pthread_join in channel_threads_run relies
// on.
int start_with_pthread(pthread_t* thread, void* (*body)(void*), void* arg)
{
    return pthread_create(thread, nullptr, body, arg);
}

std::atomic<channel_thread_starter> starter{start_with_pthread};

// What one thread needs to run its channel. The thread gets a pointer into the stack array of
// channel_threads_run, so that function must not return before its joins.
struct ChannelCall {
    channel_job job;
    void* context;
    int channel;
};

void* ChannelThread(void* arg)
{
    const auto* call = static_cast<const ChannelCall*>(arg);
    call->job(call->context, call->channel);
    return nullptr;
}

}  // namespace

void channel_threads_set_starter(channel_thread_starter replacement)
{
    starter.store(replacement != nullptr ? replacement : start_with_pthread);
}

bool channel_serial_run(int nchannel, channel_job job, void* context)
{
    if (nchannel > CHANNEL_THREADS_MAX)
        return false;
    for (int c = 0; c < nchannel; ++c)
        job(context, c);
    return true;
}

bool channel_threads_run(int nchannel, channel_job job, void* context)
{
    if (nchannel > CHANNEL_THREADS_MAX)
        return false;
    // Without this exit, 0 channels would make last -1 and the job would be called with channel
    // -1.
    if (nchannel <= 0)
        return true;
    const channel_thread_starter start = starter.load();
    const int last = nchannel - 1;
    std::array<ChannelCall, CHANNEL_THREADS_MAX> calls{};
    std::array<pthread_t, CHANNEL_THREADS_MAX> threads{};
    std::array<bool, CHANNEL_THREADS_MAX> started{};
    for (int c = 0; c <= last; ++c)
        calls[c] = {job, context, c};
    // With 3 channels, 0 and 1 are started here and 2 runs below; with 1 channel no thread is
    // started.
    for (int c = 0; c < last; ++c)
        started[c] = start(&threads[c], ChannelThread, &calls[c]) == 0;
    job(context, last);
    // Without a thread of its own a channel is still processed, only later.
    for (int c = 0; c < last; ++c)
        if (!started[c])
            job(context, c);
    // Only started entries hold a thread id that may be joined.
    for (int c = 0; c < last; ++c)
        if (started[c])
            pthread_join(threads[c], nullptr);
    return true;
}
