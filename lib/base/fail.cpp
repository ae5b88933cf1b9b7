// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/fail.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<fail_hook> hook{nullptr};
std::atomic<const char*> program{""};

}  // namespace

void fail_set_hook(fail_hook h) { hook.store(h); }

void fail_set_program(const char* name) { program.store(name != nullptr ? name : ""); }

const char* fail_program() { return program.load(); }

void fail_quit(int status)
{
    if (const fail_hook h = hook.load(); h != nullptr)
        h(status);
    std::exit(status);
}

void fail_vexit(int status, const char* format, std::va_list args)
{
    std::vfprintf(stderr, format, args);
    fail_quit(status);
}

void fail_exit(int status, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    fail_vexit(status, format, args);
}

void fail_refuse(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    fail_vexit(FAIL_STATUS_PROGRAM, format, args);
}
