// SPDX-License-Identifier: GPL-3.0-or-later
// What the --m report says of a measurement, gathered as the run goes and
// stored with its result files (audio/wave_info.h), so that the programs
// that read the files later can show how they were measured.
//
// Keys (values as the report prints them):
//   program=irmeter, sweep=swept sine | exponential
//   playback_device, playback_format, playback_channels, and the same for
//   capture_: the devices as opened (their own sample format and channel
//   count); outputs: the outputs measured, 1-based, in the order of the
//   files' channels ("1,2"); input: the microphone's 1-based input
//   rate (Hz), interval_s, repeat: the settings
//   drift_ppm (two decimals, signed) when the capture clock was measured,
//   else drift=not measured
//   calibration_file, calibration_points, calibration_low_hz,
//   calibration_high_hz: with --c
//   channel<c>_delay_samples, channel<c>_delay_ms, channel<c>_input_peak_dbfs,
//   channel<c>_impulse_to_noise_db (a value of kLargestImpulseToNoiseDb
//   prefixed by "> " when it is only a bound), or channel<c>_silent=yes
//   warning: one entry per warning line, in the order printed
#ifndef ROOMTOOLS_IRMETER_DETAILS_H
#define ROOMTOOLS_IRMETER_DETAILS_H

#include <cstdio>
#include <string>
#include <vector>

#include "audio/sound.h"
#include "settings.h"

// The devices as opened: each one's sample format (sndpcm_format_name) and
// the channel count it was opened with.
void details_devices(const char* playback_format, int playback_channels, const char* capture_format,
                     int capture_channels);
// The capture clock against playback, as the report shows it.
void details_drift(bool measured, double ppm);
// The calibration file as given on the command line, its points and range.
void details_calibration(const char* file, int points, double low_hz, double high_hz);
// One warning line as printed (without its program name and line end).
void details_warning(const std::string& line);

// A warning: printed on standard error as it always is (Procname fills the
// first "%s"), and kept for the details.
template <typename... Args>
void warning(const char* format, Args... args)
{
    char line[1024];
    std::snprintf(line, sizeof line, format, Procname, args...);
    std::fputs(line, stderr);
    std::string kept = line;
    const std::string prefix = std::string(Procname) + ": ";
    if (kept.compare(0, prefix.size(), prefix) == 0)
        kept.erase(0, prefix.size());
    while (!kept.empty() && kept.back() == '\n')
        kept.pop_back();
    details_warning(kept);
}

// The details text of everything gathered so far and the settings; with an
// impulse (not null), also each channel's report line, from the same
// arguments as report() (report.h).
std::string details_text(const SOUND* response, const SOUND* impulse, int first_delay,
                         const std::vector<int>& noise_end = {});

#endif
