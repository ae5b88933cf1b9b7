// SPDX-License-Identifier: GPL-3.0-or-later
// What the report calls each channel, and its colour where all channels
// share a plot.
#ifndef ROOMREPORT_CHANNEL_NAMES_H
#define ROOMREPORT_CHANNEL_NAMES_H

#include <array>
#include <string>

#include "svg_plot.h"

// The loudspeaker a channel feeds, where the channel count says it: L and R
// for two; for three to eight the ALSA order (FL FR RL RR FC LFE SL SR), as
// roomsink names them; a single channel is "mono".
inline std::string channel_name(int channel, int nchannel)
{
    static constexpr std::array<const char*, 8> kAlsa = {"FL", "FR", "RL", "RR", "FC", "LFE", "SL", "SR"};
    if (nchannel == 1)
        return "mono";
    if (nchannel == 2)
        return channel == 0 ? "L" : "R";
    if (channel >= 0 && channel < static_cast<int>(kAlsa.size()))
        return kAlsa[static_cast<std::size_t>(channel)];
    return std::to_string(channel);
}

// Four colour-blind-safe colours, solid for the first four channels and
// dashed for the next four (channel_style).
inline const char* channel_colour(int channel)
{
    static constexpr std::array<const char*, 4> kColours = {palette::kBlue, palette::kVermillion, palette::kGreen,
                                                            palette::kPurple};
    return kColours[static_cast<std::size_t>(channel) % kColours.size()];
}

inline line_style channel_style(int channel) { return channel < 4 ? line_style::solid : line_style::dashed; }

#endif
