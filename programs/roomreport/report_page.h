// SPDX-License-Identifier: GPL-3.0-or-later
// The report as one self-contained HTML5 page: inline CSS and SVG, no
// script, nothing fetched. A header names the files; a section for each
// channel holds its summary, its plots and its table of room-acoustic
// parameters (class "parameters", the cells as decaycurve --r prints them).
#ifndef ROOMREPORT_REPORT_PAGE_H
#define ROOMREPORT_REPORT_PAGE_H

#include <string>
#include <vector>

#include "acoustics/room_parameters.h"
#include "svg_plot.h"

struct report_sources {
    std::string impulse;  // the file names as given
    std::string filter;   // empty without a filter
    int nchannel = 0;
    int nsample = 0;
    int rate = 0;
    int filter_channels = 0;
    int filter_taps = 0;
};

struct channel_section {
    int channel = 0;
    int onset = -1;     // sample index; -1 for a silent channel
    double peak = 0.0;  // largest magnitude
    std::vector<plot> plots;                // in the order shown
    std::vector<room_parameters_row> rows;  // as room_analysis_channel gives them
};

std::string report_page(const report_sources& sources, const std::vector<channel_section>& channels);

#endif
