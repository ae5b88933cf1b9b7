// SPDX-License-Identifier: GPL-3.0-or-later
// The cells of the parameter rows, as every program shows them.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "acoustics/room_parameters_text.h"

namespace {

struct CellCase {
    decay_parameters values;
    std::array<std::string, ROOM_PARAMETERS_COLUMNS> cells;
};

TEST(RoomParametersText, CellsByColumn)
{
    const CellCase cases[] = {
        // Three decimals for the times, two for the clarities, one for D50.
        {{0.4567, 1.0, 2.0006, 3.14159, -2.346, 87.56},
         {"500", "0.457", "1.000", "2.001", "3.14", "-2.35", "87.6"}},
        // Not measured.
        {{}, {"500", "-", "-", "-", "-", "-", "-"}},
        // A negative value that rounds to zero has no sign; one that does not keeps it.
        {{-0.0004, std::nullopt, 0.0, -0.004, -0.006, -0.04},
         {"500", "0.000", "-", "0.000", "0.00", "-0.01", "0.0"}},
    };
    for (const CellCase& c : cases)
        EXPECT_EQ(room_parameters_cells({"500", c.values}), c.cells);
}

TEST(RoomParametersText, HeadingsNameTheUnits)
{
    const auto& h = room_parameters_headings();
    const std::array<std::string, ROOM_PARAMETERS_COLUMNS> expected = {"band_Hz", "EDT_s",  "T20_s",  "T30_s",
                                                                       "C50_dB",  "C80_dB", "D50_pct"};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(h[i], expected[i]);
}

}  // namespace
