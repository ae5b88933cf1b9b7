// SPDX-License-Identifier: GPL-3.0-or-later
// decaycurve --r: the room-acoustic report, from the real binary on WAVE
// and raw files, on responses whose decay times are known by construction.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "program_checks.h"
#include "wave_files.h"

namespace {

using Signal = std::vector<double>;
constexpr double kPi = 3.14159265358979323846;
const std::vector<double> kCentres = {62.5, 125, 250, 500, 1000, 2000, 4000, 8000};
const std::vector<std::string> kBandNames = {"63", "125", "250", "500", "1000", "2000", "4000", "8000"};

RunResult decaycurve(const std::vector<std::string>& args, const std::string& workdir = {})
{
    return run_built("decaycurve", args, workdir);
}

// One report row: the six values, absent where "-" was printed.
struct Row {
    std::optional<double> edt, t20, t30, c50, c80, d50;
};
using Report = std::vector<std::map<std::string, Row>>;  // per channel, by band name

// Parses the report and checks its layout on the way: the two header lines of
// every block, one row per band in order, single spaces, fixed decimals.
// A value as printed: "-", or an optional minus, digits, a point and exactly
// `decimals` digits.
bool value_format(const std::string& v, std::size_t decimals)
{
    if (v == "-")
        return true;
    const std::size_t start = v.size() > 1 && v[0] == '-' ? 1 : 0;
    const std::size_t point = v.find('.');
    if (point == std::string::npos || point == start || v.size() - point - 1 != decimals)
        return false;
    for (std::size_t i = start; i < v.size(); ++i)
        if (i != point && !std::isdigit(static_cast<unsigned char>(v[i])))
            return false;
    return true;
}

// Parses the report and checks its layout on the way: the two header lines of
// every block, one row per band in order, single spaces, fixed decimals.
Report parse_report(const std::string& out, const std::vector<std::string>& bands)
{
    constexpr std::size_t decimals[6] = {3, 3, 3, 2, 2, 1};
    Report report;
    const auto lines = split_lines(out);
    std::size_t at = 0;
    while (at < lines.size()) {
        EXPECT_EQ(lines[at], "# channel " + std::to_string(report.size()));
        EXPECT_EQ(lines.at(at + 1), "# band_Hz EDT_s T20_s T30_s C50_dB C80_dB D50_pct");
        at += 2;
        std::map<std::string, Row> block;
        std::vector<std::string> expected = bands;
        expected.push_back("all");
        for (const auto& band : expected) {
            if (at >= lines.size()) {
                ADD_FAILURE() << "report ends before band " << band;
                return report;
            }
            std::vector<std::string> fields;
            std::size_t from = 0;
            for (std::size_t space; (space = lines[at].find(' ', from)) != std::string::npos; from = space + 1)
                fields.push_back(lines[at].substr(from, space - from));
            fields.push_back(lines[at].substr(from));
            bool good = fields.size() == 7;
            for (std::size_t k = 1; good && k < 7; ++k)
                good = value_format(fields[k], decimals[k - 1]);
            if (!good) {
                ADD_FAILURE() << "row not in the report's format: \"" << lines[at] << "\"";
                return report;
            }
            EXPECT_EQ(fields[0], band);
            std::optional<double> v[6];
            for (int k = 0; k < 6; ++k)
                if (fields[static_cast<std::size_t>(k) + 1] != "-")
                    v[k] = std::stod(fields[static_cast<std::size_t>(k) + 1]);
            block[band] = {v[0], v[1], v[2], v[3], v[4], v[5]};
            ++at;
        }
        report.push_back(block);
    }
    return report;
}

std::vector<std::string> bands_up_to(std::size_t count)
{
    return {kBandNames.begin(), kBandNames.begin() + static_cast<long>(count)};
}

// A room made of a direct sound and, at every band centre, one sinusoid whose
// energy decays by 60 dB in that band's decay time, plus steady noise.
struct SyntheticRoom {
    int rate = 48000;
    double seconds = 3.0;
    std::vector<double> t60;  // per band from 63 Hz; 0 leaves the band out
    double tone = 0.1;        // start amplitude of each sinusoid
    double noise_rms = 0.0;
    int direct_at = 200;
    unsigned seed = 1;
};

Signal make_room(const SyntheticRoom& r)
{
    const int n = static_cast<int>(r.seconds * r.rate);
    Signal x(static_cast<std::size_t>(n), 0.0);
    x[static_cast<std::size_t>(r.direct_at)] = 0.9;
    std::mt19937 rng(r.seed);
    std::uniform_real_distribution<double> phase(0.0, 2 * kPi);
    std::normal_distribution<double> noise(0.0, r.noise_rms);
    for (std::size_t b = 0; b < r.t60.size(); ++b) {
        if (r.t60[b] <= 0.0)
            continue;
        const double ph = phase(rng);
        const double decay = std::log(1000.0) / r.t60[b];  // amplitude: -60 dB at t60
        for (int i = r.direct_at; i < n; ++i) {
            const double t = static_cast<double>(i - r.direct_at) / r.rate;
            x[static_cast<std::size_t>(i)] += r.tone * std::exp(-decay * t) * std::sin(2 * kPi * kCentres[b] * t + ph);
        }
    }
    if (r.noise_rms > 0.0)
        for (auto& v : x)
            v += noise(rng);
    return x;
}

double relative_error(const std::optional<double>& measured, double truth)
{
    return measured ? std::fabs(*measured - truth) / truth : 1e9;
}

struct DecayCase {
    const char* name;
    SyntheticRoom room;
    std::size_t nband;  // usable bands at the room's rate
};

TEST(DecayReport, BandDecayTimesOfSyntheticRooms)
{
    const std::vector<DecayCase> cases = {
        {"48 kHz, long to short", {48000, 3.0, {1.8, 1.5, 1.2, 1.0, 0.9, 0.8, 0.6, 0.4}}, 8},
        {"48 kHz, short low bands", {48000, 2.0, {0.35, 0.3, 0.5, 0.7, 0.25, 0.3, 0.2, 0.15}, 0.1, 0.0, 1000, 2}, 8},
        {"44.1 kHz", {44100, 4.0, {2.5, 2.0, 1.6, 1.3, 1.1, 1.0, 0.8, 0.5}, 0.05, 0.0, 30, 3}, 8},
        {"16 kHz: no 8 kHz band", {16000, 2.5, {1.0, 1.2, 0.8, 0.9, 0.7, 0.5, 0.45}, 0.2, 0.0, 0, 4}, 7},
        {"96 kHz", {96000, 1.5, {0.6, 0.55, 0.5, 0.45, 0.4, 0.35, 0.3, 0.25}, 0.1, 0.0, 500, 5}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_wave(dir.file("room.wav"), {make_room(c.room)}, c.room.rate);
        const auto r = decaycurve({"--r", dir.file("room.wav")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const Report report = parse_report(r.out, bands_up_to(c.nband));
        ASSERT_EQ(report.size(), 1u);
        for (std::size_t b = 0; b < c.nband; ++b) {
            const Row& row = report[0].at(kBandNames[b]);
            const double t = c.room.t60[b];
            EXPECT_LT(relative_error(row.t30, t), 0.05) << kBandNames[b] << " Hz T30 " << row.t30.value_or(-1) << ", built " << t;
            EXPECT_LT(relative_error(row.t20, t), 0.05) << kBandNames[b] << " Hz T20 " << row.t20.value_or(-1) << ", built " << t;
            EXPECT_LT(relative_error(row.edt, t), 0.08) << kBandNames[b] << " Hz EDT " << row.edt.value_or(-1) << ", built " << t;
        }
    }
}

// A noise floor ends the decay early: the truncation must cut where the
// decay meets the noise, and a range too short for a value prints "-".
TEST(DecayReport, NoiseFloorEndsTheDecay)
{
    struct NoiseCase {
        const char* name;
        double range_db;  // the 1 kHz tone's start level above the noise in its band
        bool t20, t30;    // whether they can be measured
    };
    const std::vector<NoiseCase> cases = {
        {"60 dB", 60.0, true, true},
        {"48 dB", 48.0, true, true},
        {"38 dB: T30 needs 45", 38.0, true, false},
        {"20 dB", 20.0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticRoom room{48000, 4.0, {0, 0, 0, 0, 0.8}};
        // Band power of white noise: variance * 2 * bandwidth / rate.
        const double band_share = 2.0 * 1000.0 / std::sqrt(2.0) / room.rate;
        room.noise_rms = std::sqrt(room.tone * room.tone / 2 * std::pow(10.0, -c.range_db / 10) / band_share);
        TempDir dir;
        write_wave(dir.file("room.wav"), {make_room(room)}, room.rate);
        const auto r = decaycurve({"--r", dir.file("room.wav")});
        ASSERT_EQ(r.status, 0) << r.err;
        const Report report = parse_report(r.out, bands_up_to(8));
        ASSERT_EQ(report.size(), 1u);
        const Row& row = report[0].at("1000");
        EXPECT_EQ(row.t20.has_value(), c.t20);
        EXPECT_EQ(row.t30.has_value(), c.t30);
        if (c.t20) {
            EXPECT_LT(relative_error(row.t20, 0.8), 0.05) << "T20 " << row.t20.value_or(-1);
        }
        if (c.t30) {
            EXPECT_LT(relative_error(row.t30, 0.8), 0.05) << "T30 " << row.t30.value_or(-1);
        }
        if (c.range_db > 30) {
            EXPECT_LT(relative_error(row.edt, 0.8), 0.08) << "EDT " << row.edt.value_or(-1);
        }
        // Bands that hold only the direct sound and the noise have no decay
        // to measure.
        for (const char* band : {"125", "4000", "8000"}) {
            const Row& empty = report[0].at(band);
            EXPECT_FALSE(empty.edt || empty.t20 || empty.t30) << band << " Hz";
        }
    }
}

// Clarity and definition of the unfiltered response against their
// definition computed here from the samples as stored.
TEST(DecayReport, BroadbandClarityMatchesItsDefinition)
{
    struct ClarityCase {
        const char* name;
        int rate;
        double t60, tail_rms, reflection;
        int direct_at;
    };
    const std::vector<ClarityCase> cases = {
        {"dry room", 48000, 0.4, 0.03, 0.5, 300},
        {"live room", 44100, 1.6, 0.05, 0.3, 20},
        {"weak direct sound", 96000, 0.9, 0.2, 0.0, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(2.5 * c.t60 * c.rate) + c.direct_at;
        Signal x(static_cast<std::size_t>(n), 0.0);
        std::mt19937 rng(9);
        std::normal_distribution<double> noise(0.0, c.tail_rms);
        x[static_cast<std::size_t>(c.direct_at)] = 0.8;
        x[static_cast<std::size_t>(c.direct_at + c.rate / 100)] += c.reflection;
        for (int i = c.direct_at + 1; i < n; ++i)
            x[static_cast<std::size_t>(i)] += noise(rng) * std::pow(10.0, -3.0 * (i - c.direct_at) / (c.t60 * c.rate));
        TempDir dir;
        write_wave(dir.file("room.wav"), {x}, c.rate);
        const Signal stored = read_wave_channels(dir.file("room.wav")).at(0);

        double peak = 0.0;
        for (double v : stored)
            peak = std::max(peak, v * v);
        std::size_t onset = 0;
        while (stored[onset] * stored[onset] < peak / 100)
            ++onset;
        const auto energy = [&](std::size_t from, std::size_t to) {
            long double e = 0;
            for (std::size_t i = from; i < std::min(to, stored.size()); ++i)
                e += static_cast<long double>(stored[i]) * stored[i];
            return static_cast<double>(e);
        };
        const std::size_t n50 = onset + static_cast<std::size_t>(std::lround(0.05 * c.rate));
        const std::size_t n80 = onset + static_cast<std::size_t>(std::lround(0.08 * c.rate));
        const double c50 = 10 * std::log10(energy(onset, n50) / energy(n50, stored.size()));
        const double c80 = 10 * std::log10(energy(onset, n80) / energy(n80, stored.size()));
        const double d50 = 100 * energy(onset, n50) / energy(onset, stored.size());

        const auto r = decaycurve({"--r", dir.file("room.wav")});
        ASSERT_EQ(r.status, 0) << r.err;
        const Report report = parse_report(r.out, bands_up_to(8));
        ASSERT_EQ(report.size(), 1u);
        const Row& all = report[0].at("all");
        ASSERT_TRUE(all.c50 && all.c80 && all.d50);
        EXPECT_NEAR(*all.c50, c50, 0.1);
        EXPECT_NEAR(*all.c80, c80, 0.1);
        EXPECT_NEAR(*all.d50, d50, 0.5);
        EXPECT_LT(relative_error(all.t30, c.t60), 0.05) << "T30 " << all.t30.value_or(-1);
        EXPECT_LT(relative_error(all.t20, c.t60), 0.05) << "T20 " << all.t20.value_or(-1);
    }
}

// A silent channel prints "-" everywhere, beside a channel with a decay.
TEST(DecayReport, SilentChannelPrintsDashes)
{
    SyntheticRoom room{48000, 2.0, {0.9, 0.9, 0.8, 0.8, 0.7, 0.7, 0.6, 0.5}};
    TempDir dir;
    write_wave(dir.file("two.wav"), {Signal(static_cast<std::size_t>(2 * room.rate), 0.0), make_room(room)}, room.rate);
    const auto r = decaycurve({"--r", dir.file("two.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    const Report report = parse_report(r.out, bands_up_to(8));
    ASSERT_EQ(report.size(), 2u);
    const auto lines = split_lines(r.out);
    for (std::size_t i = 2; i < 11; ++i)
        EXPECT_EQ(lines[i].substr(lines[i].find(' ')), " - - - - - -") << lines[i];
    for (const auto& [band, row] : report[1])
        EXPECT_TRUE(row.edt && row.t20 && row.t30 && row.c50 && row.c80 && row.d50) << band;
    EXPECT_EQ(r.out.find("nan"), std::string::npos);
    EXPECT_EQ(r.out.find("inf"), std::string::npos);
}

void write_doubles(const std::string& path, const Signal& x)
{
    std::vector<std::uint8_t> bytes(x.size() * sizeof(double));
    if (!x.empty())
        std::memcpy(bytes.data(), x.data(), bytes.size());
    write_file_bytes(path, bytes);
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;  // expected on standard error; empty: none and a report
};

TEST(DecayReport, ShortSilentAndBrokenInputs)
{
    TempDir dir;
    const Signal room = make_room({48000, 1.0, {0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3}, 0.1, 0.0, 10});
    write_wave(dir.file("short.wav"), {Signal(room.begin(), room.begin() + 2399)}, 48000);
    write_wave(dir.file("just.wav"), {Signal(room.begin(), room.begin() + 2400)}, 48000);
    write_wave(dir.file("empty.wav"), {Signal{}}, 48000);
    write_doubles(dir.file("short.dbl"), Signal(room.begin(), room.begin() + 399));
    write_doubles(dir.file("nan.dbl"), {0.5, std::nan(""), 0.1});
    const char* too_short = ": the response is shorter than 50 ms; the room-acoustic parameters need a longer one ... ";
    const std::vector<RefusalCase> cases = {
        {"49.98 ms", {"--r", dir.file("short.wav")}, 1, too_short},
        {"no samples", {"--r", dir.file("empty.wav")}, 1, too_short},
        {"raw at 8 kHz", {"--fr", dir.file("short.dbl"), "8000"}, 1, too_short},
        {"not a number", {"--rf", dir.file("nan.dbl")}, 1, ": the input holds samples that are not finite numbers"},
        {"50 ms", {"--R", dir.file("just.wav")}, 0, ""},
        {"raw at 7 kHz is long enough", {"--fr", dir.file("short.dbl"), "7000"}, 0, ""},
    };
    for (const auto& c : cases) {
        const auto r = decaycurve(c.args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
            EXPECT_EQ(r.out, "") << c.name;
        } else {
            EXPECT_EQ(r.err.find("decaycurve:"), std::string::npos) << c.name << ": " << r.err;
            EXPECT_EQ(r.out.rfind("# channel 0\n# band_Hz EDT_s T20_s T30_s C50_dB C80_dB D50_pct\n63 ", 0), 0u) << c.name;
        }
    }
}

// The raw-input letters keep their meaning with r: the rate argument sets
// the bands, n only scales (the parameters do not depend on the scale), d
// writes the signal as read.
TEST(DecayReport, RawInputLettersKeepTheirMeaning)
{
    TempDir dir;
    SyntheticRoom room{16000, 2.0, {0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.35}, 0.4};
    Signal x = make_room(room);
    for (auto& v : x)
        v *= 3.0;  // beyond full scale as doubles
    write_doubles(dir.file("room.dbl"), x);
    const auto plain = decaycurve({"--fr", "room.dbl", "16000"}, dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    const Report report = parse_report(plain.out, bands_up_to(7));
    ASSERT_EQ(report.size(), 1u);
    EXPECT_LT(relative_error(report[0].at("4000").t30, 0.35), 0.05);
    EXPECT_FALSE(file_exists(dir.file("DEBUG_room.dbl.wav")));

    const auto normalised = decaycurve({"--fnr", "room.dbl", "16000"}, dir.path());
    ASSERT_EQ(normalised.status, 0) << normalised.err;
    EXPECT_EQ(normalised.out, plain.out);

    const auto debug = decaycurve({"--frd", "room.dbl", "16000"}, dir.path());
    ASSERT_EQ(debug.status, 0) << debug.err;
    const auto written = read_wave_channels(dir.file("DEBUG_room.dbl.wav"));
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(written[0].size(), x.size());
    EXPECT_EQ(written[0][static_cast<std::size_t>(room.direct_at)], 1.0);  // 2.7, clipped by the write
    EXPECT_NE(debug.out, plain.out);  // the clipped direct sound changes the clarity
}

}  // namespace
