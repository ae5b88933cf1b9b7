#include "base/fail.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// The programs' status for their own errors; the same value as the command
// line's EXIT_PROGRAM_ERROR.
constexpr int kRefusalStatus = 1;

std::atomic<fail_hook> hook{nullptr};
std::atomic<const char*> program{""};

}  // namespace

void fail_set_hook(fail_hook h) { hook.store(h); }

void fail_set_program(const char* name) { program.store(name != nullptr ? name : ""); }

const char* fail_program() { return program.load(); }

void fail_vexit(int status, const char* format, std::va_list args)
{
    std::vfprintf(stderr, format, args);
    if (const fail_hook h = hook.load(); h != nullptr)
        h(status);
    std::exit(status);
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
    fail_vexit(kRefusalStatus, format, args);
}
