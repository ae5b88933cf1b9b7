// SPDX-License-Identifier: GPL-3.0-or-later
// firrun run as users run it: the real binary on real WAVE files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "firrun_checks.h"
#include "process.h"
#include "program_checks.h"
#include "reference_signals.h"
#include "wave_files.h"

using namespace firrun_checks;

namespace {

const std::vector<std::string> kUsage = {
    "Version 2011.01.10.01",
    "Syntax: %s [options] <kernel> <in WAVE> <out WAVE>",
    "    This program performs convolution.",
    "    The number of taps for <out WAVE> will be the sum of the number of taps for the <kernel> and <in WAVE>.",
    "Options:",
    "    --m        : display progresing message",
    "    --c        : filter each channel with the kernel's channel of the same number",
    "    --k        : keep the filter's level (no scaling to a peak of 1; clips at full scale)",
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

// An input a hundred times longer than its kernel, against the plain
// convolution.
TEST_F(Firrun, LongInputAgreesWithThePlainConvolution)
{
    const Signal h = noise(1000, 9);
    const Signal left = noise(100000, 10, 0.9);
    const Signal right = noise(100000, 11, 0.3);
    write_wave(kernel_, {h});
    write_wave(input_, {left, right});
    const SoundPtr out = run_ok();
    ASSERT_EQ(out->nsample, 101000);
    std::vector<Signal> expected = {convolve(h, left), convolve(h, right)};
    normalise(expected);
    EXPECT_LT(worst_error_db(out.get(), expected), kFloatDb);
}

// The input is read, filtered and written a block at a time (blocks of 64k
// frames with this kernel): lengths around the block boundaries give the
// whole convolution, as one pass over the whole signal would.
TEST_F(Firrun, StreamedBlocksGiveTheWholeConvolution)
{
    const Signal h = noise(300, 20);
    write_wave(kernel_, {h});
    constexpr std::size_t kBlock = 65536;
    for (std::size_t n : {std::size_t{1}, kBlock, kBlock + 1, 3 * kBlock + 77}) {
        const Signal left = noise(n, 21, 0.8);
        const Signal right = noise(n, 22, 0.4);
        write_wave(input_, {left, right});
        const SoundPtr out = run_ok();
        ASSERT_EQ(out->nsample, static_cast<int>(n + 300)) << n;
        std::vector<Signal> expected = {convolve(h, left), convolve(h, right)};
        normalise(expected);
        EXPECT_LT(worst_error_db(out.get(), expected), kFloatDb) << n;
        EXPECT_EQ(peak_of(out.get()), 1.0) << n;
    }
}

// An input so quiet that its samples are stored as subnormal floats: the
// result, written unscaled first, would lose its precision in the float
// range, and is filtered again at the scale now known.
TEST_F(Firrun, SubnormalInputKeepsItsPrecision)
{
    const Signal h = noise(300, 48);
    Signal x = noise(5000, 49);
    for (double& v : x)
        v *= 1e-39;
    write_wave(kernel_, {h});
    write_wave(input_, {x});
    const Signal stored = read_wave_channels(input_)[0];
    ASSERT_NE(stored[0], 0.0);
    ASSERT_LT(std::fabs(stored[0]), 1.2e-38);
    const SoundPtr out = run_ok();
    std::vector<Signal> expected = {convolve(h, stored)};
    normalise(expected);
    EXPECT_LT(worst_error_db(out.get(), expected), kFloatDb);
}

// --c: input channel i through kernel channel i, one common peak.
TEST_F(Firrun, PerChannelKernels)
{
    const std::vector<Signal> h = {noise(300, 23), noise(700, 24, 0.2), noise(50, 25)};
    std::vector<Signal> kernels = h;
    for (auto& k : kernels)
        k.resize(700, 0.0);
    const std::vector<Signal> x = {noise(70000, 26), noise(70000, 27), noise(70000, 28, 0.1)};
    write_wave(kernel_, {kernels[0], kernels[1], kernels[2]});
    write_wave(input_, {x[0], x[1], x[2]});
    std::vector<Signal> expected;
    for (int c = 0; c < 3; ++c)
        expected.push_back(convolve(kernels[c], x[c]));
    normalise(expected);
    const SoundPtr out = run_ok({"--c"});
    ASSERT_EQ(out->nchannel, 3);
    ASSERT_EQ(out->nsample, 70700);
    EXPECT_LT(worst_error_db(out.get(), expected), 20.0 * std::log10(2e-6));
    EXPECT_LT(worst_error_db(out.get(), expected), kFloatDb);

    // Without --c the first kernel channel filters every input channel.
    std::vector<Signal> first;
    for (int c = 0; c < 3; ++c)
        first.push_back(convolve(kernels[0], x[c]));
    normalise(first);
    const SoundPtr plain = run_ok();
    EXPECT_LT(worst_error_db(plain.get(), first), kFloatDb);
}

}  // namespace
