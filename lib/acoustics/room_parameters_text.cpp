// SPDX-License-Identifier: GPL-3.0-or-later
#include "acoustics/room_parameters_text.h"

#include <cstdio>
#include <cstring>
#include <optional>

namespace {

// Turns one row of results into display strings: each optional value passes through cell, which
// prints it with fixed decimals or gives "-" when absent. room_parameters_cells lists them in the
// order of the headings, so the two lists must change together.
std::string cell(const std::optional<double>& v, int decimals)
{
    if (!v)
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, *v);
    // Rounding can leave only zeros behind a sign: -0.004 at two decimals prints as "-0.00" and is
    // returned as "0.00".
    const bool negative_zero = text[0] == '-' && std::strspn(text + 1, "0.") == std::strlen(text + 1);
    return negative_zero ? text + 1 : text;
}

}  // namespace

const std::array<const char*, ROOM_PARAMETERS_COLUMNS>& room_parameters_headings()
{
    static constexpr std::array<const char*, ROOM_PARAMETERS_COLUMNS> kHeadings = {
        "band_Hz", "EDT_s", "T20_s", "T30_s", "C50_dB", "C80_dB", "D50_pct"};
    return kHeadings;
}

std::array<std::string, ROOM_PARAMETERS_COLUMNS> room_parameters_cells(const room_parameters_row& row)
{
    const decay_parameters& v = row.values;
    return {row.band,           cell(v.edt_s, 3),  cell(v.t20_s, 3),  cell(v.t30_s, 3),
            cell(v.c50_db, 2),  cell(v.c80_db, 2), cell(v.d50_pct, 1)};
}
