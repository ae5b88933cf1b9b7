// SPDX-License-Identifier: GPL-3.0-or-later
// firrun and the level of its samples: a silent result, samples that are
// not finite or beyond a float file's range, --k's plain gain clipped, and
// a result too quiet to take from a pipe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "firrun_checks.h"
#include "process.h"
#include "program_checks.h"
#include "reference_signals.h"
#include "wave_files.h"

using namespace firrun_checks;

namespace {

// A one-channel float WAVE assembled byte by byte, of 32-bit or (wide)
// 64-bit samples, so it may hold values the suite's writer would never
// store.
template <typename Sample>
void write_raw_wave(const std::string& path, const std::vector<Sample>& samples)
{
    constexpr std::uint32_t bytes = sizeof(Sample);
    auto put = [](std::vector<std::uint8_t>& b, std::uint64_t v, int count) {
        for (int i = 0; i < count; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F'};
    const auto data = static_cast<std::uint32_t>(samples.size() * bytes);
    put(b, 36 + data, 4);
    for (char ch : std::string("WAVEfmt "))
        b.push_back(static_cast<std::uint8_t>(ch));
    put(b, 16, 4);
    put(b, 3, 2);
    put(b, 1, 2);
    put(b, 48000, 4);
    put(b, 48000 * bytes, 4);
    put(b, bytes, 2);
    put(b, 8 * bytes, 2);
    for (char ch : std::string("data"))
        b.push_back(static_cast<std::uint8_t>(ch));
    put(b, data, 4);
    for (Sample x : samples) {
        std::uint64_t v = 0;
        std::memcpy(&v, &x, bytes);
        put(b, v, static_cast<int>(bytes));
    }
    write_file_bytes(path, b);
}

void write_raw_float_wave(const std::string& path, const std::vector<float>& samples) { write_raw_wave(path, samples); }
void write_raw_double_wave(const std::string& path, const std::vector<double>& samples) { write_raw_wave(path, samples); }

TEST_F(Firrun, SilentResultIsWrittenUnscaledWithAWarning)
{
    write_wave(kernel_, {noise(50, 12)});
    write_wave(input_, {Signal(400, 0.0), Signal(400, 0.0)});
    const RunResult r = firrun({kernel_, input_, output_});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, program_path("firrun") + ": warning: the result is silent; it was not normalised\n");
    const SoundPtr out(wave_read(output_.c_str()));
    ASSERT_EQ(out->nsample, 450);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 450; ++i)
            ASSERT_EQ(out->buffs[c][i], 0.0);
}

TEST_F(Firrun, RefusedInputs)
{
    write_wave(kernel_, {noise(50, 13)});
    const RunResult missing = firrun({kernel_, dir_.file("none.wav"), output_});
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.err, "SOUND LIB: Can not open file ... " + dir_.file("none.wav") + "\n");
    EXPECT_FALSE(file_exists(output_));

    std::vector<float> samples(64, 0.25f);
    samples[10] = std::numeric_limits<float>::infinity();
    write_raw_float_wave(input_, samples);
    const RunResult inf = firrun({kernel_, input_, output_});
    EXPECT_EQ(inf.status, 1);
    EXPECT_EQ(inf.err, program_path("firrun") + ": " + input_ + " holds samples that are not finite numbers\n");
    EXPECT_FALSE(file_exists(output_));

    samples[10] = std::numeric_limits<float>::quiet_NaN();
    write_raw_float_wave(kernel_, samples);
    write_wave(input_, {noise(50, 14)});
    const RunResult nan = firrun({kernel_, input_, output_});
    EXPECT_EQ(nan.status, 1);
    EXPECT_EQ(nan.err, program_path("firrun") + ": " + kernel_ + " holds samples that are not finite numbers\n");
}

// Each refusal names what it refuses, fails, and leaves no output.
TEST_F(Firrun, EmptyAndOutOfRangeInputsAreRefused)
{
    const std::string program = program_path("firrun");
    Signal spike = noise(20000, 60);
    spike[20000 - 3] = 1e308;  // the rest of the block would vanish beside it
    struct Case {
        const char* name;
        std::vector<Signal> kernel;  // empty: kernel_raw instead
        std::vector<double> kernel_raw;
        std::vector<Signal> input;
        std::vector<double> input_raw;
        std::string err;  // "%k" and "%i" name the kernel and input files
    };
    const std::vector<Case> cases = {
        {"empty kernel", {Signal{}}, {}, {noise(100, 61)}, {}, "%p: %k holds no samples\n"},
        {"empty input", {noise(30, 62)}, {}, {Signal{}, Signal{}}, {}, "%p: %i holds no samples\n"},
        {"largest doubles", {noise(30, 63)}, {}, {}, std::vector<double>(5000, 1.7e308),
         "%p: %i holds samples beyond the range of a float WAVE file\n"},
        {"alternating largest doubles", {noise(30, 63)}, {}, {}, {1.7e308, -1.7e308, 1.7e308, -1.7e308},
         "%p: %i holds samples beyond the range of a float WAVE file\n"},
        {"one huge sample in noise", {noise(30, 64)}, {}, {}, spike,
         "%p: %i holds samples beyond the range of a float WAVE file\n"},
        {"huge kernel", {}, {0.5, 1e300, 0.25}, {noise(100, 65)}, {},
         "%p: %k holds samples beyond the range of a float WAVE file\n"},
    };
    for (const Case& c : cases) {
        if (c.kernel.empty())
            write_raw_double_wave(kernel_, c.kernel_raw);
        else
            write_wave(kernel_, c.kernel);
        if (c.input.empty())
            write_raw_double_wave(input_, c.input_raw);
        else
            write_wave(input_, c.input);
        for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--k"}}) {
            std::vector<std::string> args = options;
            args.insert(args.end(), {kernel_, input_, output_});
            const RunResult r = firrun(args);
            std::string want = c.err;
            want.replace(want.find("%p"), 2, program);
            if (const auto k = want.find("%k"); k != std::string::npos)
                want.replace(k, 2, kernel_);
            if (const auto i = want.find("%i"); i != std::string::npos)
                want.replace(i, 2, input_);
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(r.err, want) << c.name;
            EXPECT_EQ(other_files(dir_.path(), {kernel_, input_}), std::vector<std::string>{}) << c.name;
        }
    }
}

// --k keeps the filter's gain: the output is the plain convolution, clipped
// at full scale, with the clipped samples counted in a warning.
TEST_F(Firrun, KeepLevelGivesThePlainConvolutionClipped)
{
    // Its magnitudes add up to about 30: a gain that clips the loud channel.
    const Signal h = noise(200, 70, 0.3);
    const Signal left = noise(70000, 71, 0.5);
    const Signal right = noise(70000, 72, 0.05);
    write_wave(kernel_, {h});
    write_wave(input_, {left, right});
    const Signal stored_h = read_wave_channels(kernel_)[0];
    const Signal stored_left = read_wave_channels(input_)[0];
    const Signal stored_right = read_wave_channels(input_)[1];
    std::vector<Signal> expected = {convolve(stored_h, stored_left), convolve(stored_h, stored_right)};
    long long beyond = 0;
    for (Signal& ch : expected) {
        for (double& v : ch) {
            ASSERT_GT(std::fabs(std::fabs(v) - 1.0), 1e-6) << "a sample too near full scale to count";
            if (std::fabs(v) > 1.0) {
                v = v > 0 ? 1.0 : -1.0;
                ++beyond;
            }
        }
    }
    ASSERT_GT(beyond, 100);
    const RunResult r = firrun({"--k", kernel_, input_, output_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, program_path("firrun") + ": warning: " + std::to_string(beyond) +
                         " samples beyond full scale were clipped\n");
    const SoundPtr out(wave_read(output_.c_str()));
    ASSERT_EQ(out->nsample, 70200);
    EXPECT_LT(worst_error_db(out.get(), expected), kFloatDb);
    // The quiet channel keeps its own level: no scaling toward full scale.
    double quiet_peak = 0.0;
    for (int i = 0; i < out->nsample; ++i)
        quiet_peak = std::max(quiet_peak, std::fabs(out->buffs[1][i]));
    EXPECT_LT(quiet_peak, 0.9);

    // Nothing clipped: no warning.
    write_wave(input_, {right});
    const RunResult quiet = firrun({"--K", kernel_, input_, output_});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

// A result too quiet for one pass is filtered a second time from the file;
// from a pipe, which cannot be read twice, it is refused with the reason.
TEST_F(Firrun, QuietResultFromAPipeIsRefusedClearly)
{
    const Signal h = noise(300, 80);
    Signal x = noise(5000, 81);
    for (double& v : x)
        v *= 1e-39;
    write_wave(kernel_, {h});
    write_wave(input_, {x});
    const std::string program = program_path("firrun");
    const RunResult piped = run_program(
        {"/bin/sh", "-c", "cat '" + input_ + "' | '" + program + "' '" + kernel_ + "' /dev/stdin '" + output_ + "'"});
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err.rfind(program + ": the result is too quiet (peak ", 0), 0u) << piped.err;
    EXPECT_NE(piped.err.find("give the input as a file, not a pipe\n"), std::string::npos) << piped.err;
    EXPECT_EQ(other_files(dir_.path(), {kernel_, input_}), std::vector<std::string>{});

    // At an ordinary level the pipe is read once and the run completes.
    write_wave(input_, {noise(5000, 82)});
    const RunResult ordinary = run_program(
        {"/bin/sh", "-c", "cat '" + input_ + "' | '" + program + "' '" + kernel_ + "' /dev/stdin '" + output_ + "'"});
    EXPECT_EQ(ordinary.status, 0) << ordinary.err;
    EXPECT_TRUE(file_exists(output_));
}

}  // namespace
