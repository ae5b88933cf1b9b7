// SPDX-License-Identifier: GPL-3.0-or-later
// eqcalc run as users run it: the real binary on real WAVE files.
#include <gsl/gsl_fft_complex.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "program_checks.h"
#include "response_checks.h"
#include "wave_files.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

RunResult eqcalc(const std::vector<std::string>& args) { return run_built("eqcalc", args); }

Biquad highpass(double f0, double q, double rate)
{
    const double w = kTwoPi * f0 / rate;
    const double alpha = std::sin(w) / (2 * q);
    const double c = std::cos(w);
    const double a0 = 1 + alpha;
    return {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
}

Biquad lowpass2(double f0, double q, double rate)
{
    const double w = kTwoPi * f0 / rate;
    const double alpha = std::sin(w) / (2 * q);
    const double c = std::cos(w);
    const double a0 = 1 + alpha;
    return {(1 - c) / 2 / a0, (1 - c) / a0, (1 - c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
}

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

const std::vector<std::string> kUsageLines = {
    "Version 2011.01.26.01",
    "Syntax: %s [options] <Signal> <Inverse> [<Target>]",
    "        %s --q <Count> [--f <Format>] [--d <Profile>] [--b <Low>-<High>] [--a] [--m]",
    "           <Signal> <Output> [<Target>]",
    "    This program calculates the inverse of the specified signal.",
    "    This program uses FFT and IFFT in default mode (without --i option).",
    "Options:",
    "    --p        : use power spectrum to inverse signal",
    "    --c        : room correction: minimum phase, boosts at most 6 dB,",
    "                 largest gain 0 dB (the attenuation is shown with --m)",
    "    --a        : with --c: align the loudspeakers in time and level",
    "    --q <Count>: the room correction as 1 to 64 parametric filters per",
    "                 channel, fitted jointly (written instead of a FIR)",
    "    --f <Format>: with --q: apo (Equalizer APO text, the default),",
    "                 camilladsp, minidsp (biquad coefficients) or wave",
    "    --d <Profile>: with --q: generic (the default), cut-only,",
    "                 minidsp-2x4hd, equalizer-apo, camilladsp or pipewire",
    "    --b <Low>-<High>: with --q: the band in Hz, e.g. 20-300; the",
    "                 response outside it is left alone",
    "                 (--a with --q: the alignment's delays and gains too)",
    "    --m        : display progresing message",
    "Commandline parameters:",
    "    <Signal>   : the file name of the wave file to calculate inverse",
    "    <Inverse>  : the file name to save the inversed signal",
    "    <Target>   : with --c only: target curve, \"frequency_Hz level_dB\" lines",
    "                 (default: flat from 20 Hz to 20 kHz)",
    "    <Output>   : with --q: the filters in the format of --f; the",
    "                 <Target> of --c applies to --q as well",
    "",
};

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

// ---- Room correction (--c) ----

namespace {

// Power-mean levels in the 1/3-octave bands of nominal centres 40 Hz to
// 16 kHz (1000 * 2^(k/3)), band edges at centre * 2^(+-1/6).
struct Bands {
    std::vector<double> centre;
    std::vector<double> level_db;
    double at(double nominal) const
    {
        for (std::size_t b = 0; b < centre.size(); ++b)
            if (std::fabs(std::log2(centre[b] / nominal)) < 1.0 / 6)
                return level_db[b];
        ADD_FAILURE() << "no band at " << nominal << " Hz";
        return 0.0;
    }
};

Bands bands_of(const std::vector<std::complex<double>>& z, double rate)
{
    const double n = 2.0 * static_cast<double>(z.size() - 1);
    Bands bands;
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
        bands.centre.push_back(centre);
        bands.level_db.push_back(10.0 * std::log10(sum / count));
    }
    return bands;
}

// The levels less their mean (or, with a target, less the target and then
// the mean of what is left): the deviation an acoustician reads.
std::vector<double> deviation_db(const Bands& bands, const std::vector<double>& target = {})
{
    std::vector<double> d = bands.level_db;
    for (std::size_t b = 0; b < d.size(); ++b)
        d[b] -= target.empty() ? 0.0 : target[b];
    double mean = 0.0;
    for (double v : d)
        mean += v;
    mean /= static_cast<double>(d.size());
    for (double& v : d)
        v -= mean;
    return d;
}

double rms_of(const std::vector<double>& d)
{
    double sum = 0.0;
    for (double v : d)
        sum += v * v;
    return std::sqrt(sum / static_cast<double>(d.size()));
}

std::vector<double> gain_db_of(const std::vector<std::complex<double>>& z)
{
    std::vector<double> g(z.size());
    for (std::size_t k = 0; k < z.size(); ++k)
        g[k] = 20.0 * std::log10(std::abs(z[k]) + 1e-300);
    return g;
}

// Median of the gain over log-spaced frequencies from 40 Hz to 16 kHz.
double median_gain_db(const std::vector<double>& gain, double rate)
{
    const double df = rate / (2.0 * static_cast<double>(gain.size() - 1));
    std::vector<double> v;
    for (double f = 40.0; f <= 16000.0; f *= std::pow(2.0, 1.0 / 48))
        v.push_back(gain[static_cast<std::size_t>(std::lround(f / df))]);
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

double gain_at(const std::vector<double>& gain, double rate, double f)
{
    const double df = rate / (2.0 * static_cast<double>(gain.size() - 1));
    return gain[static_cast<std::size_t>(std::lround(f / df))];
}

// Energy more than 1 ms before the peak, re the total, in dB.
double pre_echo_db(const std::vector<double>& y, double rate)
{
    std::size_t peak = 0;
    for (std::size_t i = 0; i < y.size(); ++i)
        if (std::fabs(y[i]) > std::fabs(y[peak]))
            peak = i;
    const long early_end = static_cast<long>(peak) - std::lround(0.001 * rate);
    double early = 0.0, total = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        total += y[i] * y[i];
        if (static_cast<long>(i) < early_end)
            early += y[i] * y[i];
    }
    return 10.0 * std::log10(early / total + 1e-300);
}

// The response convolved with the filter, through the oracle's transform.
std::vector<double> corrected_response(const std::vector<double>& x, const std::vector<double>& h)
{
    const std::size_t n = frame_for(x.size() + h.size());
    std::vector<double> a(2 * n, 0.0), b(2 * n, 0.0);
    for (std::size_t k = 0; k < x.size(); ++k)
        a[2 * k] = x[k];
    for (std::size_t k = 0; k < h.size(); ++k)
        b[2 * k] = h[k];
    gsl_fft_complex_radix2_forward(a.data(), 1, n);
    gsl_fft_complex_radix2_forward(b.data(), 1, n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::complex<double> p = std::complex<double>(a[2 * k], a[2 * k + 1]) * std::complex<double>(b[2 * k], b[2 * k + 1]);
        a[2 * k] = p.real();
        a[2 * k + 1] = p.imag();
    }
    gsl_fft_complex_radix2_inverse(a.data(), 1, n);
    std::vector<double> y(x.size() + h.size() - 1);
    for (std::size_t k = 0; k < y.size(); ++k)
        y[k] = a[2 * k];
    return y;
}

// A loudspeaker in a room, 1 s: the direct sound 5 ms in, two early
// reflections, a diffuse tail of RT60 0.3 s, two modes ringing at 63 and
// 100 Hz (each lifting its 1/3-octave band by some 9 dB), a null of 20 dB
// at 250 Hz that, with the reflections, pulls the 200 and 250 Hz bands some
// 11 dB down, and a bass roll-off below 30 Hz.
std::vector<double> room_with_modes(double rate, unsigned seed)
{
    const int length = static_cast<int>(rate);
    std::vector<double> x(static_cast<std::size_t>(length), 0.0);
    const int direct = static_cast<int>(0.005 * rate);
    x[direct] = 1.0;
    x[direct + static_cast<int>(0.0031 * rate)] += 0.4;
    x[direct + static_cast<int>(0.013 * rate)] += 0.25;
    unsigned s = seed;
    for (int i = direct + static_cast<int>(0.002 * rate); i < length; ++i) {
        s = s * 1664525u + 1013904223u;
        const double t = (i - direct) / rate;
        x[i] += 0.08 * (static_cast<double>(s >> 8) / 16777216.0 - 0.5) * std::exp(-6.9 * t / 0.3);
    }
    struct Mode {
        double f, level, t60;
    };
    for (const Mode m : {Mode{63.0, 0.4, 0.6}, Mode{100.0, 0.2, 0.4}})
        for (int i = direct; i < length; ++i) {
            const double t = (i - direct) / rate;
            x[i] += m.level * kTwoPi * m.f / rate * std::exp(-6.9 * t / m.t60) * std::sin(kTwoPi * m.f * t);
        }
    run_biquad(x, peaking_section(250.0, -20.0, 5.0, rate));
    run_biquad(x, highpass(30.0, 0.7, rate));
    double largest = 0.0;
    for (double v : x)
        largest = std::max(largest, std::fabs(v));
    for (double& v : x)
        v *= 0.9 / largest;
    return x;
}

struct Correction {
    RunResult run;
    Channels filter;
    int samplerate = 0;
};

Correction correct(const TempDir& dir, const Channels& response, int rate, const std::string& target = {},
                   const std::vector<std::string>& options = {"--c"})
{
    const std::string in = dir.file("response.wav");
    const std::string out = dir.file("filter.wav");
    write_wave(in, response, rate);
    std::vector<std::string> args = options;
    args.push_back(in);
    args.push_back(out);
    if (!target.empty())
        args.push_back(target);
    Correction c;
    c.run = eqcalc(args);
    if (c.run.status == 0) {
        SoundPtr s = read_wave(out);
        c.samplerate = s->samplerate;
        c.filter = read_wave_channels(out);
    }
    return c;
}

}  // namespace

// The modes are cut in their bands, the null is left (its boost stays within
// 6 dB of the filter's median gain), and the bands around both end flat.
TEST(EqcalcCorrection, CutsModesAndLeavesTheNull)
{
    const int rate = 48000;
    TempDir dir;
    const std::vector<double> x = room_with_modes(rate, 1);
    const Correction c = correct(dir, {x}, rate);
    ASSERT_EQ(c.run.status, 0) << c.run.err;
    ASSERT_EQ(c.filter.size(), 1u);
    const std::vector<double>& h = c.filter[0];

    const std::size_t n = frame_for(2 * (x.size() + h.size()));
    const std::vector<std::complex<double>> hx = spectrum_of(x, n);
    const std::vector<std::complex<double>> hg = spectrum_of(h, n);
    std::vector<std::complex<double>> hy(hx.size());
    for (std::size_t k = 0; k < hx.size(); ++k)
        hy[k] = hx[k] * hg[k];
    const Bands before_bands = bands_of(hx, rate);
    const Bands after_bands = bands_of(hy, rate);
    Bands before = before_bands, after = after_bands;
    before.level_db = deviation_db(before_bands);
    after.level_db = deviation_db(after_bands);

    // The fixture is what it claims to be.
    ASSERT_GT(before.at(63), 6.0);
    ASSERT_GT(before.at(100), 5.0);
    ASSERT_LT(before.at(250), -6.0);

    const std::vector<double> gain = gain_db_of(hg);
    const double median = median_gain_db(gain, rate);
    // The modes are cut where they ring.
    EXPECT_LT(gain_at(gain, rate, 63.0), median - 6.0);
    EXPECT_LT(gain_at(gain, rate, 100.0), median - 4.0);
    // The null: boosted at most 6 dB above the median, so it stays a dip.
    double largest = -1e300;
    for (double v : gain)
        largest = std::max(largest, v);
    EXPECT_LE(largest - median, 6.0);
    EXPECT_LT(after.at(250), -3.0);
    // ... and the user is told so: how far short, and where (the null and
    // the notch of the first reflection below it), in one warning.
    const std::string warning = program_path("eqcalc") + ": warning: channel 0: the 6 dB boost limit keeps the correction up to ";
    ASSERT_EQ(c.run.err.rfind(warning, 0), 0u) << c.run.err;
    double short_db = 0, from_hz = 0, to_hz = 0, at_hz = 0;
    ASSERT_EQ(std::sscanf(c.run.err.c_str() + warning.size(), "%lf dB below the target from %lf to %lf Hz (most at %lf Hz).\n",
                          &short_db, &from_hz, &to_hz, &at_hz), 4) << c.run.err;
    EXPECT_EQ(c.run.err.find('\n'), c.run.err.size() - 1) << c.run.err;
    EXPECT_GT(short_db, -after.at(250) - 6.0);
    EXPECT_LT(short_db, 20.0);
    EXPECT_GE(at_hz, from_hz);
    EXPECT_LE(at_hz, to_hz);
    EXPECT_LT(from_hz, 200.0);
    EXPECT_GT(to_hz, 250.0);
    EXPECT_LT(to_hz, 400.0);
    // Every band outside the null is flat.
    Bands rest;
    for (std::size_t b = 0; b < after_bands.centre.size(); ++b)
        if (!(after_bands.centre[b] > 180 && after_bands.centre[b] < 280)) {
            rest.centre.push_back(after_bands.centre[b]);
            rest.level_db.push_back(after_bands.level_db[b]);
        }
    const std::vector<double> d = deviation_db(rest);
    for (std::size_t b = 0; b < d.size(); ++b)
        EXPECT_LT(std::fabs(d[b]), 1.5) << "band " << rest.centre[b] << " Hz";
    EXPECT_LT(rms_of(d), 1.0);
}

// A target file (comments, blank lines, CRLF) with a tilt of 9 dB from 20 Hz
// to 20 kHz is followed; and a target over 100 Hz to 5 kHz leaves the rest
// uncorrected, the gain there at the target's end values.
TEST(EqcalcCorrection, FollowsATargetCurveWithinItsRange)
{
    const int rate = 48000;
    TempDir dir;
    const std::vector<double> x = room_with_modes(rate, 2);
    const std::string tilt = dir.file("tilt.txt");
    std::ofstream(tilt) << "# a house curve\r\n\r\n  20 3\r\n#\n1000 0\n20000\t-6\n";
    const Correction c = correct(dir, {x}, rate, tilt);
    ASSERT_EQ(c.run.status, 0) << c.run.err;
    const std::vector<double>& h = c.filter[0];
    const std::size_t n = frame_for(2 * (x.size() + h.size()));
    const std::vector<std::complex<double>> hx = spectrum_of(x, n);
    const std::vector<std::complex<double>> hg = spectrum_of(h, n);
    std::vector<std::complex<double>> hy(hx.size());
    for (std::size_t k = 0; k < hx.size(); ++k)
        hy[k] = hx[k] * hg[k];
    const Bands after = bands_of(hy, rate);
    std::vector<double> target;
    for (double f : after.centre)
        target.push_back(f < 1000 ? 3.0 - 3.0 * std::log(f / 20) / std::log(50.0)
                                  : -6.0 * std::log(f / 1000) / std::log(20.0));
    // The null bands cannot follow with 6 dB of boost, the less so where the
    // target asks for 1.5 dB more than flat there (with the first
    // reflection's notch, the dip reaches down to 160 Hz); the rest follows.
    Bands rest;
    std::vector<double> rest_target;
    for (std::size_t b = 0; b < after.centre.size(); ++b)
        if (!(after.centre[b] > 140 && after.centre[b] < 280)) {
            rest.centre.push_back(after.centre[b]);
            rest.level_db.push_back(after.level_db[b]);
            rest_target.push_back(target[b]);
        }
    EXPECT_LT(rms_of(deviation_db(rest, rest_target)), 1.0) << ::testing::PrintToString(deviation_db(rest, rest_target));
    EXPECT_NEAR(after.at(63) - after.at(10000), target[4] - target[24], 1.5);

    const std::string mid = dir.file("mid.txt");
    std::ofstream(mid) << "100 3\n5000 -3\n";
    const Correction m = correct(dir, {x}, rate, mid);
    ASSERT_EQ(m.run.status, 0) << m.run.err;
    const std::vector<double> gain = gain_db_of(spectrum_of(m.filter[0], n));
    // Not corrected below 100 Hz and above 5 kHz: the gain is constant there
    // (the 63 Hz mode stays), 6 dB apart as the end values are (less what the
    // boost limit takes off the bass end).
    const double low = gain_at(gain, rate, 40.0);
    for (double f : {25.0, 50.0, 63.0, 80.0})
        EXPECT_NEAR(gain_at(gain, rate, f), low, 0.3) << f << " Hz";
    const double high = gain_at(gain, rate, 8000.0);
    for (double f : {6300.0, 10000.0, 16000.0, 20000.0})
        EXPECT_NEAR(gain_at(gain, rate, f), high, 0.3) << f << " Hz";
    EXPECT_LE(low - high, 6.05);
    EXPECT_GE(low - high, 5.5);
}

// Minimum phase: nothing of the filter comes before its onset, so the
// corrected response has no pre-echo; and the filter's largest gain is
// 0 dB, the attenuation that implies printed with --m. The channels share
// one scale, so their balance is kept.
TEST(EqcalcCorrection, MinimumPhaseScaledToUnityGain)
{
    for (const int rate : {48000, 96000}) {
        TempDir dir;
        std::vector<double> quiet = room_with_modes(rate, 3);
        for (double& v : quiet)
            v *= 0.25;
        const Channels response = {room_with_modes(rate, 4), quiet};
        const Correction c = correct(dir, response, rate, {}, {"--c", "--m"});
        ASSERT_EQ(c.run.status, 0) << c.run.err;
        ASSERT_NO_FATAL_FAILURE(expect_float_wave(dir.file("filter.wav")));
        ASSERT_EQ(c.filter.size(), 2u);
        EXPECT_EQ(c.samplerate, rate);
        ASSERT_EQ(c.filter[0].size(), rate == 48000 ? 65536u : 131072u);

        // Warnings of the null the boost limit leaves first, then the
        // attenuation as the last line.
        const std::string prefix = program_path("eqcalc") + ": the correction filter is attenuated by ";
        const std::size_t last_line = c.run.err.rfind('\n', c.run.err.size() - 2) + 1;
        for (const std::string& line : split_lines(c.run.err.substr(0, last_line)))
            EXPECT_EQ(line.rfind(program_path("eqcalc") + ": warning: channel ", 0), 0u) << line;
        const std::string attenuation_line = c.run.err.substr(last_line);
        ASSERT_EQ(attenuation_line.rfind(prefix, 0), 0u) << c.run.err;
        const double attenuation = std::stod(attenuation_line.substr(prefix.size()));
        EXPECT_EQ(attenuation_line.substr(attenuation_line.find(" dB")), " dB, so that its largest gain is 0 dB.\n");

        const std::size_t n = frame_for(4 * c.filter[0].size());
        double largest = -1e300;
        for (int ch = 0; ch < 2; ++ch) {
            const std::vector<double> gain = gain_db_of(spectrum_of(c.filter[ch], n));
            const double top = *std::max_element(gain.begin(), gain.end());
            EXPECT_LE(top, 0.01) << "channel " << ch;
            largest = std::max(largest, top);
            // The reference band of each corrected response lies the
            // attenuation below the response's own.
            const std::size_t m = frame_for(2 * (response[ch].size() + c.filter[ch].size()));
            const Bands before = bands_of(spectrum_of(response[ch], m), rate);
            const Bands after = bands_of(spectrum_of(corrected_response(response[ch], c.filter[ch]), m), rate);
            double drop = 0.0;
            for (double f : {250.0, 315.0, 400.0, 500.0, 630.0, 800.0, 1000.0, 1250.0, 1600.0, 2000.0})
                drop += (before.at(f) - after.at(f)) / 10.0;
            EXPECT_NEAR(drop, attenuation, 1.0) << "channel " << ch;

            const std::vector<double> y = corrected_response(response[ch], c.filter[ch]);
            EXPECT_LT(pre_echo_db(y, rate), -50.0) << "channel " << ch;
            // Minimum phase puts the filter's energy first: half of it within
            // its first millisecond.
            double early = 0.0, total = 0.0;
            for (std::size_t i = 0; i < c.filter[ch].size(); ++i) {
                total += c.filter[ch][i] * c.filter[ch][i];
                if (i < static_cast<std::size_t>(rate / 1000))
                    early += c.filter[ch][i] * c.filter[ch][i];
            }
            EXPECT_GT(early / total, 0.5) << "channel " << ch;
        }
        EXPECT_NEAR(largest, 0.0, 0.01);
    }
}

TEST(EqcalcCorrection, Refusals)
{
    using namespace std::string_literals;
    TempDir dir;
    const std::string prog = program_path("eqcalc");
    const std::string out = dir.file("out.wav");
    const std::string room = dir.file("room.wav");
    write_wave(room, {room_with_modes(48000, 5)}, 48000);
    const std::string short_response = dir.file("short.wav");
    std::vector<double> x = room_with_modes(48000, 6);
    x.resize(1023);
    write_wave(short_response, {x}, 48000);
    const std::string shortest = dir.file("shortest.wav");
    x.resize(1024);
    write_wave(shortest, {x}, 48000);
    const std::string half_silent = dir.file("half_silent.wav");
    write_wave(half_silent, {room_with_modes(48000, 7), std::vector<double>(48000, 0.0)}, 48000);

    struct TargetCase {
        std::string text;
        std::string message;
    };
    const std::string two_numbers = ": expected two numbers, the frequency in Hz and the level in dB.";
    const std::vector<TargetCase> targets = {
        {"100 0\nabc 3\n", "line 2" + two_numbers},
        {"100 0\n200\n", "line 2" + two_numbers},
        {"# curve\n100 0 1\n200 0\n", "line 2" + two_numbers},
        {"100 0\n200 3dB\n", "line 2" + two_numbers},
        {"100 nan\n200 0\n", "line 1" + two_numbers},
        {"100 0\n# here\n\n100 3\n", "line 4: the frequency is not above the one on the line before."},
        {"200 0\n100 0\n", "line 2: the frequency is not above the one on the line before."},
        {"0 3\n100 0\n", "line 1: the frequency must be above 0 Hz."},
        {"20 0\n100 40.5\n", "line 2: the level must lie between -40 and +40 dB."},
        {"20 -400\n100 0\n", "line 1: the level must lie between -40 and +40 dB."},
        {"20 0\n100 1e3\n", "line 2: the level must lie between -40 and +40 dB."},
        {"20 0\n0x10 3\n", "line 2: numbers must be written in decimal (digits, a point, an exponent)."},
        {"20 0\n100 -0x1p2\n", "line 2: numbers must be written in decimal (digits, a point, an exponent)."},
        {"20 0\n100 inf\n", "line 2" + two_numbers},
        {"20 0\n100 1e\n", "line 2" + two_numbers},
        {"20 0\n100 .\n", "line 2" + two_numbers},
        {"20 0\n100 3\0junk\n200 0\n"s, "line 2: it holds a NUL byte; a target is a text file."},
        {"# a comment\0\n20 0\n100 0\n"s, "line 1: it holds a NUL byte; a target is a text file."},
    };
    std::vector<CommandLineCase> cases;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string file = dir.file("target" + std::to_string(i) + ".txt");
        // Written with its length: some targets hold NUL bytes.
        std::ofstream(file, std::ios::binary).write(targets[i].text.data(), static_cast<std::streamsize>(targets[i].text.size()));
        cases.push_back({{"--c", room, out, file}, 1, {prog + ": target file \"" + file + "\", " + targets[i].message}, false});
    }
    const std::string one_point = dir.file("one_point.txt");
    std::ofstream(one_point) << "# only one\n1000 0\n";
    const std::string missing = dir.file("missing.txt");
    cases.push_back({{"--c", room, out, one_point}, 1,
                     {prog + ": target file \"" + one_point + "\": it holds fewer than two frequencies."}, false});
    cases.push_back({{"--c", room, out, missing}, 1, {prog + ": cannot read the target file \"" + missing + "\"."}, false});
    cases.push_back({{"--c", room, out, dir.path()}, 1, {prog + ": cannot read the target file \"" + dir.path() + "\"."}, false});
    // A FIFO that no one writes is not waited for.
    const std::string fifo = dir.file("target.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({{"--c", room, out, fifo}, 1, {prog + ": the target file \"" + fifo + "\" is not a regular file."}, false});
    // A target larger than any curve: comments only, one byte beyond 16 MiB.
    const std::string large = dir.file("large.txt");
    {
        std::ofstream text(large, std::ios::binary);
        const std::string line = "#" + std::string(1022, ' ') + "\n";
        for (int i = 0; i < 16 * 1024; ++i)
            text << line;
        text << "\n";
    }
    cases.push_back({{"--c", room, out, large}, 1,
                     {prog + ": the target file \"" + large + "\" is larger than 16 MiB; a target curve is a short text file."},
                     false});
    const std::string huge_response = dir.file("huge_response.wav");
    std::vector<double> huge = room_with_modes(48000, 5);
    huge[100] = -1e300;
    write_double_wave(huge_response, {huge}, 48000);
    cases.push_back({{"--c", huge_response, out}, 1,
                     {prog + ": the response holds samples that are not finite numbers."}, false});
    cases.push_back({{"--c", short_response, out}, 1,
                     {prog + ": the response is shorter than 1024 samples; it cannot be corrected."}, false});
    cases.push_back({{"--c", shortest, out}, 0, {}, true});
    cases.push_back({{"--c", half_silent, out}, 1,
                     {prog + ": channel 1 of the response is silent; it cannot be corrected."}, false});
    cases.push_back({{"--cp", room, out}, 2, {prog + ": --c and --p are two different methods; choose one."}, false});
    std::vector<std::string> refused = {prog + ": Parameter error!!"};
    for (const std::string& line : with_program(kUsageLines, prog))
        refused.push_back(line);
    const std::string flat = dir.file("flat.txt");
    std::ofstream(flat) << "20 0\n20000 0\n";
    cases.push_back({{room, out, flat}, 2, refused, false});
    cases.push_back({{"--p", room, out, flat}, 2, refused, false});
    // The whole-range levels of a decimal number, in every form it may take,
    // are accepted (over 500 Hz to 5 kHz, where this room holds no null
    // that the boost limit would leave).
    const std::string decimal = dir.file("decimal.txt");
    std::ofstream(decimal) << "5e2 -4e1\n+700 +0.5\n1000. 0\n1.5E3 -.5\n5000 4e-1\n";
    cases.push_back({{"--C", room, out, decimal}, 0, {}, true});
    expect_command_line_cases("eqcalc", out, cases);
}
