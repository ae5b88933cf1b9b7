// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/decimal.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace {
// Checks the spelling of a decimal number by hand, then lets from_chars convert it. decimal_number
// runs decimal_syntax first, so its later steps can rely on a text that is not empty and holds at
// least one digit. The caller's value is written only after the last check has passed.
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool decimal_syntax(std::string_view text)
{
    std::size_t at = 0;
    const std::size_t n = text.size();
    if (at < n && (text[at] == '+' || text[at] == '-'))
        ++at;
    // Digits on both sides of the point share this count, so "5." and ".5" pass while "." and "+"
    // leave it at 0.
    std::size_t digits = 0;
    for (; at < n && digit(text[at]); ++at)
        ++digits;
    if (at < n && text[at] == '.')
        for (++at; at < n && digit(text[at]); ++at)
            ++digits;
    if (digits == 0)
        return false;
    if (at < n && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < n && (text[at] == '+' || text[at] == '-'))
            ++at;
        const std::size_t exponent_at = at;
        while (at < n && digit(text[at]))
            ++at;
        // An exponent mark needs a digit of its own: "1e" and "1e+" stop here.
        if (at == exponent_at)
            return false;
    }
    return at == n;
}

bool decimal_number(std::string_view text, double& value)
{
    if (!decimal_syntax(text))
        return false;
    // from_chars takes no '+', and reads the same in every locale.
    if (text.front() == '+')
        text.remove_prefix(1);
    double parsed = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed, std::chars_format::general);
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(parsed))
        return false;
    // A subnormal number has lost precision, and its reciprocal overflows.
    if (parsed != 0.0 && !std::isnormal(parsed))
        return false;
    value = parsed;
    return true;
}
