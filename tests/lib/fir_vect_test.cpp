#include "fir_vect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fir_test_signals.h"
#include "fir_vect_paths.h"

namespace {

// The filter's definition written out directly: for every output, an even
// and an odd partial sum in increasing k from 0.0, then added. An odd kernel
// length gets one more coefficient of 0, read like the others.
Signal reference_filter(const Signal& h, const Signal& s)
{
    Signal padded = h;
    if (padded.size() % 2 != 0)
        padded.push_back(0.0);
    Signal out(s.size());
    for (std::size_t t = 0; t < s.size(); ++t) {
        double even = 0.0;
        double odd = 0.0;
        for (std::size_t k = 0; k < padded.size(); ++k) {
            const double x = k <= t ? s[t - k] : 0.0;
            if (k % 2 == 0)
                even += padded[k] * x;
            else
                odd += padded[k] * x;
        }
        out[t] = even + odd;
    }
    return out;
}

bool same_bits(const Signal& a, const Signal& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

std::vector<std::string> runnable_paths()
{
    std::vector<std::string> names;
    for (const auto& p : fir_dot_paths())
        if (p.supported)
            names.emplace_back(p.name);
    return names;
}

// Restores the path the library picked by itself when a test ends.
class FirVect : public ::testing::Test {
protected:
    void TearDown() override { ASSERT_TRUE(fir_vect_use_path(default_path_.c_str())); }
    std::string default_path_ = fir_vect_path();
};

TEST_F(FirVect, DefaultPathIsTheWidestTheCpuRuns)
{
    EXPECT_EQ(default_path_, runnable_paths().back());
    EXPECT_FALSE(fir_vect_use_path("no such path"));
}

// Each instruction set against the scalar path on the raw inner product,
// for every output count up to a few vector runs and for odd offsets.
TEST_F(FirVect, EveryPathGivesTheScalarBits)
{
    const auto paths = fir_dot_paths();
    const Signal h = random_signal(530, 1);
    const Signal x = random_signal(1700, 2);
    for (const auto& path : paths) {
        if (!path.supported)
            continue;
        for (int ntap : {0, 2, 16, 130, 258, 530}) {
            for (int count = 0; count <= 1100; count += count < 150 ? 1 : 71) {
                const double* at = x.data() + 540 + count % 3;
                Signal expected(static_cast<std::size_t>(count));
                Signal got(static_cast<std::size_t>(count));
                std::vector<double> work(fir_dot_work_size(ntap, count) + 8);
                double* aligned = reinterpret_cast<double*>((reinterpret_cast<std::uintptr_t>(work.data()) + 63) & ~std::uintptr_t{63});
                fir_dot_scalar(h.data(), ntap, at, count, expected.data(), nullptr);
                path.dot(h.data(), ntap, at, count, got.data(), aligned);
                ASSERT_TRUE(same_bits(expected, got)) << path.name << " ntap " << ntap << " count " << count;
            }
        }
    }
}

struct Shape {
    int ntap;
    int nsample;
    std::vector<int> blocks;
};

// Many kernel lengths (odd ones included), signals shorter and longer than
// the kernel and than the engine's internal line, cut in many ways.
const std::vector<Shape> kShapes = {
    {1, 50, {50}},         {2, 50, {1}},           {3, 101, {7, 2, 1}},    {7, 300, {300}},
    {8, 300, {3}},         {15, 1000, {999, 1}},   {64, 2000, {64}},       {65, 2000, {33, 17, 5}},
    {333, 3000, {1000}},   {1000, 700, {1, 699}},  {1001, 20000, {8191}},  {257, 20000, {8193, 5}},
    {4096, 17000, {4096}}, {129, 17000, {17000}},  {2, 9000, {8192, 808}}, {31, 8300, {8191, 1, 108}},
};

TEST_F(FirVect, MatchesTheDefinitionBitForBitForAnyBlockingOnEveryPath)
{
    for (const auto& path : runnable_paths()) {
        ASSERT_TRUE(fir_vect_use_path(path.c_str()));
        unsigned seed = 10;
        for (const auto& shape : kShapes) {
            const Signal h = random_signal(static_cast<std::size_t>(shape.ntap), ++seed);
            const Signal s = random_signal(static_cast<std::size_t>(shape.nsample), ++seed);
            const Signal expected = reference_filter(h, s);
            _fir* fir = fir_create(shape.ntap, shape.nsample);
            fir_set_kernel(fir, h.data(), shape.ntap);
            const Signal got = filter_in_blocks(fir, s, shape.blocks);
            EXPECT_TRUE(same_bits(expected, got))
                << path << ": ntap " << shape.ntap << ", " << shape.nsample << " samples";
            fir_delete(fir);
        }
    }
}

// The definition's order is a convolution: check it against a plain one in
// long double, so the bit-exact oracle above cannot share a mistake.
TEST_F(FirVect, FullConvolutionEndsWithZero)
{
    const int n = 500;
    const int m = 77;
    const Signal h = random_signal(m, 3);
    Signal s = random_signal(n, 4);
    s.resize(n + m, 0.0);
    _fir* fir = fir_create(m, n);
    fir_set_kernel(fir, h.data(), m);
    const Signal out = filter_in_blocks(fir, s, {n, m});
    fir_delete(fir);
    const Signal expected = plain_convolution(h, Signal(s.begin(), s.begin() + n), n + m);
    for (int t = 0; t < n + m; ++t)
        ASSERT_NEAR(out[t], expected[t], 1e-12) << "output " << t;
    EXPECT_EQ(out[n + m - 1], 0.0);
    EXPECT_NE(out[n + m - 2], 0.0);
}

TEST_F(FirVect, UnitAndDelayKernels)
{
    const Signal s = random_signal(9, 5);
    const double one[] = {1.0};
    _fir* unit = fir_create(1, 9);
    fir_set_kernel(unit, one, 1);
    EXPECT_TRUE(same_bits(filter_in_blocks(unit, s, {9}), s));
    fir_delete(unit);

    // Two calls: the first output of the second is the last input of the first.
    const double delay[] = {0.0, 1.0};
    _fir* fir = fir_create(2, 9);
    fir_set_kernel(fir, delay, 2);
    Signal out(9);
    fir_process(fir, 4, s.data(), out.data());
    fir_process(fir, 5, s.data() + 4, out.data() + 4);
    EXPECT_EQ(out[0], 0.0);
    for (int i = 1; i < 9; ++i)
        EXPECT_EQ(out[i], s[i - 1]) << i;
    fir_delete(fir);
}

TEST_F(FirVect, NonPositiveCountDoesNothing)
{
    const double h[] = {0.5, 0.25};
    _fir* fir = fir_create(2, 4);
    fir_set_kernel(fir, h, 2);
    const double in[] = {1.0, 2.0};
    double out[2] = {-7.0, -7.0};
    fir_process(fir, 0, in, out);
    fir_process(fir, -3, in, out);
    EXPECT_EQ(out[0], -7.0);
    fir_process(fir, 2, in, out);
    EXPECT_EQ(out[0], 0.5);  // the history was still empty
    EXPECT_EQ(out[1], 1.25);
    fir_delete(fir);
}

TEST_F(FirVect, ClearedFilterActsLikeANewOne)
{
    const Signal h = random_signal(40, 6);
    const Signal first = random_signal(9000, 7);
    const Signal second = random_signal(300, 8);
    _fir* used = fir_create(40, 0);
    fir_set_kernel(used, h.data(), 40);
    filter_in_blocks(used, first, {1234});
    fir_clear_data(used);
    _fir* fresh = fir_create(40, 0);
    fir_set_kernel(fresh, h.data(), 40);
    EXPECT_TRUE(same_bits(filter_in_blocks(used, second, {300}), filter_in_blocks(fresh, second, {300})));
    fir_delete(used);
    fir_delete(fresh);
}

TEST_F(FirVect, KernelRules)
{
    const Signal s = random_signal(200, 9);
    // A shorter kernel overwrites only its own coefficients.
    const double longer[] = {0.1, 0.2, 0.3, 0.4};
    const double shorter[] = {0.9};
    _fir* fir = fir_create(4, 0);
    fir_set_kernel(fir, longer, 4);
    fir_set_kernel(fir, shorter, 1);
    EXPECT_TRUE(same_bits(filter_in_blocks(fir, s, {200}), reference_filter({0.9, 0.2, 0.3, 0.4}, s)));
    fir_delete(fir);

    // Three coefficients are all used, and act as the same kernel with a 0.
    const double three[] = {0.5, -0.25, 0.125};
    _fir* odd = fir_create(3, 0);
    fir_set_kernel(odd, three, 3);
    _fir* even = fir_create(4, 0);
    fir_set_kernel(even, three, 3);
    const Signal from_odd = filter_in_blocks(odd, s, {200});
    EXPECT_TRUE(same_bits(from_odd, filter_in_blocks(even, s, {200})));
    EXPECT_EQ(from_odd[2], 0.5 * s[2] + 0.125 * s[0] + -0.25 * s[1]);
    fir_delete(odd);
    fir_delete(even);

    // More values than taps: the surplus is ignored.
    const double five[] = {1.0, 2.0, 3.0, 4.0, 5.0};
    _fir* two = fir_create(2, 0);
    fir_set_kernel(two, five, 5);
    EXPECT_TRUE(same_bits(filter_in_blocks(two, s, {200}), reference_filter({1.0, 2.0}, s)));
    fir_delete(two);
}

TEST_F(FirVect, CopyContinuesTheStreamIndependently)
{
    const Signal h = random_signal(301, 10);
    const Signal s = random_signal(12000, 11);
    const Signal expected = reference_filter(h, s);
    _fir* fir = fir_create(301, 0);
    fir_set_kernel(fir, h.data(), 301);
    Signal head(s.begin(), s.begin() + 9001);
    filter_in_blocks(fir, head, {4000});
    _fir* copy = fir_copy(fir);
    // The source goes on with other input; the copy must not notice.
    const Signal noise = random_signal(500, 12);
    filter_in_blocks(fir, noise, {500});
    fir_delete(fir);
    Signal tail(s.begin() + 9001, s.end());
    const Signal got = filter_in_blocks(copy, tail, {777});
    fir_delete(copy);
    EXPECT_TRUE(same_bits(got, Signal(expected.begin() + 9001, expected.end())));
}

TEST_F(FirVect, DeleteChecksTheTag)
{
    fir_delete(nullptr);
    EXPECT_EXIT(
        {
            _fir* fir = fir_create(8, 0);
            std::memcpy(reinterpret_cast<char*>(fir), "XYZ", 3);
            fir_delete(fir);
        },
        ::testing::ExitedWithCode(255), "^FIR LIB: Fatal error: ID miss-match for deleting FIR!!\n$");
}

TEST_F(FirVect, ThreadedChannelsMatchSingleCalls)
{
    const int n = 3000;
    SOUND* in = sound_create(8, n, 48000);
    SOUND* out = sound_create(8, n + 5, 48000);
    std::vector<_fir*> firs;
    std::vector<Signal> expected;
    for (int c = 0; c < 8; ++c) {
        const Signal h = random_signal(static_cast<std::size_t>(50 + 31 * c), 20 + c);
        const Signal s = random_signal(n, 40 + c);
        std::memcpy(in->buffs[c], s.data(), n * sizeof(double));
        firs.push_back(fir_create(static_cast<int>(h.size()), n));
        fir_set_kernel(firs.back(), h.data(), static_cast<int>(h.size()));
        expected.push_back(reference_filter(h, s));
    }
    fir_process_thread(firs.data(), in, out);
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(std::memcmp(out->buffs[c], expected[c].data(), n * sizeof(double)), 0) << "channel " << c;
        EXPECT_EQ(out->buffs[c][n], 0.0);  // nothing written past the input's length
        fir_delete(firs[c]);
    }
    sound_delete(in);
    sound_delete(out);
}

TEST_F(FirVect, ThreadedChannelCountLimits)
{
    SOUND* in = sound_create(1, 10, 48000);
    SOUND* out = sound_create(1, 10, 48000);
    out->buffs[0][0] = 3.0;
    in->nchannel = 0;
    fir_process_thread(nullptr, in, out);
    EXPECT_EQ(out->buffs[0][0], 3.0);

    // Nine channels cannot come from a WAVE file or sound_create; a record
    // built by hand is refused before any filter is touched.
    SOUND nine{};
    nine.nchannel = 9;
    nine.nsample = 10;
    EXPECT_EXIT(fir_process_thread(nullptr, &nine, out), ::testing::ExitedWithCode(255),
                "^FIR LIB: Too many sound channels to support!\n$");
    in->nchannel = 1;
    out->nsample = 9;
    _fir* fir = fir_create(2, 10);
    EXPECT_EXIT(fir_process_thread(&fir, in, out), ::testing::ExitedWithCode(255),
                "^FIR LIB: The output record is smaller than the input record!\n$");
    fir_delete(fir);
    out->nsample = 10;
    sound_delete(in);
    sound_delete(out);
}

}  // namespace
