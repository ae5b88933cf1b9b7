// SPDX-License-Identifier: GPL-3.0-or-later
// What irmeter stores with its results: the --m report's settings, devices,
// drift, calibration and warnings, and each channel's report line as
// report_channel computes it, in the details text its files carry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "audio/sound.h"
#include "audio/wave_info.h"
#include "details.h"
#include "report.h"
#include "settings.h"

namespace {

// Expected values go through the same printf rounding as the entries, so the comparison is string
// against string. Output longer than 63 characters would be cut by snprintf.
std::string fixed(const char* format, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

TEST(IrmeterDetails, CarryTheReportOfTheRun)
{
    // These globals feed the details text: Sampling, Interval and Repeat are read back below as
    // rate, interval_s and repeat.
    Procname = const_cast<char*>("irmeter");
    Sampling = 48000;
    Interval = 1;
    Repeat = 3;
    const int n = 48000;
    const sound_ptr response(sound_create(2, n, Sampling));
    const sound_ptr impulse(sound_create(2, n, Sampling));
    // A fixed seed gives the same noise on every run.
    std::mt19937 rng(3);
    std::normal_distribution<double> g;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i) {
            // Noise of 1e-4 rms lies about 80 dB under the peaks set below, so no noise sample can
            // pass for the direct sound.
            impulse->buffs[c][i] = 1e-4 * g(rng);
            response->buffs[c][i] = 0.3 * g(rng);
        }
    impulse->buffs[0][480] = 1.0;
    impulse->buffs[1][960] = 0.8;

    // Must come before the details_ calls below, whose values persist between calls. With a null
    // impulse there are no channel entries, so the lookup falls back to its third argument.
    wave_info_entries before = wave_info_parse(details_text(response.get(), nullptr, 0));
    EXPECT_EQ(wave_info_value(before, "program"), "irmeter");
    EXPECT_EQ(wave_info_value(before, "drift"), "not measured");
    EXPECT_EQ(wave_info_value(before, "calibration_file", "none"), "none");
    EXPECT_EQ(wave_info_value(before, "channel0_delay_samples", "none"), "none");

    // The devices as opened, which need not be what the run asked for.
    Noutput = 2;
    // Deliberately out of ascending order: the text has to keep the channel order, "3,1".
    Outputs[0] = 3;
    Outputs[1] = 1;
    Input = 2;
    details_devices("S32_LE", 4, "S24_3LE", 2);
    details_drift(true, -12.5);
    details_calibration("mic 90.txt", 5, 20.0, 20000.0);
    // Only the level and the channel are passed; warning itself fills the leading %s. The stored
    // entry starts after that name and has no newline.
    warning("%s: warning: the input peaks at %.1f dBFS while output channel %d played; raise the level\n", -45.0, 1);
    const wave_info_entries e = wave_info_parse(details_text(response.get(), impulse.get(), 100));
    const std::pair<const char*, const char*> expected[] = {
        {"sweep", "swept sine"},          {"playback_device", PlaybackDeviceName}, {"capture_device", CaptureDeviceName},
        {"playback_format", "S32_LE"},    {"playback_channels", "4"},              {"outputs", "3,1"},
        {"capture_format", "S24_3LE"},    {"capture_channels", "2"},               {"input", "2"},
        {"rate", "48000"},
        {"interval_s", "1"},              {"repeat", "3"},                         {"drift_ppm", "-12.50"},
        {"calibration_file", "mic 90.txt"}, {"calibration_points", "5"},          {"calibration_low_hz", "20.0"},
        {"calibration_high_hz", "20000.0"},
        {"warning", "warning: the input peaks at -45.0 dBFS while output channel 1 played; raise the level"},
    };
    for (const auto& [key, value] : expected)
        EXPECT_EQ(wave_info_value(e, key), value) << key;
    for (int c = 0; c < 2; ++c) {
        // Same arguments as details_text received, so text and report must agree. For channel 0,
        // 1000 * 580 / 48000 gives "12.08" ms.
        const ChannelReport r = report_channel(response.get(), impulse.get(), c, 100, Sampling);
        const std::string key = "channel" + std::to_string(c) + "_";
        EXPECT_EQ(wave_info_value(e, key + "delay_samples"), std::to_string(r.delay));
        EXPECT_EQ(wave_info_value(e, key + "delay_ms"), fixed("%.2f", 1000.0 * r.delay / Sampling));
        EXPECT_EQ(wave_info_value(e, key + "input_peak_dbfs"), fixed("%.1f", r.input_peak_db));
        EXPECT_EQ(wave_info_value(e, key + "impulse_to_noise_db"), fixed("%.1f", r.impulse_to_noise_db));
    }
    // Fixed numbers, independent of report_channel: peak position plus the offset of 100, so 480 +
    // 100 and 960 + 100.
    EXPECT_EQ(wave_info_value(e, "channel0_delay_samples"), "580");
    EXPECT_EQ(wave_info_value(e, "channel1_delay_samples"), "1060");
}

}  // namespace
