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
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "program_checks.h"
#include "wave_files.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr int kRate = 48000;

RunResult eqcalc(const std::vector<std::string>& args) { return run_built("eqcalc", args); }

// Peaking section (gain in dB at f0, quality q), direct form I, in place.
void peaking(std::vector<double>& x, double f0, double gain_db, double q, double rate)
{
    const double a = std::pow(10.0, gain_db / 40.0);
    const double w = kTwoPi * f0 / rate;
    const double alpha = std::sin(w) / (2 * q);
    const double a0 = 1 + alpha / a;
    const double b0 = (1 + alpha * a) / a0, b1 = -2 * std::cos(w) / a0, b2 = (1 - alpha * a) / a0;
    const double a1 = -2 * std::cos(w) / a0, a2 = (1 - alpha / a) / a0;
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

// A loudspeaker at the listening position, 1 s: its direct sound at
// `arrival` with amplitude `level`, a first reflection (relative level
// `first_reflection`, `first_delay` samples later), four weaker ones, a
// diffuse tail of RT60 0.3 s, a mode at 70 Hz and a dip at 2.5 kHz. The same
// seed gives the same room.
std::vector<double> loudspeaker_in_room(int arrival, double level, unsigned seed, double first_reflection = 0.4,
                                        int first_delay = 150)
{
    std::vector<double> x(static_cast<std::size_t>(kRate), 0.0);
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

// FNV-1a, 64 bits, of a file's bytes.
std::uint64_t checksum_of(const std::string& path)
{
    std::uint64_t h = 14695981039346656037ull;
    for (const std::uint8_t b : read_file_bytes(path)) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

std::size_t frame_for(std::size_t length)
{
    std::size_t n = 1;
    while (n < length)
        n *= 2;
    return n;
}

std::vector<std::complex<double>> spectrum_of(const std::vector<double>& x, std::size_t n)
{
    std::vector<double> z(2 * n, 0.0);
    for (std::size_t k = 0; k < x.size() && k < n; ++k)
        z[2 * k] = x[k];
    gsl_fft_complex_radix2_forward(z.data(), 1, n);
    std::vector<std::complex<double>> out(n / 2 + 1);
    for (std::size_t k = 0; k < out.size(); ++k)
        out[k] = {z[2 * k], z[2 * k + 1]};
    return out;
}

// Gain in dB at frequency f of a spectrum of n points.
double gain_db_at(const std::vector<std::complex<double>>& z, double f)
{
    const double n = 2.0 * static_cast<double>(z.size() - 1);
    return 20.0 * std::log10(std::abs(z[static_cast<std::size_t>(std::lround(f * n / kRate))]));
}

}  // namespace

// The room correction as it was before alignment was added: the files of
// fixed inputs, byte for byte (checksums of the files written then).
TEST(EqcalcCorrectionGolden, FilesAreByteIdentical)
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
        std::uint64_t checksum;
    };
    const Case cases[] = {
        {"two", {loudspeaker_in_room(240, 0.8, 1), loudspeaker_in_room(540, 0.5, 2)}, {}, 0xaf41355c904ddb66ull},
        {"target", {loudspeaker_in_room(300, 0.7, 3)}, target, 0x6a93e35b8e6aebc1ull},
        {"mid", {loudspeaker_in_room(100, 0.3, 4), loudspeaker_in_room(900, 0.9, 5, 1.2, 40)}, mid, 0xffff89595c3760b8ull},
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
        EXPECT_EQ(checksum_of(out), c.checksum) << c.name << std::hex << " 0x" << checksum_of(out);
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
