// SPDX-License-Identifier: GPL-3.0-or-later
// firrun run as users run it: the real binary on real WAVE files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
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

RunResult firrun(const std::vector<std::string>& args) { return run_built("firrun", args); }

// Noise at half full scale unless told otherwise.
Signal noise(std::size_t n, unsigned seed, double level = 0.5) { return random_signal(n, seed, level); }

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

// Refused before any work: no output file, exit 1.
TEST_F(Firrun, RefusedBeforeAnyWork)
{
    const std::string program = program_path("firrun");
    write_wave(kernel_, {noise(100, 29), noise(100, 30)});
    write_wave(input_, {noise(500, 31), noise(500, 32), noise(500, 33)});
    const RunResult count = firrun({"--c", kernel_, input_, output_});
    EXPECT_EQ(count.status, 1);
    EXPECT_EQ(count.err, program + ": --c needs a kernel with as many channels as the input (kernel 2, input 3)\n");
    EXPECT_FALSE(file_exists(output_));

    // Eight channels of 16-bit samples, 67 million frames: a 1 GB input (a
    // sparse file: nothing but its header is written), whose float result
    // would pass the 2 GB a WAVE file can describe.
    const std::uint32_t frames = 67'200'000;
    const std::uint32_t data = frames * 16;
    std::vector<std::uint8_t> header;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            header.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (char ch : std::string("RIFF"))
        header.push_back(static_cast<std::uint8_t>(ch));
    put(36 + data, 4);
    for (char ch : std::string("WAVEfmt "))
        header.push_back(static_cast<std::uint8_t>(ch));
    put(16, 4), put(1, 2), put(8, 2), put(48000, 4), put(48000 * 16, 4), put(16, 2), put(16, 2);
    for (char ch : std::string("data"))
        header.push_back(static_cast<std::uint8_t>(ch));
    put(data, 4);
    write_file_bytes(input_, header);
    ASSERT_EQ(::truncate(input_.c_str(), static_cast<off_t>(header.size()) + data), 0);
    write_wave(kernel_, {noise(1000, 34)});
    const RunResult large = firrun({kernel_, input_, output_});
    EXPECT_EQ(large.status, 1);
    EXPECT_EQ(large.err, program + ": the result would be too large for a WAVE file\n");
    EXPECT_FALSE(file_exists(output_));
}

// A kernel recorded at another rate is used as it is, with a warning.
TEST_F(Firrun, KernelAtAnotherRateWarns)
{
    const Signal h = noise(200, 35);
    const Signal x = noise(3000, 36);
    write_wave(kernel_, {h}, 44100);
    write_wave(input_, {x}, 48000);
    const RunResult r = firrun({kernel_, input_, output_});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, program_path("firrun") + ": warning: the kernel's rate (44100 Hz) differs from the input's (48000 Hz)\n");
    const SoundPtr out(wave_read(output_.c_str()));
    EXPECT_EQ(out->samplerate, 48000);
    std::vector<Signal> expected = {convolve(h, x)};
    normalise(expected);
    EXPECT_LT(worst_error_db(out.get(), expected), kFloatDb);
}

// A disk that fills up while the result is written: a failing status, and
// neither the output nor a temporary file is left.
TEST_F(Firrun, FullDiskLeavesNothingBehind)
{
    write_wave(kernel_, {noise(100, 37)});
    write_wave(input_, {noise(200000, 38), noise(200000, 39)});
    // The output folder accepts 256 kB of this process's files (about a
    // sixth of the result); the shell makes the limit an error rather than a
    // signal, as a full disk is.
    const RunResult limited = run_program(
        {"/bin/bash", "-c", "ulimit -f 256; trap '' XFSZ; exec \"$0\" \"$@\"", program_path("firrun"), kernel_,
         input_, output_});
    EXPECT_EQ(limited.status, 255);
    EXPECT_EQ(limited.err.rfind("SOUND LIB: Can not write data ... ", 0), 0u) << limited.err;
    EXPECT_FALSE(file_exists(output_));
    EXPECT_EQ(other_files(dir_.path(), {kernel_, input_}), std::vector<std::string>{});

    // The limit as a signal: the process ends by it and still removes its
    // temporary file.
    const RunResult killed = run_program(
        {"/bin/bash", "-c", "ulimit -f 256; exec \"$0\" \"$@\"", program_path("firrun"), kernel_, input_, output_});
    EXPECT_EQ(killed.status, 128 + SIGXFSZ);
    EXPECT_EQ(other_files(dir_.path(), {kernel_, input_}), std::vector<std::string>{});

    // A device that is always full.
    const RunResult full = firrun({kernel_, input_, "/dev/full"});
    EXPECT_EQ(full.status, 255);
    EXPECT_EQ(full.err.rfind("SOUND LIB: Can not write data ... ", 0), 0u) << full.err;
}

// A run ended by a signal while its result is being written leaves no file.
// The input is a pipe that delivers its header and a few frames and then
// stalls, so the signal always comes mid-run.
TEST_F(Firrun, SignalMidRunLeavesNothingBehind)
{
    write_wave(kernel_, {noise(100, 40)});
    const std::string fifo = dir_.file("in.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_wave(input_, {noise(100000, 41)});
    const std::vector<std::uint8_t> bytes = read_file_bytes(input_);
    ASSERT_EQ(std::remove(input_.c_str()), 0);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        std::atomic<bool> ended{false};
        std::thread feeder([&] {
            // Waits for firrun to open the pipe, without blocking in case it
            // never does.
            int fd = -1;
            while (fd < 0 && !ended) {
                fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (fd < 0)
                return;
            // Header and 1000 frames; the rest never comes while firrun runs.
            const std::size_t part = 44 + 4000;
            EXPECT_EQ(::write(fd, bytes.data(), part), static_cast<ssize_t>(part));
            while (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::close(fd);
        });
        const RunResult r = run_program({program_path("firrun"), kernel_, fifo, output_}, {}, 1.0, {}, signal_number);
        ended = true;
        feeder.join();
        EXPECT_TRUE(r.timed_out) << signal_number;
        EXPECT_EQ(r.status, 128 + signal_number);
        EXPECT_EQ(other_files(dir_.path(), {kernel_, fifo}), std::vector<std::string>{}) << signal_number;
    }
}

// The output replaces what was there only when complete: an existing file
// keeps its permissions, a symbolic link stays a link to the new result, and
// the input itself may be the output.
TEST_F(Firrun, ReplacesAnExistingOutput)
{
    const Signal h = noise(64, 50);
    const Signal x = noise(1000, 51);
    write_wave(kernel_, {h});
    write_wave(input_, {x});
    std::vector<Signal> expected = {convolve(h, x)};
    normalise(expected);

    write_file_bytes(output_, {1, 2, 3});
    ASSERT_EQ(::chmod(output_.c_str(), 0640), 0);
    const SoundPtr replaced = run_ok();
    EXPECT_LT(worst_error_db(replaced.get(), expected), kFloatDb);
    struct stat st {};
    ASSERT_EQ(::stat(output_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    const std::string link = dir_.file("link.wav");
    ASSERT_EQ(::symlink(output_.c_str(), link.c_str()), 0);
    write_file_bytes(output_, {1, 2, 3});
    const RunResult through = firrun({kernel_, input_, link});
    EXPECT_EQ(through.status, 0) << through.err;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const SoundPtr target(wave_read(output_.c_str()));
    EXPECT_LT(worst_error_db(target.get(), expected), kFloatDb);

    const RunResult in_place = firrun({kernel_, input_, input_});
    EXPECT_EQ(in_place.status, 0) << in_place.err;
    const SoundPtr over(wave_read(input_.c_str()));
    ASSERT_EQ(over->nsample, 1064);
    EXPECT_LT(worst_error_db(over.get(), expected), kFloatDb);
    EXPECT_EQ(other_files(dir_.path(), {kernel_, input_, output_, link}), std::vector<std::string>{});
}

// On a machine that cannot start another thread every channel is filtered
// on the main thread, to the same bits.
TEST_F(Firrun, WithoutThreadsGivesTheSameFile)
{
    write_wave(kernel_, {noise(500, 42), noise(500, 43), noise(500, 44)});
    write_wave(input_, {noise(80000, 45), noise(80000, 46), noise(80000, 47)});
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--c"}}) {
        run_ok(options);
        const std::vector<std::uint8_t> threaded = read_file_bytes(output_);
        std::string asan = "verify_asan_link_order=0";
        if (const char* given = std::getenv("ASAN_OPTIONS"))
            asan = std::string(given) + ":" + asan;
        std::vector<std::string> args = {program_path("firrun")};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {kernel_, input_, output_});
        const RunResult alone =
            run_program(args, {"LD_PRELOAD=" NO_THREAD_START, "ASAN_OPTIONS=" + asan});
        EXPECT_EQ(alone.status, 0) << alone.err;
        EXPECT_NE(alone.err.find("no_thread_start: pthread_create refused"), std::string::npos);
        EXPECT_EQ(read_file_bytes(output_), threaded);
    }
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
