// SPDX-License-Identifier: GPL-3.0-or-later
// decaycurve run as users run it: the real binary on WAVE and raw files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "program_checks.h"
#include "wave_files.h"

namespace {

using Signal = std::vector<double>;
using Table = std::vector<std::vector<double>>;  // rows of (time, channel values...)

// An empty workdir is passed on as it is; tests that give relative input paths pass the scratch
// folder, so that the program resolves them there.
RunResult decaycurve(const std::vector<std::string>& args, const std::string& workdir = {})
{
    return run_built("decaycurve", args, workdir);
}

// Writes the samples as a headerless block of 8-byte doubles in the host's byte order, which the
// tests then read with --f.
void write_doubles(const std::string& path, const Signal& x)
{
    std::vector<std::uint8_t> bytes(x.size() * sizeof(double));
    // An empty vector may return a null data pointer, and memcpy must not be given one even for
    // zero bytes. The empty file is still written.
    if (!x.empty())
        std::memcpy(bytes.data(), x.data(), bytes.size());
    write_file_bytes(path, bytes);
}

// The 16-bit twin of write_doubles: two bytes per sample in host byte order, no header, read with
// --p.
void write_pcm(const std::string& path, const std::vector<std::int16_t>& x)
{
    std::vector<std::uint8_t> bytes(x.size() * 2);
    if (!x.empty())
        std::memcpy(bytes.data(), x.data(), bytes.size());
    write_file_bytes(path, bytes);
}

// Each output line becomes one row, and a row ends at the first word that does not parse as a
// number. A blank or purely textual line therefore gives an empty row, which is why callers check
// sizes before indexing.
Table parse_table(const std::string& out)
{
    Table rows;
    for (const auto& line : split_lines(out)) {
        std::istringstream in(line);
        std::vector<double> row;
        for (double v; in >> v;)
            row.push_back(v);
        rows.push_back(row);
    }
    return rows;
}

// The decay curve by the textbook definition, summed backwards like the
// program so that the printed digits can be compared character for character.
Signal reference_curve(const Signal& x)
{
    Signal curve(x.size());
    double e = 0.0;
    // The test comes before the decrement, so the unsigned index runs from size-1 down to 0 and an
    // empty signal never enters the loop.
    for (std::size_t i = x.size(); i-- > 0;) {
        // Each entry holds the energy from that sample to the end, its own included. For {1, 0.5,
        // 0.25} the sums are 0.0625, 0.3125 and 1.3125 from the back, giving 1, 0.238095 and
        // 0.047619 after the division by the total.
        e += x[i] * x[i];
        curve[i] = e;
    }
    // A silent signal has a total of 0; the test yields a curve of zeros where 0/0 would give NaN.
    for (auto& v : curve)
        v = e > 0.0 ? v / e : 0.0;
    return curve;
}

// Builds the exact text expected on standard output. The row count comes from channels[0], so
// there must be at least one channel and none shorter than the first.
std::string reference_table(const std::vector<Signal>& channels, int rate)
{
    std::vector<Signal> curves;
    for (const auto& x : channels)
        curves.push_back(reference_curve(x));
    std::string text;
    // Even the largest double under "%f" needs 309 digits, a point, six decimals, a sign and the
    // four spaces, 321 characters in all, so a cell cannot be cut short.
    char cell[400];
    for (std::size_t i = 0; i < channels[0].size(); ++i) {
        // The index is multiplied by the sample period instead of being divided by the rate. The
        // two can differ in the last bit, which matters when text is compared exactly.
        std::snprintf(cell, sizeof cell, "    %f", static_cast<double>(i) * (1.0 / rate));
        text += cell;
        for (const auto& c : curves) {
            std::snprintf(cell, sizeof cell, "    %g", c[i]);
            text += cell;
        }
        text += '\n';
    }
    return text;
}

// Values of one channel column of a table.
Signal column(const Table& t, std::size_t channel)
{
    // Index 0 of a row is the time, hence the +1 below. A row without that channel makes at()
    // throw instead of reading past its end.
    Signal v;
    for (const auto& row : t)
        v.push_back(row.at(channel + 1));
    return v;
}

// Two kinds carry a WAVE header and two are raw, so the raw ones also need an option telling the
// program how to read them.
enum class Kind { wave16, wave32, pcm, dbl };

// The name serves both as the suffix of the generated test and as the text printed for a failing
// parameter.
struct KindCase {
    Kind kind;
    const char* name;
};

// GoogleTest picks this operator up to print the parameter; without it a failure would show the
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const KindCase& c) { return out << c.name; }

// Writes an impulse signal (heights well inside 16-bit range) in the given
// kind of file and returns the arguments that make decaycurve read it.
std::vector<std::string> impulse_file(const TempDir& dir, Kind kind, const Signal& x)
{
    // Both WAVE kinds use the same file name and differ only in the last argument to write_wave.
    // Repeated calls in one folder overwrite the earlier input.
    switch (kind) {
    case Kind::wave16:
        write_wave(dir.file("in.wav"), {x}, 48000, 1);
        return {dir.file("in.wav")};
    case Kind::wave32:
        write_wave(dir.file("in.wav"), {x}, 48000, 3);
        return {dir.file("in.wav")};
    case Kind::pcm: {
        std::vector<std::int16_t> v;
        // Scaling by 16384 keeps the test heights exact: 0.5 becomes 8192 and -0.25 becomes -4096.
        // The common factor cancels in the curve, so the expected values are the same as for the
        // other kinds.
        for (double s : x)
            v.push_back(static_cast<std::int16_t>(s * 16384));
        write_pcm(dir.file("in.pcm"), v);
        return {"--p", dir.file("in.pcm")};
    }
    case Kind::dbl:
        write_doubles(dir.file("in.dbl"), x);
        return {"--f", dir.file("in.dbl")};
    }
    // Reached only for a value outside the enumeration, since every case returns by itself.
    return {};
}

// Holds no state of its own; it only hands the KindCase to the tests, which run once for each kind
// of file.
class DecayImpulses : public ::testing::TestWithParam<KindCase> {};

// All the energy sits in one sample, so the remaining share is exactly 1 up to and including that
// row and exactly 0 after it. With k = 7, rows 0 to 7 are 1 and rows 8 to 39 are 0.
TEST_P(DecayImpulses, SingleImpulseIsAStep)
{
    TempDir dir;
    constexpr int n = 40;
    // The end positions matter: at 0 the curve drops right after the first row, and at n - 1 it
    // never drops.
    for (int k : {0, 7, n - 1}) {
        Signal x(n, 0.0);
        x[k] = 0.5;
        const auto r = decaycurve(impulse_file(dir, GetParam().kind, x));
        ASSERT_EQ(r.status, 0) << r.err;
        const Table t = parse_table(r.out);
        ASSERT_EQ(t.size(), std::size_t{n});
        for (int i = 0; i < n; ++i) {
            // Time plus one channel; checked fatally because the next line indexes the second
            // cell.
            ASSERT_EQ(t[i].size(), 2u);
            EXPECT_EQ(t[i][1], i <= k ? 1.0 : 0.0) << "impulse at " << k << ", row " << i;
        }
    }
}

// Opposite signs show that the samples are squared, not summed. The total is 0.0625 + 0.0625 =
// 0.125, so once row 0 is passed 0.0625 remains, exactly half, up to and including row k.
TEST_P(DecayImpulses, TwoEqualImpulsesGiveHalf)
{
    TempDir dir;
    constexpr int n = 30;
    constexpr int k = 12;
    Signal x(n, 0.0);
    x[0] = -0.25;
    x[k] = 0.25;
    const auto r = decaycurve(impulse_file(dir, GetParam().kind, x));
    ASSERT_EQ(r.status, 0) << r.err;
    const Table t = parse_table(r.out);
    ASSERT_EQ(t.size(), std::size_t{n});
    EXPECT_EQ(t[0][1], 1.0);
    for (int i = 1; i <= k; ++i)
        EXPECT_EQ(t[i][1], 0.5) << "row " << i;
    for (int i = k + 1; i < n; ++i)
        EXPECT_EQ(t[i][1], 0.0) << "row " << i;
}

// The last argument turns the case name into the test's suffix, so names must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Files, DecayImpulses,
                         ::testing::Values(KindCase{Kind::wave16, "wave16"}, KindCase{Kind::wave32, "wave32"},
                                           KindCase{Kind::pcm, "pcm"}, KindCase{Kind::dbl, "double"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Every character of the table: "    %f" for the time, "    %g" per channel,
// a silent channel printing 0, and the WAVE header's rate in the time column
// even when a rate argument is given.
TEST(DecayTable, MatchesPrintfOfTheIntegralCharacterForCharacter)
{
    TempDir dir;
    // A fixed seed repeats the same noise on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.2);
    constexpr int n = 3000;
    // Channel 1 is never filled and stays silent between two decaying ones, so its zeros must not
    // disturb its neighbours' columns.
    std::vector<Signal> x(3, Signal(n, 0.0));
    for (int i = 0; i < n; ++i) {
        x[0][i] = noise(rng) * std::exp(-i / 300.0);
        x[2][i] = noise(rng) * std::exp(-i / 900.0);
    }
    write_wave(dir.file("in.wav"), x, 22050);
    // The reference starts from the samples read back, because rounding to float32 could change
    // printed digits against the original doubles.
    const auto stored = read_wave_channels(dir.file("in.wav"));  // as float32 on disk
    // The competing rate shows up in row 1 already: 22050 Hz prints 0.000045 there, while 44100 Hz
    // would print 0.000023.
    const auto r = decaycurve({dir.file("in.wav"), "44100"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, reference_table(stored, 22050));
    EXPECT_EQ(r.out.find("nan"), std::string::npos);
}

TEST(DecayTable, RawInputDefaultsTo44100AndTakesTheRateArgument)
{
    TempDir dir;
    write_doubles(dir.file("in.dbl"), {1.0, 0.5, 0.25});
    const auto plain = split_lines(decaycurve({"--f", dir.file("in.dbl")}).out);
    ASSERT_EQ(plain.size(), 3u);
    // Twelve characters cover the four spaces and the time. One period at 44100 Hz is 0.0000227 s,
    // which rounds to 0.000023.
    EXPECT_EQ(plain[1].substr(0, 12), "    0.000023");
    // Here the option follows the file and the rate and is a capital letter; 1/8000 s prints as
    // 0.000125.
    const auto r8k = split_lines(decaycurve({dir.file("in.dbl"), "8000", "--F"}).out);
    ASSERT_EQ(r8k.size(), 3u);
    EXPECT_EQ(r8k[1].substr(0, 12), "    0.000125");
}

// An input without samples has no curve: refused, nothing printed.
TEST(DecayTable, EmptyInputIsRefused)
{
    TempDir dir;
    write_wave(dir.file("empty.wav"), {Signal{}, Signal{}}, 48000);
    write_pcm(dir.file("empty.pcm"), {});
    write_doubles(dir.file("empty.dbl"), {});
    const std::vector<std::vector<std::string>> cases = {
        {dir.file("empty.wav")}, {"--p", dir.file("empty.pcm")}, {"--f", dir.file("empty.dbl")}};
    for (const auto& args : cases) {
        const auto r = decaycurve(args);
        EXPECT_EQ(r.status, 1) << args.back() << r.err;
        // The file is the last argument in each case, so args.back() is the path that the message
        // must name.
        EXPECT_NE(r.err.find(": the input holds no samples ... " + args.back() + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << args.back();
    }
}

TEST(DecayTable, PcmWinsOverDouble)
{
    TempDir dir;
    // As PCM: 8 samples with one impulse at 5; as doubles: 2 samples.
    std::vector<std::int16_t> v(8, 0);
    // The sixteen bytes written would also pass as two doubles, so the number of rows tells which
    // reader was used.
    v[5] = 1000;
    write_pcm(dir.file("in.raw"), v);
    const auto r = decaycurve({"--f", "--p", dir.file("in.raw")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("pcm_read() is reading 8 samples"), std::string::npos);
    // The impulse at index 5 belongs to its own row, which gives six ones (rows 0 to 5) and then
    // two zeros.
    EXPECT_EQ(column(parse_table(r.out), 0), (Signal{1, 1, 1, 1, 1, 1, 0, 0}));
}

// The slope of the curve in dB is -60 dB per RT60 for an exponential decay.
TEST(DecayTable, SlopeOfAnExponentialDecayGivesItsRt60)
{
    TempDir dir;
    constexpr int rate = 16000;
    for (double rt60 : {0.25, 0.6}) {
        std::mt19937 rng(11);
        std::normal_distribution<double> noise(0.0, 0.1);
        // Twice the RT60 makes the signal fall by about 120 dB, so cutting it off there hardly
        // bends the curve in the fitted range. For 0.25 s this is 8000 samples.
        const int n = static_cast<int>(2.0 * rt60 * rate);
        Signal x(n);
        for (int i = 0; i < n; ++i)
            x[i] = noise(rng) * std::pow(10.0, -3.0 * i / (rt60 * rate));  // -60 dB at rt60 in energy
        write_wave(dir.file("decay.wav"), {x}, rate);
        const auto r = decaycurve({dir.file("decay.wav")});
        ASSERT_EQ(r.status, 0) << r.err;
        const Table t = parse_table(r.out);
        ASSERT_EQ(t.size(), std::size_t(n));
        // Least-squares line through the -5 .. -35 dB part of the curve.
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        int m = 0;
        for (const auto& row : t) {
            // A row printed as 0 gives minus infinity here, which the lower limit then drops.
            const double db = 10.0 * std::log10(row[1]);
            if (db > -5.0 || db < -35.0)
                continue;
            sx += row[0];
            sy += db;
            sxx += row[0] * row[0];
            sxy += row[0] * db;
            ++m;
        }
        // Guards the fit against too few points; 30 dB of decay at an RT60 of 0.25 s should span
        // about 2000 rows.
        ASSERT_GT(m, 100);
        const double slope = (m * sxy - sx * sy) / (m * sxx - sx * sx);  // dB per second
        // For an RT60 of 0.25 s the slope should be near -240 dB per second, and -60 / -240 gives
        // 0.25 back. The 3 % margin leaves room for the randomness of the noise.
        EXPECT_NEAR(-60.0 / slope, rt60, 0.03 * rt60);
    }
}

// The debug file is the signal as read, beside the input, and the curve is
// computed from it after the write has clipped it.
TEST(DecayDebug, FileBesideTheInputHoldsTheSignalAsRead)
{
    TempDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    // Only -2.0 lies beyond full scale, so it is the one sample that a clipping write changes.
    const Signal x = {0.5, -2.0, 1.0, 0.25};
    write_doubles(dir.file("sub/a.raw"), x);

    const auto plain = decaycurve({"--f", "sub/a.raw"}, dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_FALSE(file_exists(dir.file("sub/DEBUG_a.raw.wav")));
    EXPECT_EQ(plain.out, reference_table({x}, 44100));

    const auto debug = decaycurve({"--df", "sub/a.raw"}, dir.path());
    ASSERT_EQ(debug.status, 0) << debug.err;
    ASSERT_TRUE(file_exists(dir.file("sub/DEBUG_a.raw.wav")));
    // The prefix must go before the file name, not before the whole relative path, which would
    // point into a folder called DEBUG_sub.
    EXPECT_FALSE(file_exists(dir.file("DEBUG_sub")));
    const Signal clipped = {0.5, -1.0, 1.0, 0.25};
    const auto written = read_wave_channels(dir.file("sub/DEBUG_a.raw.wav"));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], clipped);
    EXPECT_EQ(debug.out, reference_table({clipped}, 44100));
    // Clipping lowers the total energy from 5.3125 to 2.3125, so row 1 goes from 0.952941 to
    // 0.891892 and the two tables cannot agree.
    EXPECT_NE(debug.out, plain.out);

    // Normalised, nothing is clipped: the curve is the same with and
    // without the debug file, which holds the normalised signal.
    const auto norm = decaycurve({"--f", "--n", dir.file("sub/a.raw"), "8000"});
    const auto norm_debug = decaycurve({"--fnd", dir.file("sub/a.raw"), "8000"});
    ASSERT_EQ(norm_debug.status, 0) << norm_debug.err;
    EXPECT_EQ(norm.out, norm_debug.out);
    // Normalising divides by the peak of 2, so -2.0 lands on -1.0, just within full scale.
    EXPECT_EQ(norm.out, reference_table({{0.25, -1.0, 0.5, 0.125}}, 8000));
    // This is the same path as in the clipped run above, so the new contents also show that the
    // old debug file was replaced.
    const auto normalised = read_wave_channels(dir.file("sub/DEBUG_a.raw.wav"));
    EXPECT_EQ(normalised[0], (Signal{0.25, -1.0, 0.5, 0.125}));
}

TEST(DecayDebug, InputInTheWorkingFolderAndPcm)
{
    TempDir dir;
    // 16384 and -32768 are read as 0.5 and -1.0, dividing by 32768, so the lowest 16-bit value
    // sits exactly at full scale.
    write_pcm(dir.file("b.pcm"), {16384, -32768, 0});
    const auto r = decaycurve({"--dp", "b.pcm"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto written = read_wave_channels(dir.file("DEBUG_b.pcm.wav"));
    EXPECT_EQ(written.at(0), (Signal{0.5, -1.0, 0.0}));
    // PCM is never beyond full scale, so the debug write changes nothing.
    EXPECT_EQ(r.out, decaycurve({"--p", "b.pcm"}, dir.path()).out);
}

TEST(DecayDebug, WaveInputWritesNoDebugFile)
{
    TempDir dir;
    write_wave(dir.file("w.wav"), {{1.0, 0.5}}, 48000);
    const auto r = decaycurve({"--d", "w.wav"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The name checked is the one a raw input would get: prefix, full file name, then another
    // .wav.
    EXPECT_FALSE(file_exists(dir.file("DEBUG_w.wav.wav")));
}

// Samples whose squares overflow a double still give the curve of the same
// signal at an ordinary scale.
TEST(DecayTable, HugeAndTinySamplesGiveTheSameCurve)
{
    TempDir dir;
    const Signal x = {0.3, -0.7, 0.2, 0.05, -0.01};
    write_doubles(dir.file("x.dbl"), x);
    const auto base = decaycurve({"--f", dir.file("x.dbl")});
    ASSERT_EQ(base.out, reference_table({x}, 44100));
    // Squared, these factors become 2^1400 and 2^-1400, beyond the largest double and below the
    // smallest. Being powers of two, they change only the exponents of the samples, so the output
    // can be compared exactly.
    for (double scale : {0x1p700, 0x1p-700}) {
        Signal y = x;
        for (auto& v : y)
            v *= scale;
        write_doubles(dir.file("y.dbl"), y);
        const auto r = decaycurve({"--f", dir.file("y.dbl")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, base.out) << "scale " << scale;
    }
}

// The message may stand anywhere in the error output, so a case can leave out the program name in
// front of it.
struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;  // expected on standard error
};

TEST(DecayRefusals, Table)
{
    TempDir dir;
    write_doubles(dir.file("nan.dbl"), {0.5, std::nan(""), 0.1});
    write_doubles(dir.file("inf.dbl"), {0.5, HUGE_VAL, 0.1});
    write_doubles(dir.file("ok.dbl"), {0.5, 0.1});
    // The rate cases use a readable file, so only the rate can cause the refusal. They expect
    // status 2, bad contents or a missing raw file 1, and a WAVE file that cannot be read 255.
    const std::vector<RefusalCase> cases = {
        {"zero rate", {"--f", dir.file("ok.dbl"), "0"}, 2, ": the sampling rate must be a positive number of Hz ... 0\n"},
        {"negative rate", {"--p", dir.file("ok.dbl"), "-5"}, 2, "positive number of Hz ... -5\n"},
        {"not a number", {"--f", dir.file("nan.dbl")}, 1, ": the input holds samples that are not finite numbers"},
        {"infinite", {"--f", dir.file("inf.dbl")}, 1, "not finite numbers"},
        {"missing raw", {"--p", dir.file("none.pcm")}, 1, "SOUND LIB: Could not open the PCM file"},
        {"missing wave", {dir.file("none.wav")}, 255, "SOUND LIB: Can not open file"},
        {"not a wave", {dir.file("ok.dbl")}, 255, "SOUND LIB: "},
    };
    for (const auto& c : cases) {
        const auto r = decaycurve(c.args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        // A refusal must come before the first row is printed, or a caller reading standard output
        // would take a partial table for a result.
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST(DecayUsage, QuestionMarkPrintsTheWholeText)
{
    // The question mark works inside a word with another option letter and without any input file.
    // The text goes to standard error with status 0.
    const auto r = decaycurve({"--m?"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    const std::string name = program_path("decaycurve");
    const auto lines = split_lines(r.err);
    // Fatal, because the checks below index lines up to 15.
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], "Version 2010.12.24.01");
    EXPECT_EQ(lines[1], "Syntax: " + name + " [options] <file> [rate]");
    EXPECT_EQ(lines[9], "    --d    : output debugging information");
    EXPECT_EQ(lines[10], "    --r    : print the room-acoustic parameters (EDT, T20, T30, C50, C80, D50) by octave band");
    EXPECT_EQ(lines[11], "    --m    : display progressing message");
    EXPECT_EQ(lines[15], "             This parameter is ignored when WAVE data is specified.");
    EXPECT_EQ(r.err.substr(r.err.size() - 2), "\n\n");
}

TEST(DecayUsage, EmptyOptionWordAndMessageFlagChangeNothing)
{
    TempDir dir;
    write_doubles(dir.file("x.dbl"), {0.5, 0.25, 0.1});
    const auto base = decaycurve({"--f", dir.file("x.dbl")});
    // An empty option word stands both before and after the file, and M is given as a capital.
    // Standard error must match too, so the message flag may not add text here.
    const auto r = decaycurve({"--", "--fM", dir.file("x.dbl"), "--"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, base.out);
    EXPECT_EQ(r.err, base.err);
}

}  // namespace
