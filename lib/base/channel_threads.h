// SPDX-License-Identifier: GPL-3.0-or-later
// One thread per channel: the one place where the offline modules start
// threads (the device streaming and the simulated card keep their own).
//
// channel_threads_run(n, job, context) calls job(context, c) once for every
// channel c in 0 .. n-1 and returns when all calls have returned. Channels
// 0 .. n-2 run on threads of their own; the calling thread takes the last
// channel itself rather than wait idle, so there is never a moment with more
// runnable threads than channels. A channel whose thread cannot be started
// is not lost: it runs on the calling thread after the last channel, before
// the threads are joined. The jobs of different channels must not depend on
// each other (a job may run while, before or after any other).
//
// channel_serial_run is the serial twin: the same calls, in channel order,
// on the calling thread. Both give the same results for jobs that touch only
// their own channel's data.
//
// Nothing here allocates memory; the per-run state lives on the caller's
// stack, for at most CHANNEL_THREADS_MAX channels, as many as a sound record
// holds (more is the caller's error and is refused by returning false before
// any job runs).
#ifndef ROOMTOOLS_CHANNEL_THREADS_H
#define ROOMTOOLS_CHANNEL_THREADS_H

#include <pthread.h>

inline constexpr int CHANNEL_THREADS_MAX = 8;

using channel_job = void (*)(void* context, int channel);

// Runs job on every channel, one thread per channel as above. Returns false,
// running nothing, when nchannel is above CHANNEL_THREADS_MAX; true otherwise
// (0 channels run nothing).
bool channel_threads_run(int nchannel, channel_job job, void* context);

// The serial twin: every channel in order on the calling thread.
bool channel_serial_run(int nchannel, channel_job job, void* context);

// Any callable taking the channel number, without copying it.
template <class Job>
bool channel_threads_run(int nchannel, Job& job)
{
    return channel_threads_run(nchannel, [](void* j, int c) { (*static_cast<Job*>(j))(c); }, &job);
}

template <class Job>
bool channel_serial_run(int nchannel, Job& job)
{
    return channel_serial_run(nchannel, [](void* j, int c) { (*static_cast<Job*>(j))(c); }, &job);
}

// How a channel thread is started: pthread_create with default attributes
// unless replaced. A starter returns 0 when the thread runs, an error number
// when it does not (as pthread_create). Replacing it lets a caller reproduce
// a machine that cannot start threads; null restores pthread_create. Set it
// only while no channel_threads_run is in progress.
using channel_thread_starter = int (*)(pthread_t* thread, void* (*body)(void*), void* arg);
void channel_threads_set_starter(channel_thread_starter starter);

#endif
