// SPDX-License-Identifier: GPL-3.0-or-later
// The base modules that every reader of outside input shares: the decimal
// syntax of numbers, opening a file that must be a regular one (never
// blocking on a FIFO), and the end of a program that nothing catches.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <thread>

#include "base/decimal.h"
#include "base/fail.h"
#include "base/regular_file.h"
#include "process.h"

namespace {

TEST(Decimal, OneSyntaxForEveryNumberReadFromText)
{
    const struct {
        const char* text;
        bool read;
        double value;
    } cases[] = {
        {"0", true, 0.0},         {"-6", true, -6.0},        {"+2.5", true, 2.5},   {".5", true, 0.5},
        {"5.", true, 5.0},        {"1.5e3", true, 1500.0},   {"1E-3", true, 1e-3},  {"-0", true, -0.0},
        {"0x10", false, 0},       {"-0x1p2", false, 0},      {"inf", false, 0},     {"-infinity", false, 0},
        {"nan", false, 0},        {"1,5", false, 0},         {" 1", false, 0},      {"1 ", false, 0},
        {"", false, 0},           {"+", false, 0},           {".", false, 0},       {"1e", false, 0},
        {"1e+", false, 0},        {"3dB", false, 0},         {"++1", false, 0},     {"1e400", false, 0},
        {"-1e400", false, 0},     {"1.7976931348623157e308", true, 1.7976931348623157e308},
        // Below the normal range: a frequency there would overflow a ratio.
        {"1e-310", false, 0},     {"4.9e-324", false, 0},    {"1e-400", false, 0},  {"1e-300", true, 1e-300},
        {"0.0e-999", true, 0.0},
    };
    for (const auto& c : cases) {
        double value = 42.0;
        EXPECT_EQ(decimal_number(c.text, value), c.read) << c.text;
        EXPECT_EQ(value, c.read ? c.value : 42.0) << c.text;
    }
}

TEST(RegularFile, OnlyARegularFileIsOpenedAndNothingBlocks)
{
    TempDir dir;
    const std::string file = dir.file("file.txt");
    write_file_bytes(file, {'o', 'k'});
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir.file("fifo"), dir.file("link_to_fifo"));
    std::filesystem::create_symlink(file, dir.file("link_to_file"));
    const struct {
        std::string path;
        int error;  // 0: opened
    } cases[] = {
        {file, 0},
        {dir.file("link_to_file"), 0},
        // A FIFO that no one writes: the usual open would wait for ever.
        {dir.file("fifo"), REGULAR_FILE_NOT_REGULAR},
        {dir.file("link_to_fifo"), REGULAR_FILE_NOT_REGULAR},
        {"/dev/null", REGULAR_FILE_NOT_REGULAR},
        {dir.path(), EISDIR},
        {dir.file("missing"), ENOENT},
    };
    for (const auto& c : cases) {
        errno = 0;
        std::FILE* f = regular_file_open(c.path.c_str());
        EXPECT_EQ(f == nullptr ? errno : 0, c.error) << c.path;
        if (f != nullptr) {
            char text[3] = {};
            // Reads block again, as a file's should.
            EXPECT_EQ(std::fread(text, 1, 2, f), 2u);
            EXPECT_EQ(std::string(text), "ok");
            std::fclose(f);
        }
    }
}

TEST(FailDeath, AnExceptionNothingCatchesEndsTheProgramWithItsLine)
{
    EXPECT_EXIT(
        {
            fail_set_program("prog");
            fail_catch_uncaught();
            // Out of gtest's reach, which catches what the test body throws.
            std::thread([] { throw std::bad_alloc(); }).join();
        },
        ::testing::ExitedWithCode(FAIL_STATUS_PROGRAM), "^prog: not enough memory\n$");
    EXPECT_EXIT(
        {
            fail_set_program("prog");
            fail_catch_uncaught();
            std::thread([] { (void)std::string().at(1); }).join();
        },
        ::testing::ExitedWithCode(FAIL_STATUS_PROGRAM), "^prog: ended by an unexpected error: .*\n$");
}

// A module inside another program's process words the refusal itself.
std::string kept;
void keep(const char* text) { kept = text; }
struct Refused {};
void refuse(int) { throw Refused{}; }

TEST(Fail, APrinterTakesTheMessageInPlaceOfStandardError)
{
    fail_set_printer(keep);
    fail_set_hook(refuse);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(fail_exit(255, "LIB: bad %s ... %d\n", "thing", 7), Refused);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    fail_set_hook(nullptr);
    fail_set_printer(nullptr);
    EXPECT_EQ(kept, "LIB: bad thing ... 7\n");
}

}  // namespace
