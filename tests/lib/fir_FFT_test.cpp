#include "fir_FFT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <vector>

#include "channel_threads.h"
#include "fir_test_signals.h"

namespace {

// Level of the difference relative to the reference, in dB.
double error_db(const Signal& got, const Signal& expected)
{
    double err = 0.0;
    double ref = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        err += (got[i] - expected[i]) * (got[i] - expected[i]);
        ref += expected[i] * expected[i];
    }
    if (err == 0.0)
        return -400.0;
    return 10.0 * std::log10(err / ref);
}

// Double-precision transforms leave errors near -300 dB; a wrong bin, a
// wrapped tail or a lost overlap shows up above -100 dB.
constexpr double kRoundingDb = -250.0;

TEST(FirFFT, CapacityIsAPowerOfTwoOfAtLeast256)
{
    const struct {
        int ntap;
        int capacity;
    } cases[] = {{-5, 256}, {0, 256}, {1, 256}, {100, 256}, {256, 256}, {257, 512}, {1000, 1024}, {1024, 1024}, {1025, 2048}};
    for (const auto& c : cases)
        EXPECT_EQ(fir_capacity(c.ntap), c.capacity) << c.ntap;
}

struct Shape {
    int ntap;      // requested at fir_create
    int nkernel;   // coefficients loaded
    int nsample;
    std::vector<int> blocks;
};

// Kernels shorter than, equal to and at the capacity, signals many times
// longer, blocks from one sample to the capacity.
const std::vector<Shape> kShapes = {
    {1, 1, 600, {256}},        {2, 2, 513, {1, 2, 3}},      {100, 100, 2000, {256}},    {100, 37, 999, {255, 1}},
    {300, 300, 5000, {512}},   {300, 300, 5000, {17, 300}}, {512, 512, 4000, {511}},    {1000, 1000, 10000, {1024}},
    {1000, 999, 3000, {1000}}, {4096, 4096, 20000, {4096, 1, 4095}}, {2000, 1500, 9000, {7, 2048, 333}},
};

TEST(FirFFT, AgreesWithAPlainConvolutionForAnyBlocking)
{
    unsigned seed = 100;
    for (const auto& shape : kShapes) {
        const Signal h = random_signal(static_cast<std::size_t>(shape.nkernel), ++seed);
        const Signal s = random_signal(static_cast<std::size_t>(shape.nsample), ++seed);
        _fir* fir = fir_create(shape.ntap, shape.nsample);
        fir_set_kernel(fir, h.data(), shape.nkernel);
        const Signal got = filter_in_blocks(fir, s, shape.blocks);
        fir_delete(fir);
        EXPECT_LT(error_db(got, plain_convolution(h, s, s.size())), kRoundingDb)
            << "ntap " << shape.ntap << ", " << shape.nsample << " samples";
    }
}

TEST(FirFFT, FullConvolutionEndsWithZero)
{
    const int n = 700;
    const int m = 1000;
    const Signal h = random_signal(m, 1);
    const Signal s = random_signal(n, 2);
    _fir* fir = fir_create(m, n);
    fir_set_kernel(fir, h.data(), m);
    Signal padded = s;
    padded.resize(n + m, 0.0);
    const Signal out = filter_in_blocks(fir, padded, {n, m});
    fir_delete(fir);
    EXPECT_LT(error_db(out, plain_convolution(h, s, n + m)), kRoundingDb);
    EXPECT_NEAR(out[n + m - 1], 0.0, 1e-13);
    EXPECT_GT(std::fabs(out[n + m - 2]), 1e-6);
}

TEST(FirFFT, UnitKernelPassesTheInput)
{
    const Signal s = random_signal(256, 3);
    const double one[] = {1.0};
    _fir* fir = fir_create(1, 256);
    fir_set_kernel(fir, one, 1);
    const Signal out = filter_in_blocks(fir, s, {256});
    fir_delete(fir);
    for (std::size_t i = 0; i < s.size(); ++i)
        ASSERT_NEAR(out[i], s[i], 1e-14) << i;
}

TEST(FirFFT, BlockLimitIsTheCapacity)
{
    const Signal s = random_signal(1025, 4);
    Signal out(1025);
    _fir* fir = fir_create(1000, 0);
    fir_process(fir, 1024, s.data(), out.data());
    fir_process(fir, 0, s.data(), out.data());
    EXPECT_EXIT(fir_process(fir, 1025, s.data(), out.data()), ::testing::ExitedWithCode(255),
                "^FIR LIB: Fatal error: the number of data must be smaller than or equal to the number of taps!!\n$");
    fir_delete(fir);
}

TEST(FirFFT, TwoBlocksActLikeOne)
{
    const Signal h = random_signal(600, 5);
    const Signal s = random_signal(600, 6);
    _fir* a = fir_create(600, 0);
    _fir* b = fir_create(600, 0);
    fir_set_kernel(a, h.data(), 600);
    fir_set_kernel(b, h.data(), 600);
    const Signal whole = filter_in_blocks(a, s, {600});
    const Signal halves = filter_in_blocks(b, s, {300});
    EXPECT_LT(error_db(halves, whole), kRoundingDb);
    fir_delete(a);
    fir_delete(b);
}

TEST(FirFFT, ClearedFilterForgetsThePreviousSignal)
{
    const Signal h = random_signal(500, 7);
    const Signal loud = random_signal(512, 8);
    const Signal quiet = random_signal(512, 9);
    _fir* fir = fir_create(500, 0);
    fir_set_kernel(fir, h.data(), 500);
    filter_in_blocks(fir, loud, {512});
    fir_clear_data(fir);
    const Signal out = filter_in_blocks(fir, quiet, {512});
    fir_delete(fir);
    EXPECT_LT(error_db(out, plain_convolution(h, quiet, quiet.size())), kRoundingDb);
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
    EXPECT_LT(error_db(filter_in_blocks(fir, s, {256}), plain_convolution({0.9}, s, s.size())), kRoundingDb);
    fir_delete(fir);

    // Coefficients beyond the capacity are ignored.
    const Signal h = random_signal(300, 11);
    _fir* small = fir_create(100, 0);  // capacity 256
    fir_set_kernel(small, h.data(), 300);
    const Signal kept(h.begin(), h.begin() + 256);
    EXPECT_LT(error_db(filter_in_blocks(small, s, {256}), plain_convolution(kept, s, s.size())), kRoundingDb);
    fir_delete(small);
}

TEST(FirFFT, CopyContinuesTheStreamIndependently)
{
    const Signal h = random_signal(700, 12);
    const Signal s = random_signal(5000, 13);
    const Signal expected = plain_convolution(h, s, s.size());
    _fir* fir = fir_create(700, 0);
    fir_set_kernel(fir, h.data(), 700);
    filter_in_blocks(fir, Signal(s.begin(), s.begin() + 3001), {1000});
    _fir* copy = fir_copy(fir);
    filter_in_blocks(fir, random_signal(900, 14), {900});
    fir_delete(fir);
    const Signal got = filter_in_blocks(copy, Signal(s.begin() + 3001, s.end()), {999});
    fir_delete(copy);
    EXPECT_LT(error_db(got, Signal(expected.begin() + 3001, expected.end())), kRoundingDb);
}

TEST(FirFFT, DeleteChecksTheTag)
{
    fir_delete(nullptr);
    EXPECT_EXIT(
        {
            _fir* fir = fir_create(8, 0);
            std::memcpy(reinterpret_cast<char*>(fir), "fir", 3);
            fir_delete(fir);
        },
        ::testing::ExitedWithCode(255), "^FIR LIB: Fatal error: ID miss-match for deleting FIR!!\n$");
}

TEST(FirFFT, ThreadedChannels)
{
    const int n = 1024;
    SOUND* in = sound_create(3, n, 48000);
    SOUND* out = sound_create(3, n, 48000);
    std::vector<_fir*> firs;
    std::vector<Signal> expected;
    for (int c = 0; c < 3; ++c) {
        const Signal h = random_signal(static_cast<std::size_t>(100 + 400 * c), 30 + c);
        const Signal s = random_signal(n, 40 + c);
        std::copy(s.begin(), s.end(), in->buffs[c]);
        firs.push_back(fir_create(1024, n));
        fir_set_kernel(firs.back(), h.data(), static_cast<int>(h.size()));
        expected.push_back(plain_convolution(h, s, n));
    }
    fir_process_thread(firs.data(), in, out);
    for (int c = 0; c < 3; ++c) {
        EXPECT_LT(error_db(Signal(out->buffs[c], out->buffs[c] + n), expected[c]), kRoundingDb) << c;
        fir_delete(firs[c]);
    }

    in->nchannel = 0;
    out->buffs[0][0] = 5.0;
    fir_process_thread(nullptr, in, out);
    EXPECT_EQ(out->buffs[0][0], 5.0);
    SOUND nine{};
    nine.nchannel = 9;
    EXPECT_EXIT(fir_process_thread(nullptr, &nine, out), ::testing::ExitedWithCode(255),
                "^FIR LIB: Too many sound channels to support!\n$");
    in->nchannel = 3;
    sound_delete(in);
    sound_delete(out);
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
        firs.push_back(fir_create(1024, n));
        fir_set_kernel(firs.back(), h.data(), static_cast<int>(h.size()));
    }
    std::vector<_fir*> copies;
    for (_fir* f : firs)
        copies.push_back(fir_copy(f));
    fir_process_thread(firs.data(), in, threaded);
    channel_threads_set_starter([](pthread_t*, void* (*)(void*), void*) { return EAGAIN; });
    fir_process_thread(copies.data(), in, alone);
    channel_threads_set_starter(nullptr);
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(alone->buffs[c][i], threaded->buffs[c][i]) << c << " " << i;
        EXPECT_NE(alone->buffs[c][n - 1], 0.0);
        fir_delete(firs[c]);
        fir_delete(copies[c]);
    }
    sound_delete(in);
    sound_delete(threaded);
    sound_delete(alone);
}

}  // namespace
