// How a module or a program ends the process on a fatal error.
//
// Every fatal error prints one line on standard error and exits with the
// status of its origin. Each module keeps its own table of message texts and
// its own status; this module only prints and exits, so that the rule is
// written once.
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

using fail_hook = void (*)(int status);

// Installs the hook for every module of the process; nullptr removes it.
void fail_set_hook(fail_hook hook);

// Prints format with its arguments to standard error, calls the hook, and
// exits with status.
[[noreturn]] void fail_exit(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void fail_vexit(int status, const char* format, std::va_list args) __attribute__((format(printf, 2, 0)));

// The program's name for messages that name it: argv[0] as the command-line
// parser stored it (cmdline_parse), or "" before that.
void fail_set_program(const char* name);
const char* fail_program();

// A program's refusal of its input or of its own settings: as fail_exit, with
// the programs' status for their own errors (1). By the programs' convention
// the message's first conversion is the program name.
[[noreturn]] void fail_refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
