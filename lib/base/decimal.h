// SPDX-License-Identifier: GPL-3.0-or-later
// The one syntax of numbers in the suite's text inputs (target curves,
// gains in dB, the plugin's settings): decimal as people write it. An
// optional sign, digits with an optional point (at least one digit), an
// optional exponent ("1.5e3", "-6", "+2.5", ".5"); nothing before or after
// it. Not hex ("0x10"), not "inf" or "nan", not a locale's decimal comma:
// strtod would take the first three, and the last depends on the process's
// locale, which a plugin inside another program does not choose.
#ifndef ROOMTOOLS_DECIMAL_H
#define ROOMTOOLS_DECIMAL_H

#include <string_view>

// Whether text is written in that syntax (its value may still be too large).
bool decimal_syntax(std::string_view text);

// The value of a number in that syntax, a normal double or zero (not beyond
// +-DBL_MAX, nor so small that it falls below the normal range, 2.2e-308):
// true with value set, or false with value untouched.
bool decimal_number(std::string_view text, double& value);

#endif
