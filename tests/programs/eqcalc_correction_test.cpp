// SPDX-License-Identifier: GPL-3.0-or-later
// eqcalc --c, the room correction: the modes cut, the null left, a target
// curve followed, minimum phase at a largest gain of 0 dB.
#include <gsl/gsl_fft_complex.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "eqcalc_checks.h"
#include "process.h"
#include "program_checks.h"
#include "response_checks.h"
#include "wave_files.h"

using namespace eqcalc_checks;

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
