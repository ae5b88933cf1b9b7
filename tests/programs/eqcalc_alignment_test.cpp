// SPDX-License-Identifier: GPL-3.0-or-later
// eqcalc --c and --ca as users run them: the real eqcalc and firrun on real
// WAVE files, checked with GSL's transform (the programs use FFTW) and an
// onset search of the test's own.
#include <gsl/gsl_fft_complex.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "program_checks.h"
#include "response_checks.h"
#include "wave_files.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr int kRate = 48000;

RunResult eqcalc(const std::vector<std::string>& args) { return run_built("eqcalc", args); }

// A loudspeaker at the listening position, 1 s (or length samples): its direct sound at
// `arrival` with amplitude `level`, a first reflection (relative level
// `first_reflection`, `first_delay` samples later), four weaker ones, a
// diffuse tail of RT60 0.3 s, a mode at 70 Hz and a dip at 2.5 kHz. The same
// seed gives the same room.
std::vector<double> loudspeaker_in_room(int arrival, double level, unsigned seed, double first_reflection = 0.4,
                                        int first_delay = 150, int length = kRate)
{
    std::vector<double> x(static_cast<std::size_t>(length), 0.0);
    x[static_cast<std::size_t>(arrival)] = 1.0;
    x[static_cast<std::size_t>(arrival + first_delay)] += first_reflection;
    unsigned s = seed;
    auto next = [&s]() {
        s = s * 1664525u + 1013904223u;
        return static_cast<double>(s >> 8) / 16777216.0;
    };
    for (int r = 0; r < 4; ++r)
        x[static_cast<std::size_t>(arrival + 300 + static_cast<int>(next() * 1000))] += 0.1 + 0.15 * next();
    for (std::size_t i = static_cast<std::size_t>(arrival + 200); i < x.size(); ++i) {
        const double t = static_cast<double>(i - static_cast<std::size_t>(arrival)) / kRate;
        x[i] += 0.05 * (next() - 0.5) * std::exp(-6.9 * t / 0.3);
    }
    peaking(x, 70.0, 7.0, 4.0, kRate);
    peaking(x, 2500.0, -6.0, 2.0, kRate);
    for (double& v : x)
        v *= level;
    return x;
}

// Gain in dB at frequency f of a spectrum of n points.
double gain_db_at(const std::vector<std::complex<double>>& z, double f)
{
    const double n = 2.0 * static_cast<double>(z.size() - 1);
    return 20.0 * std::log10(std::abs(z[static_cast<std::size_t>(std::lround(f * n / kRate))]));
}

// The level of the reference band: the median of the 1/3-octave levels from
// 200 Hz to 2 kHz.
double reference_level_db(const std::vector<double>& x)
{
    std::vector<double> levels = third_octave_levels(x, kRate, -7, 3);
    std::nth_element(levels.begin(), levels.begin() + static_cast<long>(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

// RMS deviation from their mean of the 1/3-octave levels, 40 Hz to 16 kHz.
double flatness_db(const std::vector<double>& x)
{
    const std::vector<double> levels = third_octave_levels(x, kRate, -14, 12);
    double mean = 0.0;
    for (double v : levels)
        mean += v / static_cast<double>(levels.size());
    double sum = 0.0;
    for (double v : levels)
        sum += (v - mean) * (v - mean);
    return std::sqrt(sum / static_cast<double>(levels.size()));
}

// Runs eqcalc with options on the channels, then firrun --c with the filter
// on the same channels; returns eqcalc's run.
struct Corrected {
    RunResult run;
    Channels filter;
    Channels output;  // firrun's result, one scale for all channels
};

Corrected correct_and_apply(const TempDir& dir, const Channels& response, const std::vector<std::string>& options,
                            const std::string& name, const std::string& target = {})
{
    const std::string in = dir.file(name + "_response.wav");
    const std::string filter = dir.file(name + "_filter.wav");
    const std::string out = dir.file(name + "_corrected.wav");
    write_wave(in, response, kRate);
    std::vector<std::string> args = options;
    args.push_back(in);
    args.push_back(filter);
    if (!target.empty())
        args.push_back(target);
    Corrected c;
    c.run = eqcalc(args);
    if (c.run.status != 0)
        return c;
    c.filter = read_wave_channels(filter);
    const RunResult applied = run_built("firrun", {"--c", filter, in, out});
    EXPECT_EQ(applied.status, 0) << applied.err;
    if (applied.status == 0)
        c.output = read_wave_channels(out);
    return c;
}

}  // namespace

// A checksum of a filter file's samples, each rounded to 2^-20 of the
// largest: it tells any change of the output that matters, and no change in
// the last bits, where the FFT library's SIMD codelets (chosen by the
// machine) round differently.
std::uint64_t rounded_checksum(const Channels& filter)
{
    double peak = 0.0;
    for (const auto& channel : filter)
        for (double v : channel)
            peak = std::max(peak, std::fabs(v));
    std::uint64_t h = 14695981039346656037ull;
    for (const auto& channel : filter)
        for (double v : channel) {
            const auto q = static_cast<std::uint64_t>(std::llround(v / peak * 1048576.0));
            for (int b = 0; b < 8; ++b) {
                h ^= (q >> (8 * b)) & 0xFF;
                h *= 1099511628211ull;
            }
        }
    return h;
}

// A target curve as room_target reads it: linear in dB over log frequency
// between the points, the end values beyond them.
double target_db(const std::vector<std::pair<double, double>>& points, double f)
{
    if (points.empty())
        return 0.0;
    if (f <= points.front().first)
        return points.front().second;
    for (std::size_t k = 1; k < points.size(); ++k)
        if (f <= points[k].first) {
            const double u = std::log(f / points[k - 1].first) / std::log(points[k].first / points[k - 1].first);
            return points[k - 1].second + u * (points[k].second - points[k - 1].second);
        }
    return points.back().second;
}

// How far the response x through the filter lies from the target: the
// largest deviation, in dB, of its 1/3-octave levels from the target, after
// the best level, over the bands from 63 Hz to 12.5 kHz that lie a third of
// an octave inside the target's range. Computed here with GSL, apart from
// the program's FFTW.
double largest_deviation_db(const std::vector<double>& x, const std::vector<double>& filter,
                            const std::vector<std::pair<double, double>>& points)
{
    const double low = points.empty() ? 20.0 : points.front().first;
    const double high = points.empty() ? 20000.0 : points.back().first;
    const std::size_t n = frame_for(x.size() + filter.size());
    const std::vector<std::complex<double>> a = spectrum_of(x, n), b = spectrum_of(filter, n);
    std::vector<double> deviation;
    for (int band = -12; band <= 11; ++band) {
        const double centre = 1000.0 * std::pow(2.0, band / 3.0);
        if (centre < low * std::pow(2.0, 1.0 / 3) || centre > high * std::pow(2.0, -1.0 / 3))
            continue;
        const auto first = static_cast<std::size_t>(std::ceil(centre * std::pow(2.0, -1.0 / 6) * n / kRate));
        const auto last = static_cast<std::size_t>(std::floor(centre * std::pow(2.0, 1.0 / 6) * n / kRate));
        double sum = 0.0;
        for (std::size_t k = first; k <= last; ++k)
            sum += std::norm(a[k] * b[k]);
        deviation.push_back(10.0 * std::log10(sum / static_cast<double>(last + 1 - first)) - target_db(points, centre));
    }
    double mean = 0.0;
    for (double d : deviation)
        mean += d / static_cast<double>(deviation.size());
    double largest = 0.0;
    for (double d : deviation)
        largest = std::max(largest, std::fabs(d - mean));
    return largest;
}

// The room correction of fixed inputs: a checksum of the filters (as they
// were when alignment was added) tells any change of the output, and an
// independent check tells whether a change keeps the result right: the
// corrected responses lie near their target, which the uncorrected ones do
// not.
TEST(EqcalcCorrectionGolden, FiltersAreUnchangedAndReachTheTarget)
{
    TempDir dir;
    const std::string target = dir.file("target.txt");
    std::ofstream(target) << "# house curve\n20 3\n1000 0\n20000 -6\n";
    const std::string mid = dir.file("mid.txt");
    std::ofstream(mid) << "100 3\n5000 -3\n";
    struct Case {
        const char* name;
        Channels response;
        std::string target;
        std::vector<std::pair<double, double>> points;
        std::uint64_t checksum;
    };
    const Case cases[] = {
        {"two", {loudspeaker_in_room(240, 0.8, 1), loudspeaker_in_room(540, 0.5, 2)}, {}, {}, 0x71c57fd7f9492aa5ull},
        {"target", {loudspeaker_in_room(300, 0.7, 3)}, target, {{20, 3}, {1000, 0}, {20000, -6}}, 0xcaf0b8f933cbc9d6ull},
        {"mid", {loudspeaker_in_room(100, 0.3, 4), loudspeaker_in_room(900, 0.9, 5, 1.2, 40)}, mid,
         {{100, 3}, {5000, -3}}, 0x379bbdda0d47b1afull},
    };
    for (const Case& c : cases) {
        const std::string in = dir.file(std::string(c.name) + ".wav");
        const std::string out = dir.file(std::string(c.name) + "_filter.wav");
        write_wave(in, c.response, kRate);
        std::vector<std::string> args = {"--c", in, out};
        if (!c.target.empty())
            args.push_back(c.target);
        const RunResult r = eqcalc(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Channels filter = read_wave_channels(out);
        ASSERT_EQ(filter.size(), c.response.size()) << c.name;
        EXPECT_EQ(rounded_checksum(filter), c.checksum) << c.name << std::hex << " 0x" << rounded_checksum(filter);
        // The rooms lie several dB from their target; corrected, they lie
        // within 2 dB of it (a comb of notches, which no boost fills, included).
        const std::vector<double> unit(1, 1.0);
        for (std::size_t ch = 0; ch < filter.size(); ++ch) {
            EXPECT_GT(largest_deviation_db(c.response[ch], unit, c.points), 4.0) << c.name << " channel " << ch;
            EXPECT_LE(largest_deviation_db(c.response[ch], filter[ch], c.points), 2.0) << c.name << " channel " << ch;
        }
    }
}

// A narrow resonance seen through a window too short for it is smeared and
// cut too little: 100 Hz, +8 dB, Q 8, with nothing else in the response,
// must be cut by 8 dB relative to 5 kHz.
TEST(EqcalcCorrection, CutsANarrowResonanceByItsHeight)
{
    TempDir dir;
    std::vector<double> x(static_cast<std::size_t>(kRate), 0.0);
    x[480] = 0.9;
    peaking(x, 100.0, 8.0, 8.0, kRate);
    const std::string in = dir.file("resonance.wav");
    const std::string out = dir.file("filter.wav");
    write_wave(in, {x}, kRate);
    const RunResult r = eqcalc({"--c", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    const Channels filter = read_wave_channels(out);
    const std::vector<std::complex<double>> z = spectrum_of(filter[0], frame_for(4 * filter[0].size()));
    EXPECT_NEAR(gain_db_at(z, 100.0) - gain_db_at(z, 5000.0), -8.0, 1.2);
}

// Two loudspeakers 300 samples and 4 dB apart at the listening position:
// through the filters of --ca their direct sounds coincide and their
// reference bands are equally loud, while each channel is as flat as --c
// alone makes it.
TEST(EqcalcAlignment, AlignsArrivalAndLevel)
{
    TempDir dir;
    const Channels response = {loudspeaker_in_room(500, std::pow(10.0, -4.0 / 20), 11), loudspeaker_in_room(200, 1.0, 12)};
    ASSERT_EQ(direct_sound(response[0]) - direct_sound(response[1]), 300);
    ASSERT_NEAR(reference_level_db(response[1]) - reference_level_db(response[0]), 4.0, 1.0);

    const Corrected plain = correct_and_apply(dir, response, {"--c"}, "plain");
    const Corrected aligned = correct_and_apply(dir, response, {"--ca", "--m"}, "aligned");
    ASSERT_EQ(aligned.run.status, 0) << aligned.run.err;
    ASSERT_EQ(plain.output.size(), 2u);
    ASSERT_EQ(aligned.output.size(), 2u);
    ASSERT_EQ(aligned.filter[0].size(), plain.filter[0].size());

    // Without alignment the differences stay.
    EXPECT_NEAR(direct_sound(plain.output[0]) - direct_sound(plain.output[1]), 300, 1);
    EXPECT_GT(std::fabs(reference_level_db(plain.output[1]) - reference_level_db(plain.output[0])), 3.0);

    EXPECT_LE(std::abs(direct_sound(aligned.output[0]) - direct_sound(aligned.output[1])), 1);
    EXPECT_NEAR(reference_level_db(aligned.output[0]), reference_level_db(aligned.output[1]), 0.3);
    for (int c = 0; c < 2; ++c)
        EXPECT_NEAR(flatness_db(aligned.output[c]), flatness_db(plain.output[c]), 0.2) << "channel " << c;
    // The louder loudspeaker's filter is the quieter: the later one waits.
    const std::string prog = program_path("eqcalc");
    std::istringstream lines(aligned.run.err);
    std::string line;
    std::vector<std::string> report;
    while (std::getline(lines, line))
        report.push_back(line);
    ASSERT_EQ(report.size(), 2u) << aligned.run.err;
    EXPECT_EQ(report[0].rfind(prog + ": channel 0: delayed by 0 samples (0.00 ms), gain ", 0), 0u) << report[0];
    EXPECT_EQ(report[1].rfind(prog + ": channel 1: delayed by 300 samples (6.25 ms), gain ", 0), 0u) << report[1];
}

// A first reflection louder than the direct sound (a loudspeaker aimed at a
// wall, its direct path partly blocked): alignment still waits for the
// direct sound, not for the reflection 60 samples later.
TEST(EqcalcAlignment, AlignsOnTheDirectSoundBeforeAStrongReflection)
{
    TempDir dir;
    const Channels response = {loudspeaker_in_room(500, 0.8, 21), loudspeaker_in_room(200, 0.5, 22, 1.8, 60)};
    const Corrected aligned = correct_and_apply(dir, response, {"--c", "--a", "--m"}, "reflection");
    ASSERT_EQ(aligned.run.status, 0) << aligned.run.err;
    ASSERT_EQ(aligned.output.size(), 2u);
    EXPECT_LE(std::abs(direct_sound(aligned.output[0]) - direct_sound(aligned.output[1])), 1);
    EXPECT_NE(aligned.run.err.find(": channel 1: delayed by 300 samples (6.25 ms), gain "), std::string::npos)
        << aligned.run.err;
}

// A response longer than the correction's frame: each arrival is found in
// a stretch of its own around its peak, and counts from the response's
// start, not from that stretch's.
TEST(EqcalcAlignment, ArrivalsInALongResponseCountFromItsStart)
{
    TempDir dir;
    const int length = 5 * kRate;
    const Channels response = {loudspeaker_in_room(120000, 0.8, 31, 0.4, 150, length),
                               loudspeaker_in_room(120300, 0.8, 32, 0.4, 150, length)};
    const Corrected aligned = correct_and_apply(dir, response, {"--ca", "--m"}, "long");
    ASSERT_EQ(aligned.run.status, 0) << aligned.run.err;
    EXPECT_NE(aligned.run.err.find(": channel 0: delayed by 300 samples (6.25 ms), gain "), std::string::npos)
        << aligned.run.err;
    EXPECT_NE(aligned.run.err.find(": channel 1: delayed by 0 samples (0.00 ms), gain "), std::string::npos)
        << aligned.run.err;
}

// The level a filter keeps, and the one the loudspeakers are matched at, is
// that of the reference band, 200 Hz to 2 kHz: one loudspeaker that is 20 dB
// weaker below 150 Hz and above 2.5 kHz (most of the audible range, on a
// log scale) keeps and matches its level there all the same.
TEST(EqcalcAlignment, LevelsAreMatchedInTheReferenceBandOnly)
{
    TempDir dir;
    std::vector<double> narrow = loudspeaker_in_room(200, 0.8, 42);
    // The band 150 Hz .. 2.5 kHz kept, the rest 20 dB down, with
    // raised-cosine transitions a third of an octave wide.
    const std::size_t n = frame_for(2 * narrow.size());
    std::vector<double> z(2 * n, 0.0);
    for (std::size_t k = 0; k < narrow.size(); ++k)
        z[2 * k] = narrow[k];
    gsl_fft_complex_radix2_forward(z.data(), 1, n);
    auto gain = [](double f) {
        auto edge = [](double at, double corner, bool above) {
            const double octaves = std::log2(std::max(at, 1e-3) / corner) * (above ? 1.0 : -1.0);
            const double u = std::clamp(octaves * 3.0 + 0.5, 0.0, 1.0);  // 0 inside .. 1 outside
            return 0.5 - 0.5 * std::cos(3.141592653589793 * u);
        };
        const double out = std::max(edge(f, 150.0, false), edge(f, 2500.0, true));
        return std::pow(10.0, -20.0 * out / 20.0);
    };
    for (std::size_t k = 0; k < n; ++k) {
        const double f = static_cast<double>(std::min(k, n - k)) * kRate / static_cast<double>(n);
        z[2 * k] *= gain(f);
        z[2 * k + 1] *= gain(f);
    }
    gsl_fft_complex_radix2_inverse(z.data(), 1, n);
    for (std::size_t k = 0; k < narrow.size(); ++k)
        narrow[k] = z[2 * k];
    const Channels response = {loudspeaker_in_room(500, 0.8, 41), narrow};
    // Each filter leaves the reference band's level as it is (the two share
    // one scale), however far the rest lies from it: within 3 dB, since the
    // filter flattens the band around the median of its own smoothed view,
    // which differs from the median of these 1/3-octave bands by a dB or two.
    // Taken from the whole range, the weak loudspeaker's level would drop by
    // some 15 dB.
    const Corrected plain = correct_and_apply(dir, response, {"--c"}, "bands_plain");
    ASSERT_EQ(plain.run.status, 0) << plain.run.err;
    ASSERT_EQ(plain.output.size(), 2u);
    EXPECT_NEAR(reference_level_db(plain.output[1]) - reference_level_db(response[1]),
                reference_level_db(plain.output[0]) - reference_level_db(response[0]), 3.0);
    // ... and aligned, the levels there agree: also when the correction
    // covers that band alone, and the weak loudspeaker stays weak on most
    // of the range.
    const std::string band_only = dir.file("band_only.txt");
    std::ofstream(band_only) << "200 0\n2000 0\n";
    for (const std::string& target : {std::string(), band_only}) {
        const Corrected aligned = correct_and_apply(dir, response, {"--ca"}, "bands", target);
        ASSERT_EQ(aligned.run.status, 0) << aligned.run.err;
        ASSERT_EQ(aligned.output.size(), 2u);
        EXPECT_NEAR(reference_level_db(aligned.output[0]), reference_level_db(aligned.output[1]), 0.3) << target;
    }
}

// One channel: nothing to align, said so, and the filter is --c's; the
// letter without --c, and delays that the filter cannot hold, are refused.
TEST(EqcalcAlignment, OneChannelOptionErrorAndDelaysBeyondTheFilter)
{
    TempDir dir;
    const std::string prog = program_path("eqcalc");
    const std::string one = dir.file("one.wav");
    write_wave(one, {loudspeaker_in_room(300, 0.7, 31)}, kRate);
    const std::string plain = dir.file("plain.wav");
    ASSERT_EQ(eqcalc({"--c", one, plain}).status, 0);
    const std::string out = dir.file("out.wav");
    const RunResult r = eqcalc({"--ca", one, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, prog + ": warning: the response has one channel; there is nothing to align.\n");
    EXPECT_EQ(read_file_bytes(out), read_file_bytes(plain));

    // 8193 samples apart: more than the 8192 that an eighth of 65536 taps
    // leaves for a delay; 8192 fit.
    const std::string far = dir.file("far.wav");
    write_wave(far, {loudspeaker_in_room(200, 0.7, 32), loudspeaker_in_room(8393, 0.7, 33)}, kRate);
    const std::string farthest_fitting = dir.file("fitting.wav");
    write_wave(farthest_fitting, {loudspeaker_in_room(200, 0.7, 32), loudspeaker_in_room(8392, 0.7, 33)}, kRate);
    const std::string option_error = "Try \"" + prog + " -?\"";
    const std::vector<CommandLineCase> cases = {
        {{"--a", one, out}, 2, {"Option errors in \"--a\"", option_error}, false},
        {{one, "--mA", out}, 2, {"Option errors in \"--mA\"", option_error}, false},
        {{"--pa", one, out}, 2, {"Option errors in \"--pa\"", option_error}, false},
        {{"--cap", one, out}, 2, {prog + ": --c and --p are two different methods; choose one."}, false},
        {{"--c", far, out, "--A"}, 1,
         {prog + ": the loudspeakers arrive 8193 samples (170.7 ms) apart; a delay of more than 8192 samples does "
                 "not fit in the filter's 65536 taps, so nothing was written."},
         false},
        {{"--ca", farthest_fitting, out}, 0, {}, true},
    };
    expect_command_line_cases("eqcalc", out, cases);
}

// A target whose far end the boost limit cannot follow leaves a filter that
// cuts everywhere; scaling it to a largest gain of 0 dB raises it, and --m
// says so in those words, with a positive figure.
TEST(EqcalcCorrection, ReportsARaiseAsAGain)
{
    TempDir dir;
    const std::string in = dir.file("room.wav");
    const std::string out = dir.file("filter.wav");
    const std::string target = dir.file("steep.txt");
    write_wave(in, {loudspeaker_in_room(300, 0.7, 41)}, kRate);
    std::ofstream(target) << "5000 -40\n10000 40\n";
    const RunResult r = eqcalc({"--c", "--m", in, out, target});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string raised = program_path("eqcalc") + ": the correction filter is raised by ";
    const std::size_t at = r.err.find(raised);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_GT(std::stod(r.err.substr(at + raised.size())), 0.0) << r.err;
    EXPECT_EQ(r.err.find("attenuated"), std::string::npos) << r.err;
    // The boost limit is what keeps it from the target, toward its top.
    EXPECT_NE(r.err.find(": warning: channel 0: the 6 dB boost limit keeps the correction up to "), std::string::npos)
        << r.err;
}

// A house curve that asks for more bass than the boost limit allows: a
// loudspeaker that is already flat would need 10 dB below 100 Hz, gets 5.5,
// and the warning says by how much and where; a curve within the limit
// draws no warning.
TEST(EqcalcCorrection, WarnsWhereTheBoostLimitKeepsItFromTheTarget)
{
    TempDir dir;
    std::vector<double> x(static_cast<std::size_t>(kRate), 0.0);
    x[300] = 0.5;
    const std::string in = dir.file("flat.wav");
    const std::string out = dir.file("filter.wav");
    write_wave(in, {x}, kRate);
    const std::string steep = dir.file("steep.txt");
    std::ofstream(steep) << "20 10\n100 10\n200 0\n20000 0\n";
    const std::string gentle = dir.file("gentle.txt");
    std::ofstream(gentle) << "20 4\n100 4\n200 0\n20000 0\n";

    const RunResult r = eqcalc({"--c", in, out, steep});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string warning =
        program_path("eqcalc") + ": warning: channel 0: the 6 dB boost limit keeps the correction up to ";
    ASSERT_EQ(r.err.rfind(warning, 0), 0u) << r.err;
    double short_db = 0, from_hz = 0, to_hz = 0, at_hz = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str() + warning.size(), "%lf dB below the target from %lf to %lf Hz (most at %lf Hz).\n",
                          &short_db, &from_hz, &to_hz, &at_hz),
              4)
        << r.err;
    EXPECT_NEAR(short_db, 10.0 - 5.5, 0.5);
    EXPECT_LE(from_hz, 25.0);
    EXPECT_GE(to_hz, 100.0);
    EXPECT_LE(to_hz, 160.0);
    EXPECT_GE(at_hz, from_hz);
    EXPECT_LE(at_hz, to_hz);
    EXPECT_TRUE(file_exists(out));

    const RunResult within = eqcalc({"--c", in, out, gentle});
    EXPECT_EQ(within.status, 0);
    EXPECT_EQ(within.err, "");
}
