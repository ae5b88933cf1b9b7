// SPDX-License-Identifier: GPL-3.0-or-later
// The plugin's 16-bit conversions: the vector loops against their scalar
// twins and against rounding done in double precision, and the interleaved
// stereo path against the general one that every other layout takes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "roomfir.h"
#include "roomfir_s16.h"

namespace {

// What a float must become: x * 32768 rounded half away from zero (std::round
// does that), clamped; and whether it was clamped.
std::int16_t oracle(float x, long long& clamped)
{
    if (std::isnan(x))
        return 0;
    const double r = std::round(static_cast<double>(x) * 32768.0);
    if (r > 32767.0 || r < -32768.0) {
        ++clamped;
        return r > 0 ? 32767 : -32768;
    }
    return static_cast<std::int16_t>(r);
}

float at(double steps) { return static_cast<float>(steps / 32768.0); }

std::vector<float> edge_values()
{
    const float inf = std::numeric_limits<float>::infinity();
    return {0.0f,        -0.0f,       at(0.5),      at(-0.5),     at(1.5),      at(-1.5),    at(2.5),
            at(-2.5),    at(0.49999), at(-0.49999), std::nextafter(at(1.5), 0.0f),
            at(32766.5), at(32767.0), at(32767.49), at(32767.5),  at(32768.0),  at(-32767.5),
            at(-32768.0), at(-32768.49), at(-32768.5), at(-32769.0), 1.0f,     -1.0f,       inf,
            -inf,        std::numeric_limits<float>::quiet_NaN(), 1e30f,       -1e30f,      at(12345.5),
            at(-12345.5), std::numeric_limits<float>::denorm_min()};
}

// Every build of the loop: eight frames at a time where the processor has
// AVX2, four, and one; the lengths leave remainders for the narrower loops.
void check_stereo(const std::vector<float>& left, const std::vector<float>& right)
{
    const int n = static_cast<int>(left.size());
    std::vector<std::int16_t> fast(2 * n), slow(2 * n), want(2 * n);
    long long want_clamped = 0;
    for (int i = 0; i < n; ++i) {
        want[2 * i] = oracle(left[i], want_clamped);
        want[2 * i + 1] = oracle(right[i], want_clamped);
    }
    const long long fast_clamped = roomfir::s16_stereo_from_floats(left.data(), right.data(), fast.data(), n);
    const long long slow_clamped = roomfir::s16_stereo_from_floats_scalar(left.data(), right.data(), slow.data(), n);
    EXPECT_EQ(fast, want);
    EXPECT_EQ(slow, want);
    EXPECT_EQ(fast_clamped, want_clamped);
    EXPECT_EQ(slow_clamped, want_clamped);
#if defined(__SSE2__)
    std::vector<std::int16_t> four(2 * n);
    EXPECT_EQ(roomfir::s16_stereo_from_floats_sse2(left.data(), right.data(), four.data(), n), want_clamped);
    EXPECT_EQ(four, want);
#endif
}

TEST(RoomfirSamples, FloatsToStereoRoundHalfAwayAndClampAtFullScale)
{
    std::vector<float> left = edge_values();
    std::vector<float> right(left.rbegin(), left.rend());
    ASSERT_NE(left.size() % 4, 0U);
    check_stereo(left, right);
}

TEST(RoomfirSamples, LoudNoiseToStereoAsRoundedInDouble)
{
    std::mt19937 gen(7);
    std::normal_distribution<float> noise(0.0f, 0.5f);
    std::vector<float> left(4099), right(4099);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = noise(gen);
        right[i] = noise(gen);
    }
    check_stereo(left, right);
}

TEST(RoomfirSamples, EveryStereoSampleToFloatExactly)
{
    std::vector<std::int16_t> frames(2 * 65537);
    for (int i = 0; i < 65536; ++i) {
        frames[2 * i] = static_cast<std::int16_t>(i - 32768);
        frames[2 * i + 1] = static_cast<std::int16_t>(32767 - i);
    }
    const int n = 65537;
    std::vector<float> left(n), right(n), slow_left(n), slow_right(n);
    roomfir::floats_from_s16_stereo(frames.data(), left.data(), right.data(), n);
    roomfir::floats_from_s16_stereo_scalar(frames.data(), slow_left.data(), slow_right.data(), n);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(left[i], frames[2 * i] / 32768.0f) << i;
        ASSERT_EQ(right[i], frames[2 * i + 1] / 32768.0f) << i;
    }
    EXPECT_EQ(left, slow_left);
    EXPECT_EQ(right, slow_right);
}

// The plugin's entry points: interleaved stereo takes the vector loops, two
// separate buffers the general path; both must give the same.
TEST(RoomfirSamples, InterleavedStereoAsSeparateChannels)
{
    std::vector<float> left = edge_values();
    std::vector<float> right(left.rbegin(), left.rend());
    const int n = static_cast<int>(left.size());
    const float* planar[] = {left.data(), right.data()};

    std::vector<std::int16_t> frames(2 * n + 2);
    const snd_pcm_channel_area_t interleaved[] = {{frames.data(), 0, 32}, {frames.data(), 16, 32}};
    std::vector<std::int16_t> a(n + 1), b(n + 1);
    const snd_pcm_channel_area_t separate[] = {{a.data(), 0, 16}, {b.data(), 0, 16}};
    // From frame 1 on: the offset moves both.
    const long long clamped_interleaved =
        roomfir::from_float(SND_PCM_FORMAT_S16_LE, planar, 2, n, interleaved, 1);
    const long long clamped_separate = roomfir::from_float(SND_PCM_FORMAT_S16_LE, planar, 2, n, separate, 1);
    EXPECT_EQ(clamped_interleaved, clamped_separate);
    EXPECT_GT(clamped_separate, 0);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(frames[2 * (i + 1)], a[i + 1]) << i;
        ASSERT_EQ(frames[2 * (i + 1) + 1], b[i + 1]) << i;
    }

    std::vector<float> l1(n), r1(n), l2(n), r2(n);
    float* back_interleaved[] = {l1.data(), r1.data()};
    float* back_separate[] = {l2.data(), r2.data()};
    roomfir::to_float(SND_PCM_FORMAT_S16_LE, interleaved, 1, 2, n, back_interleaved);
    roomfir::to_float(SND_PCM_FORMAT_S16_LE, separate, 1, 2, n, back_separate);
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(r1, r2);
}

// A slave that takes floats gets them clamped at full scale, and silence for
// NaN: no sample that is not a number reaches the card.
TEST(RoomfirSamples, FloatsToAFloatSlaveAreNumbersWithinFullScale)
{
    const std::vector<float> values = edge_values();
    const int n = static_cast<int>(values.size());
    const float* planar[] = {values.data()};
    std::vector<float> out(static_cast<std::size_t>(n), 0.5f);
    const snd_pcm_channel_area_t area[] = {{out.data(), 0, 32}};
    long long want_clamped = 0;
    for (const float x : values)
        want_clamped += x > 1.0f || x < -1.0f;
    EXPECT_EQ(roomfir::from_float(SND_PCM_FORMAT_FLOAT_LE, planar, 1, n, area, 0), want_clamped);
    for (int i = 0; i < n; ++i) {
        const float x = values[static_cast<std::size_t>(i)];
        const float want = std::isnan(x) ? 0.0f : std::fmin(1.0f, std::fmax(-1.0f, x));
        EXPECT_EQ(out[static_cast<std::size_t>(i)], want) << x;
    }
}

// 32-bit output rounds to nearest, half away from zero, as 16-bit does:
// a filter's quietest output keeps its sign and its size.
TEST(RoomfirSamples, FloatsToS32RoundHalfAway)
{
    const double step = 1.0 / 2147483648.0;
    const struct {
        double steps;
        std::int32_t want;
    } cases[] = {{0.5, 1},         {-0.5, -1},          {1.5, 2},          {-1.5, -2},
                 {0.25, 0},        {-0.25, 0},          {2.5, 3},          {-2.5, -3},
                 {1048576.5, 1048577}, {-1048576.5, -1048577}};
    std::vector<float> left, right;
    for (const auto& c : cases) {
        left.push_back(static_cast<float>(c.steps * step));
        right.push_back(static_cast<float>(-c.steps * step));
        ASSERT_EQ(static_cast<double>(left.back()), c.steps * step) << "not exact in float: " << c.steps;
    }
    const int n = static_cast<int>(left.size());
    const float* planar[] = {left.data(), right.data()};
    std::vector<std::int32_t> frames(2 * n);
    const snd_pcm_channel_area_t areas[] = {{frames.data(), 0, 64}, {frames.data(), 32, 64}};
    EXPECT_EQ(roomfir::from_float(SND_PCM_FORMAT_S32_LE, planar, 2, n, areas, 0), 0);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(frames[2 * i], cases[i].want) << cases[i].steps << " steps";
        EXPECT_EQ(frames[2 * i + 1], -cases[i].want) << -cases[i].steps << " steps";
    }
}

}  // namespace
