// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter measuring a simulated room through the simulated card as "hw:0",
// the real binary as users run it, checked against the room we simulated.
// Here: a measurement with every output file, against the room and each
// other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <string>
#include <vector>

#include "irmeter_measure_checks.h"
#include "pcm_card_testing.h"
#include "process.h"

namespace {

using namespace irmeter_measure;

// The 1/3-octave band levels (dB) from 100 Hz to 20 kHz of the magnitude
// response a(f) * b(f) (b empty: a alone).
std::vector<double> third_octave_levels(const Channel& a, const Channel& b, int rate)
{
    const int n = fft_size(2 * (a.size() + b.size()));
    const auto fa = spectrum(a, n);
    const auto fb = b.empty() ? fa : spectrum(b, n);
    std::vector<double> levels;
    for (double centre = 100.0; centre * std::pow(2.0, 1.0 / 6) <= 20000.0; centre *= std::pow(2.0, 1.0 / 3)) {
        double sum = 0;
        int count = 0;
        for (std::size_t k = 0; k < fa.size(); ++k) {
            const double f = static_cast<double>(k) * rate / n;
            if (f >= centre * std::pow(2.0, -1.0 / 6) && f < centre * std::pow(2.0, 1.0 / 6)) {
                sum += std::norm(b.empty() ? fa[k] : fa[k] * fb[k]);
                ++count;
            }
        }
        levels.push_back(10 * std::log10(sum / count));
    }
    return levels;
}

// Spread (max - min, dB) of band levels, leaving out the `spared` bands that
// lie farthest from their median.
double spread_of(std::vector<double> levels, int spared)
{
    std::vector<double> sorted = levels;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (int k = 0; k < spared; ++k)
        levels.erase(std::max_element(levels.begin(), levels.end(), [&](double x, double y) {
            return std::fabs(x - median) < std::fabs(y - median);
        }));
    const auto [low, high] = std::minmax_element(levels.begin(), levels.end());
    return *high - *low;
}

TEST_F(IrmeterMeasurement, MeasuresTheSimulatedRoom)
{
    // Two loudspeakers 380 samples apart, RT60 0.3 s, noise 60 dB below full
    // scale.
    const std::string room_file = make_room({"48000", "24000", "0.3", "5", "150:0.12", "530:-0.09"});
    SimulatedCard card("latency 200\nnoise 0.001\nroom \"" + room_file + "\"");
    const RunResult r = measure(card, {"--ms", "48000", "1", "2", "response.wav", "impulse.wav", "inverse.wav", "4096",
                                       "short_impulse.wav", "short_inverse.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string name = program_path("irmeter");
    // The devices as opened first: the card takes any channel count, so the
    // capture is opened with the microphone's one. The report follows the
    // impulse file at once, one line per channel. One card, one clock: the
    // capture clock's line says so.
    std::vector<std::string> lines = split_lines(r.err);
    ASSERT_EQ(lines.size(), 13u) << r.err;
    EXPECT_EQ(lines[7].rfind(name + ": channel 0: delay ", 0), 0u) << lines[7];
    EXPECT_EQ(lines[8].rfind(name + ": channel 1: delay ", 0), 0u) << lines[8];
    EXPECT_EQ(report_lines(r.err, name).size(), 2u) << r.err;
    std::string rest;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (i != 7 && i != 8)
            rest += lines[i] + "\n";
    EXPECT_EQ(rest, name + ": playback hw:0: S16_LE, 2 of 2 channels, 48000 Hz\n" + name +
                         ": capture hw:0: S16_LE, input 1 of 1\n" + name + ": start measuring Swept-Sine response.\n" + name +
                         ": capture clock +0.00 ppm against playback\n" + name +
                         ": writing captured Swept-Sine response signal .... response.wav\n" + name +
                         ": performing convolution to obtain Impulse response.\n" + name +
                         ": writing Impulse response signal .... impulse.wav\n" + name +
                         ": calculating Inversed-Impulse response.\n" + name +
                         ": writing Inversed-Impulse response signal .... inverse.wav\n" + name +
                         ": writing formated Impulse response signal .... short_impulse.wav\n" + name +
                         ": writing formated Inversed-Impulse response signal .... short_inverse.wav\n");

    struct Shape {
        const char* file;
        int nchannel, nsample;
    };
    for (const Shape s : {Shape{"Irmeter.wav", 1, 32768}, Shape{"IrmeterInverse.wav", 1, 32768},
                          Shape{"response.wav", 2, 48000}, Shape{"impulse.wav", 2, 48000},
                          Shape{"inverse.wav", 2, 48000}, Shape{"short_impulse.wav", 2, 4096},
                          Shape{"short_inverse.wav", 2, 4096}}) {
        const Wave w = load(dir.file(s.file));
        EXPECT_EQ(w.nchannel, s.nchannel) << s.file;
        EXPECT_EQ(w.nsample, s.nsample) << s.file;
        EXPECT_EQ(w.samplerate, 48000) << s.file;
    }

    // The inverse sweep is the exported sweep reversed and rotated by 4N/5.
    const Wave sweep = load(dir.file("Irmeter.wav"));
    const Wave inverse_sweep = load(dir.file("IrmeterInverse.wav"));
    for (int k = 0; k < 32768; ++k)
        ASSERT_EQ(inverse_sweep.channels[0][static_cast<std::size_t>(k)],
                  sweep.channels[0][static_cast<std::size_t>(((26214 - 1 - k) % 32768 + 32768) % 32768)]);

    // Each channel is the room's response of its loudspeaker, at one common
    // delay, so the 380 samples between the loudspeakers are kept exactly.
    const Wave room = load(room_file);
    const Wave impulse = load(dir.file("impulse.wav"));
    const int lag0 = lag_of(impulse.channels[0], room.channels[0]);
    const int lag1 = lag_of(impulse.channels[1], room.channels[1]);
    EXPECT_EQ(lag0, lag1);
    for (int c = 0; c < 2; ++c) {
        const Match m = compare(impulse.channels[static_cast<std::size_t>(c)], lag0, room.channels[static_cast<std::size_t>(c)], 8192);
        EXPECT_GE(m.correlation, 0.9999) << "channel " << c;
        EXPECT_LE(m.error_floor_db, -80.0) << "channel " << c;
    }

    // Equalising: the impulse filtered with its inverse is flatter than the
    // impulse alone, channel by channel. A narrow notch of the room is
    // inverted unless the inverse's spike removal catches it, and the noise
    // decides whether it does: where it does not, the notch's band of the
    // equalised response stands up to 9 dB above the rest (1 run in 20 in
    // this room, in other rooms more often). That one band is spared.
    const Wave inverse = load(dir.file("inverse.wav"));
    for (int c = 0; c < 2; ++c) {
        const double before = spread_of(third_octave_levels(impulse.channels[static_cast<std::size_t>(c)], {}, 48000), 0);
        const double after = spread_of(third_octave_levels(impulse.channels[static_cast<std::size_t>(c)],
                                                           inverse.channels[static_cast<std::size_t>(c)], 48000),
                                       1);
        RecordProperty("spread_before_db_" + std::to_string(c), std::to_string(before));
        RecordProperty("spread_after_db_" + std::to_string(c), std::to_string(after));
        EXPECT_GT(before, 2.0) << "channel " << c;  // the room is far from flat
        EXPECT_LT(after, before / 2) << "channel " << c << ": " << before << " dB before, " << after << " dB after";
    }

    // The impulse file starts 10 ms before the earlier direct sound, and the
    // short impulse 128 samples (T/32) before it, so the earlier
    // loudspeaker's direct sound is kept.
    int onset = -1;
    for (const auto& ch : impulse.channels)
        for (int k = 0; k < impulse.nsample; ++k)
            if (std::fabs(ch[static_cast<std::size_t>(k)]) > 0.25) {
                onset = onset < 0 ? k : std::min(onset, k);
                break;
            }
    EXPECT_EQ(onset, 480);
    EXPECT_NEAR(onset, lag0 + 150, 2);  // loudspeaker 0's direct sound
    const Wave short_impulse = load(dir.file("short_impulse.wav"));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4096; ++i)
            ASSERT_EQ(short_impulse.channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)],
                      impulse.channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(onset - 128 + i)]);

    // The short inverse is the window of the inverse centred on its peak.
    int peak_at = 0;
    double peak = 0;
    for (const auto& ch : inverse.channels)
        for (int k = 0; k < inverse.nsample; ++k)
            if (std::fabs(ch[static_cast<std::size_t>(k)]) > peak) {
                peak = std::fabs(ch[static_cast<std::size_t>(k)]);
                peak_at = k;
            }
    EXPECT_EQ(peak, 1.0);
    const int start = std::max(0, peak_at - 2048);
    const Wave short_inverse = load(dir.file("short_inverse.wav"));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4096 && start + i < inverse.nsample; ++i)
            ASSERT_EQ(short_inverse.channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)],
                      inverse.channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(start + i)]);
}

}  // namespace
