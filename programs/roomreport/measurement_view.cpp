// SPDX-License-Identifier: GPL-3.0-or-later
#include "measurement_view.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "svg_plot.h"

namespace {

// Writes the part of the page that tells how an impulse response was measured and how a filter was
// made, from the key and value entries of the two files. The "program" entry of each file decides
// whether its rows and columns appear at all. Small helpers look up a value, turn it into page
// text and wrap it in a table row, and the main function joins their output into a summary, a
// table by channel and a list of warnings. The stated attenuation is read separately, as a number
// instead of text.
constexpr double kLargestAttenuation_db = 200.0;

// An empty result is treated throughout as an entry that the file does not give.
std::string value(const wave_info_entries& e, const std::string& key) { return wave_info_value(e, key); }

// Both strings go into the page as they are, so callers must escape what comes from a file
// beforehand.
std::string row(const std::string& heading, const std::string& text)
{
    return "<tr><th scope=\"row\">" + heading + "</th><td>" + text + "</td></tr>\n";
}

// A value as text of the page, "-" where the file does not give it.
std::string shown(const std::string& v, const std::string& unit = std::string())
{
    if (v.empty())
        return "-";
    // The text is escaped first and its leading hyphen then replaced by a true minus sign. An
    // absent value has already returned "-" without a unit.
    std::string s = html_escape(v);
    if (s[0] == '-')
        s = "\u2212" + s.substr(1);
    return unit.empty() ? s : s + " " + unit;
}

// "which" is the prefix of the keys, "playback" or "capture". A playback device hw:0 with format
// S16_LE, 2 channels and outputs 0,1 reads as hw:0 (S16_LE, 2 channels, outputs 0,1).
std::string device(const wave_info_entries& e, const std::string& which)
{
    const std::string name = value(e, which + "_device");
    if (name.empty())
        return "-";
    // Which of the device's channels were used: the outputs measured, in
    // the order of the files' channels, and the microphone's input.
    const std::string used = which == "playback" ? value(e, "outputs") : value(e, "input");
    return "<code>" + html_escape(name) + "</code> (" + shown(value(e, which + "_format")) + ", " +
           shown(value(e, which + "_channels")) + (value(e, which + "_channels") == "1" ? " channel" : " channels") +
           (used.empty() ? std::string() : (which == "playback" ? ", outputs " : ", input ") + html_escape(used)) + ")";
}

std::string measurement_rows(const wave_info_entries& e)
{
    std::string t;
    t += row("Measured by", "irmeter, " + shown(value(e, "sweep")));
    t += row("Playback device", device(e, "playback"));
    t += row("Capture device", device(e, "capture"));
    t += row("Sampling rate", shown(value(e, "rate"), "Hz") + ", Interval " + shown(value(e, "interval_s"), "s") +
                                  ", Repeat " + shown(value(e, "repeat")));
    // Tested before formatting, since an absent drift would otherwise read as "- against
    // playback".
    const std::string drift = value(e, "drift_ppm");
    t += row("Capture clock", drift.empty() ? "not measured" : shown(drift, "ppm") + " against playback");
    const std::string calibration = value(e, "calibration_file");
    t += row("Microphone calibration",
             calibration.empty() ? std::string("none")
                                 : "<code>" + html_escape(calibration) + "</code>: " +
                                       shown(value(e, "calibration_points")) + " points, " +
                                       shown(value(e, "calibration_low_hz"), "Hz") + " to " +
                                       shown(value(e, "calibration_high_hz"), "Hz"));
    return t;
}

std::string correction_rows(const wave_info_entries& f)
{
    // Any other kind, an absent one included, is described as plain room correction.
    const std::string kind = value(f, "correction");
    const std::string how = kind == "room aligned" ? "eqcalc --ca (room correction, loudspeakers aligned in time and level)"
                                                   : "eqcalc --c (room correction)";
    return row("Correction", how + ", attenuated by " + shown(value(f, "attenuation_db"), "dB"));
}

}  // namespace

// For channel 1 the key is "channel1_attenuation_db". An absent entry, trailing text as in "3 dB",
// a number out of range or one beyond 200 dB in magnitude gives no value, so the caller can tell
// these from a stated 0 dB.
std::optional<double> stated_attenuation_db(const wave_info_entries& filter, int filter_channel)
{
    const std::string text = wave_info_value(filter, "channel" + std::to_string(filter_channel) + "_attenuation_db");
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || errno != 0 || !std::isfinite(v) || std::fabs(v) > kLargestAttenuation_db)
        return std::nullopt;
    return v;
}

std::string measurement_html(const wave_info_entries& impulse, const wave_info_entries& filter,
                             const std::vector<std::string>& names, bool has_filter, int filter_channels)
{
    const bool measured = wave_info_value(impulse, "program") == "irmeter";
    const bool corrected = has_filter && wave_info_value(filter, "program") == "eqcalc";
    std::string html;
    if (!measured)
        html += "<p class=\"no-details\">The impulse file carries no details of its measurement.</p>\n";
    if (has_filter && !corrected)
        html += "<p class=\"no-details\">The filter file carries no details of its correction.</p>\n";
    // With no details from either file the notes above are the whole output, and no empty tables
    // follow.
    if (!measured && !corrected)
        return html;
    html += "<table class=\"summary measurement\"><tbody>\n";
    if (measured)
        html += measurement_rows(impulse);
    if (corrected)
        html += correction_rows(filter);
    html += "</tbody></table>\n";

    // Each channel's line of the report, and of the correction.
    html += "<div class=\"table-wrap\"><table class=\"details\">\n<thead><tr><th scope=\"col\">Channel</th>";
    // These three headings must match the measured cells of each row below, and the next three the
    // filter's cells.
    if (measured)
        html += "<th scope=\"col\">Delay</th><th scope=\"col\">Input peak</th><th scope=\"col\">Impulse-to-noise "
                "ratio</th>";
    if (corrected)
        html += "<th scope=\"col\">Filter attenuation</th><th scope=\"col\">Filter delay</th><th scope=\"col\">Filter "
                "gain</th>";
    html += "</tr></thead>\n<tbody>\n";
    for (std::size_t c = 0; c < names.size(); ++c) {
        // The position in names is also the channel number in the keys, so the first name reads
        // entries that start with "channel0_".
        const std::string key = "channel" + std::to_string(c) + "_";
        html += "<tr><td>" + html_escape(names[c]) + "</td>";
        if (measured) {
            // One cell spans the three measured columns, so that the filter's cells stay under
            // their own headings.
            if (value(impulse, key + "silent") == "yes") {
                html += "<td colspan=\"3\">silent</td>";
            } else {
                const std::string samples = value(impulse, key + "delay_samples");
                html += "<td>" + shown(value(impulse, key + "delay_ms"), "ms") +
                        (samples.empty() ? "" : " (" + shown(samples) + " samples)") + "</td><td>" +
                        shown(value(impulse, key + "input_peak_dbfs"), "dBFS") + "</td><td>" +
                        shown(value(impulse, key + "impulse_to_noise_db"), "dB") + "</td>";
            }
        }
        if (corrected) {
            // A filter of one channel applies to all channels, so its "channel0_" entries are
            // repeated in every row; otherwise channel c has its own.
            const std::string fkey = "channel" + std::to_string(filter_channels == 1 ? 0 : static_cast<int>(c)) + "_";
            html += "<td>" + shown(value(filter, fkey + "attenuation_db"), "dB") + "</td><td>" +
                    shown(value(filter, fkey + "delay_ms"), "ms") + " (" + shown(value(filter, fkey + "delay_samples")) +
                    " samples)</td><td>" + shown(value(filter, fkey + "gain_db"), "dB") + "</td>";
        }
        html += "</tr>\n";
    }
    html += "</tbody></table></div>\n";

    // The sentence that there were no warnings is written just for a file with measurement
    // details, as without them it would have no basis.
    if (measured) {
        std::string warnings;
        // The key can occur more than once, so the entries are walked in full instead of looked up
        // by key.
        for (const auto& [k, v] : impulse)
            if (k == "warning")
                warnings += "<li>" + html_escape(v) + "</li>\n";
        html += warnings.empty() ? "<p>The measurement gave no warnings.</p>\n"
                                 : "<p>Warnings of the measurement:</p>\n<ul class=\"warnings\">\n" + warnings + "</ul>\n";
    }
    return html;
}
