// SPDX-License-Identifier: GPL-3.0-or-later
// The sound module's records: their shape, their power and normalisation,
// and the refusals of creating and deleting them.
#include "audio/sound.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "sound_checks.h"

using namespace sound_checks;

namespace {

// ---------------------------------------------------------------- records

TEST(SoundRecord, CreateGivesZeroedAlignedChannelsAndNullsTheRest)
{
    SOUND* s = sound_create(3, 5, 48000);
    EXPECT_STREQ(s->ID, "SOUND");
    EXPECT_EQ(s->nchannel, 3);
    EXPECT_EQ(s->nsample, 5);
    EXPECT_EQ(s->samplerate, 48000);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s->buffs[c]) % 32, 0u);
        EXPECT_GE(reinterpret_cast<char*>(s->buffs[c]), reinterpret_cast<char*>(s->bbuffs[c]));
        EXPECT_LT(reinterpret_cast<char*>(s->buffs[c]) - reinterpret_cast<char*>(s->bbuffs[c]), 32);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(s->buffs[c][i], 0.0);
    }
    for (int c = 3; c < 8; ++c) {
        EXPECT_EQ(s->buffs[c], nullptr);
        EXPECT_EQ(s->bbuffs[c], nullptr);
    }
    sound_delete(s);
}

TEST(SoundRecord, EmptyShapesAreValid)
{
    SOUND* no_samples = sound_create(2, 0, 48000);
    EXPECT_NE(no_samples->buffs[0], nullptr);
    EXPECT_NE(no_samples->buffs[1], nullptr);
    sound_delete(no_samples);

    SOUND* no_channels = sound_create(0, 100, 48000);
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(no_channels->bbuffs[c], nullptr);
    EXPECT_TRUE(std::isnan(sound_power(no_channels)));
    EXPECT_TRUE(std::isnan(sound_power2(no_channels)));
    sound_normalize(no_channels);
    sound_delete(no_channels);
    sound_delete(nullptr);
}

// Bytes the C library's heap holds for the program, mapped blocks included.
std::size_t heap_in_use()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

TEST(SoundRecord, DeleteFreesEveryBlockWhateverNchannelSays)
{
    // Channels of 2 MiB each, so that every block shows in the heap's count.
    constexpr int kSamples = 1 << 18;
    // Once before, so that whatever the first call sets up for good is set up.
    sound_delete(sound_create(3, kSamples, 48000));
    const std::size_t before = heap_in_use();
    SOUND* s = sound_create(3, kSamples, 48000);
    const std::size_t held = heap_in_use();
    s->nchannel = 1;
    sound_delete(s);
    const std::size_t after = heap_in_use();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocator keeps its own count, which the C library's
    // does not see; LeakSanitizer catches a block left behind instead.
    (void)held;
    (void)after;
    (void)before;
#else
    EXPECT_GE(held - before, 3u * kSamples * sizeof(double));
    EXPECT_EQ(after, before) << "bytes still held after sound_delete";
#endif
}

TEST(SoundRecord, PowerPower2AndNormalize)
{
    SOUND* s = sound_create(2, 2, 48000);
    s->buffs[0][0] = 1;
    s->buffs[0][1] = -1;
    s->buffs[1][0] = 2;
    s->buffs[1][1] = 0;
    EXPECT_DOUBLE_EQ(sound_power(s), 3.0);
    EXPECT_DOUBLE_EQ(sound_power2(s), 1.0);
    sound_normalize(s);
    EXPECT_DOUBLE_EQ(s->buffs[0][0], 1.0 / std::sqrt(3.0));
    EXPECT_DOUBLE_EQ(s->buffs[1][0], 2.0 / std::sqrt(3.0));
    EXPECT_NEAR(sound_power(s) * 2, 2.0, 1e-12);
    sound_delete(s);
}

TEST(SoundRecord, NormalizeLeavesSilenceAlone)
{
    SOUND* s = sound_create(2, 4, 48000);
    sound_normalize(s);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(s->buffs[c][i], 0.0);
    sound_delete(s);
}

TEST_F(HookedSound, CreateAndDeleteRefusals)
{
    struct Case {
        int channels, samples;
        const char* message;
    };
    const Case cases[] = {
        {9, 10, "SOUND LIB: A record can not have 9 channels\n"},
        {-1, 10, "SOUND LIB: A record can not have -1 channels\n"},
        {2, -5, "SOUND LIB: A record can not have -5 samples\n"},
    };
    for (const auto& c : cases) {
        auto [status, err] = refusal([&] { sound_create(c.channels, c.samples, 48000); });
        EXPECT_EQ(status, 255) << c.message;
        EXPECT_EQ(err, c.message);
    }
    SOUND* s = sound_create(1, 1, 48000);
    s->ID[4] = 'X';
    auto [status, err] = refusal([&] { sound_delete(s); });
    EXPECT_EQ(status, 255);
    EXPECT_EQ(err, "SOUND LIB: Fatal error: ID miss-match for deleting SOUND!!\n");
    s->ID[4] = 'D';
    s->ID[5] = 'Z';  // only the first five letters count
    sound_delete(s);
}

TEST(SoundDeath, FatalErrorsEndTheProcessWith255)
{
    EXPECT_EXIT(sound_create(9, 1, 48000), ::testing::ExitedWithCode(255), "can not have 9 channels");
    SOUND s{};
    std::memcpy(s.ID, "SOUNX", 6);
    EXPECT_EXIT(sound_delete(&s), ::testing::ExitedWithCode(255), "ID miss-match for deleting SOUND!!");
}

}  // namespace
