// SPDX-License-Identifier: GPL-3.0-or-later
#include "details.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "audio/wave_info.h"
#include "report.h"
#include "settings.h"

namespace {

// Module state of a one-shot run: filled as the report is printed.
bool drift_measured = false;
// Stays 0 and is not printed unless drift_measured is set: a run without a measured drift says so
// instead of showing 0 ppm.
double drift_ppm = 0.0;
// Empty means that no calibration was given: details_text tests this string alone to decide on the
// four calibration entries.
std::string calibration_file;
int calibration_points = 0;
double calibration_low_hz = 0.0, calibration_high_hz = 0.0;
// Kept in the order of arrival and not cleared by details_text, so a later text repeats the
// earlier warnings and adds the new ones.
std::vector<std::string> warnings;
// Until the devices are open, what they were asked for.
std::string playback_format = "-", capture_format = "-";
int opened_playback_channels = 0, opened_capture_channels = 0;

// One number as text. The format must take exactly one double, and a result longer than 63
// characters is cut to fit the buffer.
std::string fixed(const char* format, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

}  // namespace

void details_devices(const char* playback, int playback_count, const char* capture, int capture_count)
{
    playback_format = playback;
    opened_playback_channels = playback_count;
    capture_format = capture;
    opened_capture_channels = capture_count;
}

// The sign is printed even for tiny values, so -0.001 would read "-0.00"; the caller in
// irmeter.cpp turns such a drift into 0 first.
void details_drift(bool measured, double ppm)
{
    drift_measured = measured;
    drift_ppm = ppm;
}

void details_calibration(const char* file, int points, double low_hz, double high_hz)
{
    calibration_file = file;
    calibration_points = points;
    calibration_low_hz = low_hz;
    calibration_high_hz = high_hz;
}

void details_warning(const std::string& line) { warnings.push_back(line); }

// Reads the gathered state without changing it, so it can be called more than once in a run:
// irmeter.cpp calls it with a null impulse for the response file, then again with the impulse,
// which adds the channel entries to the same settings.
std::string details_text(const SOUND* response, const SOUND* impulse, int first_delay,
                         const std::vector<int>& noise_end)
{
    std::string outputs;
    for (int j = 0; j < Noutput; ++j)
        outputs += (j == 0 ? "" : ",") + std::to_string(Outputs[j]);
    wave_info_entries e = {
        {"program", "irmeter"},
        {"sweep", Fexponential != 0 ? "exponential" : "swept sine"},
        {"playback_device", PlaybackDeviceName},
        {"playback_format", playback_format},
        {"playback_channels", std::to_string(opened_playback_channels)},
        {"outputs", outputs},
        {"capture_device", CaptureDeviceName},
        {"capture_format", capture_format},
        {"capture_channels", std::to_string(opened_capture_channels)},
        {"input", std::to_string(Input)},
        {"rate", std::to_string(Sampling)},
        {"interval_s", std::to_string(Interval)},
        {"repeat", std::to_string(Repeat)},
    };
    // Exactly one of the two keys is written, so a reader can tell a drift of zero from one that
    // was not measured.
    if (drift_measured)
        e.emplace_back("drift_ppm", fixed("%+.2f", drift_ppm));
    else
        e.emplace_back("drift", "not measured");
    if (!calibration_file.empty()) {
        e.emplace_back("calibration_file", calibration_file);
        e.emplace_back("calibration_points", std::to_string(calibration_points));
        e.emplace_back("calibration_low_hz", fixed("%.1f", calibration_low_hz));
        e.emplace_back("calibration_high_hz", fixed("%.1f", calibration_high_hz));
    }
    if (impulse != nullptr) {
        for (int c = 0; c < impulse->nchannel; ++c) {
            const auto k = static_cast<std::size_t>(c);
            // noise_end may be shorter than the channel count. It is empty for the swept sine, and
            // -1 then goes in place of an index.
            const ChannelReport r =
                report_channel(response, impulse, c, first_delay, Sampling, k < noise_end.size() ? noise_end[k] : -1);
            const std::string key = "channel" + std::to_string(c) + "_";
            // A silent channel gets this one entry; its delay and levels are left out.
            if (r.silent) {
                e.emplace_back(key + "silent", "yes");
                continue;
            }
            e.emplace_back(key + "delay_samples", std::to_string(r.delay));
            // Samples to milliseconds: a delay of 480 at 48000 Hz gives 10.00. The 1000.0 keeps
            // the division out of integers.
            e.emplace_back(key + "delay_ms", fixed("%.2f", 1000.0 * r.delay / Sampling));
            e.emplace_back(key + "input_peak_dbfs", fixed("%.1f", r.input_peak_db));
            e.emplace_back(key + "impulse_to_noise_db",
                           (r.beyond_largest ? "> " : "") + fixed("%.1f", r.impulse_to_noise_db));
        }
    }
    // Every warning uses the same key, so the entries have to stay a list; a map would keep only
    // one of them.
    for (const std::string& w : warnings)
        e.emplace_back("warning", w);
    return wave_info_text(e);
}
