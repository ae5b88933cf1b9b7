// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/fail.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace {

// Ends the process on fatal errors along one path: fail_exit and fail_refuse pack their arguments
// for fail_vexit, which puts out the message, and fail_quit then runs the hook and exits. An
// uncaught exception joins that path through the terminate handler. The hook, printer and program
// name are atomics shared by the whole process, so one thread may replace them while another
// reads.
std::atomic<fail_hook> hook{nullptr};
std::atomic<fail_printer> printer{nullptr};
// Only the pointer is kept, so the string must stay alive as long as messages may name it.
std::atomic<const char*> program{""};

[[noreturn]] void end_uncaught()
{
    // A second exception while this one is reported must not loop back here.
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        std::_Exit(FAIL_STATUS_PROGRAM);
    const char* name = program.load();
    try {
        // Rethrowing lets the catch clauses sort the exception by type. bad_alloc must come before
        // std::exception, its base, which would otherwise take it.
        if (const std::exception_ptr e = std::current_exception())
            std::rethrow_exception(e);
        std::fprintf(stderr, "%s: ended by an unexpected error\n", name);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: not enough memory\n", name);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: ended by an unexpected error: %s\n", name, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: ended by an unexpected error\n", name);
    }
    fail_quit(FAIL_STATUS_PROGRAM);
}

}  // namespace

void fail_catch_uncaught() { std::set_terminate(end_uncaught); }

void fail_set_hook(fail_hook h) { hook.store(h); }

void fail_set_printer(fail_printer p) { printer.store(p); }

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
    if (const fail_printer p = printer.load(); p != nullptr) {
        char text[1024];
        // A message longer than 1023 characters reaches the printer cut short, still
        // null-terminated.
        std::vsnprintf(text, sizeof text, format, args);
        p(text);
    } else {
        std::vfprintf(stderr, format, args);
    }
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
