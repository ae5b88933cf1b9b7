// firrun run as users run it: the real binary on real WAVE files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "process.h"
#include "program_checks.h"
#include "reference_signals.h"
#include "wave_files.h"

namespace {

const std::vector<std::string> kUsage = {
    "Version 2011.01.10.01",
    "Syntax: %s [options] <kernel> <in WAVE> <out WAVE>",
    "    This program performs convolution.",
    "    The number of taps for <out WAVE> will be the sum of the number of taps for the <kernel> and <in WAVE>.",
    "Options:",
    "    --m        : display progresing message",
    "Commandline parameters:",
    "    <kernel>   : a convolution kernel",
    "    <in  WAVE> : the file name of the input  WAVE data",
    "    <out WAVE> : the file name of the output WAVE data",
    "",
};

std::string usage_text(const std::string& program)
{
    std::string text;
    for (const auto& line : kUsage)
        text += line + "\n";
    return with_program(text, program);
}

RunResult firrun(const std::vector<std::string>& args) { return run_built("firrun", args); }

// Noise at half full scale unless told otherwise.
Signal noise(std::size_t n, unsigned seed, double level = 0.5) { return random_signal(n, seed, level); }

// A float WAVE assembled byte by byte, so it may hold values the suite's
// writer would never store.
void write_raw_float_wave(const std::string& path, const std::vector<float>& samples)
{
    auto put = [](std::vector<std::uint8_t>& b, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F'};
    const auto data = static_cast<std::uint32_t>(samples.size() * 4);
    put(b, 36 + data, 4);
    for (char ch : std::string("WAVEfmt "))
        b.push_back(static_cast<std::uint8_t>(ch));
    put(b, 16, 4);
    put(b, 3, 2);
    put(b, 1, 2);
    put(b, 48000, 4);
    put(b, 48000 * 4, 4);
    put(b, 4, 2);
    put(b, 32, 2);
    for (char ch : std::string("data"))
        b.push_back(static_cast<std::uint8_t>(ch));
    put(b, data, 4);
    for (float f : samples) {
        std::uint32_t v;
        std::memcpy(&v, &f, 4);
        put(b, v, 4);
    }
    write_file_bytes(path, b);
}

// Linear convolution, summed in long double, with the trailing zero the
// program writes.
Signal convolve(const Signal& h, const Signal& x) { return plain_convolution(h, x, h.size() + x.size()); }

// Scales all channels together to a peak of 1.
void normalise(std::vector<Signal>& channels)
{
    double peak = 0.0;
    for (const auto& c : channels)
        for (double v : c)
            peak = std::max(peak, std::fabs(v));
    for (auto& c : channels)
        for (double& v : c)
            v /= peak;
}

// Largest difference, in dB relative to full scale (the result's peak is 1).
double worst_error_db(const SOUND* got, const std::vector<Signal>& expected)
{
    double worst = 0.0;
    for (std::size_t c = 0; c < expected.size(); ++c)
        for (std::size_t i = 0; i < expected[c].size(); ++i)
            worst = std::max(worst, std::fabs(got->buffs[c][i] - expected[c][i]));
    return worst == 0.0 ? -400.0 : 20.0 * std::log10(worst);
}

// The result is stored as 32-bit float: about -150 dB of rounding.
constexpr double kFloatDb = -130.0;

class Firrun : public ::testing::Test {
protected:
    TempDir dir_;
    std::string kernel_ = dir_.file("kernel.wav");
    std::string input_ = dir_.file("in.wav");
    std::string output_ = dir_.file("out.wav");

    SoundPtr run_ok(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = extra;
        args.insert(args.end(), {kernel_, input_, output_});
        const RunResult r = firrun(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        return SoundPtr(wave_read(output_.c_str()));
    }
};

TEST_F(Firrun, UsageAndParameterErrors)
{
    const std::string program = program_path("firrun");
    const RunResult help = firrun({"--?"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, usage_text(program));

    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a", "b"}, {"a", "b", "c", "d"}}) {
        const RunResult r = firrun(args);
        EXPECT_EQ(r.status, 2) << args.size();
        EXPECT_EQ(r.err, program + ": Parameter error!!\n" + usage_text(program));
    }

    const RunResult bad = firrun({"--mx", "a", "b", "c"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "Option errors in \"--mx\"\nTry \"" + program + " -?\"\n");
}

TEST_F(Firrun, HalfGainKernelGivesTheInputScaledToItsPeak)
{
    const Signal x = noise(100, 1);
    write_wave(kernel_, {{0.5}});
    write_wave(input_, {x, noise(100, 2, 0.1)});
    const SoundPtr out = run_ok({"--m"});
    ASSERT_EQ(out->nchannel, 2);
    ASSERT_EQ(out->nsample, 101);
    EXPECT_EQ(out->samplerate, 48000);
    // The file held floats; the peak is common to both channels.
    std::vector<Signal> expected = {x, noise(100, 2, 0.1)};
    for (auto& c : expected) {
        for (double& v : c)
            v = static_cast<float>(v);
        c.push_back(0.0);
    }
    normalise(expected);
    EXPECT_LT(worst_error_db(out.get(), expected), kFloatDb);
}

TEST_F(Firrun, TwoTapKernelOnThreeSamples)
{
    write_wave(kernel_, {{1.0, 1.0}});
    write_wave(input_, {{1.0, 0.0, -1.0}});
    const SoundPtr out = run_ok();
    ASSERT_EQ(out->nsample, 5);
    const Signal expected = {1.0, 1.0, -1.0, -1.0, 0.0};
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(out->buffs[0][i], expected[i], 1e-7) << i;

    // The header: 32-bit float, the input's channels and rate.
    const auto bytes = read_file_bytes(output_);
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(bytes[20] | bytes[21] << 8, 3);
    EXPECT_EQ(bytes[22] | bytes[23] << 8, 1);
    EXPECT_EQ(bytes[34] | bytes[35] << 8, 32);
}

// Stereo input, mono and stereo kernels; the peak is common to both
// channels, so their relative level survives.
TEST_F(Firrun, StereoInputWithMonoAndStereoKernels)
{
    const Signal h = noise(300, 3);
    const Signal left = noise(2000, 4, 0.9);
    const Signal right = noise(2000, 5, 0.2);
    write_wave(input_, {left, right});
    std::vector<Signal> expected = {convolve(h, left), convolve(h, right)};
    normalise(expected);

    write_wave(kernel_, {h});
    const SoundPtr mono = run_ok();
    ASSERT_EQ(mono->nchannel, 2);
    ASSERT_EQ(mono->nsample, 2300);
    EXPECT_LT(worst_error_db(mono.get(), expected), kFloatDb);

    // Only the kernel file's first channel counts.
    write_wave(kernel_, {h, noise(300, 6)});
    const SoundPtr stereo = run_ok();
    EXPECT_LT(worst_error_db(stereo.get(), expected), kFloatDb);
}

// Longer than the filter's capacity: fed in blocks, no longer refused.
TEST_F(Firrun, InputLongerThanTheCapacity)
{
    const Signal h = noise(300, 7);  // capacity 512
    const Signal x = noise(513, 8);
    write_wave(kernel_, {h});
    write_wave(input_, {x});
    const SoundPtr out = run_ok();
    ASSERT_EQ(out->nsample, 813);
    std::vector<Signal> expected = {convolve(h, x)};
    normalise(expected);
    EXPECT_LT(worst_error_db(out.get(), expected), kFloatDb);
}

// An input a hundred times longer than its kernel, against scipy's
// convolution of the same files.
TEST_F(Firrun, LongInputAgreesWithScipy)
{
    const char* python = "/usr/bin/python3";
    if (!file_exists(python))
        GTEST_SKIP() << "no " << python;
    write_wave(kernel_, {noise(1000, 9)});
    write_wave(input_, {noise(100000, 10, 0.9), noise(100000, 11, 0.3)});
    const SoundPtr out = run_ok();
    ASSERT_EQ(out->nsample, 101000);

    const std::string expected_file = dir_.file("expected.wav");
    const std::string script =
        "import sys\n"
        "import numpy as np\n"
        "from scipy.io import wavfile\n"
        "from scipy.signal import fftconvolve\n"
        "_, h = wavfile.read(sys.argv[1])\n"
        "_, x = wavfile.read(sys.argv[2])\n"
        "h = h.astype(np.float64)\n"
        "x = x.astype(np.float64)\n"
        "y = np.stack([fftconvolve(x[:, c], h) for c in range(x.shape[1])], axis=1)\n"
        "y = np.concatenate([y, np.zeros((1, y.shape[1]))])\n"
        "y /= np.max(np.abs(y))\n"
        "wavfile.write(sys.argv[3], 48000, y)\n";
    const RunResult ref = run_program({python, "-c", script, kernel_, input_, expected_file});
    if (ref.status != 0 && ref.err.find("No module named") != std::string::npos)
        GTEST_SKIP() << ref.err;
    ASSERT_EQ(ref.status, 0) << ref.err;
    const SoundPtr expected(wave_read(expected_file.c_str()));
    ASSERT_EQ(expected->nsample, out->nsample);
    ASSERT_EQ(expected->nchannel, 2);
    std::vector<Signal> channels;
    for (int c = 0; c < 2; ++c)
        channels.emplace_back(expected->buffs[c], expected->buffs[c] + expected->nsample);
    EXPECT_LT(worst_error_db(out.get(), channels), kFloatDb);
}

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

}  // namespace
