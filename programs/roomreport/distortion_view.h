// SPDX-License-Identifier: GPL-3.0-or-later
// The harmonic distortion that irmeter --e prints, read back from its table
// and plotted: H2 and H3 in dB against the fundamental, by third-octave
// band of the excitation.
//
// The table, as irmeter writes it on standard output:
//   # channel <c>
//   # freq_Hz H2_dB H3_dB H4_dB H5_dB THD_pct
//   <band> <H2> <H3> <H4> <H5> <THD>     ("-" where not measured)
// Blank lines are skipped; any other line starting with '#' is a comment.
#ifndef ROOMREPORT_DISTORTION_VIEW_H
#define ROOMREPORT_DISTORTION_VIEW_H

#include <string>
#include <vector>

#include "svg_plot.h"

struct distortion_point {
    double hz = 0.0;
    double h2_db = 0.0;  // NaN where not measured
    double h3_db = 0.0;
};

struct distortion_channel {
    int channel = 0;
    std::vector<distortion_point> rows;
};

// Reads the table. False, with a reason naming the line ("line 7: ..."),
// for a row before any "# channel" line, a channel number outside 0 .. 7 or
// given twice, a row that is not a band (a positive frequency) and six
// values, a level that is not a number or "-", and a table without rows.
bool distortion_parse(const std::string& text, std::vector<distortion_channel>* channels, std::string* reason);

// H2 and H3 of every channel on one plot; names: the channels' names by
// channel number.
plot distortion_plot(const std::vector<distortion_channel>& channels, const std::vector<std::string>& names);

#endif
