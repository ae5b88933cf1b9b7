// SPDX-License-Identifier: GPL-3.0-or-later
// The "Measurement" table at the top of the page: what the impulse file
// says of its measurement (irmeter's details: devices, settings, the
// capture clock's drift, the microphone calibration, each channel's delay,
// input peak and impulse-to-noise ratio, warnings) and what the filter says
// of its correction (eqcalc's: the attenuation, and each channel's delay
// and gain). Files without details are shown as having none.
#ifndef ROOMREPORT_MEASUREMENT_VIEW_H
#define ROOMREPORT_MEASUREMENT_VIEW_H

#include <optional>
#include <string>
#include <vector>

#include "audio/wave_info.h"

// The HTML of the table (and of a note where a file has no details).
// names: the response's channel names; has_filter: a filter was given;
// filter_channels: its channel count.
std::string measurement_html(const wave_info_entries& impulse, const wave_info_entries& filter,
                             const std::vector<std::string>& names, bool has_filter, int filter_channels);

// The attenuation the filter states for its channel, in dB, when it states
// a finite one within +-200 dB.
std::optional<double> stated_attenuation_db(const wave_info_entries& filter, int filter_channel);

#endif
