// SPDX-License-Identifier: GPL-3.0-or-later
// The cases both FIR engines must pass; see fir_engine_cases.h.
#include "fir_engine_cases.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fir/fir.h"
#include "fir_test_signals.h"
#include "audio/sound.h"

namespace {

Signal padded(Signal h, int ntap)
{
    if (static_cast<int>(h.size()) < ntap)
        h.resize(static_cast<std::size_t>(ntap), 0.0);
    return h;
}

// Blocks no longer than the engine takes for ntap taps.
std::vector<int> blocks_for(const FirEngine& engine, const std::vector<int>& blocks, int ntap)
{
    std::vector<int> out;
    for (int b : blocks)
        out.push_back(std::min(b, engine.longest_block(ntap)));
    return out;
}

struct Shape {
    int ntap;     // requested at fir_create
    int nkernel;  // coefficients loaded
    int nsample;
    std::vector<int> blocks;  // cut to what the engine takes
};

// Many kernel lengths (odd ones included), kernels shorter than the filter,
// signals shorter and longer than the kernel and than the engines' internal
// lines, cut in many ways: from one sample to several thousand.
const std::vector<Shape> kShapes = {
    {1, 1, 50, {50}},           {2, 2, 50, {1}},
    {3, 3, 101, {7, 2, 1}},     {7, 7, 300, {300}},
    {8, 8, 300, {3}},           {15, 15, 1000, {999, 1}},
    {64, 64, 2000, {64}},       {65, 65, 2000, {33, 17, 5}},
    {333, 333, 3000, {1000}},   {1000, 1000, 700, {1, 699}},
    {1001, 1001, 20000, {8191}}, {257, 257, 20000, {8193, 5}},
    {4096, 4096, 17000, {4096}}, {129, 129, 17000, {17000}},
    {2, 2, 9000, {8192, 808}},  {31, 31, 8300, {8191, 1, 108}},
    {1, 1, 600, {256}},         {2, 2, 513, {1, 2, 3}},
    {100, 100, 2000, {256}},    {100, 37, 999, {255, 1}},
    {300, 300, 5000, {512}},    {300, 300, 5000, {17, 300}},
    {512, 512, 4000, {511}},    {1000, 1000, 10000, {1024}},
    {1000, 999, 3000, {1000}},  {4096, 4096, 20000, {4096, 1, 4095}},
    {2000, 1500, 9000, {7, 2048, 333}},
};

// got against expected as the engine must meet it.
::testing::AssertionResult engine_agrees(const FirEngine& engine, const Signal& got, const Signal& expected)
{
    if (got.size() != expected.size())
        return ::testing::AssertionFailure() << got.size() << " samples, expected " << expected.size();
    if (engine.bit_exact) {
        if (!got.empty() && std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)) != 0)
            return ::testing::AssertionFailure() << "not the same bits";
        return ::testing::AssertionSuccess();
    }
    const double db = error_db(got, expected);
    if (!(db < engine.rounding_db))
        return ::testing::AssertionFailure() << "differs at " << db << " dB, limit " << engine.rounding_db << " dB";
    return ::testing::AssertionSuccess();
}

// One sample whose exact value is known: equal for a bit-exact engine,
// within tolerance (the other engine's rounding, named by the case) else.
::testing::AssertionResult engine_sample_is(const FirEngine& engine, double got, double exact, double tolerance)
{
    const bool ok = engine.bit_exact ? std::memcmp(&got, &exact, sizeof got) == 0 : std::fabs(got - exact) <= tolerance;
    if (ok)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << ", expected " << exact;
}

}  // namespace

void FirEngineCase::TearDown() { ASSERT_TRUE(engine().select(engine().variants().front())); }

TEST_P(FirEngineCase, MatchesTheConvolutionForAnyBlockingOnEveryVariant)
{
    for (const auto& variant : engine().variants()) {
        ASSERT_TRUE(engine().select(variant));
        unsigned seed = 10;
        for (const auto& shape : kShapes) {
            const Signal h = random_signal(static_cast<std::size_t>(shape.nkernel), ++seed);
            const Signal s = random_signal(static_cast<std::size_t>(shape.nsample), ++seed);
            _fir* fir = fir_create(shape.ntap, shape.nsample);
            fir_set_kernel(fir, h.data(), shape.nkernel);
            const Signal got = filter_in_blocks(fir, s, blocks_for(engine(), shape.blocks, shape.ntap));
            fir_delete(fir);
            EXPECT_TRUE(engine_agrees(engine(), got, engine().expected(padded(h, shape.ntap), s)))
                << variant << ": ntap " << shape.ntap << ", kernel " << shape.nkernel << ", " << shape.nsample
                << " samples";
        }
    }
}

// The engines' own readings of the convolution against a plain one in long
// double, so that neither oracle can share a mistake with its engine; the
// last output of the full convolution is zero.
TEST_P(FirEngineCase, FullConvolutionEndsWithZero)
{
    const struct {
        int n;
        int m;
        double zero_tolerance;  // the FFT engine's rounding at the tail
    } cases[] = {{500, 77, 1e-13}, {700, 1000, 1e-13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " samples, " << c.m << " taps");
        const Signal h = random_signal(static_cast<std::size_t>(c.m), 3);
        const Signal s = random_signal(static_cast<std::size_t>(c.n), 4);
        Signal whole = s;
        whole.resize(static_cast<std::size_t>(c.n + c.m), 0.0);
        _fir* fir = fir_create(c.m, c.n);
        fir_set_kernel(fir, h.data(), c.m);
        const Signal out = filter_in_blocks(fir, whole, blocks_for(engine(), {c.n, c.m}, c.m));
        fir_delete(fir);
        EXPECT_TRUE(engine_agrees(engine(), out, engine().expected(h, whole)));
        const Signal plain = plain_convolution(h, s, static_cast<std::size_t>(c.n + c.m));
        for (int t = 0; t < c.n + c.m; ++t)
            ASSERT_NEAR(out[t], plain[t], 1e-12) << "output " << t;
        EXPECT_TRUE(engine_sample_is(engine(), out[c.n + c.m - 1], 0.0, c.zero_tolerance));
        EXPECT_GT(std::fabs(out[c.n + c.m - 2]), 1e-6);
    }
}

TEST_P(FirEngineCase, UnitAndDelayKernels)
{
    for (int n : {9, 256}) {
        const Signal s = random_signal(static_cast<std::size_t>(n), 5);
        const double one[] = {1.0};
        _fir* unit = fir_create(1, n);
        fir_set_kernel(unit, one, 1);
        const Signal out = filter_in_blocks(unit, s, {n});
        fir_delete(unit);
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(engine_sample_is(engine(), out[i], s[i], 1e-14)) << n << " samples, index " << i;
    }

    // Two calls: the first output of the second is the last input of the first.
    const Signal s = random_signal(9, 5);
    const double delay[] = {0.0, 1.0};
    _fir* fir = fir_create(2, 9);
    fir_set_kernel(fir, delay, 2);
    Signal out(9);
    fir_process(fir, 4, s.data(), out.data());
    fir_process(fir, 5, s.data() + 4, out.data() + 4);
    EXPECT_TRUE(engine_sample_is(engine(), out[0], 0.0, 1e-15));
    for (int i = 1; i < 9; ++i)
        EXPECT_TRUE(engine_sample_is(engine(), out[i], s[i - 1], 1e-15)) << i;
    fir_delete(fir);
}

TEST_P(FirEngineCase, NonPositiveCountDoesNothing)
{
    const double h[] = {0.5, 0.25};
    _fir* fir = fir_create(2, 4);
    fir_set_kernel(fir, h, 2);
    const double in[] = {1.0, 2.0};
    double out[2] = {-7.0, -7.0};
    fir_process(fir, 0, in, out);
    fir_process(fir, -3, in, out);
    EXPECT_EQ(out[0], -7.0);
    EXPECT_EQ(out[1], -7.0);
    fir_process(fir, 2, in, out);
    EXPECT_TRUE(engine_sample_is(engine(), out[0], 0.5, 1e-15));  // the history was still empty
    EXPECT_TRUE(engine_sample_is(engine(), out[1], 1.25, 1e-15));
    fir_delete(fir);
}

// A cleared filter forgets the previous signal: it acts like a new one and
// gives the convolution of the next signal alone.
TEST_P(FirEngineCase, ClearedFilterActsLikeANewOne)
{
    const struct {
        int ntap;
        int first;
        int second;
        int block;
    } cases[] = {{40, 9000, 300, 1234}, {500, 512, 512, 512}};
    unsigned seed = 6;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ntap << " taps");
        const Signal h = random_signal(static_cast<std::size_t>(c.ntap), seed++);
        const Signal first = random_signal(static_cast<std::size_t>(c.first), seed++);
        const Signal second = random_signal(static_cast<std::size_t>(c.second), seed++);
        const std::vector<int> blocks = blocks_for(engine(), {c.block}, c.ntap);
        _fir* used = fir_create(c.ntap, 0);
        fir_set_kernel(used, h.data(), c.ntap);
        filter_in_blocks(used, first, blocks);
        fir_clear_data(used);
        _fir* fresh = fir_create(c.ntap, 0);
        fir_set_kernel(fresh, h.data(), c.ntap);
        const Signal again = filter_in_blocks(used, second, blocks);
        EXPECT_TRUE(engine_agrees(engine(), again, filter_in_blocks(fresh, second, blocks)));
        EXPECT_TRUE(engine_agrees(engine(), again, engine().expected(h, second)));
        fir_delete(used);
        fir_delete(fresh);
    }
}

TEST_P(FirEngineCase, CopyContinuesTheStreamIndependently)
{
    const struct {
        int ntap;
        int nsample;
        int split;  // where the copy is made
        int head_block;
        int other;  // samples of other input the source goes on with
        int tail_block;
    } cases[] = {{301, 12000, 9001, 4000, 500, 777}, {700, 5000, 3001, 1000, 900, 999}};
    unsigned seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ntap << " taps");
        const Signal h = random_signal(static_cast<std::size_t>(c.ntap), seed++);
        const Signal s = random_signal(static_cast<std::size_t>(c.nsample), seed++);
        const Signal expected = engine().expected(h, s);
        _fir* fir = fir_create(c.ntap, 0);
        fir_set_kernel(fir, h.data(), c.ntap);
        filter_in_blocks(fir, Signal(s.begin(), s.begin() + c.split), blocks_for(engine(), {c.head_block}, c.ntap));
        _fir* copy = fir_copy(fir);
        // The source goes on with other input; the copy must not notice.
        const Signal other = random_signal(static_cast<std::size_t>(c.other), seed++);
        filter_in_blocks(fir, other, blocks_for(engine(), {c.other}, c.ntap));
        fir_delete(fir);
        const Signal got = filter_in_blocks(copy, Signal(s.begin() + c.split, s.end()), blocks_for(engine(), {c.tail_block}, c.ntap));
        fir_delete(copy);
        EXPECT_TRUE(engine_agrees(engine(), got, Signal(expected.begin() + c.split, expected.end())));
    }
}

TEST_P(FirEngineCase, DeleteChecksTheTag)
{
    fir_delete(nullptr);
    // Another tag, and the right letters in the wrong case.
    for (const char* tag : {"XYZ", "fir"}) {
        EXPECT_EXIT(
            {
                _fir* fir = fir_create(8, 0);
                std::memcpy(reinterpret_cast<char*>(fir), tag, 3);
                fir_delete(fir);
            },
            ::testing::ExitedWithCode(255), "^FIR LIB: Fatal error: ID miss-match for deleting FIR!!\n$")
            << tag;
    }
}

// One thread per channel gives what one call per channel gives, and writes
// nothing past the input's length.
TEST_P(FirEngineCase, ThreadedChannelsMatchSingleCalls)
{
    const struct {
        int nchannel;
        int nsample;
        int first_kernel;
        int kernel_step;
    } cases[] = {{8, 3000, 50, 31}, {3, 1024, 100, 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nchannel << " channels");
        const int n = c.nsample;
        SOUND* in = sound_create(c.nchannel, n, 48000);
        SOUND* out = sound_create(c.nchannel, n + 5, 48000);
        std::vector<_fir*> firs;
        std::vector<Signal> expected;
        for (int ch = 0; ch < c.nchannel; ++ch) {
            const Signal h = random_signal(static_cast<std::size_t>(c.first_kernel + c.kernel_step * ch), 20 + ch);
            const Signal s = random_signal(static_cast<std::size_t>(n), 40 + ch);
            std::copy(s.begin(), s.end(), in->buffs[ch]);
            const int ntap = engine().taps_for_block(static_cast<int>(h.size()), n);
            firs.push_back(fir_create(ntap, n));
            fir_set_kernel(firs.back(), h.data(), static_cast<int>(h.size()));
            expected.push_back(engine().expected(padded(h, ntap), s));
        }
        fir_process_thread(firs.data(), in, out);
        for (int ch = 0; ch < c.nchannel; ++ch) {
            EXPECT_TRUE(engine_agrees(engine(), Signal(out->buffs[ch], out->buffs[ch] + n), expected[ch])) << "channel " << ch;
            for (int j = n; j < n + 5; ++j)
                EXPECT_EQ(out->buffs[ch][j], 0.0) << "channel " << ch;  // nothing written past the input
            fir_delete(firs[ch]);
        }
        sound_delete(in);
        sound_delete(out);
    }
}

TEST_P(FirEngineCase, ThreadedChannelCountLimits)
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
