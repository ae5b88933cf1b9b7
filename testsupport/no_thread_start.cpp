// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded (LD_PRELOAD) into a real program to reproduce a machine that
// cannot start another thread: every pthread_create fails with EAGAIN and
// notes it on standard error, so that a test can see the path was taken.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
{
    static const char kNote[] = "no_thread_start: pthread_create refused\n";
    if (write(2, kNote, sizeof kNote - 1) < 0)
        return EAGAIN;
    return EAGAIN;
}
