// decaycurve --r: the room-acoustic report, from the real binary on WAVE
// and raw files, on responses whose decay times are known by construction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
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
Report parse_report(const std::string& out, const std::vector<std::string>& bands)
{
    static const std::regex row_format(
        R"(^(\S+) (-|-?\d+\.\d{3}) (-|-?\d+\.\d{3}) (-|-?\d+\.\d{3}) (-|-?\d+\.\d{2}) (-|-?\d+\.\d{2}) (-|-?\d+\.\d)$)");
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
            std::smatch m;
            if (!std::regex_match(lines[at], m, row_format)) {
                ADD_FAILURE() << "row not in the report's format: \"" << lines[at] << "\"";
                return report;
            }
            EXPECT_EQ(m[1].str(), band);
            std::optional<double> v[6];
            for (int k = 0; k < 6; ++k)
                if (m[k + 2].str() != "-")
                    v[k] = std::stod(m[k + 2].str());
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

}  // namespace
