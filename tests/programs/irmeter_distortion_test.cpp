// SPDX-License-Identifier: GPL-3.0-or-later
// irmeter --e through the simulated card as "hw:0", with the card's
// loudspeaker nonlinearity y = x + a2 x^2 + a3 x^3 before the room: the
// distortion table against the analytic truth for a sine of the sweep's
// amplitude A, H2/H1 = (a2 A^2 / 2) / (A + 3 a3 A^3 / 4) and
// H3/H1 = (|a3| A^3 / 4) / (A + 3 a3 A^3 / 4), and the linear impulse
// response against the room we simulated.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <complex>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pcm_card_testing.h"
#include "process.h"
#include "real_time.h"
#include "audio/sound.h"

namespace {

using Channel = std::vector<double>;

constexpr double kAmplitude = 0.25;  // the sweep's, as the README gives it

std::vector<Channel> load(const std::string& path, int* rate = nullptr)
{
    SOUND* s = wave_read(path.c_str());
    std::vector<Channel> w;
    for (int c = 0; c < s->nchannel; ++c)
        w.emplace_back(s->buffs[c], s->buffs[c] + s->nsample);
    if (rate != nullptr)
        *rate = s->samplerate;
    sound_delete(s);
    return w;
}

std::vector<std::complex<double>> spectrum(const Channel& x, int n)
{
    Channel in(static_cast<std::size_t>(n), 0.0);
    std::copy_n(x.begin(), std::min<std::size_t>(x.size(), in.size()), in.begin());
    std::vector<std::complex<double>> out(static_cast<std::size_t>(n / 2 + 1));
    fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return out;
}

// The circular lag (within one period) at which the room best matches the
// periodic impulse, and the correlation there over the whole period.
double periodic_correlation(const Channel& impulse, const Channel& room, int period)
{
    Channel one(impulse.begin(), impulse.begin() + period);
    auto a = spectrum(one, period);
    const auto b = spectrum(room, period);
    for (std::size_t k = 0; k < a.size(); ++k)
        a[k] *= std::conj(b[k]);
    Channel xc(static_cast<std::size_t>(period));
    fftw_plan plan = fftw_plan_dft_c2r_1d(period, reinterpret_cast<fftw_complex*>(a.data()), xc.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    std::size_t best = 0;
    for (std::size_t t = 0; t < xc.size(); ++t)
        if (std::fabs(xc[t]) > std::fabs(xc[best]))
            best = t;
    double mm = 0, tt = 0;
    for (int i = 0; i < period; ++i) {
        mm += one[static_cast<std::size_t>(i)] * one[static_cast<std::size_t>(i)];
        const double t = static_cast<std::size_t>(i) < room.size() ? room[static_cast<std::size_t>(i)] : 0.0;
        tt += t * t;
    }
    return std::fabs(xc[best]) / (period * std::sqrt(mm * tt));
}

// One row of the table: the band's name and the five values as printed.
struct Row {
    std::string name;
    std::string value[5];  // H2 .. H5 in dB, THD in percent; "-": not measured
};

// Whether text is a number with exactly decimals digits after the point and
// an optional leading minus, as printf("%.Nf") writes it.
bool fixed_point(const std::string& text, std::size_t decimals, bool sign)
{
    std::size_t i = sign && !text.empty() && text[0] == '-' ? 1 : 0;
    const std::size_t digits_from = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i;
    if (i == digits_from || i >= text.size() || text[i] != '.')
        return false;
    const std::size_t point = i++;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i;
    return i == text.size() && i - point - 1 == decimals;
}

// The tables of standard output, channel by channel; every line must be of
// the exact format: a name, four levels in dB with one decimal and a THD in
// percent with two, each "-" where not measured, one space apart.
std::map<int, std::vector<Row>> tables(const std::string& out)
{
    std::map<int, std::vector<Row>> result;
    int channel = -1;
    bool header = false;
    for (const std::string& line : split_lines(out)) {
        int c = -1;
        char rest = 0;
        if (std::sscanf(line.c_str(), "# channel %d%c", &c, &rest) == 1) {
            EXPECT_EQ(line, "# channel " + std::to_string(c));
            channel = c;
            header = true;
            continue;
        }
        if (header) {
            EXPECT_EQ(line, "# freq_Hz H2_dB H3_dB H4_dB H5_dB THD_pct");
            header = false;
            result[channel];
            continue;
        }
        std::vector<std::string> fields;
        for (std::size_t start = 0;;) {
            const std::size_t space = line.find(' ', start);
            fields.push_back(line.substr(start, space - start));
            if (space == std::string::npos)
                break;
            start = space + 1;
        }
        bool valid = fields.size() == 6 && !fields[0].empty();
        for (std::size_t i = 1; valid && i < fields.size(); ++i)
            valid = fields[i] == "-" || (i < 5 ? fixed_point(fields[i], 1, true) : fixed_point(fields[i], 2, false));
        if (!valid) {
            ADD_FAILURE() << "not a row: " << line;
            continue;
        }
        Row r;
        r.name = fields[0];
        for (int i = 0; i < 5; ++i)
            r.value[i] = fields[static_cast<std::size_t>(i) + 1];
        result[channel].push_back(r);
    }
    return result;
}

double truth_db(int k, double a2, double a3)
{
    const double A = kAmplitude;
    const double fundamental = A + 3 * a3 * A * A * A / 4;
    const double h = k == 2 ? std::fabs(a2) * A * A / 2 : std::fabs(a3) * A * A * A / 4;
    return 20 * std::log10(h / fundamental);
}

bool in_checked_range(const Row& r)
{
    const double f = std::stod(r.name);
    return f >= 100 && f <= 5000;
}

const std::vector<std::string> kBands48k = {"20",   "25",   "31.5", "40",   "50",   "63",    "80",    "100",
                                            "125",  "160",  "200",  "250",  "315",  "400",   "500",   "630",
                                            "800",  "1000", "1250", "1600", "2000", "2500",  "3150",  "4000",
                                            "5000", "6300", "8000", "10000", "12500", "16000", "20000"};

class IrmeterDistortion : public ::testing::Test {
protected:
    std::string make_room(const std::vector<std::string>& args)
    {
        const std::string room = dir.file("room.wav");
        std::vector<std::string> argv = {SIMCARD_ROOMGEN, room};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult made = run_program(argv);
        EXPECT_EQ(made.status, 0) << made.err;
        return room;
    }
    // One measurement; a run that met dropouts is retried as the machine's
    // doing (real_time.h).
    RunResult measure(const std::string& card_settings, const std::vector<std::string>& args)
    {
        RunResult result;
        run_in_real_time([&](RealTimeAttempt& attempt) {
            SimulatedCard card(card_settings);
            std::vector<std::string> argv = {program_path("irmeter")};
            argv.insert(argv.end(), args.begin(), args.end());
            result = run_program(argv, {card.environment()}, 120.0, dir.path());
            if (result.err.find("dropouts during the measurement") != std::string::npos)
                attempt.disturbed_by("dropouts during the measurement");
        });
        return result;
    }
    TempDir dir;
};

// Two loudspeakers, each a direct sound alone, a 2nd and a 3rd order
// nonlinearity, the noise of a good converter, at 48 and 96 kHz: every row
// from 100 Hz to 5 kHz of both channels within 1 dB of the truth; the
// exported sweep and the files as without --e; the linear response is the
// room.
TEST_F(IrmeterDistortion, IdentityRoomGivesTheAnalyticHarmonicsOnBothChannels)
{
    struct Case {
        int rate;
        double a2, a3;
        const char* delays;  // roomgen's Delay:Level of both loudspeakers
    };
    for (const Case& k : {Case{48000, 0.1, 0.2, "40:0.9 260:0.6"}, Case{96000, -0.2, 0.3, "80:0.7 530:0.8"}}) {
        SCOPED_TRACE(testing::Message() << k.rate << " Hz, a2 " << k.a2 << ", a3 " << k.a3);
        const int period = k.rate == 48000 ? 32768 : 65536;  // Interval 0: the swept sine's length
        const std::string d(k.delays);
        const std::string room_file = make_room({"--e", std::to_string(k.rate), "1200", "0", "1", d.substr(0, d.find(' ')),
                                                 d.substr(d.find(' ') + 1)});
        char settings[200];
        std::snprintf(settings, sizeof settings, "latency 300\nnoise 0.000122\ndistortion_a2 %g\ndistortion_a3 %g\n", k.a2,
                      k.a3);
        const RunResult r = measure(std::string(settings) + "room \"" + room_file + "\"",
                                    {"--ems", std::to_string(k.rate), "0", "1", "response.wav", "impulse.wav", "inverse.wav"});
        ASSERT_EQ(r.status, 0) << r.err;
        if (r.err.find("dropouts") != std::string::npos)
            return;  // skipped by the real-time watch

        const auto t = tables(r.out);
        ASSERT_EQ(t.size(), 2u) << r.out;
        EXPECT_EQ(r.out.rfind("# channel 0\n", 0), 0u);
        for (int c = 0; c < 2; ++c) {
            const std::vector<Row>& rows = t.at(c);
            // 20 Hz up to the highest band below half the rate.
            ASSERT_EQ(rows.size(), k.rate == 48000 ? kBands48k.size() : kBands48k.size() + 3) << "channel " << c;
            double largest_thd = 0;
            std::vector<std::string> largest_at;  // rows that print the largest THD
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const Row& row = rows[i];
                if (i < kBands48k.size()) {
                    EXPECT_EQ(row.name, kBands48k[i]);
                }
                // Above the sweep (half the rate) no harmonic is measured.
                const double hi = std::stod(row.name) * std::pow(10.0, 0.05);
                for (int h = 2; h <= 5; ++h) {
                    if (h * hi > k.rate / 2) {
                        EXPECT_EQ(row.value[h - 2], "-") << row.name << " H" << h;
                    }
                }
                if (row.value[4] != "-" && std::stod(row.value[4]) >= largest_thd) {
                    if (std::stod(row.value[4]) > largest_thd)
                        largest_at.clear();
                    largest_thd = std::stod(row.value[4]);
                    largest_at.push_back(row.name);
                }
                if (!in_checked_range(row))
                    continue;
                ASSERT_NE(row.value[0], "-") << row.name;
                ASSERT_NE(row.value[1], "-") << row.name;
                EXPECT_NEAR(std::stod(row.value[0]), truth_db(2, k.a2, k.a3), 1.0) << "channel " << c << ", " << row.name;
                EXPECT_NEAR(std::stod(row.value[1]), truth_db(3, k.a2, k.a3), 1.0) << "channel " << c << ", " << row.name;
                for (int h = 4; h <= 5; ++h)
                    EXPECT_TRUE(row.value[h - 2] == "-" || std::stod(row.value[h - 2]) < -80) << row.name << " H" << h;
            }
            if (k.rate == 96000) {
                EXPECT_EQ(rows.back().name, "40000");
            }
            // The --m line of the channel names the largest THD of its table
            // (one of the rows that print it, where rounding makes a tie).
            const auto lines = split_lines(r.err);
            bool named = false;
            for (const std::string& at : largest_at) {
                char line[160];
                std::snprintf(line, sizeof line, "%s: channel %d: largest THD %.2f %% at %s Hz",
                              program_path("irmeter").c_str(), c, largest_thd, at.c_str());
                named = named || std::find(lines.begin(), lines.end(), std::string(line)) != lines.end();
            }
            EXPECT_TRUE(named) << "channel " << c << ", largest THD " << largest_thd << "\n" << r.err;
        }

        // The files are those of a measurement without --e, in length and layout.
        int rate = 0;
        const auto response = load(dir.file("response.wav"), &rate);
        const auto impulse = load(dir.file("impulse.wav"));
        EXPECT_EQ(rate, k.rate);
        ASSERT_EQ(response.size(), 2u);
        ASSERT_EQ(response[0].size(), static_cast<std::size_t>(period));
        ASSERT_EQ(impulse[0].size(), static_cast<std::size_t>(period));
        EXPECT_EQ(load(dir.file("inverse.wav"))[0].size(), static_cast<std::size_t>(period));
        const auto sweep = load(dir.file("Irmeter.wav"));
        EXPECT_EQ(sweep[0].size(), static_cast<std::size_t>(3 * period / 4));
        EXPECT_EQ(load(dir.file("IrmeterInverse.wav"))[0].size(), static_cast<std::size_t>(period));
        double peak = 0;
        for (double v : sweep[0])
            peak = std::max(peak, std::fabs(v));
        EXPECT_NEAR(peak, kAmplitude, 1e-3);

        // The linear response carries neither the harmonics nor their stretch.
        const auto room = load(room_file);
        for (int c = 0; c < 2; ++c)
            EXPECT_GE(periodic_correlation(impulse[static_cast<std::size_t>(c)], room[static_cast<std::size_t>(c)], period),
                      0.9999)
                << "channel " << c;
    }
}

// A reverberant room at 96 kHz: a third harmonic alone, whose reverberation
// reaches the second harmonic's window; no row may take it for a second
// harmonic. The linear response is still the room's.
TEST_F(IrmeterDistortion, ReverberantRoomAt96kHzTellsWhatCannotBeSeparated)
{
    const std::string room_file = make_room({"96000", "48000", "0.3", "9", "300:0.4", "1060:0.3"});
    const RunResult r = measure("latency 1034\nnoise 0.000122\ndistortion_a3 -0.3\nroom \"" + room_file + "\"",
                                {"--e", "96000", "1", "1", "response.wav", "impulse.wav", "inverse.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (r.err.find("dropouts") != std::string::npos)
        return;
    const auto t = tables(r.out);
    ASSERT_EQ(t.size(), 2u) << r.out;
    const auto impulse = load(dir.file("impulse.wav"));
    const auto room = load(room_file);
    for (int c = 0; c < 2; ++c) {
        const std::vector<Row>& rows = t.at(c);
        ASSERT_EQ(rows.back().name, "40000");
        std::vector<double> third;
        for (const Row& row : rows) {
            EXPECT_EQ(row.value[0], "-") << "channel " << c << ", " << row.name;
            if (in_checked_range(row) && row.value[1] != "-")
                third.push_back(std::stod(row.value[1]));
        }
        // Coloured by the room, row by row, but right on the whole.
        ASSERT_GE(third.size(), 10u) << "channel " << c;
        std::nth_element(third.begin(), third.begin() + static_cast<long>(third.size() / 2), third.end());
        EXPECT_NEAR(third[third.size() / 2], truth_db(3, 0, -0.3), 2.0) << "channel " << c;
        EXPECT_GE(periodic_correlation(impulse[static_cast<std::size_t>(c)], room[static_cast<std::size_t>(c)], 96000), 0.9999)
            << "channel " << c;
    }
}

// Without distortion no harmonic stands out: every one is "-" or 80 dB
// below the fundamental from 100 Hz to 5 kHz, and the linear response is
// exact. The card's playback truncates to 16 bits, which makes odd
// harmonics of its own near -90 dB; in the lowest rows a room's colouring
// can lift them by 10 dB.
TEST_F(IrmeterDistortion, NoDistortionNoHarmonics)
{
    const std::string room_file = make_room({"48000", "12000", "0.2", "3", "150:0.5", "530:-0.4"});
    const RunResult r = measure("latency 517\nnoise 0.000122\nroom \"" + room_file + "\"",
                                {"--em", "48000", "1", "2", "response.wav", "impulse.wav", "inverse.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (r.err.find("dropouts") != std::string::npos)
        return;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    const auto t = tables(r.out);
    ASSERT_EQ(t.size(), 2u) << r.out;
    for (const auto& [c, rows] : t)
        for (const Row& row : rows)
            for (int k = 2; k <= 5; ++k)
                EXPECT_TRUE(row.value[k - 2] == "-" || std::stod(row.value[k - 2]) < (in_checked_range(row) ? -80.0 : -70.0))
                    << "channel " << c << ", " << row.name << " H" << k << ": " << row.value[k - 2];
    const auto impulse = load(dir.file("impulse.wav"));
    const auto room = load(room_file);
    const auto lines = split_lines(r.err);
    for (int c = 0; c < 2; ++c) {
        const Channel& ir = impulse[static_cast<std::size_t>(c)];
        EXPECT_GE(periodic_correlation(ir, room[static_cast<std::size_t>(c)], 48000), 0.99999);
        // The report reads the noise outside the cleared stretch of the
        // harmonics: its ratio is the channel's peak over the noise where
        // the file holds nothing else, half a period after the direct sound.
        const std::string report = program_path("irmeter") + ": channel " + std::to_string(c) + ": delay ";
        const auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(report, 0) == 0; });
        ASSERT_NE(at, lines.end()) << r.err;
        const std::size_t ratio = at->find("impulse-to-noise ratio ");
        ASSERT_NE(ratio, std::string::npos) << *at;
        const std::string value = at->substr(ratio + 23);
        ASSERT_NE(value[0], '>') << *at;
        double peak = 0, energy = 0;
        for (double v : ir)
            peak = std::max(peak, std::fabs(v));
        for (int i = 24000; i < 30000; ++i)
            energy += ir[static_cast<std::size_t>(i)] * ir[static_cast<std::size_t>(i)];
        EXPECT_NEAR(std::stod(value), 20 * std::log10(peak / std::sqrt(energy / 6000)), 1.5) << *at;
    }
}

}  // namespace
