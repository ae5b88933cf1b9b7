// SPDX-License-Identifier: GPL-3.0-or-later
// eqcalc run as users run it: the real binary on real WAVE files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "eqcalc_checks.h"
#include "process.h"
#include "program_checks.h"
#include "response_checks.h"
#include "wave_files.h"

using namespace eqcalc_checks;

namespace {

// A loudspeaker in a box, measured: bass roll-off, a cone resonance, a
// crossover dip, treble roll-off, an early reflection, the delay of the path
// placed where a measurement puts the onset, and the measurement's noise
// floor some 60 dB down.
std::vector<double> loudspeaker(int length, int delay, double rate, double variant)
{
    std::vector<double> x(length, 0.0);
    x[delay] = 0.5;
    x[delay + static_cast<int>(37 + 11 * variant)] = 0.12;
    run_biquad(x, highpass(80.0 + 20 * variant, 0.9, rate));
    run_biquad(x, peaking_section(1100.0, 6.0 + variant, 3.0, rate));
    run_biquad(x, peaking_section(3400.0, -5.0, 2.0, rate));
    run_biquad(x, peaking_section(9000.0 - 500 * variant, 4.0, 4.0, rate));
    run_biquad(x, lowpass2(17000.0, 0.8, rate));
    unsigned seed = 12345u + static_cast<unsigned>(variant * 7);
    for (double& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v += 1e-3 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
    }
    return x;
}

// Power in third-octave bands from 200 Hz to 12.5 kHz, in dB: the smoothing
// an acoustician reads a response with.
std::vector<double> third_octave_levels(const std::vector<double>& x, double rate)
{
    return ::third_octave_levels(x, rate, -7, 11);
}

double spread_db(const std::vector<double>& levels)
{
    return *std::max_element(levels.begin(), levels.end()) - *std::min_element(levels.begin(), levels.end());
}

std::vector<double> convolve(const std::vector<double>& a, const double* b, int nb)
{
    std::vector<double> y(a.size() + nb - 1, 0.0);
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != 0.0)
            for (int j = 0; j < nb; ++j)
                y[i + j] += a[i] * b[j];
    return y;
}

}  // namespace

TEST(EqcalcCommandLine, UsageOptionsAndParameterCounts)
{
    TempDir dir;
    const std::string in = dir.file("in.wav");
    write_wave(in, {loudspeaker(512, 200, 48000, 0)}, 48000);
    const std::string prog = program_path("eqcalc");
    const std::vector<std::string> usage = with_program(kUsageLines, prog);
    std::vector<std::string> refused = {prog + ": Parameter error!!"};
    refused.insert(refused.end(), usage.begin(), usage.end());

    const std::string out = dir.file("out.wav");
    const std::vector<CommandLineCase> cases = {
        {{"--?"}, 0, usage, false},
        {{in, out, "third"}, 2, refused, false},
        {{"--", in, out}, 0, {}, true},
        {{in, "--P", out}, 0, {}, true},
        {{"--M", in, out}, 0, {}, true},
        {{"--pm", in, out}, 0, {}, true},
    };
    expect_command_line_cases("eqcalc", out, cases);
}

// Both methods keep the geometry, write 32-bit float, and peak at 1.0.
TEST(EqcalcOutput, GeometryFormatAndPeak)
{
    TempDir dir;
    const std::string in = dir.file("in.wav");
    write_wave(in, {loudspeaker(3001, 1200, 44100, 0), loudspeaker(3001, 1230, 44100, 1)}, 44100);
    for (const std::string option : {"", "--p"}) {
        const std::string out = dir.file("out" + option + ".wav");
        std::vector<std::string> args = {in, out};
        if (!option.empty())
            args.insert(args.begin(), option);
        const RunResult r = eqcalc(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_NO_FATAL_FAILURE(expect_float_wave(out));
        SoundPtr s = read_wave(out);
        ASSERT_EQ(s->nchannel, 2);
        ASSERT_EQ(s->nsample, 3001);
        EXPECT_EQ(s->samplerate, 44100);
        EXPECT_EQ(peak_of(s.get()), 1.0) << option;
    }
}

// The inverse of a loudspeaker-like response, convolved with it, is flat
// across the band where the response carries energy: its third-octave levels
// from 200 Hz to 14 kHz lie within 1 dB, where the response's own spread
// over 8 dB.
TEST(EqcalcOutput, InverseEqualisesALoudspeakerResponse)
{
    const int rate = 48000;
    const int length = 8192;
    TempDir dir;
    const std::vector<std::vector<double>> response = {loudspeaker(length, 3200, rate, 0),
                                                       loudspeaker(length, 3260, rate, 1)};
    const std::string in = dir.file("speaker.wav");
    write_wave(in, response, rate);

    struct Method {
        const char* option;
        double spread_db;  // largest spread of the equalised third-octave levels
    };
    for (const Method m : {Method{"", 1.0}, Method{"--p", 1.0}}) {
        const std::string out = dir.file(std::string("inverse") + m.option + ".wav");
        std::vector<std::string> args = {in, out};
        if (*m.option != '\0')
            args.insert(args.begin(), m.option);
        const RunResult r = eqcalc(args);
        ASSERT_EQ(r.status, 0) << r.err;
        SoundPtr inv = read_wave(out);
        for (int c = 0; c < 2; ++c) {
            // The response as the file holds it (32-bit float).
            SoundPtr stored = read_wave(in);
            std::vector<double> h(stored->buffs[c], stored->buffs[c] + length);
            const std::vector<double> y = convolve(h, inv->buffs[c], length);
            EXPECT_GT(spread_db(third_octave_levels(h, rate)), 8.0) << "the response itself is not flat";
            EXPECT_LT(spread_db(third_octave_levels(y, rate)), m.spread_db) << "method '" << m.option << "' channel " << c;
        }
    }
}

TEST(EqcalcDegenerate, SilenceShortAndNonFiniteInputs)
{
    TempDir dir;
    const std::string out = dir.file("out.wav");
    const std::string prog = program_path("eqcalc");

    const std::string silent = dir.file("silent.wav");
    write_wave(silent, {std::vector<double>(1000, 0.0)}, 48000);
    for (const std::string option : {"--m", "--p"}) {
        std::remove(out.c_str());
        const RunResult r = eqcalc({option, silent, out});
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_EQ(r.err, prog + ": warning: the result is silent; it was not normalised\n");
        SoundPtr s = read_wave(out);
        ASSERT_EQ(s->nsample, 1000);
        for (int j = 0; j < 1000; ++j)
            ASSERT_EQ(s->buffs[0][j], 0.0);
    }

    const std::string one = dir.file("one.wav");
    write_wave(one, {std::vector<double>(1, 0.5)}, 48000);
    // A file whose first sample is NaN: patched after writing, because the
    // writer stores NaN as silence.
    const std::string nan_file = dir.file("nan.wav");
    write_wave(nan_file, {loudspeaker(600, 200, 48000, 0)}, 48000);
    ASSERT_NO_FATAL_FAILURE(patch_float_sample(nan_file, 10, std::nanf("")));

    struct Case {
        std::string file;
        std::string message;
    };
    // Finite as doubles, beyond the floats the inverse is written in.
    const std::string huge_file = dir.file("huge.wav");
    std::vector<double> huge = loudspeaker(600, 200, 48000, 0);
    huge[20] = 1e300;
    write_double_wave(huge_file, {huge}, 48000);
    const Case cases[] = {
        {one, prog + ": the signal is too short.\n"},
        {nan_file, prog + ": the signal holds samples that are not finite numbers.\n"},
        {huge_file, prog + ": the signal holds samples that are not finite numbers.\n"},
    };
    for (const Case& c : cases) {
        for (const std::string option : {"--m", "--p"}) {
            std::remove(out.c_str());
            const RunResult r = eqcalc({option, c.file, out});
            EXPECT_EQ(r.status, 1) << c.file << " " << option;
            EXPECT_EQ(r.err, c.message);
            EXPECT_FALSE(file_exists(out));
        }
    }
}
