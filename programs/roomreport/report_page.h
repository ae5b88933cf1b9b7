// SPDX-License-Identifier: GPL-3.0-or-later
// The report as one self-contained HTML5 page: inline CSS and SVG, no
// script, nothing fetched. A header names the files; sections for the whole
// response follow ("Measurement", "Magnitude", ...), then a section for each
// channel with its summary, its figures and its table of room-acoustic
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

// Plots shown together under one caption.
struct figure {
    std::string caption;
    std::vector<plot> plots;
};

// A part of the page above the channels: a heading, HTML of its own (already
// escaped) and figures.
struct page_section {
    std::string id;  // the section's anchor
    std::string heading;
    std::string html;
    std::vector<figure> figures;
};

struct channel_section {
    int channel = 0;
    std::string name;   // L, R, FL ... (channel_names.h)
    int onset = -1;     // sample index; -1 for a silent channel
    double peak = 0.0;  // largest magnitude
    std::string raise;  // how the corrected curves are raised, for the summary; empty without a filter
    std::vector<figure> figures;            // in the order shown
    std::vector<room_parameters_row> rows;  // as room_analysis_channel gives them
};

std::string report_page(const report_sources& sources, const std::vector<page_section>& top,
                        const std::vector<channel_section>& channels);

#endif
