// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/finite_samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// One bad sample anywhere is found, and only in the channels asked about.
TEST(FiniteSamples, FindsTheOneBadSampleInTheChannelsAskedAbout)
{
    // The second argument of samples_finite is a count of leading channels, so 2 looks at channels
    // 0 and 1 and not at channel 2.
    SOUND* s = sound_create(3, 50, 48000);
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 50; ++j)
            s->buffs[c][j] = std::sin(0.1 * (j + c)) * 1e300;
    // Values near 1e300 are finite but their squares overflow, so a check based on energy would
    // wrongly fail here.
    EXPECT_TRUE(samples_finite(s));
    EXPECT_TRUE(samples_finite(s, 0));
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        s->buffs[2][49] = bad;
        EXPECT_FALSE(samples_finite(s)) << bad;
        EXPECT_FALSE(samples_finite(s, 3)) << bad;
        EXPECT_TRUE(samples_finite(s, 2)) << bad;
        s->buffs[2][49] = 0.0;
        // The far corner was reset first, so this sample alone must trigger the result.
        s->buffs[0][0] = bad;
        EXPECT_FALSE(samples_finite(s, 1)) << bad;
        s->buffs[0][0] = 0.0;
    }
    sound_delete(s);
}

}  // namespace
