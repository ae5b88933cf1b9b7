// SPDX-License-Identifier: GPL-3.0-or-later
// firrun and the files of a run: refused before any work, a full disk, a
// signal mid-run, an existing output replaced, and the same file without
// threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "firrun_checks.h"
#include "process.h"
#include "program_checks.h"
#include "reference_signals.h"
#include "wave_files.h"

using namespace firrun_checks;

namespace {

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

}  // namespace
