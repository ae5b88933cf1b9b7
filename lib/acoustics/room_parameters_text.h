// SPDX-License-Identifier: GPL-3.0-or-later
// The room-acoustic parameters as text, the same wherever the suite shows
// them (decaycurve --r prints the cells in columns, roomreport puts them in
// a table): one cell for each column of a row of room_parameters.h.
#ifndef ROOMTOOLS_ROOM_PARAMETERS_TEXT_H
#define ROOMTOOLS_ROOM_PARAMETERS_TEXT_H

#include <array>
#include <string>

#include "acoustics/room_parameters.h"

inline constexpr int ROOM_PARAMETERS_COLUMNS = 7;

// The columns' names with their units: "band_Hz", "EDT_s", "T20_s", "T30_s",
// "C50_dB", "C80_dB", "D50_pct".
const std::array<const char*, ROOM_PARAMETERS_COLUMNS>& room_parameters_headings();

// The cells of one row: the band's name; EDT, T20 and T30 in seconds with
// three decimals; C50 and C80 in dB with two; D50 in percent with one. A
// value that could not be measured is "-"; one that rounds to zero has no
// minus sign.
std::array<std::string, ROOM_PARAMETERS_COLUMNS> room_parameters_cells(const room_parameters_row& row);

#endif
