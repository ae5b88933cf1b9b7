// SPDX-License-Identifier: GPL-3.0-or-later
// The command-line convention shared by every program of the suite.
//
// Arguments are read in one pass, left to right. An argument starting with
// "--" is an option word: each following byte up to the first one <= 32 or
// >= 128 is an option letter, matched without regard to case, and raises that
// letter's counter by one. "?" prints the usage text and exits 0 at once; an
// undefined letter prints the two option-error lines and exits 2. The whole
// word "--help" (lower case, nothing after it) is the usage request too, so
// the letters h, e, l and p keep their meaning in any other option word.
// The whole argument "-?", which the option-error hint names, is the usage
// request as well. A letter that takes a value (such as a file name) takes
// the next argument not yet taken, whatever it begins with; several such
// letters in one word take the following arguments in order, and a letter
// given again takes a new value in place of the old. A letter whose value is
// missing prints "<argv[0]>: the option letter <letter> in "<word>" needs a
// value after it" and exits 2. Every other argument (also "-" and single-dash words) is
// positional.
// With no arguments at all, or a positional count the program does not
// accept, "<argv[0]>: Parameter error!!" and the usage text are printed and
// the program exits 2.
#ifndef ROOMTOOLS_CMDLINE_H
#define ROOMTOOLS_CMDLINE_H

#include <span>
#include <string_view>
#include <vector>

#include "base/fail.h"

// Exit statuses of the programs' own errors (owned by fail.h).
enum { EXIT_USAGE_ERROR = FAIL_STATUS_USAGE, EXIT_PROGRAM_ERROR = FAIL_STATUS_PROGRAM };

struct cmdline_option {
    char letter;                // lower case
    int* counter;               // raised once for each occurrence
    char** value = nullptr;     // where the letter's value goes; null: the letter takes none
};

struct cmdline_program {
    // Usage lines, printed in order to standard error. Each "%s" in a line is
    // replaced by argv[0]; no other conversion is made.
    std::span<const std::string_view> usage;
    std::span<const cmdline_option> options;
    // Accepted positional counts; empty means any count (and no arguments at
    // all is accepted too).
    std::span<const int> counts;
};

// Parses argv by the convention above. Returns the positional arguments in
// order (pointers into argv). Ends the process for "?", a bad letter and a
// refused count.
std::vector<char*> cmdline_parse(int argc, char** argv, const cmdline_program& program);

// The parameter error of a refused count, for combinations of parameters
// that a program refuses itself: "<argv[0]>: Parameter error!!", the usage
// text, exit 2.
[[noreturn]] void cmdline_parameter_error(const cmdline_program& program, const char* argv0);

// The option error of a letter that a program refuses in a combination it
// does not accept: the two option-error lines for the whole option word,
// exit 2, as for an undefined letter.
[[noreturn]] void cmdline_option_error(const char* word, const char* argv0);

// The first option word of argv (not "--help") that holds the letter, in
// either case; nullptr when none does.
const char* cmdline_option_word(int argc, char** argv, char letter);

// Prints the usage lines with argv[0] in place of "%s".
void cmdline_usage(const cmdline_program& program, const char* argv0);

// Base-10 integer of the leading digits, as strtol reads it; text that is not
// a number gives 0. Out-of-range values saturate at INT_MIN / INT_MAX.
int cmdline_int(const char* text);

// A numeric parameter that must be a whole decimal number: an optional "+" or
// "-", then one or more digits, nothing else (no spaces, no point, no suffix).
// Anything else prints "<program>: <name> must be a whole number, not
// "<text>"" and exits 2; `name` is the parameter as the usage text spells it.
// Values beyond an int saturate at INT_MIN / INT_MAX, as with cmdline_int.
int cmdline_whole_number(const char* program, const char* name, const char* text);

#endif
