// SPDX-License-Identifier: GPL-3.0-or-later
#include "fir/fir_FFT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/channel_threads.h"
#include "fir_engine_cases.h"
#include "fir_test_signals.h"

namespace {

// Double-precision transforms leave errors near -300 dB; a wrong bin, a
// wrapped tail or a lost overlap shows up above -100 dB.
constexpr double kRoundingDb = -250.0;

TEST(FirFFT, CapacityIsAPowerOfTwoOfAtLeast256)
{
    // The capacity is the smallest power of two that holds ntap, with a floor of 256 that also
    // covers zero and negative requests: 256 stays 256, 257 goes to 512 and 1025 to 2048.
    const struct {
        int ntap;
        int capacity;
    } cases[] = {{-5, 256}, {0, 256}, {1, 256}, {100, 256}, {256, 256}, {257, 512}, {1000, 1024}, {1024, 1024}, {1025, 2048}};
    for (const auto& c : cases)
        EXPECT_EQ(fir_capacity(c.ntap), c.capacity) << c.ntap;
}

TEST(FirFFT, BlockLimitIsTheCapacity)
{
    const Signal s = random_signal(1025, 4);
    Signal out(1025);
    // A request for 1000 taps gives a capacity of 1024, so a block of 1024 passes although it is
    // longer than ntap.
    _fir* fir = fir_create(1000, 0);
    fir_process(fir, 1024, s.data(), out.data());
    fir_process(fir, 0, s.data(), out.data());
    // The exit happens in a child process, so the filter is still alive here and has to be deleted
    // below.
    EXPECT_EXIT(fir_process(fir, 1025, s.data(), out.data()), ::testing::ExitedWithCode(255),
                "^FIR LIB: Fatal error: the number of data must be smaller than or equal to the number of taps!!\n$");
    fir_delete(fir);
}

TEST(FirFFT, TwoBlocksActLikeOne)
{
    const Signal h = random_signal(600, 5);
    const Signal s = random_signal(600, 6);
    // Each run needs its own filter because the history of one run would leak into the next.
    _fir* a = fir_create(600, 0);
    _fir* b = fir_create(600, 0);
    fir_set_kernel(a, h.data(), 600);
    fir_set_kernel(b, h.data(), 600);
    const Signal whole = filter_in_blocks(a, s, {600});
    // The first 300 samples leave a tail of 599 under a 600-tap kernel, which must be added into
    // the second block.
    const Signal halves = filter_in_blocks(b, s, {300});
    EXPECT_LT(error_db(halves, whole), kRoundingDb);
    fir_delete(a);
    fir_delete(b);
}

TEST(FirFFT, KernelRules)
{
    const Signal s = random_signal(1000, 10);
    // A shorter kernel replaces the whole longer one.
    const double longer[] = {0.1, 0.2, 0.3, 0.4};
    const double shorter[] = {0.9};
    _fir* fir = fir_create(4, 0);
    fir_set_kernel(fir, longer, 4);
    fir_set_kernel(fir, shorter, 1);
    // Had 0.2, 0.3 and 0.4 survived the second load, they would add delayed copies of the signal
    // and miss the limit.
    EXPECT_LT(error_db(filter_in_blocks(fir, s, {256}), plain_convolution({0.9}, s, s.size())), kRoundingDb);
    fir_delete(fir);

    // Coefficients beyond the capacity are ignored.
    const Signal h = random_signal(300, 11);
    _fir* small = fir_create(100, 0);  // capacity 256
    // The cut falls at the capacity and not at the 100 taps requested: coefficients 0 to 255 are
    // used and the last 44 dropped.
    fir_set_kernel(small, h.data(), 300);
    const Signal kept(h.begin(), h.begin() + 256);
    EXPECT_LT(error_db(filter_in_blocks(small, s, {256}), plain_convolution(kept, s, s.size())), kRoundingDb);
    fir_delete(small);
}

// On a machine that cannot start another thread every channel is filtered
// on the calling thread, to the same bits.
TEST(FirFFT, ThreadedChannelsWithoutThreads)
{
    const int n = 700;
    SOUND* in = sound_create(3, n, 48000);
    SOUND* threaded = sound_create(3, n, 48000);
    SOUND* alone = sound_create(3, n, 48000);
    std::vector<_fir*> firs;
    for (int c = 0; c < 3; ++c) {
        const Signal s = random_signal(n, 50 + c);
        std::copy(s.begin(), s.end(), in->buffs[c]);
        const Signal h = random_signal(static_cast<std::size_t>(200 + 100 * c), 60 + c);
        // All 700 samples of a channel go in as one block, which fits the capacity of 1024
        // although the kernels have only 200, 300 and 400 coefficients.
        firs.push_back(fir_create(1024, n));
        fir_set_kernel(firs.back(), h.data(), static_cast<int>(h.size()));
    }
    std::vector<_fir*> copies;
    // The copies are taken before any processing, so both runs start from the same kernels and an
    // empty history.
    for (_fir* f : firs)
        copies.push_back(fir_copy(f));
    fir_process_thread(firs.data(), in, threaded);
    // The replacement starter reports failure by returning an error number, as pthread_create
    // does.
    channel_threads_set_starter([](pthread_t*, void* (*)(void*), void*) { return EAGAIN; });
    fir_process_thread(copies.data(), in, alone);
    // The starter is reset before the comparisons because a failing ASSERT_EQ returns from the
    // test at once and would leave it in place for later tests.
    channel_threads_set_starter(nullptr);
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(alone->buffs[c][i], threaded->buffs[c][i]) << c << " " << i;
        // Two silent outputs would also compare equal, so this makes sure that filtering reached
        // the last sample.
        EXPECT_NE(alone->buffs[c][n - 1], 0.0);
        fir_delete(firs[c]);
        fir_delete(copies[c]);
    }
    sound_delete(in);
    sound_delete(threaded);
    sound_delete(alone);
}

}  // namespace

// The FFT engine takes blocks up to its capacity and agrees with a plain
// convolution to rounding.
const FirEngine kFftOverlapAdd = {
    "fir_FFT",
    [] { return std::vector<std::string>{"FFT overlap-add"}; },
    [](const std::string&) { return true; },
    [](int ntap, int block) { return std::max(ntap, block); },
    fir_capacity,
    [](const Signal& h, const Signal& s) { return plain_convolution(h, s, s.size()); },
    false,
    kRoundingDb,
};

INSTANTIATE_TEST_SUITE_P(Fir, FirEngineCase, ::testing::Values(&kFftOverlapAdd), fir_engine_name);
