// SPDX-License-Identifier: GPL-3.0-or-later
// magphase run as users run it: the real binary on real WAVE files.
#include <gsl/gsl_fft_complex.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "process.h"
#include "program_checks.h"
#include "wave_files.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr int kRate = 48000;  // the rate write_wave writes unless told otherwise

RunResult magphase(const std::vector<std::string>& args) { return run_built("magphase", args); }

// Peaking equaliser section (gain in dB at f0, quality q), direct form I.
void peak_filter(std::vector<double>& x, double f0, double gain_db, double q)
{
    const double a = std::pow(10.0, gain_db / 40.0);
    const double w = kTwoPi * f0 / kRate;
    const double alpha = std::sin(w) / (2 * q);
    const double a0 = 1 + alpha / a;
    const double b0 = (1 + alpha * a) / a0, b1 = -2 * std::cos(w) / a0, b2 = (1 - alpha * a) / a0;
    const double a1 = b1, a2 = (1 - alpha / a) / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : x) {
        const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = v;
        y2 = y1;
        y1 = y;
        v = y;
    }
}

struct Peak {
    double f0, gain_db, q;
};

// A response: a delayed impulse through a few resonances, with a noise floor
// some 60 dB down, as a measurement gives it.
std::vector<double> response(int n, int delay, const std::vector<Peak>& peaks, unsigned seed)
{
    std::vector<double> x(n, 0.0);
    x[delay] = 0.5;
    for (const Peak& p : peaks)
        peak_filter(x, p.f0, p.gain_db, p.q);
    for (double& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v += 1e-3 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
    }
    return x;
}

// Spectrum of x centred in a zero frame of n points, as the program frames it.
std::vector<std::complex<double>> framed_spectrum(const std::vector<double>& x, int n)
{
    const int off = (n - static_cast<int>(x.size())) / 2;
    std::vector<double> z(2 * static_cast<std::size_t>(n), 0.0);
    for (std::size_t j = 0; j < x.size(); ++j)
        z[2 * (off + j)] = x[j];
    gsl_fft_complex_radix2_forward(z.data(), 1, static_cast<std::size_t>(n));
    std::vector<std::complex<double>> s(n);
    for (int k = 0; k < n; ++k)
        s[k] = {z[2 * k], z[2 * k + 1]};
    return s;
}

std::vector<double> hamming_windowed(std::vector<double> x)
{
    const double last = static_cast<double>(x.size() - 1);
    for (std::size_t j = 0; j < x.size(); ++j)
        x[j] *= 0.54 - 0.46 * std::cos(6.2831853 * static_cast<double>(j) / last);
    return x;
}

const std::vector<std::string> kUsageLines = {
    "Version 2011.02.07.01",
    "Syntax: %s [options] <Signal> <Power> <Output>",
    "    This program mixes two signals taking the phase information from one and the power information from "
    "another.",
    "Options:",
    "    --m      : display progresing message",
    "Commandline parameters:",
    "    <Signal> : the file name of the wave file to take phase information",
    "    <Power>  : the file name of the wave file to take power information",
    "    <Output> : the file name to save the mixed signal",
    "",
};

}  // namespace

TEST(MagphaseCommandLine, UsageOptionsAndParameterCounts)
{
    TempDir dir;
    const std::string a = dir.file("a.wav");
    const std::string b = dir.file("b.wav");
    const std::string out = dir.file("out.wav");
    write_wave(a, {response(300, 120, {{2000, 6, 2}}, 1)});
    write_wave(b, {response(300, 100, {{800, -6, 1}}, 2)});
    const std::string prog = program_path("magphase");
    const std::vector<std::string> usage = with_program(kUsageLines, prog);
    std::vector<std::string> refused = {prog + ": Parameter error!!"};
    refused.insert(refused.end(), usage.begin(), usage.end());

    const std::vector<CommandLineCase> cases = {
        {{"--?"}, 0, usage, false},
        {{a, b, out, "fourth"}, 2, refused, false},
        {{"--mM", a, "--", b, out}, 0, {}, true},
    };
    expect_command_line_cases("magphase", out, cases);
}

TEST(MagphaseRefusals, FilesThatDoNotFit)
{
    TempDir dir;
    const std::string prog = program_path("magphase");
    const std::string out = dir.file("out.wav");
    const std::vector<double> x = response(400, 150, {{3000, 5, 3}}, 3);
    const std::string mono = dir.file("mono.wav");
    const std::string stereo = dir.file("stereo.wav");
    const std::string shorter = dir.file("shorter.wav");
    const std::string one = dir.file("one.wav");
    const std::string nan_file = dir.file("nan.wav");
    write_wave(mono, {x});
    write_wave(stereo, {x, x});
    write_wave(shorter, {std::vector<double>(x.begin(), x.end() - 1)});
    write_wave(one, {{0.5}});
    write_wave(nan_file, {x});
    ASSERT_NO_FATAL_FAILURE(patch_float_sample(nan_file, 33, INFINITY));

    struct Case {
        std::string signal, power, message;
    };
    const Case cases[] = {
        {mono, shorter, ": the number of sample have to be same.\n"},
        {stereo, mono, ": the power file has fewer channels than the signal file.\n"},
        {one, one, ": the signal is too short.\n"},
        {nan_file, mono, ": the signal holds samples that are not finite numbers.\n"},
        {mono, nan_file, ": the power file holds samples that are not finite numbers.\n"},
    };
    for (const Case& c : cases) {
        std::remove(out.c_str());
        const RunResult r = magphase({c.signal, c.power, out});
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, prog + c.message);
        EXPECT_FALSE(file_exists(out)) << c.message;
    }
}

// The output's magnitude spectrum is the power file's and its phase the
// (windowed) signal's, per bin across 200 Hz .. 14 kHz, though the two files
// differ by some 16 dB in magnitude and by over a radian in phase.
TEST(MagphaseOutput, MagnitudeFromThePowerFilePhaseFromTheSignal)
{
    TempDir dir;
    const int n = 2048;
    const int frame = 4096;
    const std::vector<std::vector<double>> signal = {response(n, 900, {{1100, 6, 3}, {3400, -5, 2}}, 1),
                                                     response(n, 950, {{700, 4, 1}, {9000, -6, 3}}, 4)};
    const std::vector<std::vector<double>> power = {response(n, 700, {{500, -6, 1}, {6000, 8, 2}, {2000, 3, 5}}, 2),
                                                    response(n, 1000, {{250, 5, 2}, {4000, -7, 2}}, 5),
                                                    std::vector<double>(n, 0.25)};
    const std::string a = dir.file("signal.wav");
    const std::string b = dir.file("power.wav");
    const std::string out = dir.file("mixed.wav");
    write_wave(a, signal);
    write_wave(b, power, 44100);  // rates are not compared; the signal's is kept
    const RunResult r = magphase({a, b, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    SoundPtr mixed = read_wave(out);
    ASSERT_EQ(mixed->nchannel, 2);
    ASSERT_EQ(mixed->nsample, n);
    EXPECT_EQ(mixed->samplerate, kRate);
    EXPECT_EQ(peak_of(mixed.get()), 1.0);

    SoundPtr stored_signal = read_wave(a);
    SoundPtr stored_power = read_wave(b);
    for (int c = 0; c < 2; ++c) {
        const auto y = framed_spectrum({mixed->buffs[c], mixed->buffs[c] + n}, frame);
        const auto s = framed_spectrum(hamming_windowed({stored_signal->buffs[c], stored_signal->buffs[c] + n}), frame);
        const auto p = framed_spectrum({stored_power->buffs[c], stored_power->buffs[c] + n}, frame);
        const int first = static_cast<int>(200.0 * frame / kRate) + 1;
        const int last = static_cast<int>(14000.0 * frame / kRate);
        // The output is scaled to its peak: compare magnitudes up to one
        // common factor, the one at the middle of the band.
        const int middle = (first + last) / 2;
        const double scale = std::abs(y[middle]) / std::abs(p[middle]);
        double worst_db = 0.0;
        double worst_phase = 0.0;
        double signal_vs_power_phase = 0.0;
        for (int k = first; k <= last; ++k) {
            worst_db = std::max(worst_db, std::fabs(20.0 * std::log10(std::abs(y[k]) / (scale * std::abs(p[k])))));
            worst_phase = std::max(worst_phase, std::fabs(std::arg(y[k] / s[k])));
            signal_vs_power_phase += std::fabs(std::arg(p[k] / s[k])) / (last + 1 - first);
        }
        EXPECT_LT(worst_db, 0.5) << "channel " << c;
        EXPECT_LT(worst_phase, 0.05) << "channel " << c;
        EXPECT_GT(signal_vs_power_phase, 1.0) << "the files' phases should differ, channel " << c;
    }
}

// A silent signal has no phase to give: the result is silent and written
// unscaled, with a warning.
TEST(MagphaseDegenerate, SilentSignalGivesSilenceWithAWarning)
{
    TempDir dir;
    const std::string a = dir.file("silent.wav");
    const std::string b = dir.file("power.wav");
    const std::string out = dir.file("mixed.wav");
    write_wave(a, {std::vector<double>(500, 0.0)});
    write_wave(b, {response(500, 200, {{1500, 6, 2}}, 9)});
    const RunResult r = magphase({a, b, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, program_path("magphase") + ": warning: the result is silent; it was not normalised\n");
    SoundPtr mixed = read_wave(out);
    ASSERT_EQ(mixed->nsample, 500);
    for (int j = 0; j < 500; ++j)
        ASSERT_EQ(mixed->buffs[0][j], 0.0);
}

// A silent power file makes every ratio zero; spike removal takes zero as
// its smallest stand-in value, a constant ratio, so what comes out is the
// windowed signal itself, scaled to its peak.
TEST(MagphaseDegenerate, SilentPowerFileLeavesTheWindowedSignal)
{
    TempDir dir;
    const std::string a = dir.file("signal.wav");
    const std::string b = dir.file("silent.wav");
    const std::string out = dir.file("mixed.wav");
    write_wave(a, {response(500, 200, {{1500, 6, 2}}, 9)});
    write_wave(b, {std::vector<double>(500, 0.0)});
    const RunResult r = magphase({a, b, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    SoundPtr stored = read_wave(a);
    const std::vector<double> w = hamming_windowed({stored->buffs[0], stored->buffs[0] + 500});
    double peak = 0.0;
    for (double v : w)
        peak = std::max(peak, std::fabs(v));
    SoundPtr mixed = read_wave(out);
    ASSERT_EQ(mixed->nsample, 500);
    for (int j = 0; j < 500; ++j)
        EXPECT_NEAR(mixed->buffs[0][j], w[j] / peak, 1e-6) << j;
}
