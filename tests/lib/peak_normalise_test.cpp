// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/peak_normalise.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

constexpr const char* kWarning = "prog: warning: the result is silent; it was not normalised\n";

SOUND* make(const std::vector<std::vector<double>>& channels)
{
    SOUND* s = sound_create(static_cast<int>(channels.size()), static_cast<int>(channels[0].size()), 48000);
    for (std::size_t c = 0; c < channels.size(); ++c)
        for (std::size_t j = 0; j < channels[c].size(); ++j)
            s->buffs[c][j] = channels[c][j];
    return s;
}

// The peak is common to all channels: the loudest sample, of either sign,
// becomes exactly full scale and the channels keep their relative level.
TEST(PeakNormalise, OnePeakOverAllChannels)
{
    SOUND* s = make({{0.1, -0.2, 0.05}, {0.3, -0.8, 0.4}});
    EXPECT_EQ(peak_magnitude(s), 0.8);
    testing::internal::CaptureStderr();
    peak_normalise(s, "prog");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::vector<std::vector<double>> expected = {{0.1 / 0.8, -0.2 / 0.8, 0.05 / 0.8}, {0.3 / 0.8, -1.0, 0.4 / 0.8}};
    for (int c = 0; c < 2; ++c)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(s->buffs[c][j], expected[c][j]) << c << " " << j;
    sound_delete(s);
}

// A peak found by the caller is used as given.
TEST(PeakNormalise, CallersPeak)
{
    SOUND* s = make({{0.5, -0.25}});
    testing::internal::CaptureStderr();
    peak_scale(s, 0.25, "prog");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s->buffs[0][0], 2.0);
    EXPECT_EQ(s->buffs[0][1], -1.0);
    sound_delete(s);
}

TEST(PeakNormalise, SilenceIsLeftAsItIsWithAWarning)
{
    SOUND* s = make({{0.0, -0.0, 0.0}, {0.0, 0.0, 0.0}});
    EXPECT_EQ(peak_magnitude(s), 0.0);
    testing::internal::CaptureStderr();
    peak_normalise(s, "prog");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kWarning);
    for (int c = 0; c < 2; ++c)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(s->buffs[c][j], 0.0);

    testing::internal::CaptureStderr();
    EXPECT_TRUE(peak_is_silent(0.0, "prog"));
    EXPECT_FALSE(peak_is_silent(1e-300, "prog"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kWarning);
    sound_delete(s);
}

}  // namespace

namespace {

// The first of equal magnitudes wins, a stride walks interleaved values, and
// nothing that is not a number is ever taken for the peak.
TEST(PeakFind, FirstLargestMagnitudeAndItsIndex)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> x = {0.1, -0.7, 0.3, 0.7, nan, -0.2};
    const sample_peak p = peak_find(x.data(), static_cast<int>(x.size()));
    EXPECT_EQ(p.index, 1);
    EXPECT_EQ(p.magnitude, 0.7);
    // Every second value: 0.1, 0.3, NaN.
    const sample_peak even = peak_find(x.data(), 3, 2);
    EXPECT_EQ(even.index, 1);
    EXPECT_EQ(even.magnitude, 0.3);
    const std::vector<double> silent(5, 0.0);
    EXPECT_EQ(peak_find(silent.data(), 5).index, 0);
    EXPECT_EQ(peak_find(silent.data(), 5).magnitude, 0.0);
    EXPECT_EQ(peak_find(x.data(), 0).magnitude, 0.0);
}

}  // namespace
