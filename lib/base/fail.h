// SPDX-License-Identifier: GPL-3.0-or-later
// How a module or a program ends the process on a fatal error.
//
// Every fatal error prints one line on standard error and exits with the
// status of its origin (the FAIL_STATUS_ values below). Each module keeps its
// own table of message texts; this module owns the statuses, prints and
// exits, so that the rule is written once.
//
// The hook exists for callers that must see a refusal as an ordinary outcome
// rather than the end of the process: the fuzz target and its replay read
// untrusted bytes from memory, and in-process tests check the refusals. It is
// called after the message is printed, with the status the process would end
// with; if it returns, the process exits as usual. A hook that throws unwinds
// through the failing module, which releases what it holds through RAII.
#ifndef ROOMTOOLS_FAIL_H
#define ROOMTOOLS_FAIL_H

#include <cstdarg>

// Exit statuses by the origin of the failure. Only a complete run and the
// usage request end with 0.
enum {
    FAIL_STATUS_PROGRAM = 1,  // a program's own checks; the analysis modules; the raw sample readers
    FAIL_STATUS_DEVICE = 1,   // sound-card set-up and device writes
    FAIL_STATUS_USAGE = 2,    // the command line: options, parameter counts, numbers
    FAIL_STATUS_SOUND = 255,  // SOUND records, WAVE files, the FIR engines
};

using fail_hook = void (*)(int status);

// Installs the hook for every module of the process; nullptr removes it.
void fail_set_hook(fail_hook hook);

// Where the message of a fatal error goes: standard error, or the printer
// while one is installed, which receives the whole formatted text (its
// newline included) in place of standard error. For modules that run inside
// another program's process (the ALSA plugin), which word a refusal under
// their own name. nullptr restores standard error.
using fail_printer = void (*)(const char* text);
void fail_set_printer(fail_printer printer);

// Prints format with its arguments to standard error, calls the hook, and
// exits with status.
[[noreturn]] void fail_exit(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void fail_vexit(int status, const char* format, std::va_list args) __attribute__((format(printf, 2, 0)));

// The program's name for messages that name it: argv[0] as the command-line
// parser stored it (cmdline_parse), or "" before that.
void fail_set_program(const char* name);
const char* fail_program();

// Makes an exception that nothing catches end the process as a fatal error
// does, rather than through abort() (status 134): one line naming the
// program ("<program>: not enough memory" for std::bad_alloc), and the
// programs' status for their own errors (1). cmdline_parse installs it, so
// that every program has it from its first line on.
void fail_catch_uncaught();

// Ends the process with status, through the hook, printing nothing: for the
// command line, which prints its own lines (the usage text, status 0).
[[noreturn]] void fail_quit(int status);

// A program's refusal of its input or of its own settings: as fail_exit, with
// the programs' status for their own errors (1). By the programs' convention
// the message's first conversion is the program name.
[[noreturn]] void fail_refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
