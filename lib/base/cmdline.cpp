// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/cmdline.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fail.h"

namespace {

// Turns argv into option counters, option values and a list of positional arguments, and words the
// messages for a malformed command line. cmdline_parse makes one left-to-right pass, writing
// through the pointers in the program's option table and returning what is left over. The usage
// text serves both the help requests and the refusals. Exits go through the fail module, so the
// parser registers argv[0] there before it reads an argument. The numeric helpers work separately,
// on the text of a single argument.
constexpr const char* kParameterError = "%s: Parameter error!!\n";
constexpr const char* kOptionError = "Option errors in \"%s\"\n";
constexpr const char* kOptionTry = "Try \"%s -?\"\n";
constexpr const char* kNotWhole = "%s: %s must be a whole number, not \"%s\"\n";
constexpr const char* kNoValue = "%s: the option letter %c in \"%s\" needs a value after it\n";

// The long form of the usage request, as Debian users expect it, and the
// short one that the option-error hint names.
constexpr std::string_view kHelpWord = "--help";
constexpr std::string_view kShortHelpWord = "-?";

// Option letters end at the first space, control character or byte >= 128.
bool is_option_letter(unsigned char c) { return c > 32 && c < 128; }

}  // namespace

void cmdline_parameter_error(const cmdline_program& program, const char* argv0)
{
    std::fprintf(stderr, kParameterError, argv0);
    cmdline_usage(program, argv0);
    fail_quit(EXIT_USAGE_ERROR);
}

void cmdline_option_error(const char* word, const char* argv0)
{
    std::fprintf(stderr, kOptionError, word);
    std::fprintf(stderr, kOptionTry, argv0 != nullptr ? argv0 : "");
    fail_quit(EXIT_USAGE_ERROR);
}

const char* cmdline_option_word(int argc, char** argv, char letter)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-' || arg[1] != '-' || arg == kHelpWord)
            continue;
        // The terminating null is not above 32, so it ends this scan as well.
        for (const char* p = arg + 2; is_option_letter(static_cast<unsigned char>(*p)); ++p)
            if (std::tolower(static_cast<unsigned char>(*p)) == std::tolower(static_cast<unsigned char>(letter)))
                return arg;
    }
    return nullptr;
}

void cmdline_usage(const cmdline_program& program, const char* argv0)
{
    const std::string_view name = argv0 != nullptr ? argv0 : "";
    for (std::string_view line : program.usage) {
        std::string text;
        for (std::size_t at = 0;;) {
            const std::size_t mark = line.find("%s", at);
            // The line is never used as a printf format, so a lone percent sign prints as it
            // stands. With argv0 "tool", "Usage: %s [n]" gives "Usage: ", then "tool", then " [n]"
            // from two characters past the mark.
            if (mark == std::string_view::npos) {
                text.append(line.substr(at));
                break;
            }
            text.append(line.substr(at, mark - at)).append(name);
            at = mark + 2;
        }
        std::fputs(text.c_str(), stderr);
    }
}

std::vector<char*> cmdline_parse(int argc, char** argv, const cmdline_program& program)
{
    const char* argv0 = argc > 0 ? argv[0] : "";
    fail_set_program(argv0);
    fail_catch_uncaught();
    const bool any_count = program.counts.empty();
    // This comes before any counting, so a program whose counts include 0 still refuses a run
    // without arguments.
    if (argc < 2 && !any_count)
        cmdline_parameter_error(program, argv0);

    std::vector<char*> positional;
    // Arguments taken as option values are not read again.
    int taken = 0;
    for (int i = 1; i < argc; ++i) {
        if (i <= taken)
            continue;
        char* arg = argv[i];
        if (arg == kShortHelpWord) {
            cmdline_usage(program, argv0);
            fail_quit(0);
        }
        if (arg[0] != '-' || arg[1] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == kHelpWord) {
            cmdline_usage(program, argv0);
            fail_quit(0);
        }
        char missing = 0;  // the first letter of the word left without its value
        for (const char* p = arg + 2; is_option_letter(static_cast<unsigned char>(*p)); ++p) {
            const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
            if (letter == '?') {
                cmdline_usage(program, argv0);
                fail_quit(0);
            }
            // The letter was lowered above, so a table entry in upper case would never match.
            const auto found = std::find_if(program.options.begin(), program.options.end(),
                                            [letter](const cmdline_option& o) { return o.letter == letter; });
            if (found == program.options.end())
                cmdline_option_error(arg, argv0);
            ++*found->counter;
            if (found->value != nullptr) {
                // taken is the highest index used as a value. For "--ab" at index 1, both letters
                // taking values, it becomes max(0, 1) + 1 = 2, then max(2, 1) + 1 = 3; the outer
                // loop then resumes at index 4.
                taken = std::max(taken, i) + 1;
                if (taken < argc)
                    *found->value = argv[taken];
                else if (missing == 0)
                    missing = *p;
            }
        }
        // A "?" or a bad letter later in the word comes first.
        if (missing != 0) {
            std::fprintf(stderr, kNoValue, argv0, missing, arg);
            fail_quit(EXIT_USAGE_ERROR);
        }
    }

    // The count must equal one of the entries: with counts of 1 and 3, two positional arguments
    // are refused.
    if (!any_count && std::find(program.counts.begin(), program.counts.end(),
                                static_cast<int>(positional.size())) == program.counts.end())
        cmdline_parameter_error(program, argv0);
    return positional;
}

int cmdline_int(const char* text)
{
    if (text == nullptr)
        return 0;
    const long value = std::strtol(text, nullptr, 10);
    // Where long is wider than int, a plain cast could wrap; 3000000000 becomes 2147483647
    // instead.
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

int cmdline_whole_number(const char* program, const char* name, const char* text)
{
    const std::string_view word = text != nullptr ? text : "";
    const std::size_t digits_at = !word.empty() && (word[0] == '+' || word[0] == '-') ? 1 : 0;
    // all_of is true for an empty range, so the size test is what refuses "" and a lone "-" (size
    // 1, digits_at 1).
    const bool whole = word.size() > digits_at &&
                       std::all_of(word.begin() + static_cast<std::ptrdiff_t>(digits_at), word.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
    if (!whole) {
        fail_exit(EXIT_USAGE_ERROR, kNotWhole, program != nullptr ? program : "", name, text != nullptr ? text : "");
    }
    return cmdline_int(text);
}
