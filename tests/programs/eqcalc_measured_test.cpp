// SPDX-License-Identifier: GPL-3.0-or-later
// eqcalc --c on a response measured the way users measure one: roomgen's
// room played and captured by irmeter through the simulated card as "hw:0".
#include <gsl/gsl_fft_complex.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <iostream>
#include <string>
#include <vector>

#include "pcm_card_testing.h"
#include "process.h"
#include "program_checks.h"
#include "response_checks.h"
#include "wave_files.h"

namespace {

// RMS deviation from their mean of the 1/3-octave power-mean levels, bands
// of nominal centre 40 Hz to 16 kHz.
double third_octave_rms(const std::vector<std::complex<double>>& z, double rate)
{
    const double n = 2.0 * static_cast<double>(z.size() - 1);
    std::vector<double> levels;
    for (int k = -14; k <= 12; ++k) {
        const double centre = 1000.0 * std::pow(2.0, k / 3.0);
        double sum = 0.0;
        int count = 0;
        for (std::size_t i = 0; i < z.size(); ++i) {
            const double f = static_cast<double>(i) * rate / n;
            if (f >= centre * std::pow(2.0, -1.0 / 6) && f < centre * std::pow(2.0, 1.0 / 6)) {
                sum += std::norm(z[i]);
                ++count;
            }
        }
        levels.push_back(10.0 * std::log10(sum / count));
    }
    double mean = 0.0;
    for (double v : levels)
        mean += v / static_cast<double>(levels.size());
    double sum = 0.0;
    for (double v : levels)
        sum += (v - mean) * (v - mean);
    return std::sqrt(sum / static_cast<double>(levels.size()));
}

// Energy more than 1 ms before the peak, re the total, in dB, of the
// response convolved with the filter (through the spectra, with the
// inverse transform).
double pre_echo_db(std::vector<std::complex<double>> spectrum, std::size_t n, double rate)
{
    std::vector<double> z(2 * n, 0.0);
    for (std::size_t k = 0; k < spectrum.size(); ++k) {
        z[2 * k] = spectrum[k].real();
        z[2 * k + 1] = spectrum[k].imag();
        if (k > 0 && k < n / 2) {
            z[2 * (n - k)] = spectrum[k].real();
            z[2 * (n - k) + 1] = -spectrum[k].imag();
        }
    }
    gsl_fft_complex_radix2_inverse(z.data(), 1, n);
    std::size_t peak = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::fabs(z[2 * i]) > std::fabs(z[2 * peak]))
            peak = i;
    const long early_end = static_cast<long>(peak) - std::lround(0.001 * rate);
    double early = 0.0, total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        total += z[2 * i] * z[2 * i];
        if (static_cast<long>(i) < early_end)
            early += z[2 * i] * z[2 * i];
    }
    return 10.0 * std::log10(early / total + 1e-300);
}

// Measures roomgen's room of two loudspeakers (their delays and levels as
// "delay:level") with irmeter through the simulated card into
// dir/impulse.wav.
void measure_room(const TempDir& dir, const std::string& first, const std::string& second)
{
    const std::string room = dir.file("room.wav");
    const RunResult made = run_program({SIMCARD_ROOMGEN, room, "48000", "24000", "0.3", "5", first, second});
    ASSERT_EQ(made.status, 0) << made.err;
    SimulatedCard card("latency 200\nnoise 0.001\nroom \"" + room + "\"");
    // A machine too busy to keep the card fed gives dropouts: irmeter warns
    // and finishes, and the measurement is taken again, up to three times.
    RunResult r;
    for (int attempt = 0; attempt < 3; ++attempt) {
        r = run_program({program_path("irmeter"), "48000", "1", "2", "response.wav", "impulse.wav", "inverse.wav"},
                        {card.environment()}, 120.0, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        if (r.err.find("dropouts") == std::string::npos)
            break;
        std::cerr << "dropouts, measuring again:\n" << r.err;
    }
}

// The median of the 1/3-octave power-mean levels (dB) of nominal centres
// 200 Hz to 2 kHz.
double reference_level_db(const std::vector<double>& x)
{
    const std::size_t n = frame_for(2 * x.size());
    const std::vector<std::complex<double>> z = spectrum_of(x, n);
    std::vector<double> levels;
    for (int b = -7; b <= 3; ++b) {
        const double centre = 1000.0 * std::pow(2.0, b / 3.0);
        double sum = 0.0;
        int count = 0;
        for (std::size_t i = 0; i < z.size(); ++i) {
            const double f = static_cast<double>(i) * 48000.0 / static_cast<double>(n);
            if (f >= centre * std::pow(2.0, -1.0 / 6) && f < centre * std::pow(2.0, 1.0 / 6)) {
                sum += std::norm(z[i]);
                ++count;
            }
        }
        levels.push_back(10.0 * std::log10(sum / count));
    }
    std::nth_element(levels.begin(), levels.begin() + static_cast<long>(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

}  // namespace

TEST(EqcalcMeasured, CorrectsAResponseMeasuredByIrmeter)
{
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(measure_room(dir, "150:0.12", "530:-0.09"));

    const RunResult c = run_built("eqcalc", {"--c", "--m", "impulse.wav", "filter.wav"}, dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    const Channels impulse = read_wave_channels(dir.file("impulse.wav"));
    const Channels filter = read_wave_channels(dir.file("filter.wav"));
    ASSERT_EQ(filter.size(), 2u);
    ASSERT_EQ(filter[0].size(), 65536u);
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const std::size_t n = frame_for(2 * (impulse[ch].size() + filter[ch].size()));
        const std::vector<std::complex<double>> hx = spectrum_of(impulse[ch], n);
        const std::vector<std::complex<double>> hg = spectrum_of(filter[ch], n);
        std::vector<std::complex<double>> hy(hx.size());
        for (std::size_t k = 0; k < hx.size(); ++k)
            hy[k] = hx[k] * hg[k];
        const double before = third_octave_rms(hx, 48000);
        const double after = third_octave_rms(hy, 48000);
        RecordProperty("rms_before_db_" + std::to_string(ch), std::to_string(before));
        RecordProperty("rms_after_db_" + std::to_string(ch), std::to_string(after));
        EXPECT_GT(before, 1.5) << "channel " << ch << ": the measured room is far from flat";
        // The bands a 6 dB boost cannot lift (loudspeaker 1 has a dip of
        // some 8 dB at 40 and 50 Hz) keep what is left of their dip.
        EXPECT_LT(after, std::min(1.0, before / 2)) << "channel " << ch;

        // No pre-echo of the filter's own: the corrected response has no more
        // energy ahead of its peak than the measurement had.
        const double pre_before = pre_echo_db(hx, n, 48000);
        const double pre_after = pre_echo_db(hy, n, 48000);
        EXPECT_LT(pre_after, pre_before + 1.0) << "channel " << ch;

        // Largest gain 0 dB; at most 6 dB above the median over log frequency.
        std::vector<double> gain(hg.size());
        for (std::size_t k = 0; k < hg.size(); ++k)
            gain[k] = 20.0 * std::log10(std::abs(hg[k]) + 1e-300);
        std::vector<double> v;
        const double df = 48000.0 / static_cast<double>(n);
        for (double f = 40.0; f <= 16000.0; f *= std::pow(2.0, 1.0 / 48))
            v.push_back(gain[static_cast<std::size_t>(std::lround(f / df))]);
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        const double top = *std::max_element(gain.begin(), gain.end());
        EXPECT_LE(top, 0.01) << "channel " << ch;
        EXPECT_LE(top - v[v.size() / 2], 6.0) << "channel " << ch;
    }
}

// Two loudspeakers 300 samples and 4 dB apart, measured as users measure:
// through the filters of --ca, applied by firrun --c, their direct sounds
// coincide within a sample and their reference bands agree within 0.3 dB,
// each as flat (1/3 octave) as with --c alone.
TEST(EqcalcMeasured, AlignsTwoLoudspeakersMeasuredByIrmeter)
{
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(measure_room(dir, "450:0.0757", "150:-0.12"));
    for (const std::string option : {"--c", "--ca"}) {
        const RunResult c = run_built("eqcalc", {option, "impulse.wav", "filter" + option + ".wav"}, dir.path());
        ASSERT_EQ(c.status, 0) << c.err;
        const RunResult f = run_built("firrun", {"--c", "filter" + option + ".wav", "impulse.wav", "out" + option + ".wav"},
                                      dir.path());
        ASSERT_EQ(f.status, 0) << f.err;
    }
    const Channels impulse = read_wave_channels(dir.file("impulse.wav"));
    ASSERT_EQ(direct_sound(impulse[0]) - direct_sound(impulse[1]), 300);
    ASSERT_NEAR(reference_level_db(impulse[1]) - reference_level_db(impulse[0]), 4.0, 1.5);
    const Channels plain = read_wave_channels(dir.file("out--c.wav"));
    const Channels aligned = read_wave_channels(dir.file("out--ca.wav"));
    EXPECT_LE(std::abs(direct_sound(aligned[0]) - direct_sound(aligned[1])), 1);
    EXPECT_NEAR(reference_level_db(aligned[0]), reference_level_db(aligned[1]), 0.3);
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const std::size_t n = frame_for(2 * plain[ch].size());
        EXPECT_NEAR(third_octave_rms(spectrum_of(aligned[ch], n), 48000), third_octave_rms(spectrum_of(plain[ch], n), 48000),
                    0.2)
            << "channel " << ch;
    }
}
